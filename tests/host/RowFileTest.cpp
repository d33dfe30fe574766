// Row files: RowFileWriter and CItemHDReader against generated tables, damaged files and
// misuse.

#include <gtest/gtest.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/api/CItemHDReader.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/rowfile/RowFileFormat.h"
#include "host/rowfile/RowFileWriter.h"

using namespace kestrilo;
using namespace kestrilo::rowfile;

namespace {

using Value = std::string;  // one encoded value
using Row = std::vector<Value>;

// A table as the writer takes it: each row holds one encoded value per entry of meta.metas, in the
// same order. Tests compare these bytes, not decoded values, so two equal NaN patterns match and
// 0.0 differs from -0.0.
struct Table {
  RowMeta meta;
  std::vector<Row> rows;
};

Value kValue(std::uint32_t v) {
  return Value(reinterpret_cast<const char*>(&v), 4);
}
// Takes the bit pattern rather than a double, so that a signalling NaN or a NaN payload cannot
// change in a floating-point copy.
Value fValue(std::uint64_t bits) {
  return Value(reinterpret_cast<const char*>(&bits), 8);
}
// A text with the given prefix size (1 to 4, 0 for the writer's own rule).
Value uValue(const std::u16string& units, int prefixBytes = 0) {
  // The prefix holds the number of units plus one, which leaves 0 free for null. An empty text
  // therefore has n = 1 and "AB" has n = 3.
  std::uint32_t n = static_cast<std::uint32_t>(units.size()) + 1;
  Value v;
  int size = prefixBytes ? prefixBytes : textPrefixSize(n);
  for (int i = 0; i < size; ++i) {
    // Seven bits go into each byte, lowest first, and the top bit marks the last byte. For 200
    // units n is 201, which in two bytes gives 0x49 0x81; for one unit with a forced size of 4 it
    // gives 02 00 00 80.
    unsigned char b = (n >> (7 * i)) & 0x7F;
    if (i == size - 1) b |= 0x80;
    v.push_back(static_cast<char>(b));
  }
  v.append(reinterpret_cast<const char*>(units.data()), 2 * units.size());
  return v;
}
// A null text is the count 0 in a single byte, with only the end bit set. An empty text would be
// 0x81, so the two stay distinct.
Value nullU() {
  return Value(1, static_cast<char>(0x80));
}

// Rows of every meta-type with nulls, empty and long texts, signed zeros and NaN patterns.
Table generate(int rowCount, unsigned seed, std::size_t longUnits = 3000) {
  Table t;
  const char types[] = {'K', 'F', 'U', 'U', 'F', 'K'};
  for (int c = 0; c < 6; ++c) {
    t.meta.names.push_back(QString("col %1 \u00e9\u4e2d").arg(c));
    t.meta.metas.emplace_back(types[c], -1);
  }
  // A column name may be empty, and the file has to bring it back as such.
  t.meta.names[5] = QString("");
  t.meta.sorts = {SortInfos(0, '0'), SortInfos(2, 'Z'), SortInfos(4, 'I')};
  std::mt19937 rng(seed);
  const std::uint64_t specialF[] = {kNullFBits,
                                    kDefaultNaNBits,
                                    0x8000000000000000ull,  // -0.0
                                    0x7FF0000000000001ull,  // signalling NaN
                                    0x7FF0000000000000ull,  // inf
                                    0x0000000000000001ull};
  for (int r = 0; r < rowCount; ++r) {
    Row row;
    for (char type : types) {
      // One draw out of eight picks the special cases of the cell: values 0 and 1 give null and
      // missing for K, 0 to 5 index specialF for F, and 0 and 1 give null and empty for U. The
      // rest are random values.
      unsigned pick = rng() % 8;
      if (type == 'K') {
        row.push_back(kValue(pick == 0 ? kNullK : pick == 1 ? kMissingK : rng()));
      } else if (type == 'F') {
        std::uint64_t bits = (std::uint64_t{rng()} << 32) | rng();
        row.push_back(fValue(pick < 6 ? specialF[pick] : bits));
      } else if (pick == 0) {
        row.push_back(nullU());
      } else if (pick == 1) {
        row.push_back(uValue(u""));
      } else {
        // A long text needs both pick 2 and a row number divisible by 7, which keeps the table
        // small. Other texts have 0 to 39 units.
        std::size_t len = pick == 2 && r % 7 == 0 ? longUnits : rng() % 40;
        std::u16string s;
        // Any 16-bit unit may occur, including zero and unpaired surrogates, so a text must be
        // handled by its count and never as a terminated or valid string.
        for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char16_t>(rng() % 0x10000));
        // Pick 3 forces a four-byte prefix on a text whose count fits in one byte. Since rows are
        // compared byte for byte, the file must keep such a prefix as it was given.
        row.push_back(uValue(s, pick == 3 ? 4 : 0));
      }
    }
    t.rows.push_back(row);
  }
  return t;
}

