// The ISA-L gzip reader against zlib's (the reference): the same bytes on random streams of
// every deflate form, several members, header fields, trailing bytes and files that are not
// gzip; the same failures on damaged and truncated streams; seeks.

#include <gtest/gtest.h>
#include <zlib.h>

#include <QTemporaryDir>
#include <random>
#include <vector>

#include "io/SourceReader.h"
#include "tests/fixtures/ContainerFixtures.h"

#if KESTRILO_HAVE_ISAL

namespace {

using kestrilo::io::SourceReader;

// Writes gzip files with zlib, reads each through two SourceReaders, one on zlib and one on ISA-L,
// and requires the same bytes and the same verdict from both. gzipMember() turns a GzipForm into
// one member; the tests join members or damage them, store the file with write() and hand it to
// both(), which drains each reader through readWhole(). The zlib outcome is returned, so that a
// test can also hold it against the plain bytes it started from. Seeds are fixed, so a failing
// trial fails again on the next run. Without ISA-L none of this is compiled.
struct GzipForm {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  QByteArray name = {};     // FNAME when not empty
  QByteArray comment = {};  // FCOMMENT when not empty
  QByteArray extra = {};    // FEXTRA when not empty
  bool headerCrc = false;
};

// One gzip member of `plain` in the given form, written by zlib.
QByteArray gzipMember(const QByteArray& plain, const GzipForm& form) {
  z_stream z{};
  // Window bits of 15 + 16 ask zlib for a gzip header and trailer around the data; 15 alone would
  // write zlib's own wrapper.
  deflateInit2(&z, form.level, Z_DEFLATED, 15 + 16, 8, form.strategy);
  gz_header header{};
  // zlib keeps pointers to the header and its fields and reads them during deflate(), so these
  // copies must live until then. They also give the writable, zero-terminated data that the name
  // and comment need.
  QByteArray name = form.name, comment = form.comment, extra = form.extra;
  header.name = name.isEmpty() ? Z_NULL : reinterpret_cast<Bytef*>(name.data());
  header.comment = comment.isEmpty() ? Z_NULL : reinterpret_cast<Bytef*>(comment.data());
  header.extra = extra.isEmpty() ? Z_NULL : reinterpret_cast<Bytef*>(extra.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.hcrc = form.headerCrc ? 1 : 0;
  // Must come before deflateBound(), which adds the header fields to its estimate only once they
  // are set. A name of 300000 bytes would not fit into the spare 1024.
  deflateSetHeader(&z, &header);
  QByteArray out(static_cast<int>(deflateBound(&z, plain.size()) + 1024), Qt::Uninitialized);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call has to do all the work: Z_STREAM_END comes back only if the whole member fitted into
  // the output.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.truncate(static_cast<int>(z.total_out));
  deflateEnd(&z);
  return out;
}

// After a failure, bytes holds what was read before it, and error the reader's message.
struct Outcome {
  QByteArray bytes;
  bool failed = false;
  QString error;
};

// Reads the whole file through one reader, in pieces of random sizes from `seed`.
Outcome readWhole(std::unique_ptr<SourceReader> reader, std::uint32_t seed) {
  Outcome o;
  std::mt19937 rng(seed);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    // A quarter of the requests ask for 1 to 7 bytes, the others for up to 1 MiB, and none for 0.
    const std::size_t ask = rng() % 4 == 0 ? 1 + rng() % 7 : 1 + rng() % buffer.size();
    const std::int64_t r = reader->read(buffer.data(), ask, &o.error);
    if (r < 0) {
      o.failed = true;
      return o;
    }
    o.bytes.append(buffer.data(), static_cast<int>(r));
    // Fewer bytes than asked for are taken as the end. A reader that gave a short piece in the
    // middle would therefore have its outcome cut off here and fail the comparison. When the data
    // ends exactly on a request, the next round reads 0 and ends the loop.
    if (static_cast<std::size_t>(r) < ask) return o;
  }
}

class GzipInflateTest : public testing::Test {
 protected:
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    EXPECT_TRUE(fixtures::writeFile(path, bytes));
    return path;
  }
  // Both readers on the file: zlib's outcome, after checking that ISA-L's is the same.
  Outcome both(const QString& path, std::uint32_t seed) {
    QString error;
    auto zlib = kestrilo::io::openZlibGzipReader(path, &error);
    auto isal = kestrilo::io::openIsalGzipReader(path, &error);
    EXPECT_TRUE(zlib && isal) << error.toStdString();
    // If a reader is missing, the failure is already recorded, and the empty outcome keeps the
    // test from using a null pointer.
    if (!zlib || !isal) return {};
    const Outcome z = readWhole(std::move(zlib), seed);
    // The second reader gets another seed and so other piece sizes, because the bytes must not
    // depend on how they are asked for.
    const Outcome i = readWhole(std::move(isal), seed + 1);
    EXPECT_EQ(i.failed, z.failed) << "zlib: " << z.error.toStdString()
                                  << " / ISA-L: " << i.error.toStdString();
    // Bytes are compared only when both succeed. On a damaged stream the two may notice the fault
    // at different points and give out different amounts before it.
    if (!z.failed && !i.failed) {
      EXPECT_TRUE(i.bytes == z.bytes);
    }
    // The wording of the two libraries may differ, so the ISA-L message is checked for its form
    // and not against zlib's.
    if (i.failed) {
      EXPECT_TRUE(i.error.startsWith(path + ": corrupted gzip data (") ||
                  i.error == kestrilo::io::gzipTruncatedMessage(path))
          << i.error.toStdString();
    }
    return z;
  }
  QTemporaryDir dir_;
};

