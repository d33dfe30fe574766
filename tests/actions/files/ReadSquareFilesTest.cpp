// ReadSquareFiles against a plain model of its record rules, on generated records in every
// field kind, encoding and container, and the rules' own examples.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTextCodec>
#include <cstring>
#include <random>

#include "actions/files/ReadSquareFiles.h"
#include "host/api/ColumnValue.h"
#include "tests/fixtures/ContainerFixtures.h"
#include "tests/harness/ActionHarness.h"

namespace {

// --- the model: one field's value from its bytes, written from the rules, not the code

struct Cell {
  // The column type decides which of k, fBits and u counts; the other two keep their defaults, so
  // the defaulted comparison is not disturbed by them. A Cell made without arguments is a null
  // text, which modelRows relies on for fields past the end of the data.
  char type = 'U';
  std::uint32_t k = kestrilo::kNullK;
  // The double is held as its bit pattern, so the comparison is exact: a NaN equals the same NaN,
  // and -0.0 differs from 0.0.
  std::uint64_t fBits = kestrilo::kNullFBits;
  QString u;  // null QString: the null text
  bool operator==(const Cell&) const = default;
};

// Formats a cell for the failure messages of expectSameRows. A null text and an empty one print
// differently, and a double prints as its bits, so two values that round to the same decimal text
// can still be told apart.
std::string show(const Cell& c) {
  if (c.type == 'K') return "K " + std::to_string(c.k);
  if (c.type == 'F') return "F bits " + std::to_string(c.fBits);
  return c.u.isNull() ? "U null" : "U '" + c.u.toStdString() + "'";
}

// A field in two forms that must agree: `definition` goes into the 'widths' attribute for the
// action to parse, while the model reads only the other members. randomLayout sets both together.
struct ModelField {
  QString definition;
  char kind;  // 't' text, 'n' number, 'b' packed, 'z' zoned
  // Counted in bytes, not digits: the definition B5 has width 3.
  int width;
  char code = 0;  // numbers: D F I U L S K H
  bool big = false;
};

// Builds an integer from n bytes, where i counts from the least significant byte. Bytes 01 02 give
// 0x0201 in little-endian order and 0x0102 in big-endian order. n must not exceed 8, or the shift
// would leave the 64 bits.
std::uint64_t assemble(const unsigned char* p, int n, bool big) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[big ? n - 1 - i : i]} << (8 * i);
  return v;
}

// Gives the cell of a numeric field. `available` is the number of bytes left in the record from
// the field's start; a field that is cut anywhere gives a null and never a number made from part
// of its bytes.
Cell modelNumber(const ModelField& f, const unsigned char* p, int available) {
  Cell c;
  // Set before the early return below, so that a null number still carries the type of its column
  // instead of the default 'U'.
  c.type = (f.code == 'K' || f.code == 'H') ? 'K' : 'F';
  if (available < f.width) return c;
  const std::uint64_t v = assemble(p, f.width, f.big);
  double d = 0;
  switch (f.code) {
    case 'D':
      // The byte order was settled in assemble, so here the bits are only reinterpreted. A numeric
      // conversion of v would give a different value.
      std::memcpy(&d, &v, 8);
      break;
    case 'F': {
      std::uint32_t b = static_cast<std::uint32_t>(v);
      float x;
      std::memcpy(&x, &b, 4);
      d = x;
      break;
    }
    case 'I':
      // The cast to a signed type of the field's own size brings in the sign: FF FF FF FE in
      // big-endian order is 4294967294 as unsigned and -2 here. A direct conversion of v would
      // lose it.
      d = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      break;
    case 'U':
      d = static_cast<std::uint32_t>(v);
      break;
    case 'L':
      // A double has 53 bits of precision, so integers beyond 2^53 may be rounded; the expected
      // value is the rounded one.
      d = static_cast<double>(static_cast<std::int64_t>(v));
      break;
    case 'S':
      d = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
      break;
    case 'K':
      // K and H return here with their integer in k and do not pass through the double at the end.
      c.k = static_cast<std::uint32_t>(v);
      return c;
    case 'H':
      // H is unsigned, unlike S: the bytes 80 01 in big-endian order give 32769, not a negative
      // number.
      c.k = static_cast<std::uint32_t>(v & 0xFFFF);
      return c;
  }
  std::memcpy(&c.fBits, &d, 8);
  return c;
}