// Writes the whole table with one writer and returns the first status that is not ok. On such an
// early return finish() is not called, and the writer is left to its destructor.
Status writeTable(const QString& path, const Table& t, int level, std::uint32_t blockBytes,
                  int threads = 1, std::uint64_t writebackBytes = 0) {
  RowFileWriter w;
  WriterOptions o;
  o.compressLevel = level;
  o.blockBytes = blockBytes;
  o.threads = threads;
  o.writebackBytes = writebackBytes;
  Status s = w.open(path, t.meta, o, OpenMode::kReplace);
  if (!s.isOk()) return s;
  // append() gets one pointer per column and no lengths: a value's size follows from its meta-type
  // and, for text, from its own prefix. The pointers refer to strings owned by the table, which
  // outlives the call.
  std::vector<const char*> ptrs;
  for (const Row& row : t.rows) {
    ptrs.clear();
    for (const Value& v : row) ptrs.push_back(v.data());
    s = w.append(ptrs.data());
    if (!s.isOk()) return s;
  }
  return w.finish();
}

// Both statuses start at -1, so a value that was never assigned can be told from one the reader
// returned.
struct ReadResult {
  int initStatus = -1;
  int status = -1;
  RowMeta meta;
  std::vector<Row> rows;
};

// Reads a file to its end and copies everything out, so the result stays usable after the reader
// is gone. The loop also runs when init() failed; readFromHD() then returns null at once and the
// rows stay empty.
ReadResult readAll(const QString& path, int buffers, bool skip) {
  ReadResult out;
  PinOutMetaData meta;
  CItemHDReader reader(&meta);
  out.initStatus = reader.init(nullptr, path, -1, buffers, false, skip);
  out.meta = meta;
  while (OneRow* row = reader.readFromHD()) {
    Row r;
    for (int i = 0; i < row->count(); ++i)
      r.emplace_back(row->colPtr(i), static_cast<std::size_t>(row->totalLengthField(i)));
    out.rows.push_back(std::move(r));
  }
  // A null row can mean the normal end or a corrupt block, so the status has to be asked for after
  // the loop to tell them apart.
  out.status = reader.status();
  reader.closeHD();
  return out;
}

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  // EXPECT is used here because gtest's ASSERT macros return without a value and do not compile in
  // a function that returns one.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// A failed ASSERT leaves only this helper, not the test that called it.
void putBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// Offsets of the block frames of a row file.
std::vector<std::uint64_t> frameOffsets(const QByteArray& file) {
  std::vector<std::uint64_t> out;
  // The header stores its own length at offset 16, which is also where the first frame starts.
  // From there each step adds the frame and the stored size found at offset 16 of that frame,
  // until only the end marker is left.
  std::uint64_t at = getU32(file.constData() + 16);
  while (at + kEndBytes < static_cast<std::uint64_t>(file.size())) {
    out.push_back(at);
    at += kFrameBytes + getU32(file.constData() + at + 16);
  }
  return out;
}

class RowFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The log sink is one instance shared by the tests, so entries left by an earlier test would
    // break the checks that count entries or expect none.
    LogSink::instance().clear();
  }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QTemporaryDir dir_;
};

// --- checksums

TEST(RowFileCrc, EqualsZlibAtEveryLengthAndAlignment) {
  std::mt19937 rng(3);
  std::vector<char> bytes(70000);
  for (char& c : bytes) c = static_cast<char>(rng());
  for (int i = 0; i < 3000; ++i) {
    // The offset is at most 63 and the size at most 64999, so a run ends by byte 65062, inside the
    // 70000 available. The first 1000 rounds go through the sizes 0 to 299 at least three times,
    // where short and leftover lengths matter.
    std::size_t offset = rng() % 64;
    std::size_t size = i < 1000 ? static_cast<std::size_t>(i % 300) : rng() % 65000;
    SCOPED_TRACE(testing::Message() << "offset " << offset << " size " << size);
    const char* p = bytes.data() + offset;
    ASSERT_EQ(crc32Of(p, size),
              static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p), size)));
  }
}

// --- round trips

TEST_F(RowFileTest, RoundTripIsExactAcrossEncodingsAndBuffers) {
  const Table t = generate(700, 11);
  struct {
    int level;
    std::uint32_t blockBytes;
    int buffers;
  } cases[] = {{0, 4096, 1},     {0, 4096, 2},     {1, 4096, 1}, {1, 4096, 2},
               {6, 1u << 20, 2}, {0, 1u << 20, 1}, {9, 8192, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "level " << c.level << " block " << c.blockBytes << " buffers " << c.buffers);
    QString p = path("rt.rows");
    ASSERT_TRUE(writeTable(p, t, c.level, c.blockBytes).isOk());
    ReadResult r = readAll(p, c.buffers, false);
    EXPECT_EQ(r.initStatus, kRowFileOk);
    EXPECT_EQ(r.status, kRowFileOk);
    EXPECT_TRUE(r.meta == t.meta);
    ASSERT_EQ(r.rows.size(), t.rows.size());
    for (std::size_t i = 0; i < t.rows.size(); ++i) ASSERT_EQ(r.rows[i], t.rows[i]) << "row " << i;
  }
  // Reading intact files must log nothing in any of the cases.
  EXPECT_TRUE(LogSink::instance().entries().empty());
}

