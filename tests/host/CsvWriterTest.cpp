/*
 * Checks CsvWriter on three levels: the text of single fields, the life of the output file from
 * open to commit or discard, and whole tables. Small helpers build encoded values and column
 * descriptions, write them through open, begin, writeRow and commit, and read the file back as raw
 * bytes or through CsvReader. Generated tables come from fixed seeds and must survive a round
 * trip. The fast number routines are compared with the general ones, and runs formatted on several
 * threads with the same rows written one at a time.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/RowBuffer.h"
#include "host/api/TextBytes.h"
#include "host/csv/CsvNumberText.h"
#include "host/csv/CsvReader.h"
#include "host/csv/CsvWriter.h"

using namespace kestrilo;
using namespace kestrilo::csv;

namespace {

// The marker lets a failed comparison tell a file that could not be opened from one that is empty.
std::string readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<absent>";
  QByteArray b = f.readAll();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

RowMeta metaOf(const std::vector<std::pair<QString, char>>& columns) {
  RowMeta m;
  m.resize(static_cast<int>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    m.names[i] = columns[i].first;
    m.metas[i] = MetaInfo(columns[i].second, -1);
  }
  return m;
}

// Encoded values that live as long as the test's store.
class Values {
 public:
  // The pointer stays valid for as long as this object lives, so a test can collect many values
  // before it writes any.
  const char* k(std::uint32_t v) {
    std::string& s = keep(4);
    writeK(s.data(), v);
    return s.data();
  }
  const char* f(double d) {
    std::string& s = keep(8);
    writeF(s.data(), d);
    return s.data();
  }
  // Takes the bits because a NaN with a chosen payload cannot be written as an ordinary double
  // literal.
  const char* fBits(std::uint64_t b) { return f(std::bit_cast<double>(b)); }
  const char* u(const std::u16string& t) {
    std::string& s = keep(static_cast<std::size_t>(encodedTextSize(static_cast<int>(t.size()))));
    writeText(s.data(), t.data(), static_cast<int>(t.size()));
    return s.data();
  }
  // Points at a shared constant, so nothing is added to the store.
  const char* uNull() { return kNullUValue; }

 private:
  std::string& keep(std::size_t n) {
    store_.push_back(std::make_unique<std::string>(n, '\0'));
    return *store_.back();
  }
  // Each string sits behind its own pointer. A short string keeps its characters inside the
  // object, so storing the strings directly would move them when the vector grows and break
  // pointers already handed out.
  std::vector<std::unique_ptr<std::string>> store_;
};

// Writes one row of one column and returns the file's data line.
std::string writeOne(char type, const char* value, Status* status = nullptr) {
  // Declared before the writer, so the writer is destroyed first and the directory is removed
  // after it has let go of its file.
  QTemporaryDir dir;
  QString path = dir.filePath("o.csv");
  CsvWriter w;
  CsvWriteOptions o;
  // Without the header the file consists of the one data line.
  o.header = false;
  EXPECT_TRUE(w.open(path, o).isOk());
  EXPECT_TRUE(w.begin(metaOf({{"c", type}})).isOk());
  // A row is an array of value pointers, one per column; with one column the address of the
  // parameter serves as that array.
  Status s = w.writeRow(&value);
  if (status) *status = s;
  // A refused row is not committed: the writer goes out of scope and discards its file.
  if (!s.isOk()) return "<error>";
  EXPECT_TRUE(w.commit().isOk());
  std::string text = readFile(path);
  EXPECT_FALSE(text.empty());
  // Just the final break is removed, so line feeds inside a quoted field remain. The check is
  // needed because pop_back on an empty string is undefined.
  if (!text.empty()) text.pop_back();  // the line break
  return text;
}

}  // namespace

TEST(CsvWriterTest, FieldForms) {
  Values v;
  // Read the expected fields in pairs: a null text is nothing at all but an empty text is two
  // quotes, and 12 or nan as a text is quoted while 007 and NaN stay bare. A text of one quote
  // becomes four: the outer two and the doubled one.
  struct Case {
    const char* name;
    char type;
    const char* value;
    std::string field;
  } cases[] = {
      {"K zero", 'K', v.k(0), "0"},
      {"K largest", 'K', v.k(4294967294u), "4294967294"},
      {"K null", 'K', kNullKValue, ""},
      {"F fraction", 'F', v.f(0.1), "0.1"},
      {"F negative zero", 'F', v.f(-0.0), "-0"},
      {"F large", 'F', v.f(1e300), "1e+300"},
      {"F smallest subnormal", 'F', v.f(5e-324), "5e-324"},
      {"F infinity", 'F', v.f(__builtin_inf()), "inf"},
      {"F minus infinity", 'F', v.f(-__builtin_inf()), "-inf"},
      {"F default NaN", 'F', v.fBits(kDefaultNaNBits), "nan"},
      {"F other NaN", 'F', v.fBits(0x7FF0000000000001ull), "nan"},
      {"F null", 'F', kNullFValue, ""},
      {"U null", 'U', v.uNull(), ""},
      {"U empty", 'U', v.u(u""), "\"\""},
      {"U plain", 'U', v.u(u"abc"), "abc"},
      {"U blanks kept bare", 'U', v.u(u" x "), " x "},
      {"U separator", 'U', v.u(u"a,b"), "\"a,b\""},
      {"U quotes", 'U', v.u(u"say \"hi\""), "\"say \"\"hi\"\"\""},
      {"U only a quote", 'U', v.u(u"\""), "\"\"\"\""},
      {"U line feed", 'U', v.u(u"a\nb"), "\"a\nb\""},
      {"U carriage return", 'U', v.u(u"a\rb"), "\"a\rb\""},
      {"U integer text", 'U', v.u(u"12"), "\"12\""},
      {"U number text", 'U', v.u(u"-1.5e3"), "\"-1.5e3\""},
      {"U nan text", 'U', v.u(u"nan"), "\"nan\""},
      {"U inf text", 'U', v.u(u"inf"), "\"inf\""},
      {"U code with leading zero", 'U', v.u(u"007"), "007"},
      {"U capital NaN", 'U', v.u(u"NaN"), "NaN"},
      {"U two-byte UTF-8", 'U', v.u(u"\u00e9"), "\xC3\xA9"},
      {"U three-byte UTF-8", 'U', v.u(u"\u20ac"), "\xE2\x82\xAC"},
      {"U surrogate pair", 'U', v.u(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"U leading byte-order mark", 'U', v.u(u"\ufeffx"), "\"\xEF\xBB\xBFx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeOne(c.type, c.value), c.field);
  }
}

TEST(CsvWriterTest, UnpairedSurrogatesAreRefused) {
  Values v;
  // The three ways a surrogate can lack its partner: a high one at the end of the text, a low one
  // with nothing before it, and a high one followed by another high one.
  for (const std::u16string& t :
       {std::u16string(u"a\xD800"), std::u16string(u"\xDC00z"), std::u16string(u"\xD800\xD800")}) {
    Status s;
    writeOne('U', v.u(t), &s);
    EXPECT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains("unpaired UTF-16 surrogate")) << s.message().toStdString();
  }
}

TEST(CsvWriterTest, ColumnNamesWithUnpairedSurrogatesAreRefused) {
  QTemporaryDir dir;
  // UTF-16 is in the list because it could store the lone unit as it stands; the name must be
  // refused there too.
  for (const char* encoding : {"UTF-8", "windows-1252", "UTF-16"}) {
    SCOPED_TRACE(encoding);
    CsvWriter w;
    CsvWriteOptions o;
    o.encoding = encoding;
    ASSERT_TRUE(w.open(dir.filePath("n.csv"), o).isOk());
    const QString bad = QString("x") + QChar(0xD800);
    // The first name holds a complete pair and must pass, so the error has to point at column 2,
    // counted from 1.
    Status s = w.begin(metaOf({{"fine \U0001F600", 'U'}, {bad, 'U'}}));
    EXPECT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains("the name of column 2 holds an unpaired UTF-16 surrogate"))
        << s.message().toStdString();
    w.discard();
  }
}

TEST(CsvWriterTest, HeaderAndSeparators) {
  QTemporaryDir dir;
  QString path = dir.filePath("h.csv");
  Values v;
  CsvWriter w;
  CsvWriteOptions o;
  o.separator = ';';
  ASSERT_TRUE(w.open(path, o).isOk());
  // The empty name is written as two quotes, and a;b is quoted because the semicolon is the
  // separator here. The value x,y below stays bare for the same reason.
  ASSERT_TRUE(w.begin(metaOf({{"id", 'K'}, {"a;b", 'U'}, {"", 'F'}, {"say \"x\"", 'U'}})).isOk());
  const char* row[] = {v.k(1), v.u(u"x,y"), v.f(2.5), v.u(u"p;q")};
  ASSERT_TRUE(w.writeRow(row).isOk());
  ASSERT_TRUE(w.commit().isOk());
  EXPECT_EQ(readFile(path), "id;\"a;b\";\"\";\"say \"\"x\"\"\"\n1;x,y;2.5;\"p;q\"\n");
}

TEST(CsvWriterTest, NothingAppearsUnderTheFinalNameBeforeCommit) {
  QTemporaryDir dir;
  QString path = dir.filePath("out.csv");
  Values v;
  {
    CsvWriter w;
    ASSERT_TRUE(w.open(path, {}).isOk());
    ASSERT_TRUE(w.begin(metaOf({{"k", 'K'}})).isOk());
    const char* row[] = {v.k(7)};
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(w.writeRow(row).isOk());
    // The file has no name until the commit: a killed process would leave nothing.
    EXPECT_TRUE(w.tempPath().isEmpty());
    // Hidden files are listed too, so that a temporary file with a leading dot would be noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    ASSERT_TRUE(w.commit().isOk());
    // Two bytes for the header, the k and its line feed, and two for each of the 100000 rows.
    EXPECT_EQ(readFile(path).size(), 2u + 100000u * 2u);
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

  // A discarded run leaves the older file as it was, and no temporary file.
  {
    CsvWriter w;
    ASSERT_TRUE(w.open(path, {}).isOk());
    ASSERT_TRUE(w.begin(metaOf({{"k", 'K'}})).isOk());
    const char* row[] = {v.k(8)};
    ASSERT_TRUE(w.writeRow(row).isOk());
    // Finishing alone must not publish the file: the discard after it still has to leave the older
    // content in place.
    ASSERT_TRUE(w.finish().isOk());
    w.discard();
    // A second discard must do no harm.
    w.discard();
  }
  EXPECT_EQ(readFile(path).substr(0, 4), "k\n7\n");
  // The destructor discards an uncommitted file.
  {
    CsvWriter w;
    // Neither begin nor a row has been written at this point, so the destructor has to cope with a
    // writer that was merely opened.
    ASSERT_TRUE(w.open(path, {}).isOk());
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
  // A commit replaces the older file.
  {
    CsvWriter w;
    ASSERT_TRUE(w.open(path, {}).isOk());
    ASSERT_TRUE(w.begin(metaOf({{"k", 'K'}})).isOk());
    // Committing without any rows is allowed and leaves the header alone in the file.
    ASSERT_TRUE(w.commit().isOk());
  }
  EXPECT_EQ(readFile(path), "k\n");
}

TEST(CsvWriterTest, BadTargetsAreClearErrors) {
  QTemporaryDir dir;
  CsvWriter w;
  Status d = w.open(dir.path(), {});
  EXPECT_FALSE(d.isOk());
  EXPECT_TRUE(d.message().contains("is a directory"));
  // The same writer is opened again after a failed open, which must give a fresh error of its own.
  Status missing = w.open(dir.filePath("no/such/dir/x.csv"), {});
  EXPECT_FALSE(missing.isOk());
  EXPECT_TRUE(missing.message().contains("does not exist")) << missing.message().toStdString();
  // Both opens failed, so there is nothing to commit, and that has to be reported as an error too.
  EXPECT_FALSE(w.commit().isOk());
}

// --- round trip on generated data

namespace {

// Unlike the texts of the refusal tests, these must all be writable: the surrogates are added in
// pairs and none is among the single pieces.
std::u16string randomText(std::mt19937_64& rng) {
  static const char16_t pieces[] = {u'a',   u'Z',   u'0',   u'7',   u',',  u';', u'\t',
                                    u'"',   u'\n',  u'\r',  u' ',   u'.',  u'-', u'e',
                                    0x00E9, 0x20AC, 0xFEFF, 0x4E2D, 0x0000};
  std::u16string t;
  int len = static_cast<int>(rng() % 12);
  // One text in fifty has at least 300 pieces, far beyond the usual 0 to 11.
  if (rng() % 50 == 0) len = 300 + static_cast<int>(rng() % 300);
  for (int i = 0; i < len; ++i) {
    if (rng() % 20 == 0) {
      t += char16_t(0xD83D);  // a surrogate pair: U+1F600 and neighbours
      t += char16_t(0xDE00 + rng() % 64);
    } else {
      t += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    }
  }
  // Some texts that look like numbers.
  if (rng() % 10 == 0) t = std::u16string(u"12") + (rng() % 2 ? u".5" : u"");
  return t;
}

double randomDouble(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return std::bit_cast<double>(rng());  // any bit pattern, NaNs and subnormals included
    case 1:
      return -0.0;
    case 2:
      return rng() % 2 ? __builtin_inf() : -__builtin_inf();
    case 3:
      return defaultNaN();
    case 4:
      return static_cast<double>(rng() % 1000);
    // Covers three of the eight draws, so ordinary fractions are the largest group.
    default:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
  }
}

// Rows are kept in encoded form, so that written and read tables can be compared byte for byte.
struct Table {
  RowMeta meta;
  std::vector<std::vector<std::string>> rows;  // encoded values
};

Table randomTable(std::uint64_t seed, int rowCount) {
  std::mt19937_64 rng(seed);
  Table t;
  // The column list declared in the round-trip test has to match these names and types.
  t.meta = metaOf({{"id", 'K'}, {"x", 'F'}, {"label", 'U'}, {"note", 'U'}});
  for (int r = 0; r < rowCount; ++r) {
    std::vector<std::string> row;
    std::string k(4, '\0');
    // The remainder keeps ordinary numbers below kMissingK, so nulls come from the one draw in
    // seven.
    writeK(k.data(), rng() % 7 == 0 ? kNullK : static_cast<std::uint32_t>(rng() % kMissingK));
    row.push_back(k);
    std::string f(8, '\0');
    if (rng() % 7 == 0)
      std::memcpy(f.data(), kNullFValue, 8);
    else
      writeF(f.data(), randomDouble(rng));
    row.push_back(f);
    for (int c = 0; c < 2; ++c) {
      if (rng() % 7 == 0) {
        row.push_back(std::string(1, static_cast<char>(kNullU)));
      } else {
        std::u16string text = randomText(rng);
        std::string u(static_cast<std::size_t>(encodedTextSize(static_cast<int>(text.size()))),
                      '\0');
        writeText(u.data(), text.data(), static_cast<int>(text.size()));
        row.push_back(u);
      }
    }
    t.rows.push_back(row);
  }
  return t;
}

// What a value reads back as: every NaN but the null becomes the default NaN.
std::string expectedBack(char type, const std::string& v) {
  if (type == 'F') {
    double d = readF(v.data());
    // A NaN is the one value unequal to itself. Its payload is lost in the field nan, while the
    // null is an empty field and comes back unchanged.
    if (d != d && !isNullF(v.data())) {
      std::string n(8, '\0');
      writeF(n.data(), defaultNaN());
      return n;
    }
  }
  return v;
}

// A failed assertion here returns from this helper alone; the calling test records the failure but
// runs on.
void writeTable(const Table& t, const QString& path, const CsvWriteOptions& o) {
  CsvWriter w;
  ASSERT_TRUE(w.open(path, o).isOk());
  ASSERT_TRUE(w.begin(t.meta).isOk());
  std::vector<const char*> ptrs(t.meta.columnCount());
  for (const auto& row : t.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) ptrs[i] = row[i].data();
    ASSERT_TRUE(w.writeRow(ptrs.data()).isOk());
  }
  ASSERT_TRUE(w.commit().isOk());
}

Table readTable(const QString& path, const CsvReadOptions& o) {
  // The function returns a value, which rules out the ASSERT macros; a failed open is therefore
  // recorded and answered with an empty table.
  Table t;
  CsvReader reader;
  Status s = reader.open(path, o);
  EXPECT_TRUE(s.isOk()) << s.message().toStdString();
  if (!s.isOk()) return t;
  t.meta = reader.meta();
  bool got;
  // The loop ends both at the end of the data and on an error, and the check after it tells the
  // two apart.
  while ((s = reader.next(&got)).isOk() && got) {
    std::vector<std::string> row;
    for (int i = 0; i < reader.columnCount(); ++i) {
      const char* v = reader.values()[i];
      // Copies the value with the length its type dictates, so the table does not depend on the
      // reader's memory.
      row.emplace_back(v, static_cast<std::size_t>(encodedLength(t.meta.metas[i].type, v)));
    }
    t.rows.push_back(row);
  }
  EXPECT_TRUE(s.isOk()) << s.message().toStdString();
  return t;
}

}  // namespace

// Buffers of 1 and 7 bytes force refills in the middle of numbers, quoted fields and multi-byte
// characters; the buffers of 4 MiB take the file in large pieces.
TEST(CsvWriterTest, RoundTripIsExactOnGeneratedData) {
  struct Case {
    std::uint64_t seed;
    char sep;
    std::size_t readBuffer;
  } cases[] = {{1, ',', 4u << 20}, {2, ';', 4u << 20}, {3, '\t', 7}, {4, ',', 1}, {5, ' ', 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    // The two tiny buffers get 300 rows, a tenth of the usual number.
    Table t = randomTable(c.seed, c.readBuffer < 8 ? 300 : 3000);
    QTemporaryDir dir;
    QString first = dir.filePath("a.csv");
    CsvWriteOptions wo;
    wo.separator = c.sep;
    writeTable(t, first, wo);

    // Declared types: every value back, byte for byte.
    CsvReadOptions ro;
    ro.separator = c.sep;
    ro.bufferSize = c.readBuffer;
    ASSERT_TRUE(parseColumnList("id:K,x:F,label:U,note:U", &ro.columns).isOk());
    Table back = readTable(first, ro);
    // Has to stop the test on a mismatch, because the loops below index both tables by the same
    // row numbers.
    ASSERT_EQ(back.rows.size(), t.rows.size());
    for (std::size_t r = 0; r < t.rows.size(); ++r)
      for (int i = 0; i < t.meta.columnCount(); ++i)
        ASSERT_EQ(back.rows[r][i], expectedBack(t.meta.metas[i].type, t.rows[r][i]))
            << "row " << r << " column " << i;

    // Inferred types: texts stay texts, and writing again gives the same bytes.
    CsvReadOptions inferred;
    inferred.separator = c.sep;
    inferred.bufferSize = c.readBuffer;
    Table again = readTable(first, inferred);
    // No types are declared for this read, so they must follow from the fields: quoted number
    // look-alikes keep the label columns as texts, and empty fields must not disturb the numeric
    // ones.
    EXPECT_EQ(again.meta.metas[0].type, 'K');
    EXPECT_EQ(again.meta.metas[1].type, 'F');
    EXPECT_EQ(again.meta.metas[2].type, 'U');
    EXPECT_EQ(again.meta.metas[3].type, 'U');
    QString second = dir.filePath("b.csv");
    writeTable(again, second, wo);
    // Both files can be equal although NaN payloads were lost, because each NaN is written as nan.
    EXPECT_EQ(readFile(first), readFile(second));
  }
}

TEST(CsvWriterTest, UnsignedFieldsAreTheDecimalText) {
  std::mt19937_64 rng(3);
  char fast[16];
  char slow[16];
  // The values sit where the number of digits changes, and at the top of the 32-bit range.
  for (std::uint32_t v : {0u, 9u, 10u, 99u, 100u, 4294967294u, 4294967295u}) {
    EXPECT_EQ(std::string(fast, writeUnsignedField(fast, v)),
              std::string(slow, writeUnsigned(slow, v)));
  }
  for (int n = 0; n < 100000; ++n) {
    std::uint32_t v = static_cast<std::uint32_t>(rng() >> (rng() % 32));
    ASSERT_EQ(std::string(fast, writeUnsignedField(fast, v)),
              std::string(slow, writeUnsigned(slow, v)));
  }
}

TEST(CsvWriterTest, DoubleFieldsAreTheShortestText) {
  // The fixed-form fast path must give exactly the shortest round-trip text.
  std::mt19937_64 rng(11);
  char fast[40];
  char slow[40];
  auto check = [&](double d) {
    int a = writeDoubleField(fast, d);
    int b = writeShortestDouble(slow, d);
    ASSERT_EQ(std::string(fast, a), std::string(slow, b)) << std::bit_cast<std::uint64_t>(d);
  };
  // The list steps over 1e-5 and 1e15 from both sides and adds whole numbers with trailing zeros
  // and short fractions.
  for (double d : {1e-5, 9.99999e-6, 1e15, 999999999999999.0, 1e14, 123456789012345.0, 0.1,
                   100000.0, 123000.0, 0.000123, 0.00012, 1.5e-5, -2.5, 1e5, 12345.0})
    check(d);
  for (int n = 0; n < 300000; ++n) {
    switch (n % 3) {
      case 0: {
        // Up to fifteen digits divided by a power of ten from 0 to 19 gives values with a short
        // decimal form: 123 with k = 2 is 1.23.
        std::uint64_t m = rng() % 1000000000000000ull;
        int k = static_cast<int>(rng() % 20);
        check((rng() % 2 ? -1.0 : 1.0) * static_cast<double>(m) / std::pow(10.0, k));
        break;
      }
      case 1:
        // Values of full precision, which as a rule need many more digits than the decimals above.
        check(std::uniform_real_distribution<double>(-1e7, 1e7)(rng));
        break;
      default:
        check(std::bit_cast<double>(rng()));
    }
  }
}

// Runs formatted on workers and written in order give the bytes of the same rows written one
// by one; runs and single rows may alternate, runs may be empty or a single row, and a
// failing row inside a run is reported with its number in the file.
TEST(CsvWriterTest, RunsOnWorkersWriteTheBytesOfRowByRow) {
  struct Case {
    std::uint64_t seed;
    int threads;
    std::size_t bufferSize;
    bool withOwner;  // without an owner the runs are written on the caller's thread
    QString encoding;
  } cases[] = {{11, 4, 1u << 20, true, ""},      {12, 2, 4096, true, ""},
               {13, 7, 1u << 20, true, "UTF-8"}, {14, 3, 1u << 20, false, ""},
               {15, 1, 4096, true, ""},          {16, 3, 4096, true, "ISO-8859-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    Table t = randomTable(c.seed, 2500);
    if (c.encoding == "ISO-8859-1")  // only characters that encoding has
      for (auto& row : t.rows)
        for (int i = 2; i < 4; ++i)
          if (static_cast<unsigned char>(row[i][0]) != kNullU) {
            // Nine code units, hence the 9 passed below. The comma and quotes force quoting, so
            // that path is combined with the change of encoding.
            std::u16string plain = u"caf\u00e9 ,\"x\"";
            std::string u(static_cast<std::size_t>(encodedTextSize(9)), '\0');
            writeText(u.data(), plain.data(), 9);
            row[i] = u;
          }
    QTemporaryDir dir;
    CsvWriteOptions wo;
    wo.encoding = c.encoding;
    wo.bufferSize = c.bufferSize;
    const QString byRows = dir.filePath("rows.csv");
    // The reference file is written before the thread count is set in the options, one row per
    // call.
    writeTable(t, byRows, wo);

    const int columns = t.meta.columnCount();
    // One flat array of pointers, row after row: with four columns row 10 starts at index 40. A
    // run is then a start pointer and a row count.
    std::vector<const char*> all;
    for (const auto& row : t.rows)
      for (const std::string& v : row) all.push_back(v.data());
    const QString byRuns = dir.filePath("runs.csv");
    wo.threads = c.threads;
    CsvWriter w;
    ASSERT_TRUE(w.open(byRuns, wo).isOk());
    ASSERT_TRUE(w.begin(t.meta).isOk());
    std::mt19937_64 rng(c.seed);
    // The number itself is meaningless; the values belong to the table, and this object exists so
    // that its use count shows whether the writer still holds a run.
    const auto owner = std::make_shared<int>(0);
    std::size_t r = 0;
    while (r < t.rows.size()) {
      const std::size_t left = t.rows.size() - r;
      // One draw in four asks for 0 to 2 rows, the others for 0 to 399, never more than are left.
      // A draw of 0 passes an empty run and the loop goes round again without advancing.
      std::size_t n = std::min<std::size_t>(left, rng() % 4 == 0 ? rng() % 3 : rng() % 400);
      if (rng() % 5 == 0 && n > 0) {
        ASSERT_TRUE(w.writeRow(all.data() + r * columns).isOk());
        // A single row went out instead of the drawn run, so the position advances by one.
        n = 1;
      } else {
        std::shared_ptr<const void> held;
        if (c.withOwner) held = owner;
        ASSERT_TRUE(w.writeRun(all.data() + r * columns, static_cast<int>(n), held).isOk());
      }
      r += n;
    }
    ASSERT_TRUE(w.commit().isOk());
    // Rows written singly and rows in runs must both be counted.
    EXPECT_EQ(w.rowsWritten(), static_cast<std::int64_t>(t.rows.size()));
    EXPECT_EQ(readFile(byRuns), readFile(byRows));
    // The writer is still alive here, so a count of 1 shows that it gave up its hold on the runs
    // by the end of the commit, not through its destructor.
    EXPECT_EQ(owner.use_count(), 1) << "the writer still holds a run";
  }

  // A text UTF-8 cannot represent, in the middle of the second run.
  Values v;
  // Index 450 is the row at offset 150 of the second run, since each run has 300 rows.
  std::vector<const char*> rows;
  for (int r = 0; r < 600; ++r)
    rows.push_back(r == 450 ? v.u(std::u16string(1, char16_t(0xD800))) : v.u(u"fine"));
  QTemporaryDir dir;
  CsvWriteOptions wo;
  wo.threads = 3;
  CsvWriter w;
  ASSERT_TRUE(w.open(dir.filePath("bad.csv"), wo).isOk());
  ASSERT_TRUE(w.begin(metaOf({{"t", 'U'}})).isOk());
  const auto owner = std::make_shared<int>(0);
  Status s = w.writeRun(rows.data(), 300, owner);
  // Formatting may happen on workers, so the failure can show at either call or as late as finish;
  // the first error is kept and the later steps are left out.
  if (s.isOk()) s = w.writeRun(rows.data() + 300, 300, owner);
  if (s.isOk()) s = w.finish();
  ASSERT_FALSE(s.isOk());
  // Rows are numbered from 1 across the whole file: index 450 is row 451, not 151 as a count
  // within the run would give.
  EXPECT_NE(s.message().indexOf("row 451,"), -1) << s.message().toStdString();
}
