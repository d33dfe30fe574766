// CSV read from compressed files and archives, and in encodings other than UTF-8: the rows,
// lines, errors and skips are those of the same text read as a plain UTF-8 file.

#include <gtest/gtest.h>

#include <QTextCodec>
#include <random>

#include "host/csv/CsvWriter.h"
#include "tests/fixtures/ContainerFixtures.h"
#include "tests/host/CsvReadOutcome.h"

using namespace csv_test;

namespace {

// A CSV text with quotes, line breaks in quotes, CRLF, texts beyond ASCII, numbers, nulls.
std::string generatedCsv(unsigned seed, int rows, const std::vector<std::string>& words) {
  // A fixed seed gives the same text in every run. Labels are quoted even where they need not be,
  // while an empty amount stays bare and so stands for a null.
  std::mt19937 rng(seed);
  std::string content = "id,amount,label\n";
  for (int i = 0; i < rows; ++i) {
    const std::string& word = words[rng() % words.size()];
    std::string quoted = "\"";
    // A quote inside the label is doubled, so say "hi" becomes "say ""hi""" in the file.
    for (char c : word) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    const std::string amount = rng() % 10 == 0 ? "" : std::to_string(rng() % 2000) + ".25";
    // The line ending is drawn per row, so LF and CRLF are mixed within one file.
    content += std::to_string(i) + "," + amount + "," + quoted + (rng() % 2 ? "\n" : "\r\n");
  }
  return content;
}

const std::vector<std::string> kWords = {
    "plain", "with,comma", "say \"hi\"", "two\nlines", "\xC3\xA9t\xC3\xA9", "", "\xF0\x9F\x98\x80"};

// The outcome with the file's path taken out of the messages.
ReadOutcome withoutPath(ReadOutcome r, const QString& path) {
  // Works on a copy, because QString::replace changes the string it is called on.
  const auto strip = [&](const QString& m) { return QString(m).replace(path, "FILE"); };
  r.status = r.status.isOk() ? r.status : Status::error(strip(r.status.message()));
  for (QString& m : r.skipMessages) m = strip(m);
  return r;
}

// Reads sequentially and in parallel (small chunks, so that the pipeline runs).
ReadOutcome readBothWays(const QString& path, CsvReadOptions o) {
  // The sequential outcome is the reference: each parallel read must equal it, and it is returned
  // so that callers can compare it with the same text from another file or encoding.
  o.threads = 1;
  const ReadOutcome sequential = withoutPath(readOnce(path, o), path);
  // A chunk of 61 bytes holds just a few of the generated rows, so chunk boundaries are frequent
  // and can land inside quoted fields; one of 4096 holds many rows.
  for (std::size_t chunk : {std::size_t{61}, std::size_t{4096}}) {
    SCOPED_TRACE("parallel, chunks of " + std::to_string(chunk));
    CsvReadOptions p = o;
    p.threads = 3;
    p.chunkBytes = chunk;
    expectSameOutcome(sequential, withoutPath(readOnce(path, p), path));
  }
  return sequential;
}

TEST(CsvSourcesTest, CompressedFilesAndArchiveMembersReadAsTheirPlainText) {
  // The .Z fixture below depends on this program, so its absence fails the test at the start.
  ASSERT_TRUE(fixtures::haveCompressProgram());
  QTemporaryDir dir;
  for (bool malformed : {false, true}) {
    std::string text = generatedCsv(malformed ? 2 : 1, 4000, kWords);
    // The position is half the byte count and is not moved to a row start, so the row it lands in
    // may be cut in two as well.
    if (malformed) text.insert(text.size() / 2, "1,x\"y,z\n");  // a stray quote mid-file
    const QByteArray bytes(text.data(), static_cast<int>(text.size()));
    for (bool skip : {false, true}) {
      SCOPED_TRACE(std::string(malformed ? "malformed" : "well-formed") +
                   (skip ? ", skipping" : ""));
      CsvReadOptions o;
      o.skipBadLines = skip;
      fixtures::writeFile(dir.filePath("plain.csv"), bytes);
      // The plain file is read first under each setting; its outcome, errors and skips included,
      // is what all four containers must reproduce.
      const ReadOutcome plain = readBothWays(dir.filePath("plain.csv"), o);
      // The one combination that must fail is malformed text without skipping.
      EXPECT_EQ(plain.status.isOk(), !malformed || skip) << message(plain);
      fixtures::writeFile(dir.filePath("a.csv.gz"), fixtures::gzipBytes(bytes));
      fixtures::writeFile(dir.filePath("a.csv.Z"), fixtures::compressBytes(bytes));
      fixtures::writeFile(dir.filePath("a.rar"), fixtures::storedRar4({{"a.csv", bytes}}));
      ASSERT_TRUE(
          fixtures::writeZip(dir.filePath("a.zip"), {{"x.txt", "other"}, {"data/a.csv", bytes}}));
      // The zip holds two members, so the path names the wanted one after the @ sign; the rar has
      // a single member and is opened by its own name.
      for (const char* name : {"a.csv.gz", "a.csv.Z", "a.rar", "a.zip@data/a.csv"}) {
        SCOPED_TRACE(name);
        expectSameOutcome(plain, readBothWays(dir.filePath(name), o));
      }
    }
  }
}

TEST(CsvSourcesTest, DamagedCompressedDataIsAnErrorNamingTheFile) {
  QTemporaryDir dir;
  const std::string text = generatedCsv(5, 20000, kWords);
  QByteArray gz = fixtures::gzipBytes(QByteArray(text.data(), static_cast<int>(text.size())));
  // One flipped bit in the middle leaves the gzip header whole, so the file is still recognised as
  // gzip and the damage has to be found while its data is read.
  gz[gz.size() / 2] = static_cast<char>(gz[gz.size() / 2] ^ 0x40);
  const QString path = dir.filePath("bad.csv.gz");
  fixtures::writeFile(path, gz);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    CsvReadOptions o;
    o.threads = threads;
    o.chunkBytes = 4096;
    // Uses readOnce directly, because readBothWays would replace the path that the message is
    // checked for.
    const ReadOutcome r = readOnce(path, o);
    EXPECT_FALSE(r.status.isOk());
    EXPECT_TRUE(r.status.message().startsWith(path + ": corrupted gzip data")) << message(r);
  }
}