TEST_F(RowFileTest, CompressionShrinksRepetitiveRows) {
  // With no rows asked for, generate() supplies just the six-column description; the rows are set
  // by hand below.
  Table t = generate(0, 1);
  Row row = {kValue(7), fValue(0), uValue(u"same text again"), nullU(), fValue(0), kValue(1)};
  t.rows.assign(5000, row);
  ASSERT_TRUE(writeTable(path("raw.rows"), t, 0, 1u << 16).isOk());
  ASSERT_TRUE(writeTable(path("z.rows"), t, 1, 1u << 16).isOk());
  // The compressed file has to be less than a fifth of the raw one.
  EXPECT_LT(fileBytes(path("z.rows")).size() * 5, fileBytes(path("raw.rows")).size());
  EXPECT_EQ(readAll(path("z.rows"), 2, false).rows, t.rows);
}

// Blocks compressed on several threads are written in order: the file is the one a single
// thread writes, byte for byte; a write error still stops the writer.
TEST_F(RowFileTest, CompressingThreadsWriteTheBytesOfOne) {
  const Table t = generate(3000, 17);
  // The last case asks for four threads at level 0, where nothing is compressed; the thread count
  // must not matter there either.
  struct {
    int level;
    std::uint32_t blockBytes;
    int threads;
  } cases[] = {{1, 4096, 2}, {6, 4096, 5}, {9, 8192, 3}, {1, 1u << 20, 4}, {0, 4096, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "level " << c.level << " block " << c.blockBytes << " threads " << c.threads);
    ASSERT_TRUE(writeTable(path("one.rows"), t, c.level, c.blockBytes, 1).isOk());
    ASSERT_TRUE(writeTable(path("many.rows"), t, c.level, c.blockBytes, c.threads).isOk());
    EXPECT_TRUE(fileBytes(path("many.rows")) == fileBytes(path("one.rows")));
    EXPECT_EQ(readAll(path("many.rows"), 2, false).rows, t.rows);
  }
  // On Linux this device can be opened but every write fails as if the disk were full. The error
  // may come from append() or only from finish(), and writeTable returns it in both cases.
  if (QFile::exists("/dev/full")) {
    Status s = writeTable("/dev/full", t, 1, 4096, 3);
    EXPECT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains("/dev/full")) << s.message().toStdString();
  }
}

// Disk writes started on the way (on the write-behind thread, or by the compressing path)
// change no byte of the file.
TEST_F(RowFileTest, WritebackOnTheWayKeepsTheBytes) {
  const Table t = generate(3000, 23);
  for (int level : {0, 6})
    for (int threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " threads " << threads);
      ASSERT_TRUE(writeTable(path("plain.rows"), t, level, 4096, threads).isOk());
      // The last argument asks for early writes in steps of 4096 bytes; the plain file above uses
      // the default of 0.
      ASSERT_TRUE(writeTable(path("early.rows"), t, level, 4096, threads, 4096).isOk());
      EXPECT_TRUE(fileBytes(path("early.rows")) == fileBytes(path("plain.rows")));
      EXPECT_EQ(readAll(path("early.rows"), 2, false).rows, t.rows);
    }
}

TEST_F(RowFileTest, TextLongerThanABlockTravelsWhole) {
  Table t = generate(30, 5, 20000);  // 40 KB texts against 4 KB blocks
  ASSERT_TRUE(writeTable(path("long.rows"), t, 0, 4096).isOk());
  EXPECT_EQ(readAll(path("long.rows"), 2, false).rows, t.rows);
}

TEST_F(RowFileTest, EmptyTableKeepsItsDescription) {
  const Table t = generate(0, 3);
  for (int buffers : {1, 2}) {
    SCOPED_TRACE(buffers);
    ASSERT_TRUE(writeTable(path("empty.rows"), t, 1, 4096).isOk());
    ReadResult r = readAll(path("empty.rows"), buffers, false);
    EXPECT_EQ(r.initStatus, kRowFileOk);
    EXPECT_EQ(r.status, kRowFileOk);
    EXPECT_TRUE(r.meta == t.meta);
    EXPECT_TRUE(r.rows.empty());
  }
}

TEST_F(RowFileTest, RowsWithoutColumnsAreCounted) {
  Table t;
  // Such a row has no bytes at all, so the block's row count is the only trace of it. append()
  // gets an array without entries and must still count the row.
  t.rows.assign(10, Row());
  ASSERT_TRUE(writeTable(path("none.rows"), t, 0, 4096).isOk());
  ReadResult r = readAll(path("none.rows"), 2, false);
  EXPECT_EQ(r.status, kRowFileOk);
  EXPECT_EQ(r.rows.size(), 10u);
}