// Trims the raw bytes first and decodes afterwards, so the blanks are those of the file's
// encoding: 0x40 is the space in EBCDIC but '@' in the other encodings.
QString modelText(int encoding, QByteArray bytes) {
  const bool ebcdic = encoding >= 3;
  // Zero bytes are absent from this set: they are trimmed at the end of a text but kept at its
  // start.
  const QByteArray lead = ebcdic ? QByteArray("\x05\x0C\x0D\x40") : QByteArray("\t\n\r ");
  // The length is given because the set begins with a zero byte; without it the array would be
  // built as an empty C string and nothing would be trimmed at the end.
  const QByteArray trail =
      ebcdic ? QByteArray("\x00\x05\x0C\x0D\x40", 5) : QByteArray("\0\t\n\r ", 5);
  while (!bytes.isEmpty() && lead.contains(bytes[0])) bytes.remove(0, 1);
  while (!bytes.isEmpty() && trail.contains(bytes[bytes.size() - 1])) bytes.chop(1);
  if (encoding == 2) {
    // Valid sequences as UTF-8, every other byte as the character of its number.
    QString out;
    // The loop has no step of its own: the inner loop moves i, either past an accepted sequence or
    // past one stray byte. F0 9F 98 80 E9 78 is taken as four bytes (U+1F600), then E9 alone
    // (U+00E9), then 'x'.
    for (int i = 0; i < bytes.size();) {
      for (int len = 4; len >= 1; --len) {
        if (i + len > bytes.size()) continue;
        QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
        const QString s =
            QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData() + i, len, &state);
        // One character is one UTF-16 unit, or a surrogate pair for those above U+FFFF. This keeps
        // a run such as "ab" from passing as a single two-byte sequence.
        const bool single = s.size() == 1 || (s.size() == 2 && s[0].isHighSurrogate());
        // An incomplete sequence shows up in remainingChars and not in invalidChars, so both have
        // to be zero. The last condition refuses a lone byte of 0x80 or more, which is left to the
        // fallback below.
        if (state.invalidChars == 0 && state.remainingChars == 0 && single &&
            !(len == 1 && static_cast<unsigned char>(bytes[i]) >= 0x80)) {
          out += s;
          i += len;
          break;
        }
        // Reached with len 1 only if no length was accepted, since the break above leaves the loop
        // first; i therefore moves once per character. The byte becomes the character of its own
        // number, so 0x80 is U+0080 and not the euro sign of windows-1252.
        if (len == 1) {
          out += QChar(static_cast<unsigned char>(bytes[i]));
          ++i;
        }
      }
    }
    return out;
  }
  // Encodings 0 and 1 share windows-1252 here; 2 has already returned.
  return QTextCodec::codecForName(ebcdic ? "IBM037" : "windows-1252")->toUnicode(bytes);
}

