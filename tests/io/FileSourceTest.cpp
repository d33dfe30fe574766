// The file input layer against the plain bytes it must give back, in every container.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "io/FileSource.h"
#include "io/RarDecoder.h"
#include "tests/fixtures/ContainerFixtures.h"

using kestrilo::io::FileSource;
using kestrilo::io::SourceKind;

namespace {

// Puts the same plain bytes into five forms (plain file, gzip, zip member, compress, RAR), opens
// them through FileSource and compares what comes back, then checks seeks, totals, progress and
// errors the same way. The fixture's contain() writes a file whose suffix selects the reader and
// returns the name to open; readAll() drains an opened source. Tests of failures and early stops
// count entries under /proc/self before and after, so a descriptor or thread left behind shows as
// a changed number. Those counts cover the whole process, so nothing else may open files or start
// threads meanwhile.
int countEntries(const char* dir) {
  // QDir::System keeps devices, sockets and links to missing targets in the list, which the
  // entries of /proc/self/fd can be; without it such a descriptor could go uncounted.
  return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}
int threadCount() {
  return countEntries("/proc/self/task");
}
// The thread count once it has come down to `expected`, or after a second. A joined thread's
// entry can outlive the join for a moment: the kernel wakes the joiner before it unlists the
// thread.
int threadCountSettledAt(int expected) {
  int count = threadCount();
  // The loop is bounded, so a thread that never ends gives a wrong count for the caller's
  // EXPECT_EQ to show, not a hanging test.
  for (int i = 0; i < 100 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = threadCount();
  }
  return count;
}
// Listing the directory takes a descriptor of its own, which can be in the count too. It is there
// on each call, so only the difference between two calls means anything.
int descriptorCount() {
  return countEntries("/proc/self/fd");
}

// Reads the whole source in pieces of random sizes; fails the test on an error.
QByteArray readAll(FileSource& source, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  QByteArray out;
  std::vector<char> buffer(300 * 1024);
  for (;;) {
    // One draw in four allows up to 307200 bytes, the rest up to 4096, so small and large requests
    // mix. The 1 + keeps out a request of 0 bytes, whose answer of 0 would pass for the end of the
    // data.
    const std::size_t n = 1 + rng() % (rng() % 4 == 0 ? buffer.size() : 4096);
    const std::int64_t r = source.read(buffer.data(), n);
    EXPECT_GE(r, 0) << source.error().toStdString();
    // A negative result leaves the loop as the end of data does, so a failing source is reported
    // once and the caller still gets the bytes read before the error.
    if (r <= 0) break;
    out.append(buffer.data(), static_cast<int>(r));
  }
  return out;
}

// gtest makes a new fixture object for each test, so each has its own temporary directory and the
// file names used in one test cannot meet those of another.
class FileSourceTest : public testing::Test {
 protected:
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString write(const QString& name, const QByteArray& bytes) const {
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and would not
    // compile in a function that gives back a QString.
    EXPECT_TRUE(fixtures::writeFile(path(name), bytes));
    return path(name);
  }

  // Writes `plain` in the container of `kind` and returns the name that opens it.
  QString contain(const QString& stem, const QByteArray& plain, SourceKind kind) const {
    // FileSource picks its reader from the name, so each case has to use the suffix its kind is
    // known by. Only the zip case returns a name that differs from the file written: the archive,
    // then '@' and the member.
    switch (kind) {
      case SourceKind::kPlain:
        return write(stem + ".txt", plain);
      case SourceKind::kGzip:
        return write(stem + ".txt.gz", fixtures::gzipBytes(plain));
      // The wanted member comes second, behind a decoy. A reader that ignored the name after '@'
      // and took the first member would give "not this one" and fail the comparison.
      case SourceKind::kZipMember:
        EXPECT_TRUE(fixtures::writeZip(path(stem + ".zip"),
                                       {{"first.txt", "not this one"}, {"dir/data.txt", plain}}));
        return path(stem + ".zip@dir/data.txt");
      case SourceKind::kCompress:
        return write(stem + ".txt.Z", fixtures::compressBytes(plain));
      // RAR names carry no member, and the reader gives the first one, so here the wanted bytes
      // must come first and the decoy second.
      case SourceKind::kRar:
        return write(stem + ".rar", fixtures::storedRar4({{"data.txt", plain}, {"b", "other"}}));
    }
    return {};
  }