TEST_F(RowFileTest, NullTextWithALongPrefixIsStoredInItsShortForm) {
  Table t = generate(0, 1);
  t.meta = RowMeta();
  t.meta.names = {"u"};
  t.meta.metas = {MetaInfo('U', -1)};
  // Two prefix bytes, 00 and 80, that add up to the count 0. The length is passed because the
  // first byte would end a C string. A reader treats a null in this form as corrupt, as the
  // crafted blocks below show, so the writer has to shorten it to 0x80.
  t.rows = {{Value("\x00\x80", 2)}};
  ASSERT_TRUE(writeTable(path("n.rows"), t, 0, 4096).isOk());
  ReadResult r = readAll(path("n.rows"), 1, false);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], nullU());
}

TEST_F(RowFileTest, ReaderReportsProgressAndCounts) {
  const Table t = generate(400, 8);
  ASSERT_TRUE(writeTable(path("p.rows"), t, 0, 4096).isOk());
  CItemHDReader reader;
  ASSERT_EQ(reader.init(nullptr, path("p.rows"), -1, 2, false, false), kRowFileOk);
  EXPECT_EQ(reader.declaredRows(), 400u);
  // No row has been handed out yet, so the count must be below the file size even if data was read
  // ahead. At the end it equals the size, which means that the header and the end marker are
  // counted as well.
  EXPECT_LT(reader.bytesConsumed(), reader.fileSize());
  while (reader.readFromHD()) {
  }
  EXPECT_EQ(reader.rowsRead(), 400u);
  EXPECT_EQ(reader.bytesConsumed(), reader.fileSize());
  EXPECT_EQ(reader.readFromHD(), nullptr);  // stays at the end
}

// --- files that are not (whole) row files

TEST_F(RowFileTest, FilesThatCannotBeReadGiveFatalStatuses) {
  putBytes(path("text.csv"), "a,b\n1,2\n");
  putBytes(path("zero"), "");
  QDir(dir_.path()).mkdir("sub");
  struct {
    const char* name;
    int status;
  } cases[] = {{"text.csv", kRowFileBadHeader},
               {"zero", kRowFileBadHeader},
               {"sub", kRowFileCannotOpen},
               {"missing.rows", kRowFileCannotOpen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the single entry expected below belongs to this file. That count
    // is taken after readFromHD(), which must not log the failure a second time.
    LogSink::instance().clear();
    CItemHDReader reader;
    // Skipping is switched on here, yet it covers damaged blocks only: a file that cannot be
    // opened or has no valid header still fails.
    EXPECT_EQ(reader.init(nullptr, path(c.name), -1, 2, false, true), c.status);
    EXPECT_EQ(reader.status(), c.status);
    EXPECT_EQ(reader.readFromHD(), nullptr);
    auto log = LogSink::instance().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 1);
    EXPECT_TRUE(log[0].text.contains(path(c.name))) << log[0].text.toStdString();
  }
}

TEST_F(RowFileTest, EveryCutOfAFileIsRefusedAtInit) {
  const Table t = generate(120, 21, 100);
  ASSERT_TRUE(writeTable(path("whole.rows"), t, 1, 4096).isOk());
  const QByteArray whole = fileBytes(path("whole.rows"));
  // At least three blocks are needed so that some cuts fall exactly between blocks, where what is
  // left looks like a sound file without its end.
  ASSERT_GT(frameOffsets(whole).size(), 2u);
  const int headerBytes = static_cast<int>(getU32(whole.constData() + 16));
  for (int cut = 0; cut < whole.size(); ++cut) {
    // Every cut through the header, the first frame and the end; a sample of the others.
    if (cut > headerBytes + 64 && cut < whole.size() - 64 && cut % 7 != 0) continue;
    SCOPED_TRACE(cut);
    putBytes(path("cut.rows"), whole.left(cut));
    // Odd cuts use two buffers and even cuts one, so both ways of reading are covered without
    // doubling the runs. Skipping is on and must not rescue a cut file.
    ReadResult r = readAll(path("cut.rows"), cut % 2 + 1, true);
    EXPECT_TRUE(isFatalRowFileStatus(r.initStatus));
    // A file cut to 0 bytes has nothing to recognise and counts as a bad header, like the empty
    // file above. From the first byte on, what is there matches a row file and the status is
    // truncated.
    EXPECT_TRUE(r.initStatus == kRowFileTruncated ||
                (cut == 0 && r.initStatus == kRowFileBadHeader))
        << r.initStatus;
    EXPECT_TRUE(r.rows.empty());
  }
}