TEST_F(GzipInflateTest, SameBytesAsZlibOnEveryForm) {
  const QByteArray text = fixtures::textBytes(1, 3u << 20);
  const QByteArray noise = fixtures::randomBytes(2, 700000);
  // A long run is coded as copies from one byte back, which overlap the bytes they are writing.
  // The five b's break the run, and a second one follows.
  const QByteArray runs = QByteArray(300000, 'a') + QByteArray(5, 'b') + QByteArray(70000, 'a');
  const struct {
    const char* what;
    QByteArray plain;
    GzipForm form;
  } cases[] = {
      {"empty", "", {}},
      {"one byte", "x", {}},
      {"text, level 6", text, {}},
      {"text, level 1", text, {.level = 1}},
      {"text, level 9", text, {.level = 9}},
      {"text, stored blocks", text.left(200000), {.level = 0}},
      {"random bytes (stored by the compressor)", noise, {}},
      {"text, Huffman codes only", text.left(500000), {.strategy = Z_HUFFMAN_ONLY}},
      {"long runs, run-length matches", runs, {.strategy = Z_RLE}},
      {"text, fixed codes", text.left(400000), {.strategy = Z_FIXED}},
      {"a name, a comment, extra data and a header CRC",
       text.left(100000),
       {.name = "data.csv",
        .comment = "made by the test",
        .extra = QByteArray(70, 'e'),
        .headerCrc = true}},
      {"a name longer than the input buffer", text.left(1000), {.name = QByteArray(300000, 'n')}},
      {"the longest extra field",
       text.left(1000),
       {.extra = QByteArray(65535, 'x'), .headerCrc = true}},
  };
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case takes the next seed, so the file is read in other pieces than the one before.
    const Outcome o = both(write("a.gz", gzipMember(c.plain, c.form)), ++seed);
    EXPECT_FALSE(o.failed) << o.error.toStdString();
    EXPECT_TRUE(o.bytes == c.plain);
  }
}

// What follows a member and is not another one is dropped without an error, down to a single 0x1F.
// A file that does not start with the gzip magic comes back unchanged, and there the same single
// 0x1F is data. The hundred small members hold 900 bytes each and together make up the whole 90000
// bytes of b.
TEST_F(GzipInflateTest, SeveralMembersTrailingBytesAndFilesThatAreNotGzip) {
  const QByteArray a = fixtures::textBytes(3, 400000);
  const QByteArray b = fixtures::textBytes(4, 90000);
  const QByteArray ga = gzipMember(a, {});
  const QByteArray gb = gzipMember(b, {.level = 1, .name = "b.txt"});
  const QByteArray gEmpty = gzipMember("", {});
  const struct {
    const char* what;
    QByteArray file;
    QByteArray plain;
  } cases[] = {
      {"two members", ga + gb, a + b},
      {"three members, one empty", ga + gEmpty + gb, a + b},
      {"a hundred small members",
       [&] {
         QByteArray f;
         for (int i = 0; i < 100; ++i) f += gzipMember(b.mid(i * 900, 900), {});
         return f;
       }(),
       b.left(90000)},
      {"trailing zeros after a member", ga + QByteArray(1000, '\0'), a},
      {"one trailing byte of the magic", ga + "\x1F", a},
      {"text after a member", gb + "not gzip at all", b},
      {"an empty file", "", ""},
      {"a file of one byte", "\x1F", "\x1F"},
      {"a plain file", b, b},
      {"a plain file that starts with the first magic byte", "\x1F plain", "\x1F plain"},
  };
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = both(write("m.gz", c.file), ++seed);
    EXPECT_FALSE(o.failed) << o.error.toStdString();
    EXPECT_TRUE(o.bytes == c.plain) << o.bytes.size() << " bytes, not " << c.plain.size();
  }
}