// Reads two digits per byte, except that the low half of the last byte is the sign. 01 23 4D gives
// the digits 01234, loses the leading zero and becomes -1234. The bytes must not be empty, and the
// digit halves are taken to be 0 to 9 without a check.
QString modelPacked(const QByteArray& b) {
  QString digits;
  for (int i = 0; i < b.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    digits += QChar('0' + (c >> 4));
    if (i + 1 < b.size()) digits += QChar('0' + (c & 0xF));
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove(0, 1);
  // Only D makes the number negative; the other signs that fieldBytes writes (C, F and A) count as
  // positive.
  const bool negative = (static_cast<unsigned char>(b[b.size() - 1]) & 0xF) == 0xD;
  // Zero has no sign: 00 00 0D gives "0", not "-0".
  return (negative && digits != "0" ? "-" : "") + digits;
}

// Takes the digit from the low half of each byte and the sign from the high half of the last.
// Leading blanks and zero digits go first, but one byte always stays: F0 F4 D5 becomes F4 D5 and
// then -45, and F0 F0 becomes "0".
QString modelZoned(QByteArray b) {
  auto leading = [](unsigned char c) {
    return c == 0x40 || c == 0x05 || c == 0x0C || c == 0x0D || (c & 0xF) == 0;
  };
  while (b.size() > 1 && leading(static_cast<unsigned char>(b[0]))) b.remove(0, 1);
  // Trailing blanks go after the leading ones, and here the last byte may go too: 40 40 is first
  // cut to 40 and then to nothing.
  const QByteArray trail("\x00\x05\x0C\x0D\x40", 5);
  while (!b.isEmpty() && trail.contains(b[b.size() - 1])) b.chop(1);
  // A blank field is an empty text, not a null.
  if (b.isEmpty()) return QString("");
  // The sign comes from the last byte left after trimming, so F1 D2 40 is -12. Zero keeps its sign
  // here, unlike in modelPacked: D0 alone gives "-0".
  QString out = (static_cast<unsigned char>(b[b.size() - 1]) >> 4) == 0xD ? "-" : "";
  for (char c : b) out += QChar('0' + (static_cast<unsigned char>(c) & 0xF));
  return out;
}

// The rows of `data` under the model: one per record, the last one possibly short.
std::vector<std::vector<Cell>> modelRows(const std::vector<ModelField>& fields, bool dropLast,
                                         int encoding, const QByteArray& data) {
  // Sums the widths into the field offsets and the record length: widths 3,3,2 give the offsets 0,
  // 3, 6 and r = 8. With data to read, r must be above 0, or the loop over the records would not
  // advance.
  int r = 0;
  std::vector<int> start;
  for (const auto& f : fields) {
    start.push_back(r);
    r += f.width;
  }
  // A dropped last field gives no column, but its width stays in r, because its bytes are still in
  // each record.
  const int columns = static_cast<int>(fields.size()) - (dropLast ? 1 : 0);
  std::vector<std::vector<Cell>> rows;
  for (int at = 0; at < data.size(); at += r) {
    const int available = std::min(r, static_cast<int>(data.size()) - at);
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData()) + at;
    std::vector<Cell> row;
    for (int i = 0; i < columns; ++i) {
      const ModelField& f = fields[i];
      // Zero or negative for a field wholly past the end of a short record. With widths 3,3,2 and
      // a last record "ab", the three fields have 2, -1 and -4 bytes.
      const int have = available - start[i];
      Cell c;
      if (f.kind == 'n') {
        c = modelNumber(f, p + start[i], std::max(have, 0));
      } else if (have > 0 || (have == 0 && false)) {
        const QByteArray bytes(reinterpret_cast<const char*>(p) + start[i],
                               std::min(have, f.width));
        // A text cut by the end of the data keeps the bytes it has, so "ab" in a field of 3 is
        // "ab" and not null.
        if (f.kind == 't') c.u = modelText(encoding, bytes);
        // A packed field needs all its bytes, since the sign sits in the last one; a cut one stays
        // null.
        if (f.kind == 'b' && have >= f.width && f.width > 0) c.u = modelPacked(bytes);
        // A cut zoned field is read from the bytes it has. One of width 0 inside the record gives
        // an empty text.
        if (f.kind == 'z') c.u = modelZoned(bytes);
      }
      row.push_back(c);
    }
    rows.push_back(row);
  }
  return rows;
}

// Turns the action's output into the model's cells. Each value is fetched with the accessor of its
// column type, and the type is copied as well, so a column of the wrong type fails the comparison.
std::vector<std::vector<Cell>> cellsOf(const harness::PinOutput& pin) {
  std::vector<std::vector<Cell>> rows;
  for (int r = 0; r < pin.rowCount(); ++r) {
    std::vector<Cell> row;
    for (int c = 0; c < pin.meta.columnCount(); ++c) {
      Cell cell;
      cell.type = pin.meta.metas[c].type;
      if (cell.type == 'K')
        cell.k = pin.k(r, c);
      else if (cell.type == 'F')
        cell.fBits = pin.fBits(r, c);
      else
        cell.u = pin.u(r, c);
      row.push_back(cell);
    }
    rows.push_back(row);
  }
  return rows;
}

// Stops at the first difference, so a shifted row gives one message instead of thousands. The
// assertions leave only this function: the calling test goes on, for example with its next round.
void expectSameRows(const std::vector<std::vector<Cell>>& got,
                    const std::vector<std::vector<Cell>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (std::size_t c = 0; c < got[r].size(); ++c)
      ASSERT_EQ(got[r][c], want[r][c]) << "row " << r << " column " << c << ": got "
                                       << show(got[r][c]) << ", want " << show(want[r][c]);
  }
}

// --- generated layouts and records