// Every single flipped byte is caught; without skipping, the rows given before the problem
// are the file's first rows; with skipping, exactly one block's rows are missing.
TEST_F(RowFileTest, EveryFlippedByteIsCaught) {
  const Table t = generate(150, 4, 50);
  ASSERT_TRUE(writeTable(path("good.rows"), t, 0, 4096).isOk());
  const QByteArray good = fileBytes(path("good.rows"));
  const std::vector<std::uint64_t> frames = frameOffsets(good);
  const std::uint32_t headerBytes = getU32(good.constData() + 16);
  ASSERT_GT(frames.size(), 2u);
  // True for a byte of a frame itself, not for the stored rows that follow it.
  auto inFrame = [&](int at) {
    for (std::uint64_t f : frames)
      if (static_cast<std::uint64_t>(at) >= f && static_cast<std::uint64_t>(at) < f + kFrameBytes)
        return true;
    return false;
  };
  for (int at = 0; at < good.size(); ++at) {
    // Every byte of the header, the frames and the end marker; a sample of the rows.
    const bool structural = static_cast<std::uint32_t>(at) < headerBytes ||
                            at >= good.size() - static_cast<int>(kEndBytes) || inFrame(at);
    if (!structural && at % 7 != 0) continue;
    SCOPED_TRACE(at);
    QByteArray bad = good;
    // The XOR changes one bit, so the byte is different whatever its value was.
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    putBytes(path("bad.rows"), bad);
    // The two kinds of damage end differently: in the header or the end marker it makes init()
    // fail, while between them init() succeeds and the trouble shows only when the block is read.
    const bool inBlocks = static_cast<std::uint64_t>(at) >= headerBytes &&
                          at < good.size() - static_cast<int>(kEndBytes);
    for (bool skip : {false, true}) {
      ReadResult r = readAll(path("bad.rows"), at % 2 + 1, skip);
      if (!inBlocks) {
        EXPECT_TRUE(isFatalRowFileStatus(r.initStatus)) << r.initStatus;
        continue;
      }
      ASSERT_EQ(r.initStatus, kRowFileOk);
      ASSERT_LE(r.rows.size(), t.rows.size());
      // Without skipping, reading stops at the damaged block, and what came before it has to be an
      // unchanged start of the table.
      if (!skip) {
        EXPECT_EQ(r.status, kRowFileCorruptBlock);
        for (std::size_t i = 0; i < r.rows.size(); ++i) ASSERT_EQ(r.rows[i], t.rows[i]);
        continue;
      }
      EXPECT_TRUE(r.status == kRowFileSkippedBlock || r.status == kRowFileResynced) << r.status;
      // Finds the gap left by the skipped block. If rows 40 to 59 of 150 are lost, 130 rows come
      // back, head stops at 40 and lost is 20, so r.rows[40] must equal t.rows[60] and so on to
      // the end. A second gap or a changed row would break this shift.
      std::size_t head = 0;
      while (head < r.rows.size() && r.rows[head] == t.rows[head]) ++head;
      const std::size_t lost = t.rows.size() - r.rows.size();
      EXPECT_GT(lost, 0u);
      for (std::size_t i = head; i < r.rows.size(); ++i) ASSERT_EQ(r.rows[i], t.rows[i + lost]);
    }
  }
}

// --- files built by hand: lengths and counts that lie behind valid CRCs

class CraftedFileTest : public RowFileTest {
 protected:
  void SetUp() override {
    RowFileTest::SetUp();
    Table t;
    t.meta.names = {"k", "u"};
    t.meta.metas = {MetaInfo('K', -1), MetaInfo('U', -1)};
    ASSERT_TRUE(writeTable(path("h.rows"), t, 0, 4096).isOk());
    // A table without rows has no blocks, so its file without the end marker is exactly the
    // header.
    header_ = fileBytes(path("h.rows")).chopped(kEndBytes);
  }
  static QByteArray frame(std::uint32_t encoding, std::uint32_t rows, std::uint32_t rawBytes,
                          const QByteArray& stored) {
    char f[kFrameBytes];
    std::memcpy(f, kBlockTag, 4);
    putU32(f + 4, encoding);
    putU32(f + 8, rows);
    putU32(f + 12, rawBytes);
    putU32(f + 16, static_cast<std::uint32_t>(stored.size()));
    // The checksum of the stored bytes is itself covered by the checksum of the frame, so it must
    // be filled in first.
    putU32(f + 20, crc32Of(stored.constData(), stored.size()));
    putU32(f + 24, crc32Of(f, 24));
    return QByteArray(f, kFrameBytes) + stored;
  }
  // Builds the end marker; offset is the position in the file at which the marker itself starts.
  static QByteArray end(std::uint64_t blocks, std::uint64_t rows, std::uint64_t offset) {
    char e[kEndBytes];
    std::memcpy(e, kEndTag, 4);
    putU32(e + 4, 0);
    putU64(e + 8, blocks);
    putU64(e + 16, rows);
    putU64(e + 24, offset);
    putU32(e + 32, crc32Of(e, 32));
    return QByteArray(e, kEndBytes);
  }
  int statusOf(const QByteArray& blocks, std::uint64_t declaredBlocks, std::uint64_t declaredRows,
               bool skip = false) {
    QByteArray file = header_ + blocks;
    // end() is evaluated before the bytes are appended, so file.size() is still the length of
    // header and blocks, which is the offset the marker needs.
    file += end(declaredBlocks, declaredRows, file.size());
    putBytes(path("c.rows"), file);
    // A failed init() also shows in this status, so callers can expect fatal codes from it too.
    return readAll(path("c.rows"), 1, skip).status;
  }
  QByteArray header_;
};