TEST_F(GzipInflateTest, DamagedStreamsFailAsZlibsDo) {
  const QByteArray plain = fixtures::textBytes(5, 100000);
  const QByteArray good = gzipMember(plain, {.name = "n", .headerCrc = true}) +
                          gzipMember(plain.left(5000), {.level = 9});
  const QString path = dir_.filePath("d.gz");
  std::mt19937 rng(77);
  int failures = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    QByteArray bad = good;
    // Every third trial cuts the file short, to anything from 0 bytes to one less than the whole.
    // The other 200 change one to three bytes.
    if (trial % 3 == 0) {
      bad.truncate(static_cast<int>(rng() % good.size()));
    } else {
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
        const int at = static_cast<int>(rng() % good.size());
        // The mask runs from 1 to 255, never 0, so each step changes its byte, though two steps on
        // the same byte can cancel out.
        bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
      }
    }
    ASSERT_TRUE(fixtures::writeFile(path, bad));
    const Outcome o = both(path, 1000 + trial);
    if (o.failed) ++failures;
    // A cut does not have to fail: at 0 or 1 bytes, or exactly between the two members, what is
    // left is a file the readers accept. When it does fail, ISA-L must say truncated and not
    // corrupted.
    if (trial % 3 == 0 && o.failed) {
      QString error;
      // both() returns only zlib's outcome, so the file is read once more to get the ISA-L
      // message.
      auto isal = kestrilo::io::openIsalGzipReader(path, &error);
      const Outcome i = readWhole(std::move(isal), trial);
      EXPECT_EQ(i.error, kestrilo::io::gzipTruncatedMessage(path));
    }
  }
  EXPECT_GT(failures, 250);  // damage that both readers let pass is in ignored header bytes
}

TEST_F(GzipInflateTest, HeaderChecksNameTheirFault) {
  const QByteArray good =
      gzipMember(fixtures::textBytes(6, 1000), {.name = "n", .headerCrc = true});
  // The header has ten fixed bytes, with the method at 2 and the flags at 3. The name "n" and its
  // zero take 10 and 11, so the header CRC starts at 12. The reserved flag is added to the flags
  // already there, which leaves the name and CRC in force.
  const struct {
    const char* what;
    int at;
    char value;
    const char* message;
  } cases[] = {
      {"a method other than deflate", 2, 7, "unknown compression method"},
      {"a reserved flag", 3, static_cast<char>(0x20 | good[3]), "unknown header flags set"},
      {"a wrong header CRC", 12, static_cast<char>(good[12] ^ 1), "header crc mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QByteArray bad = good;
    bad[c.at] = c.value;
    const QString path = write("h.gz", bad);
    // Checks that zlib refuses the file too. The exact message is then taken from a separate ISA-L
    // reader.
    both(path, 5);
    QString error;
    const Outcome o = readWhole(kestrilo::io::openIsalGzipReader(path, &error), 5);
    EXPECT_EQ(o.error, kestrilo::io::gzipCorruptedMessage(path, c.message));
  }
}

TEST_F(GzipInflateTest, SeeksRestartAtTheByteAndAFailureRepeatsUntilOne) {
  const QByteArray plain = fixtures::textBytes(7, 1500000);
  // The data is split over two members at byte 700000, so seeks and reads also land in the second
  // member and run across the border.
  const QString path =
      write("s.gz", gzipMember(plain.left(700000), {}) + gzipMember(plain.mid(700000), {}));
  QString error;
  auto reader = kestrilo::io::openIsalGzipReader(path, &error);
  ASSERT_TRUE(reader);
  std::mt19937 rng(8);
  std::vector<char> buffer(70000);
  for (int i = 0; i < 20; ++i) {
    // Positions go up to 99 bytes past the end. Such a seek succeeds, and the read after it gives
    // 0 bytes, as mid() gives an empty array.
    const std::int64_t at = rng() % (plain.size() + 100);
    SCOPED_TRACE(at);
    ASSERT_TRUE(reader->seek(at, &error)) << error.toStdString();
    const std::int64_t r = reader->read(buffer.data(), buffer.size(), &error);
    ASSERT_GE(r, 0);
    EXPECT_TRUE(QByteArray(buffer.data(), static_cast<int>(r)) == plain.mid(at, buffer.size()));
  }

  QByteArray bad = fixtures::readFile(path);
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x55);
  const QString badPath = write("t.gz", bad);
  auto damaged = kestrilo::io::openIsalGzipReader(badPath, &error);
  ASSERT_TRUE(damaged);
  std::int64_t r;
  while ((r = damaged->read(buffer.data(), buffer.size(), &error)) > 0) {
  }
  ASSERT_EQ(r, -1);
  const QString first = error;
  // A failed reader keeps failing with the same message; it must not go on with whatever follows
  // the damage.
  EXPECT_EQ(damaged->read(buffer.data(), 1, &error), -1);
  EXPECT_EQ(error, first);
  // A seek lifts the failure. Byte 10 lies well before the damage in the middle of the file, so
  // the five bytes read from there are good again.
  ASSERT_TRUE(damaged->seek(10, &error));
  ASSERT_EQ(damaged->read(buffer.data(), 5, &error), 5);
  EXPECT_TRUE(QByteArray(buffer.data(), 5) == plain.mid(10, 5));
}

}  // namespace

#endif  // KESTRILO_HAVE_ISAL