std::vector<ModelField> randomLayout(std::mt19937& rng, bool digitsOnly) {
  // The order of the letters has no meaning; the draw below takes one of these 8.
  static const char kCodes[] = "DFIULSKH";
  std::vector<ModelField> fields;
  const int n = 1 + static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    ModelField f;
    switch (rng() % 4) {
      case 0: {
        f.kind = 't';
        f.width = 1 + static_cast<int>(rng() % 12);
        f.definition = QString::number(f.width);
        break;
      }
      case 1: {
        f.kind = 'n';
        f.code = kCodes[rng() % 8];
        // 'x' stands for a definition without an order letter, which is little-endian. The four
        // others are all big-endian, L and l included: IB and IL read alike.
        const char order = "xBLbl"[rng() % 5];
        f.big = order != 'x';
        f.width = QString("DL").contains(f.code) ? 8 : QString("FIUK").contains(f.code) ? 4 : 2;
        // Codes are written in either case at random, because the action has to accept both;
        // f.code keeps the capital that the model switches on.
        f.definition = QString(QChar(rng() % 2 ? f.code : QChar(f.code).toLower().toLatin1()));
        if (order != 'x') f.definition += order;
        break;
      }
      case 2: {
        f.kind = 'b';
        const int digits = 1 + static_cast<int>(rng() % 9);
        // Integer division: B5 takes 3 bytes, B4 takes 2 and B1 takes 1.
        f.width = (digits + 1) / 2;
        f.definition = QString("B%1").arg(digits);
        break;
      }
      default: {
        f.kind = 'z';
        // From 0 to 6, so a layout can hold a zoned column that takes no bytes of the record.
        f.width = static_cast<int>(rng() % 7);
        f.definition = QString("z%1").arg(f.width);
      }
    }
    fields.push_back(f);
  }
  (void)digitsOnly;
  return fields;
}

// Bytes of one field that convert without a problem in `encoding`.
QByteArray fieldBytes(std::mt19937& rng, const ModelField& f, int encoding) {
  QByteArray b;
  for (int i = 0; i < f.width; ++i) {
    unsigned char c = static_cast<unsigned char>(rng());
    if (f.kind == 't') {
      // About half of the high bytes give way to a real two-byte character (U+00C0 to U+03BF), as
      // random bytes seldom form one. The cut to the remaining width can leave a lone first byte
      // at the field's end, which puts the stray-byte rule of modelText to use.
      if (encoding == 2 && c >= 0x80 && rng() % 2) {
        b += QString(QChar(static_cast<char16_t>(0xC0 + rng() % 0x300)))
                 .toUtf8()
                 .left(f.width - b.size());
        continue;
      }
      // A third of the bytes become blanks of the encoding, so that trimming at both ends has work
      // to do.
      if (rng() % 3 == 0) c = encoding >= 3 ? 0x40 : ' ';
    }
    // The low half of the last byte is a sign letter turned into its value ('C' - 'A' + 10 = 12);
    // the other halves are digits from 0 to 9, as modelPacked requires.
    if (f.kind == 'b')
      c = static_cast<unsigned char>(
          ((rng() % 10) << 4) | (i + 1 == f.width ? "CDFA"[rng() % 4] - 'A' + 10 : rng() % 10));
    // The mask keeps the zone F, C, D or 4. Zone 4 with digit 0 is 0x40, the EBCDIC blank, so
    // blanks occur among the digits.
    if (f.kind == 'z')
      c = static_cast<unsigned char>(("\xF0\xC0\xD0\x40"[rng() % 4] & 0xF0) | (rng() % 10));
    b += static_cast<char>(c);
  }
  // One pass can add two bytes, so the field may have grown past its width; a longer one would
  // shift all fields after it.
  return b.left(f.width);
}

QString definitionsOf(const std::vector<ModelField>& fields) {
  QStringList parts;
  for (const auto& f : fields) parts << f.definition;
  return parts.join(',');
}

// Gives each test its own temporary directory, which goes away with the test, and a short way to
// run the action on files in it.
class ReadSquareFilesTest : public testing::Test {
 protected:
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString write(const QString& name, const QByteArray& bytes) const {
    EXPECT_TRUE(fixtures::writeFile(path(name), bytes));
    return path(name);
  }
  // The attributes are pasted into the element as they are, so values must already be valid inside
  // single quotes. The box ends with this call; a test that needs the action after the run makes
  // its own.
  harness::Result read(const QString& attributes, const harness::RunOptions& options = {}) {
    auto box =
        harness::Box::make<ReadSquareFiles>(QString("<ReadSquareFiles %1/>").arg(attributes));
    return box.run({}, options);
  }
  QTemporaryDir dir_;
};