TEST_F(CraftedFileTest, LyingBlocksAreCorruptNeverTrusted) {
  // One good row in 9 bytes: K = 1 in four bytes, then 0x83 for a count of 3, which means two
  // units, then "AB" as four bytes. The explicit length is needed because of the zero bytes.
  const QByteArray goodRow = QByteArray("\x01\x00\x00\x00\x83\x41\x00\x42\x00", 9);
  // Each block breaks one rule. Cut to 8 bytes, the text needs four bytes where three are left.
  // Three rows cannot fit in 9 bytes, as a row takes at least 5: four for K and one for the
  // prefix. The sixteen stored bytes that claim 512 MB have to be refused as well.
  struct {
    const char* what;
    QByteArray block;
  } cases[] = {
      {"text runs past the block", frame(0, 1, 9, goodRow.left(8))},
      {"prefix never ends", frame(0, 1, 8, QByteArray("\1\0\0\0\1\1\1\1", 8))},
      {"prefix cut by the block end", frame(0, 1, 6, QByteArray("\1\0\0\0\1\1", 6))},
      {"null with a long prefix", frame(0, 1, 6, QByteArray("\1\0\0\0\0\x80", 6))},
      {"bytes left over", frame(0, 1, 10, goodRow + "x")},
      {"more rows than bytes", frame(0, 3, 9, goodRow)},
      {"no rows", frame(0, 0, 9, goodRow)},
      {"raw size differs", frame(0, 1, 10, goodRow)},
      {"unknown encoding", frame(7, 1, 9, goodRow)},
      {"inflation bomb claim", frame(1, 1, 1u << 29, QByteArray(16, 'x'))},
      {"compressed garbage", frame(1, 1, 9, QByteArray(16, 'x'))},
      {"compressed to the wrong size",
       frame(1, 1, 18, qCompress(goodRow + goodRow).mid(4))},  // 2 rows claimed as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(statusOf(c.block, 1, 1), kRowFileCorruptBlock);
    // With a good block behind it, the bad one is skipped and reading goes on. The end marker
    // declares 2 rows even where the bad frame claims 3 or none, and the status must still be the
    // skipped one.
    EXPECT_EQ(statusOf(c.block + frame(0, 1, 9, goodRow), 2, 2, true), kRowFileSkippedBlock);
  }
  // The same row in a correct frame is accepted, raw and compressed, so the failures above come
  // from the altered part alone.
  EXPECT_EQ(statusOf(frame(0, 1, 9, goodRow), 1, 1), kRowFileOk);
  // qCompress puts a four-byte length before the zlib stream; mid(4) drops it, since the block
  // stores the bare stream.
  EXPECT_EQ(statusOf(frame(1, 1, 9, qCompress(goodRow).mid(4)), 1, 1), kRowFileOk);
}

TEST_F(CraftedFileTest, EndMarkerCountsMustMatch) {
  const QByteArray row = QByteArray("\x01\x00\x00\x00\x80", 5);
  // Here the blocks are one more than declared; in the next line the rows are one fewer. Both come
  // out only after the blocks themselves were read without error.
  EXPECT_EQ(statusOf(frame(0, 1, 5, row) + frame(0, 1, 5, row), 1, 2), kRowFileCorruptBlock);
  EXPECT_EQ(statusOf(frame(0, 1, 5, row), 1, 2), kRowFileCorruptBlock);
  EXPECT_EQ(statusOf(frame(0, 1, 5, row), 1, 1), kRowFileOk);
  // Counts the file cannot hold are refused before reading.
  EXPECT_EQ(statusOf(frame(0, 1, 5, row), 1000, 1), kRowFileTruncated);
}

TEST_F(CraftedFileTest, UnknownVersionIsNamed) {
  QByteArray h = header_;
  // The version is at offset 8. The last four bytes of the header are the checksum of all before
  // them and are computed again, or the reader could reject the header before it looks at the
  // version.
  putU32(h.data() + 8, 2);
  putU32(h.data() + h.size() - 4, crc32Of(h.constData(), h.size() - 4));
  putBytes(path("v.rows"), h + end(0, 0, h.size()));
  LogSink::instance().clear();
  EXPECT_EQ(readAll(path("v.rows"), 1, false).initStatus, kRowFileBadHeader);
  auto log = LogSink::instance().entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].text.contains("version 2")) << log[0].text.toStdString();
}