  QTemporaryDir dir_;
};

constexpr SourceKind kAllKinds[] = {SourceKind::kPlain, SourceKind::kGzip, SourceKind::kZipMember,
                                    SourceKind::kCompress, SourceKind::kRar};

// The cast indexes the table, so the names must stand in the order of the SourceKind values, which
// need not be the order of kAllKinds. A new kind needs its name here, or the index runs past the
// end.
const char* kindName(SourceKind k) {
  static const char* const names[] = {"rar", "gzip", "zip", "compress", "plain"};
  return names[static_cast<int>(k)];
}

// Only the text of the name decides here; the paths are made up. Suffixes are matched with their
// case, so .ZIP and .z are plain files. A bare .xlsx is plain as well, but with '@' and a member
// behind it, it is opened as a zip archive.
TEST(SourceNames, KindArchiveAndMemberFromTheName) {
  const struct {
    const char* name;
    SourceKind kind;
    const char* path;
    const char* member;
  } cases[] = {
      {"/d/a.rar", SourceKind::kRar, "/d/a.rar", ""},
      {"/d/a.csv.gz", SourceKind::kGzip, "/d/a.csv.gz", ""},
      {"/d/a.zip", SourceKind::kZipMember, "/d/a.zip", ""},
      {"/d/a.ZIP", SourceKind::kPlain, "/d/a.ZIP", ""},
      {"/d/a.zip@a/b.txt", SourceKind::kZipMember, "/d/a.zip", "a/b.txt"},
      {"/d/a.zip@", SourceKind::kZipMember, "/d/a.zip", ""},
      {"/d/book.xlsx@xl/worksheets/sheet1.xml", SourceKind::kZipMember, "/d/book.xlsx",
       "xl/worksheets/sheet1.xml"},
      {"/d/a.xlsx", SourceKind::kPlain, "/d/a.xlsx", ""},
      {"/d/a.txt.Z", SourceKind::kCompress, "/d/a.txt.Z", ""},
      {"/d/a.txt.z", SourceKind::kPlain, "/d/a.txt.z", ""},
      {"/d/a.zip@x.gz", SourceKind::kGzip, "/d/a.zip@x.gz", ""},  // the suffix test comes first
      {"/d/a.dat", SourceKind::kPlain, "/d/a.dat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = kestrilo::io::classifySourceName(c.name);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.path, c.path);
    EXPECT_EQ(n.member, c.member);
  }
}

TEST_F(FileSourceTest, EveryContainerGivesBackThePlainBytes) {
  ASSERT_TRUE(fixtures::haveCompressProgram()) << "the compress program (package ncompress)";
  // Empty, one byte, odd sizes, and more than the RAR ring (5 MiB) and zlib's buffer.
  const std::size_t sizes[] = {0, 1, 7, 4095, 65537, 300000, (5u << 20) + 12345};
  int file = 0;
  for (SourceKind kind : kAllKinds) {
    for (std::size_t size : sizes) {
      for (bool text : {false, true}) {
        // The largest size, 5255225 bytes, is run with random bytes only. That leaves 13 inputs
        // for each kind and 65 files in all, f0 to f64.
        if (size > 300000 && text) continue;
        SCOPED_TRACE(QString("%1 of %2 %3 bytes")
                         .arg(kindName(kind))
                         .arg(size)
                         .arg(text ? "text" : "random")
                         .toStdString());
        const QByteArray plain =
            text ? fixtures::textBytes(size, size)
                 : fixtures::randomBytes(static_cast<std::uint32_t>(size), size);
        const QString name = contain(QString("f%1").arg(file++), plain, kind);
        FileSource source;
        ASSERT_TRUE(source.open(name)) << source.error().toStdString();
        EXPECT_EQ(source.kind(), kind);
        // The comparison is inside EXPECT_TRUE so that a mismatch does not print megabytes of
        // data, as EXPECT_EQ on the two arrays would.
        EXPECT_TRUE(readAll(source, static_cast<std::uint32_t>(size)) == plain);
        EXPECT_EQ(source.bytesRead(), static_cast<std::int64_t>(size));
        char c;
        EXPECT_EQ(source.read(&c, 1), 0) << "reads after the end give 0";
        // For an empty input the test fixes no progress value, since there is no share of nothing
        // to report.
        if (size > 0) {
          EXPECT_FLOAT_EQ(source.progress(), 1.0f);
        }
      }
    }
  }
}

TEST_F(FileSourceTest, TotalSizeIsTheMembersForZipAndTheFilesOtherwise) {
  const QByteArray plain = fixtures::textBytes(3, 10000);
  for (SourceKind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    const QString name = contain(QString("s%1").arg(static_cast<int>(kind)), plain, kind);
    FileSource source;
    ASSERT_TRUE(source.open(name)) << source.error().toStdString();
    // The size is taken from source.path() and not from the name that was opened, which for a zip
    // member has '@' and the member in it and is no file on disk.
    const double onDisk = static_cast<double>(QFileInfo(source.path()).size());
    // For gzip, compress and RAR the total is the size of the container, so it must not be taken
    // for the number of bytes that read() will give.
    EXPECT_EQ(source.totalSize(), kind == SourceKind::kZipMember ? plain.size() : onDisk);
  }
}

TEST_F(FileSourceTest, SeekRestartsAtTheByte) {
  const QByteArray plain = fixtures::textBytes(11, 200000);
  std::mt19937 rng(5);
  for (SourceKind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    FileSource source;
    ASSERT_TRUE(source.open(contain(QString("k%1").arg(static_cast<int>(kind)), plain, kind)));
    for (int i = 0; i < 6; ++i) {
      // The first two rounds take the edges, byte 0 and the exact end, where the read gives 0
      // bytes and mid() an empty array. The other four jump at random, forwards or back, on the
      // same open source.
      const std::int64_t at = i == 0 ? 0 : i == 1 ? plain.size() : rng() % plain.size();
      ASSERT_TRUE(source.seek(at)) << source.error().toStdString();
      EXPECT_EQ(source.bytesRead(), at);
      char buffer[1000];
      const std::int64_t r = source.read(buffer, sizeof buffer);
      ASSERT_GE(r, 0);
      // The read has to fill the buffer unless the data ends: from byte 199500 of 200000 both
      // sides are 500 bytes long, but a shorter read further from the end would fail.
      EXPECT_EQ(QByteArray(buffer, static_cast<int>(r)), plain.mid(static_cast<int>(at), 1000));
    }
  }
}

// Byte 0x82 is é in code page 850 and C3 AF is ï in UTF-8, so the two accented names are stored in
// different encodings and both must be found from Unicode. A member name must match whole and in
// case: A/B.txt and a/b.tx fail although a/b.txt is there. No name, or nothing after '@', gives
// first.txt.
TEST_F(FileSourceTest, ZipMembersByNameInCodePage850OrUtf8AndTheFirstByDefault) {
  ASSERT_TRUE(fixtures::writeZip(path("names.zip"), {{"first.txt", "1"},
                                                     {"caf\x82.txt", "cp850"},
                                                     {"na\xC3\xAFve.txt", "utf8", true, true},
                                                     {"a/b.txt", "nested", false}}));
  ASSERT_TRUE(fixtures::writeZip(path("book.xlsx"), {{"[Content_Types].xml", "<Types/>"},
                                                     {"xl/worksheets/sheet1.xml", "<sheet/>"}}));
  const struct {
    QString name;
    const char* bytes;  // null: the open fails
  } cases[] = {
      {path("names.zip"), "1"},
      {path("names.zip@"), "1"},
      {path("names.zip@caf\u00e9.txt"), "cp850"},
      {path("names.zip@na\u00efve.txt"), "utf8"},
      {path("names.zip@a/b.txt"), "nested"},
      {path("names.zip@A/B.txt"), nullptr},
      {path("names.zip@a/b.tx"), nullptr},
      {path("names.zip@") + QString(300, 'x'), nullptr},
      {path("book.xlsx@xl/worksheets/sheet1.xml"), "<sheet/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    FileSource source;
    const bool opened = source.open(c.name);
    EXPECT_EQ(opened, c.bytes != nullptr) << source.error().toStdString();
    if (opened) {
      EXPECT_EQ(readAll(source), QByteArray(c.bytes));
    } else {
      EXPECT_FALSE(source.error().isEmpty());
    }
  }
}

TEST_F(FileSourceTest, UpperCaseZipSuffixIsAPlainFile) {
  ASSERT_TRUE(fixtures::writeZip(path("a.ZIP"), {{"x", "inside"}}));
  FileSource source;
  ASSERT_TRUE(source.open(path("a.ZIP")));
  EXPECT_EQ(source.kind(), SourceKind::kPlain);
  // What comes back is the archive file itself, byte for byte, and not the member's "inside".
  EXPECT_EQ(readAll(source), fixtures::readFile(path("a.ZIP")));
}

TEST_F(FileSourceTest, RarGivesItsFirstMemberOnly) {
  FileSource source;
  ASSERT_TRUE(source.open(
      write("several.rar", fixtures::storedRar4({{"one", "first member"}, {"two", "second"}}))))
      << source.error().toStdString();
  EXPECT_EQ(readAll(source), QByteArray("first member"));
}

// Bytes with one byte changed, or cut short.
QByteArray flipped(QByteArray b, int at) {
  // XOR with a value other than 0 always changes the byte, whatever it was. The array is a copy,
  // so the caller's good bytes stay good for the next case; the position must lie inside it.
  b[at] = static_cast<char>(b[at] ^ 0x5A);
  return b;
}

TEST_F(FileSourceTest, DamagedContainersAreErrorsNeverGoodBytes) {
  ASSERT_TRUE(fixtures::haveCompressProgram());
  const QByteArray plain = fixtures::textBytes(21, 100000);
  const QByteArray gz = fixtures::gzipBytes(plain);
  const QByteArray rar = fixtures::storedRar4({{"data.txt", plain}});
  ASSERT_TRUE(fixtures::writeZip(path("good.zip"), {{"m", plain}}));
  const QByteArray zip = fixtures::readFile(path("good.zip"));
  // In a compress file the third byte holds the largest code width in its low five bits: 0x90 is
  // 16 and 0x91 is 17, one too many. In case e.Z the first 9-bit code is 0x41, a plain 'A'. The
  // next takes seven bits of 0xFE and two of 0xFF and is 511, while the table has nothing yet
  // beyond the first codes.
  const QByteArray z = fixtures::compressBytes(plain);
  // A gzip member ends in 8 bytes, the CRC and then the length, so size - 6 falls in the CRC and
  // cutting 3 bytes leaves the length short. A zip keeps its directory at the end, so a zip cut in
  // half already fails to open, while a gzip or RAR cut in half opens and fails on the way.
  const struct {
    const char* what;
    QString file;
    QByteArray bytes;
    bool opens;  // the open succeeds and the damage shows while reading
  } cases[] = {
      {"gzip, a flipped byte in the data", "a.gz", flipped(gz, gz.size() / 2), true},
      {"gzip, a flipped byte in the CRC", "b.gz", flipped(gz, gz.size() - 6), true},
      {"gzip, truncated", "c.gz", gz.left(gz.size() / 2), true},
      {"gzip, truncated in its trailer", "d.gz", gz.left(gz.size() - 3), true},
      {"zip, a flipped byte in the member", "a.zip", flipped(zip, 60), true},
      {"zip, truncated", "b.zip", zip.left(zip.size() / 2), false},
      {"zip, not an archive", "c.zip", "plain text, no archive", false},
      {"rar, a flipped byte in the member", "a.rar", flipped(rar, 5000), true},
      {"rar, truncated", "b.rar", rar.left(rar.size() / 2), true},
      {"rar, not an archive", "c.rar", "plain text, no archive", false},
      {"rar, no member", "d.rar", fixtures::storedRar4({}), false},
      {"compress, bit 5 of the flags", "a.Z",
       flipped(z.left(3), 2).replace(2, 1, "\xB0") + z.mid(3), false},
      {"compress, bit 6 of the flags", "b.Z", QByteArray("\x1F\x9D\xD0", 3) + z.mid(3), false},
      {"compress, 17-bit codes", "c.Z", QByteArray("\x1F\x9D\x91", 3) + z.mid(3), false},
      {"compress, a bad magic number", "d.Z", QByteArray("\x1F\x9E\x90", 3) + z.mid(3), false},
      {"compress, a code past the table", "e.Z", QByteArray("\x1F\x9D\x90\x41\xFE\xFF\xFF", 7),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fds = descriptorCount();
    {
      // The source lives in an inner block, so its destructor has run when the descriptors are
      // counted again, after a failed open as well as after a failed read.
      FileSource source;
      const bool opened = source.open(write(c.file, c.bytes));
      ASSERT_EQ(opened, c.opens) << source.error().toStdString();
      if (opened) {
        std::vector<char> buffer(1 << 20);
        std::int64_t r;
        std::int64_t total = 0;
        while ((r = source.read(buffer.data(), buffer.size())) > 0) total += r;
        // Good bytes may come out before the damage is met, so their number is not checked. What
        // matters is that the stream ends in -1 and not in 0, which would pass the part for the
        // whole.
        EXPECT_EQ(r, -1) << "after " << total << " bytes";
      }
      EXPECT_FALSE(source.error().isEmpty());
      EXPECT_TRUE(source.error().contains(c.file)) << source.error().toStdString();
    }
    EXPECT_EQ(descriptorCount(), fds);
  }
}

TEST_F(FileSourceTest, OpenFailuresNameTheFile) {
  // Linux lets a directory be opened for reading and fails only the reads, so the two directories
  // show that open() itself turns them down, one with a suffix and one without.
  QDir(dir_.path()).mkdir("sub.gz");
  QDir(dir_.path()).mkdir("sub");
  ASSERT_TRUE(fixtures::writeZip(path("empty.zip"), {}));
  const struct {
    QString name;
    QString message;  // the error, exactly, when not empty; else it names the file
  } cases[] = {
      {path("missing.gz"), QString("Cannot open file '%1' for read.").arg(path("missing.gz"))},
      {path("sub.gz"), QString("Cannot open file '%1' for read.").arg(path("sub.gz"))},
      {path("missing.Z"), QString("Cannot open file '%1' for read.").arg(path("missing.Z"))},
      {path("missing.txt"), ""},
      {path("sub"), QString("%1: is a directory, not a file").arg(path("sub"))},
      {path("missing.zip@a"), ""},
      {path("empty.zip"), QString("%1: the archive holds no member").arg(path("empty.zip"))},
      {path("missing.rar"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const int fds = descriptorCount();
    FileSource source;
    EXPECT_FALSE(source.open(c.name));
    EXPECT_FALSE(source.isOpen());
    if (!c.message.isEmpty()) {
      EXPECT_EQ(source.error(), c.message);
    } else {
      // For missing.zip@a the section before '@' is missing.zip: the message has to name the
      // archive, and need not name the member.
      EXPECT_TRUE(source.error().contains(QFileInfo(c.name).fileName().section('@', 0, 0)))
          << source.error().toStdString();
    }
    char b;
    // A source that is not open answers -1. An answer of 0 would look like an empty file to a
    // caller that had missed the failed open.
    EXPECT_EQ(source.read(&b, 1), -1);
    // The source is still alive here, so the failed open must have released its descriptor itself,
    // without help from the destructor.
    EXPECT_EQ(descriptorCount(), fds);
  }
  FileSource none;
  EXPECT_FALSE(none.open(""));
}

TEST_F(FileSourceTest, ARarReaderStoppedEarlyLeavesNoThread) {
  // The member has 8 MiB, more than the ring holds, so the worker cannot finish by itself after a
  // read of 100 bytes.
  const QString name =
      write("big.rar", fixtures::storedRar4({{"big", fixtures::randomBytes(9, 8u << 20)}}));
  const int threads = threadCount();
  const int fds = descriptorCount();
  // Without a wait, close() may meet the worker while it is still unpacking; with 50 ms it most
  // likely finds it blocked on a full ring. Both ways have to end the thread.
  for (int wait : {0, 50}) {
    SCOPED_TRACE(wait);
    FileSource source;
    ASSERT_TRUE(source.open(name)) << source.error().toStdString();
    char buffer[100];
    ASSERT_EQ(source.read(buffer, sizeof buffer), 100);
    // With a pause the worker fills the ring and waits for space; close must end it.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    source.close();
    EXPECT_EQ(threadCountSettledAt(threads), threads);
    EXPECT_EQ(descriptorCount(), fds);
  }
  {
    // This source is never closed by hand. Its destructor must end the worker that the seek
    // started, and the seek must have ended the one before it.
    FileSource source;
    ASSERT_TRUE(source.open(name));
    ASSERT_TRUE(source.seek(3u << 20));  // restarts the worker
  }
  EXPECT_EQ(threadCountSettledAt(threads), threads);
}

TEST_F(FileSourceTest, AMissingRarLibraryIsAClearErrorNamingIt) {
  const QString name = write("a.rar", fixtures::storedRar4({{"a", "x"}}));
  // The name is set by a static call and holds for the whole process, so it has to be put back
  // with nullptr below, or later RAR tests would fail to load the library.
  kestrilo::io::RarDecoder::setLibraryNameForTesting("libarchive-not-here.so.99");
  FileSource source;
  EXPECT_FALSE(source.open(name));
  EXPECT_TRUE(source.error().startsWith("ERROR: unable to load libarchive-not-here.so.99"))
      << source.error().toStdString();
  kestrilo::io::RarDecoder::setLibraryNameForTesting(nullptr);
  EXPECT_TRUE(source.open(name)) << "the next open tries again: " << source.error().toStdString();
  EXPECT_EQ(readAll(source), QByteArray("x"));
}

TEST_F(FileSourceTest, CompressOfEveryCodeWidthAndATableThatFillsAndClears) {
  ASSERT_TRUE(fixtures::haveCompressProgram());
  // Random bytes fill a 9..12-bit table quickly, so the table clears and the width restarts.
  const QByteArray mixed = fixtures::textBytes(4, 200000) + fixtures::randomBytes(4, 200000) +
                           fixtures::textBytes(5, 200000);
  // 10 bits and up: ncompress's own uncompress cannot read back what it writes with -b 9.
  for (int bits = 10; bits <= 16; ++bits) {
    SCOPED_TRACE(bits);
    const QByteArray z = fixtures::compressBytes(mixed, bits);
    // Makes sure the compressor took the width asked for. With 12 bits the low five bits of the
    // third byte must read 12; otherwise the round would test another width unnoticed.
    ASSERT_EQ(static_cast<unsigned char>(z[2]) & 0x1F, bits);
    FileSource source;
    ASSERT_TRUE(source.open(write(QString("w%1.Z").arg(bits), z))) << source.error().toStdString();
    EXPECT_TRUE(readAll(source, bits) == mixed);
  }
}

TEST_F(FileSourceTest, ProgressGrowsToOne) {
  const QByteArray plain = fixtures::textBytes(8, 400000);
  for (SourceKind kind : kAllKinds) {
    SCOPED_TRACE(kindName(kind));
    FileSource source;
    ASSERT_TRUE(source.open(contain(QString("p%1").arg(static_cast<int>(kind)), plain, kind)));
    float last = 0;
    std::vector<char> buffer(50000);
    while (source.read(buffer.data(), buffer.size()) > 0) {
      EXPECT_GE(source.progress(), last);
      last = source.progress();
    }
    // The value dates from the last read that gave bytes, before the one that returned 0, so
    // progress has to reach 1 together with the last data.
    EXPECT_FLOAT_EQ(last, 1.0f);
  }
}

}  // namespace