TEST_F(ReadSquareFilesTest, MatchesTheModelOnGeneratedRecordsInEveryEncodingAndContainer) {
  ASSERT_TRUE(fixtures::haveCompressProgram());
  // A fixed seed makes the same rounds in each run, so a failing round can be repeated.
  std::mt19937 rng(20240518);
  const char* const kContainers[] = {".dat", ".dat.gz", ".zip", ".dat.Z", ".rar"};
  for (int round = 0; round < 60; ++round) {
    const auto fields = randomLayout(rng, false);
    const int encoding = static_cast<int>(rng() % 4);
    const bool dropLast = rng() % 2;
    // Zero records are possible, which gives an empty file and no rows.
    const int records = static_cast<int>(rng() % 200);
    QByteArray data;
    for (int i = 0; i < records; ++i)
      for (const auto& f : fields) data += fieldBytes(rng, f, encoding);
    // Takes 0 to 4 bytes off the end, so the last record may be short or, with short records, gone
    // altogether.
    if (rng() % 3 == 0 && !data.isEmpty()) data.chop(static_cast<int>(rng() % 5));  // a cut record
    // Sixty rounds over five containers give twelve to each.
    const QString container = kContainers[round % 5];
    SCOPED_TRACE(QString("round %1: widths '%2' encoding %3 drop %4 %5 records %6")
                     .arg(round)
                     .arg(definitionsOf(fields))
                     .arg(encoding)
                     .arg(dropLast)
                     .arg(records)
                     .arg(container)
                     .toStdString());
    QString name = path(QString("r%1%2").arg(round).arg(container));
    if (container == QString(".dat")) write(QString("r%1.dat").arg(round), data);
    if (container == QString(".dat.gz"))
      write(QString("r%1.dat.gz").arg(round), fixtures::gzipBytes(data));
    if (container == QString(".dat.Z"))
      write(QString("r%1.dat.Z").arg(round), fixtures::compressBytes(data));
    if (container == QString(".rar"))
      write(QString("r%1.rar").arg(round), fixtures::storedRar4({{"d", data}}));
    if (container == QString(".zip")) {
      // A member of an archive is named after an '@', so the name to read differs from the name of
      // the file written.
      ASSERT_TRUE(fixtures::writeZip(name, {{"data", data}}));
      name += "@data";
    }
    const auto r =
        read(QString("fileName='%1' widths='%2' encoding='%3' dropLastColumn='%4' bufferSize='0'")
                 .arg(name, definitionsOf(fields))
                 .arg(encoding)
                 .arg(dropLast ? 1 : 0));
    EXPECT_FALSE(r.hasError) << r.logTexts().join("").toStdString();
    if (fields.size() == 1 && dropLast) continue;  // no column
    expectSameRows(cellsOf(r.pin(0)), modelRows(fields, dropLast, encoding, data));
  }
}