// --- the read-ahead thread

TEST_F(RowFileTest, EarlyCloseNeverHangsOrLeaks) {
  const Table t = generate(3000, 9);
  ASSERT_TRUE(writeTable(path("big.rows"), t, 1, 4096).isOk());
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    CItemHDReader reader;
    ASSERT_EQ(reader.init(nullptr, path("big.rows"), -1, 2, false, false), kRowFileOk);
    // At most 39 * 37 = 1443 of the 3000 rows are read, so the reader is always closed before the
    // end, at a different point each time and possibly with blocks still on their way.
    for (int r = 0; r < i * 37; ++r) ASSERT_NE(reader.readFromHD(), nullptr);
    if (i % 3 == 0) reader.closeHD();  // else the destructor closes
    // Closing twice has to be harmless, and a closed reader gives no rows.
    if (i % 3 == 1) {
      reader.closeHD();
      reader.closeHD();
      EXPECT_EQ(reader.readFromHD(), nullptr);
    }
  }
}

TEST_F(RowFileTest, ReaderCanBeReopened) {
  const Table a = generate(50, 1), b = generate(80, 2);
  ASSERT_TRUE(writeTable(path("a.rows"), a, 0, 4096).isOk());
  ASSERT_TRUE(writeTable(path("b.rows"), b, 1, 4096).isOk());
  PinOutMetaData meta;
  CItemHDReader reader(&meta);
  ASSERT_EQ(reader.init(nullptr, path("a.rows"), -1, 2, false, false), kRowFileOk);
  ASSERT_NE(reader.readFromHD(), nullptr);
  // Opened again after a single row of the first file. Counting exactly 80 rows afterwards shows
  // that none of the first file's 50 rows are left over.
  ASSERT_EQ(reader.init(nullptr, path("b.rows"), -1, 2, false, false), kRowFileOk);
  int n = 0;
  while (reader.readFromHD()) ++n;
  EXPECT_EQ(n, 80);
  EXPECT_TRUE(meta == b.meta);
  EXPECT_EQ(reader.init(nullptr, path("nothing"), -1, 2, false, false), kRowFileCannotOpen);
  // A failed init() must also empty the description, so that the caller does not keep the columns
  // of the file before.
  EXPECT_EQ(meta.columnCount(), 0);
}

TEST(CItemHDReaderMisuse, ReadingBeforeInitGivesNothing) {
  CItemHDReader reader;
  EXPECT_EQ(reader.readFromHD(), nullptr);
  // A reader that was never opened reports itself closed, and closing it is allowed.
  EXPECT_EQ(reader.status(), kRowFileClosed);
  reader.closeHD();
}

// --- the writer's own failures

TEST_F(RowFileTest, WriterRefusesWhatItCannotWrite) {
  Table t = generate(1, 1);
  RowFileWriter w;
  EXPECT_FALSE(w.open(path("no/such/dir.rows"), t.meta, {}, OpenMode::kReplace).isOk());
  ASSERT_TRUE(w.open(path("x.rows"), t.meta, {}, OpenMode::kCreateNew).isOk());
  // Closed without finish(), but the file exists by now, so opening it again as a new file must
  // fail.
  w.close();
  EXPECT_FALSE(w.open(path("x.rows"), t.meta, {}, OpenMode::kCreateNew).isOk());
  RowMeta odd = t.meta;
  // Column 1 has type F in the generated table; Q is not a type the writer accepts.
  odd.metas[1].type = 'Q';
  Status s = w.open(path("y.rows"), odd, {}, OpenMode::kReplace);
  EXPECT_FALSE(s.isOk());
  EXPECT_TRUE(s.message().contains("meta-type")) << s.message().toStdString();
  RowMeta badSort = t.meta;
  // The table has six columns, so a sort on column 99 refers to nothing.
  badSort.sorts = {SortInfos(99, '0')};
  EXPECT_FALSE(w.open(path("z.rows"), badSort, {}, OpenMode::kReplace).isOk());
  // The last open() was refused, so append() must fail before it looks at the row pointer.
  EXPECT_FALSE(w.append(nullptr).isOk());
}

TEST_F(RowFileTest, FullDiskIsAnError) {
  if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Level 0 and one thread, so this covers a failing write on the uncompressed path.
  const Table t = generate(5000, 2);
  Status s = writeTable("/dev/full", t, 0, 4096);
  EXPECT_FALSE(s.isOk());
  EXPECT_TRUE(s.message().contains("/dev/full")) << s.message().toStdString();
}

TEST_F(RowFileTest, UnfinishedFileIsRefused) {
  const Table t = generate(200, 6);
  {
    RowFileWriter w;
    ASSERT_TRUE(w.open(path("u.rows"), t.meta, {0, 4096}, OpenMode::kReplace).isOk());
    std::vector<const char*> ptrs;
    for (const Row& row : t.rows) {
      ptrs.clear();
      for (const Value& v : row) ptrs.push_back(v.data());
      ASSERT_TRUE(w.append(ptrs.data()).isOk());
    }
  }  // destroyed without finish()
  // Blocks may already be on disk, but the end marker is missing, and the file is refused even
  // with skipping on.
  EXPECT_EQ(readAll(path("u.rows"), 2, true).initStatus, kRowFileTruncated);
}