// `text` in the encoding: QTextCodec's, but UTF-32 by hand (Qt 5's UTF-32 encoder pads its
// output after characters beyond U+FFFF).
QByteArray encodedText(const char* encoding, const QString& text) {
  if (std::string(encoding) != "UTF-32")
    return QTextCodec::codecForName(encoding)->fromUnicode(text);
  // The length is passed because the byte-order mark ends in two zero bytes, at which a plain C
  // string would stop.
  QByteArray out("\xFF\xFE\0\0", 4);
  // toUcs4 joins surrogate pairs into one code point, and the lowest byte goes first: U+1F600
  // becomes 00 F6 01 00.
  for (char32_t c : text.toUcs4())
    for (int k = 0; k < 4; ++k) out += static_cast<char>((c >> (8 * k)) & 0xFF);
  return out;
}

// The generated text in `codec`, read back with the encoding option, must give the rows of
// the UTF-8 text.
TEST(CsvSourcesTest, OtherEncodingsReadAsTheirUtf8Text) {
  QTemporaryDir dir;
  const struct {
    const char* encoding;
    std::vector<std::string> words;  // texts the encoding can represent
  } cases[] = {
      {"windows-1252", {"caf\xC3\xA9", "\xE2\x82\xAC 5", "na\xC3\xAFve", "say \"hi\"", "a,b"}},
      {"ISO-8859-1", {"\xC3\xA0 la", "\xC3\xBF", "two\nlines", ""}},
      {"UTF-16", {"\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "plain", "a,b"}},
      {"UTF-16BE", {"\xCE\xB1\xCE\xB2", "x\"y"}},
      {"UTF-32", {"\xF0\x9F\x98\x80 smile", "z"}},
      {"Shift_JIS", {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xEF\xBD\xB1", "ascii"}},
      {"IBM037", {"EBCDIC", "a,b", "x\"y", "\xC2\xA2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    // The seed is the same for each encoding; the rows differ through the word lists, which hold
    // only what the encoding can express.
    const std::string text = generatedCsv(9, 1500, c.words);
    fixtures::writeFile(dir.filePath("u.csv"),
                        QByteArray(text.data(), static_cast<int>(text.size())));
    CsvReadOptions o;
    // Read with the default encoding option, as the reference for both encoded files below.
    const ReadOutcome utf8 = readBothWays(dir.filePath("u.csv"), o);
    ASSERT_TRUE(utf8.status.isOk()) << message(utf8);
    const QByteArray encoded =
        encodedText(c.encoding, QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    fixtures::writeFile(dir.filePath("e.csv"), encoded);
    o.encoding = c.encoding;
    SCOPED_TRACE("e.csv");
    ReadOutcome other = readBothWays(dir.filePath("e.csv"), o);
    // Copying the count makes this one member equal, so the comparison covers the rest of the
    // outcome.
    other.bytesConsumed = utf8.bytesConsumed;  // counted in the decoded text
    expectSameOutcome(utf8, other);
    // The text is encoded first and compressed second, so reading has to decompress before it
    // decodes.
    fixtures::writeFile(dir.filePath("e.csv.gz"), fixtures::gzipBytes(encoded));
    SCOPED_TRACE("e.csv.gz");
    other = readBothWays(dir.filePath("e.csv.gz"), o);
    other.bytesConsumed = utf8.bytesConsumed;
    expectSameOutcome(utf8, other);
  }
}

TEST(CsvSourcesTest, InvalidSequencesAreErrorsAtTheirLineAndColumn) {
  QTemporaryDir dir;
  const QString path = dir.filePath("bad.csv");
  // Columns count characters, not bytes: the unpaired UTF-16 surrogate starts at the fifth byte of
  // its line but is reported at column 3. The UTF-16 literals carry explicit lengths because they
  // contain zero bytes, and they are split before the digit 1 because \0 followed by 1 would be
  // read as a single octal escape.
  const struct {
    const char* what;
    const char* encoding;
    QByteArray bytes;
    QString error;  // after "FILE:"
  } cases[] = {
      {"invalid UTF-8 in a field", "UTF-8", QByteArray("a,b\n1,x\xC3(\n"),
       "2:4: field 2 ('b'): invalid UTF-8"},
      {"invalid UTF-8 in the header", "UTF-8", QByteArray("a,\xFF\n1,2\n"),
       "1:3: the header's column 2: invalid UTF-8"},
      {"Shift_JIS: a byte that starts no sequence", "Shift_JIS", QByteArray("a,b\n1,xy\xFFz\n"),
       "2:5: field 2 ('b'): a byte sequence that is not valid Shift_JIS"},
      {"Shift_JIS: a sequence cut by the end", "Shift_JIS", QByteArray("a,b\n1,x\x82"),
       "2:4: field 2 ('b'): a byte sequence that is not valid Shift_JIS"},
      {"UTF-16: an unpaired surrogate", "UTF-16LE",
       QByteArray("a\0,\0b\0\n\0"
                  "1\0,\0\x00\xD8q\0\n\0",
                  18),
       "2:3: field 2 ('b'): a byte sequence that is not valid UTF-16LE"},
      {"UTF-16: a cut last unit", "UTF-16LE",
       QByteArray("a\0,\0b\0\n\0"
                  "1\0,\0q\0r",
                  15),
       "2:4: field 2 ('b'): a byte sequence that is not valid UTF-16LE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::writeFile(path, c.bytes);
    CsvReadOptions o;
    o.encoding = c.encoding;
    const ReadOutcome r = readBothWays(path, o);
    // The path has already been replaced by FILE in the outcome, so the whole message can be
    // compared and not just a part of it.
    EXPECT_EQ(r.status.message(), "FILE:" + c.error);
    o.skipBadLines = true;
    const ReadOutcome skipped = readBothWays(path, o);
    // For the damaged header nothing is demanded of the skipping read beyond sequential and
    // parallel agreeing; the other cases must succeed with exactly one line skipped.
    if (!c.error.contains("header")) {
      EXPECT_TRUE(skipped.status.isOk()) << message(skipped);
      EXPECT_EQ(skipped.skipped, 1);
    }
  }
  // An encoding name that does not exist must give an error from the read, not a fallback to some
  // other encoding.
  CsvReadOptions unknown;
  unknown.encoding = "no-such-encoding";
  fixtures::writeFile(path, "a\n1\n");
  const ReadOutcome r = readOnce(path, unknown);
  EXPECT_TRUE(r.status.message().contains("unknown encoding 'no-such-encoding'")) << message(r);
}

TEST(CsvSourcesTest, WriterEncodingsReadBackAndRefuseWhatTheyCannotRepresent) {
  QTemporaryDir dir;
  RowMeta meta;
  meta.resize(2);
  // The second name goes beyond ASCII, so the header has to pass through the encoder like the
  // rows.
  meta.names = {"id", "caf\u00e9"};
  meta.metas = {MetaInfo('K', -1), MetaInfo('U', -1)};
  const QStringList texts = {"\u00e9t\u00e9", "plain", "a,b", "\u00a2"};
  for (const char* encoding : {"windows-1252", "UTF-16", "UTF-32BE", "IBM037"}) {
    SCOPED_TRACE(encoding);
    const QString path = dir.filePath(QString("w-%1.csv").arg(encoding));
    CsvWriter writer;
    CsvWriteOptions wo;
    wo.encoding = encoding;
    ASSERT_TRUE(writer.open(path, wo).isOk());
    ASSERT_TRUE(writer.begin(meta).isOk());
    RowBuffer arena;
    for (int i = 0; i < texts.size(); ++i) {
      char k[4];
      writeK(k, static_cast<std::uint32_t>(i));
      const char* values[] = {k, bytesFromQString(&arena, texts[i])};
      ASSERT_TRUE(writer.writeRow(values).isOk());
    }
    ASSERT_TRUE(writer.commit().isOk());
    const QByteArray bytes = fixtures::readFile(path);
    const QString expected = "id,caf\u00e9\n0,\u00e9t\u00e9\n1,plain\n2,\"a,b\"\n3,\u00a2\n";
    QTextCodec* codec = QTextCodec::codecForName(encoding);
    // Qt decodes the file here, so the writer's bytes are checked by themselves before CsvReader
    // is tried on them.
    EXPECT_EQ(codec->toUnicode(bytes), expected);
    CsvReadOptions ro;
    ro.encoding = encoding;
    const ReadOutcome back = readOnce(path, ro);
    ASSERT_TRUE(back.status.isOk()) << message(back);
    // Each expected row is its values as UTF-8 joined by a bar; the quotes around a,b belong to
    // the file and are gone after reading.
    EXPECT_EQ(back.rows,
              (std::vector<std::string>{"0|\xC3\xA9t\xC3\xA9", "1|plain", "2|a,b", "3|\xC2\xA2"}));
  }
  // ISO-8859-1 has no euro sign: the row and column are named, nothing is written for it.
  CsvWriter writer;
  CsvWriteOptions wo;
  wo.encoding = "ISO-8859-1";
  ASSERT_TRUE(writer.open(dir.filePath("latin1.csv"), wo).isOk());
  RowMeta plain = meta;
  plain.names = {"id", "label"};
  ASSERT_TRUE(writer.begin(plain).isOk());
  RowBuffer arena;
  char k[4];
  writeK(k, 7);
  // All accented letters here exist in ISO-8859-1. The row must be accepted, which makes the
  // refused one row 2: the header is not counted.
  const char* fine[] = {k, bytesFromQString(&arena, "d\u00e9j\u00e0")};
  ASSERT_TRUE(writer.writeRow(fine).isOk());
  const char* euro[] = {k, bytesFromQString(&arena, "5 \u20ac")};
  const Status s = writer.writeRow(euro);
  EXPECT_EQ(s.message(), dir.filePath("latin1.csv") +
                             ": row 2, column 2: the text holds a character that the encoding "
                             "ISO-8859-1 cannot represent");
}

}  // namespace