TEST_F(ReadSquareFilesTest, TheRulesOwnExamples) {
  // Expected values written by hand, independent of the model. For example, widths 3,3,2 over "
  // xyz\r\nab" make one full record of 8 bytes and a short one of 2: the blank text is empty, and
  // the second row has "ab" and a null. Data holding zero bytes needs its length given, or it
  // would end at the first of them.
  const struct {
    const char* what;
    const char* attributes;  // besides fileName
    QByteArray data;
    const char* header;
    // One string per row with the cells parted by commas; \N is a null and "" an empty text.
    QStringList rows;
  } cases[] = {
      {"defaults: two trimmed 10-byte texts and a dropped line end",
       "",
       "  alpha   beta      \r\n"
       "gamma     delta     \r\n",
       "C0:U,C1:U",
       {"alpha,beta", "gamma,delta"}},
      {"packed B5: 01 23 4D is -1234, 00 00 0C is 0",
       "widths='B5' dropLastColumn='0'",
       QByteArray("\x01\x23\x4D\x00\x00\x0C", 6),
       "C0:U",
       {"-1234", "0"}},
      {"zoned Z3: F1 F2 C3 is 123, F0 F4 D5 is -45",
       "widths='Z3' dropLastColumn='0'",
       QByteArray("\xF1\xF2\xC3\xF0\xF4\xD5"),
       "C0:U",
       {"123", "-45"}},
      {"4,IB,D: a text, a big-endian integer, a little-endian double",
       "widths='4,IB,D' dropLastColumn='0'",
       QByteArray("abcd\xFF\xFF\xFF\xFE", 8) + QByteArray("\0\0\0\0\0\0\xF8\x3F", 8),
       "C0:U,C1:F,C2:F",
       {"abcd,-2,1.5"}},
      {"IL is big-endian too",
       "widths='IL' dropLastColumn='0'",
       QByteArray("\0\0\1\0", 4),
       "C0:F",
       {"256"}},
      {"K keeps the 32 bits, H is unsigned",
       "widths='K,hb' dropLastColumn='0'",
       QByteArray("\xFE\xFF\xFF\xFF\x80\x01", 6),
       "C0:K,C1:K",
       {"4294967294,32769"}},
      {"an all-space text is empty; a field beyond a short last record is null",
       "widths='3,3,2'",
       QByteArray("   xyz\r\nab"),
       "C0:U,C1:U",
       {"\"\",xyz", "ab,\\N"}},
      {"a short last record nulls its numbers",
       "widths='2,S,1'",
       QByteArray("ab\x01\x00\n"
                  "cd",
                  7),
       "C0:U,C1:F",
       {"ab,1", "cd,\\N"}},
      {"a title with a numeric code names the columns C0, C1 and is skipped",
       "widths='5,K,1' hasTitle='1'",
       QByteArray("name ABCD\nbert \x07\0\0\0\n", 20),
       "C0:U,C1:K",
       {"bert,7"}},
      {"a title of text widths names the columns",
       "widths='5,3,1' hasTitle='1'",
       QByteArray("name  id\nbert 007\n", 18),
       "name:U,id:U",
       {"bert,007"}},
      {"EBCDIC text: 037 with its own blanks",
       "widths='4' encoding='3' dropLastColumn='0'",
       QByteArray("\x40\xC1\x81\x40", 4),
       "C0:U",
       {"Aa"}},
      {"windows-1252 for 0 and 1",
       "widths='3' encoding='0' dropLastColumn='0'",
       QByteArray("\x80\xE9\x9F"),
       "C0:U",
       {"\u20AC\u00E9\u0178"}},
      {"a UTF-8 byte-order mark is honoured when ignoreBOM is 0",
       "widths='2' encoding='0' ignoreBOM='0' dropLastColumn='0'",
       QByteArray("\xEF\xBB\xBF\xC3\xA9"),
       "C0:U",
       {"\u00E9"}},
      {"and kept as data when it is 1",
       "widths='3' encoding='0' dropLastColumn='0'",
       QByteArray("\xEF\xBB\xBF"),
       "C0:U",
       {"\u00EF\u00BB\u00BF"}},
      {"UTF-8: a byte that starts no sequence is its own character",
       "widths='4' encoding='2' dropLastColumn='0'",
       QByteArray("\xF0\x9F\x98\x80\xE9xyz"),
       "C0:U",
       {"\U0001F600", "\u00E9xyz"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString name = write(QString("e%1.dat").arg(i++), c.data);
    const auto r = read(QString("fileName='%1' %2").arg(name, c.attributes));
    EXPECT_EQ(r.pin(0).header(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.rows)) << r.pin(0).rows.join(" | ").toStdString();
  }
}

TEST_F(ReadSquareFilesTest, SeveralFilesByPatternInNameOrderSkippingOnesThatDoNotOpen) {
  // Written out of name order, so the expected rows also show that the files are read by name and
  // not by age. The last width of 1 is the line end, dropped by default.
  write("part1.dat", "aa\nbb\n");
  write("part2.zip", "not an archive");  // cannot be opened
  write("part3.dat", "ee\n");
  write("part0.dat", QByteArray());  // empty: skipped
  write("other.txt", "zz\n");
  auto r = read(QString("fileName='%1' widths='2,1'").arg(path("part*")));
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"aa", "bb", "ee"}));
  EXPECT_TRUE(
      r.logged(2, QString("Warning: cannot open fixed-width file '%1'\n").arg(path("part2.zip"))));
  // A later file that does not open is a warning and the rest are still read;
  // ErrorsAndTheirMessages has the same trouble with a sole file, where it is an error.
  EXPECT_TRUE(r.hasWarning);
  EXPECT_FALSE(r.hasError);
  // Titles: each file's first record is skipped, the first file's names the columns.
  write("t1.dat", "ab\n12\n");
  write("t2.dat", "xy\n34\n");
  r = read(QString("fileName='%1' widths='2,1' hasTitle='1'").arg(path("t?.dat")));
  // "xy", the title of the second file, shows up neither as a column name nor as a row.
  EXPECT_EQ(r.pin(0).header(), "ab:U");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"12", "34"}));
}