// Whole runs of raw rows (appendRaw) and whole blocks taken from the reader (takeBlock) give
// the same bytes as the row-at-a-time calls, wherever the runs and blocks are cut.
TEST_F(RowFileTest, RawRunsAndTakenBlocksMatchTheRowPath) {
  Table withLongNull = generate(500, 9);
  // Column 2 is a text. Its long null sits in the middle of the raw runs, so appendRaw() cannot
  // simply copy a run as it is: the null has to shrink to one byte there too.
  withLongNull.rows[100][2] = Value("\x00\x80", 2);
  const struct {
    const char* name;
    Table table;
    int level;
    std::uint32_t blockBytes;
  } cases[] = {
      {"raw blocks", generate(3000, 4), 0, 4096},
      {"compressed", generate(3000, 5), 1, 5000},
      {"one big block", generate(700, 6, 10), 0, 1u << 20},
      {"null in its long form", withLongNull, 0, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeTable(path("rows.rows"), c.table, c.level, c.blockBytes).isOk());
    // The same rows, back to back, with their pointers.
    std::string bytes;
    // One offset per value in a flat list, so row r starts at index r * n for n columns. Pointers
    // are made only after all bytes are in place, because a growing string may move its buffer.
    std::vector<std::size_t> offsets;
    for (const Row& row : c.table.rows)
      for (const Value& v : row) {
        offsets.push_back(bytes.size());
        bytes += v;
      }
    std::vector<const char*> cols;
    for (std::size_t o : offsets) cols.push_back(bytes.data() + o);
    RowFileWriter w;
    WriterOptions o;
    o.compressLevel = c.level;
    o.blockBytes = c.blockBytes;
    ASSERT_TRUE(w.open(path("raw.rows"), c.table.meta, o, OpenMode::kReplace).isOk());
    const std::size_t n = c.table.meta.columnCount();
    const std::size_t total = c.table.rows.size();
    std::mt19937 rng(3);
    for (std::size_t r = 0; r < total;) {
      // Runs have 1 to 400 rows and are cut without regard to blocks. A run ends where the next
      // row starts, or at the end of the bytes for the last one: with 6 columns, r = 10 and take =
      // 5 it covers offsets[60] up to offsets[90].
      std::size_t take = std::min<std::size_t>(total - r, 1 + rng() % 400);
      std::size_t end = r + take < total ? offsets[(r + take) * n] : bytes.size();
      ASSERT_TRUE(w.appendRaw(cols[r * n], end - offsets[r * n], cols.data() + r * n,
                              static_cast<std::uint32_t>(take))
                      .isOk());
      r += take;
    }
    ASSERT_TRUE(w.finish().isOk());
    EXPECT_TRUE(fileBytes(path("raw.rows")) == fileBytes(path("rows.rows")));

    // Taken blocks, after rows read one by one now and then, hold the file's rows in order.
    ReadResult expected = readAll(path("rows.rows"), 1, false);
    // The expected bytes come from the file and not from the table, because the long null was
    // stored in its short form.
    std::string want;
    for (const Row& row : expected.rows)
      for (const Value& v : row) want += v;
    for (int buffers : {1, 2}) {
      SCOPED_TRACE(buffers);
      CItemHDReader reader;
      ASSERT_EQ(reader.init(nullptr, path("rows.rows"), -1, buffers, false, false), 0);
      std::string got;
      std::uint64_t rows = 0;
      for (int step = 0;; ++step) {
        // Steps 1, 4, 7 and so on read a single row, the others take a block. A block taken after
        // a single row must hold just the rows not yet given, or the bytes compared at the end
        // would repeat or miss some.
        if (step % 3 == 1) {
          OneRow* row = reader.readFromHD();
          if (!row) break;
          for (int i = 0; i < row->count(); ++i)
            got.append(row->colPtr(i), static_cast<std::size_t>(row->totalLengthField(i)));
          ++rows;
          continue;
        }
        // The block's memory passes to this pointer and is freed at the end of the step, so the
        // bytes are copied first.
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::uint32_t count = 0;
        if (!reader.takeBlock(&data, &size, &count)) break;
        got.append(data.get(), size);
        rows += count;
      }
      // takeBlock() also returns false on an error, so only the status shows that the loop stopped
      // at the real end.
      EXPECT_EQ(reader.status(), kRowFileOk);
      EXPECT_EQ(rows, expected.rows.size());
      // The reader's own count has to include rows given out in whole blocks as well as single
      // ones.
      EXPECT_EQ(reader.rowsRead(), expected.rows.size());
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