TEST_F(ReadSquareFilesTest, CompressedMembersAndLargerThanTheBuffer) {
  // 3 MiB of records through a 1 MiB buffer, in a zip member and a gzip stream.
  std::mt19937 rng(7);
  QByteArray data;
  // Records are 10 bytes, so the loop stops at 3145730 bytes, the first multiple of 10 not below 3
  // MiB: 314573 rows.
  while (data.size() < (3 << 20))
    data += QByteArray::number(static_cast<int>(rng() % 1000000)).rightJustified(9, '0') + "\n";
  ASSERT_TRUE(fixtures::writeZip(path("big.zip"), {{"dir/big.dat", data}}));
  write("big.dat.gz", fixtures::gzipBytes(data));
  for (const QString& name : {path("big.zip@dir/big.dat"), path("big.dat.gz")}) {
    SCOPED_TRACE(name.toStdString());
    const auto r = read(QString("fileName='%1' widths='9,1' bufferSize='1'").arg(name));
    // An assertion and not an expectation, because the next line reads row 12345 and needs it to
    // exist.
    ASSERT_EQ(r.pin(0).rowCount(), data.size() / 10);
    // Row 12345 starts at byte 123450. A plain width is text, so the leading zeros are kept.
    EXPECT_EQ(r.pin(0).u(12345, 0), QString::fromLatin1(data.mid(12345 * 10, 9)));
  }
}

TEST_F(ReadSquareFilesTest, ErrorsAndTheirMessages) {
  const QString good = write("good.dat", "abc\n");
  // Random bytes hardly compress, so the first 30000 bytes of the stream end well inside it.
  write("bad.gz", fixtures::gzipBytes(fixtures::randomBytes(3, 100000)).left(30000));
  QDir(dir_.path()).mkdir("adir");
  // Bad settings and damaged data abort the run; a file that cannot be opened and a pattern
  // without a match give an error but no abort. In the overflow case the limit is already passed
  // at column 1, with a sum of 2000000003, so the message names that column and not the last.
  const struct {
    const char* what;
    QString attributes;
    int level;
    QString message;
    bool aborts;  // runState 5
  } cases[] = {
      {"0 is no width", QString("fileName='%1' widths='3,0'").arg(good), 1,
       "ERROR: Error in definition of Column 1 (wrong code:'0')?", true},
      {"a negative width", QString("fileName='%1' widths='-3'").arg(good), 1,
       "ERROR: Error in definition of Column 0 (wrong code:'-3')?", true},
      {"an empty definition", QString("fileName='%1' widths='3,,1'").arg(good), 1,
       "ERROR: Error in definition of Column 1 (wrong code:'')?", true},
      {"an unknown letter", QString("fileName='%1' widths='X'").arg(good), 1,
       "ERROR: Error in definition of Column 0 (wrong code:'X')?", true},
      {"widths whose sum overflows",
       QString("fileName='%1' widths='3,2000000000,2000000000'").arg(good), 1,
       "ERROR in 'ReadSquareFiles': the definitions of the 'widths' setting give records of more "
       "than 16777216 bytes (from column 1, '2000000000', on).\n",
       true},
      {"a packed count past the limit", QString("fileName='%1' widths='B2147483647'").arg(good), 1,
       "ERROR in 'ReadSquareFiles': the definitions of the 'widths' setting give records of more "
       "than 16777216 bytes (from column 0, 'B2147483647', on).\n",
       true},
      {"records of 0 bytes", QString("fileName='%1' widths='B,Z'").arg(good), 1,
       "ERROR in 'ReadSquareFiles': the definitions 'B,Z' (the 'widths' setting) give records of "
       "0 bytes.\n",
       true},
      {"a missing first file", QString("fileName='%1'").arg(path("none.dat")), 1,
       QString("ERROR: cannot open fixed-width file '%1'\n").arg(path("none.dat")), false},
      {"a directory", QString("fileName='%1'").arg(path("adir")), 1,
       QString("ERROR: cannot open fixed-width file '%1'\n").arg(path("adir")), false},
      {"a pattern that lists no file", QString("fileName='%1'").arg(path("*.none")), 1,
       QString("ERROR in 'ReadSquareFiles': the file name '%1' (the 'fileName' setting) lists no "
               "file.\n")
           .arg(path("*.none")),
       false},
      {"damaged gzip data", QString("fileName='%1' widths='3'").arg(path("bad.gz")), 1,
       QString("ERROR in 'ReadSquareFiles': %1: the gzip data is truncated (it ends inside a "
               "compressed stream)\n")
           .arg(path("bad.gz")),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read(c.attributes);
    EXPECT_TRUE(r.hasError);
    EXPECT_TRUE(r.logged(c.level, c.message)) << r.logTexts().join("|").toStdString();
    // Compared both ways: a case marked false also fails if the run does abort.
    EXPECT_EQ(r.runState == kRunAborted, c.aborts);
    // Damaged gzip data gives no row either at the default buffer size; with bufferSize='0' the
    // parallel tests expect rows ahead of such an error.
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
}

TEST_F(ReadSquareFilesTest, ConversionProblemsWarnOncePerFileWithThePlace) {
  // Three records of 6 bytes: a packed field of 3, a text of 2 and the line end. The first has the
  // half A and the second the half B where a digit belongs; the third is good and reads 1234.
  const QString name = write("p.dat", QByteArray("\x1A\x23\x4C"
                                                 "ok\n"
                                                 "\x01\x2B\x4C"
                                                 "xy\n"
                                                 "\x01\x23\x4C"
                                                 "zz\n",
                                                 18));
  const auto r = read(QString("fileName='%1' widths='B5,2,1'").arg(name));
  // A field that does not convert becomes a null, and its row and the other fields stay.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"\\N,ok", "\\N,xy", "1234,zz"}));
  EXPECT_TRUE(r.hasWarning);
  EXPECT_FALSE(r.hasError);
  const QStringList warnings = r.logTexts(2);
  // Two warnings for the whole file: the first gives the place of the first bad field, at byte 0,
  // and the second the total of 2. The bad field at byte 6 has no warning of its own.
  ASSERT_EQ(warnings.size(), 2) << warnings.join("|").toStdString();
  EXPECT_TRUE(warnings[0].contains(QString("'%1', byte 0 (column 'C0')").arg(name)));
  EXPECT_TRUE(warnings[1].contains("2 fields did not convert"));
}

TEST_F(ReadSquareFilesTest, DescriptionOnlyPassGivesOneRow) {
  const QString name = write("d.dat", "a\nb\nc\n");
  harness::RunOptions options;
  // Asks for the description of the output only; of the three records in the file, one row is
  // expected with the header.
  options.mustComputeFull = false;
  const auto r = read(QString("fileName='%1' widths='1,1'").arg(name), options);
  EXPECT_EQ(r.pin(0).header(), "C0:U");
  EXPECT_EQ(r.pin(0).rowCount(), 1);
}

TEST_F(ReadSquareFilesTest, CompletionGrowsToOne) {
  // No line ends here: 50000 bytes in records of 10 are 5000 rows. The one column is the last as
  // well, so dropLastColumn has to be 0 to keep it.
  const QString name = write("c.dat", QByteArray(50000, 'x'));
  // Made here and not through read(), since the action must outlive the run to be asked for its
  // completion.
  auto box = harness::Box::make<ReadSquareFiles>(
      QString("<ReadSquareFiles fileName='%1' widths='10' dropLastColumn='0' bufferSize='0'/>")
          .arg(name));
  const auto r = box.run({});
  EXPECT_EQ(r.pin(0).rowCount(), 5000);
  EXPECT_FLOAT_EQ(box.action().computeCompletion(), 1.0f);
}

// Attributes at their defaults are left out of the saved element, while fileName and widths are
// written even then. A changed default therefore changes the expected texts.
TEST(ReadSquareFilesSave, DefaultsNonDefaultsAndRoundTrip) {
  const struct {
    const char* element;
    const char* saved;
  } cases[] = {
      {"<ReadSquareFiles/>", "<ReadSquareFiles version='2.08' fileName='' widths='10,10,2'/>\n"},
      {"<ReadSquareFiles fileName='a&amp;b.dat' widths='4,B5' hasTitle='1' bufferSize='8' "
       "encoding='3' dropLastColumn='0' ignoreBOM='0'/>",
       "<ReadSquareFiles version='2.08' hasTitle='1' bufferSize='8' encoding='3' "
       "dropLastColumn='0' ignoreBOM='0' fileName='a&amp;b.dat' widths='4,B5'/>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto box = harness::Box::make<ReadSquareFiles>(c.element);
    EXPECT_EQ(box.saved(), c.saved);
    // Loading the saved text and saving again must give the same text, which shows that no setting
    // is lost and that the '&' is escaped once and not twice.
    auto again = harness::Box::make<ReadSquareFiles>(box.saved());
    EXPECT_EQ(again.saved(), c.saved);
  }
}

}  // namespace
