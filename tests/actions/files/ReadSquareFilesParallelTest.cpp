// ReadSquareFiles' parallel read (a reading thread and decoding workers) against its
// sequential read of the same files: the same encoded rows, warnings with their places,
// errors after the same rows, in every field kind, encoding and container; no thread left.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <random>

#include "actions/files/ReadSquareFiles.h"
#include "host/run/ThreadPool.h"
#include "tests/fixtures/ContainerFixtures.h"
#include "tests/harness/ActionHarness.h"

namespace {

// Every field kind: text 7, K big-endian, D, packed of 7 digits, zoned of 5, H, text 3.
constexpr const char* kWidths = "7,KB,D,B7,Z5,H,3";
constexpr int kRecordLength = 7 + 4 + 8 + 4 + 5 + 2 + 3;

// Records of kWidths in the encoding; about one in `badEvery` has a packed digit above 9.
QByteArray records(std::uint32_t seed, int count, int encoding, int badEvery) {
  std::mt19937 rng(seed);
  QByteArray out;
  for (int i = 0; i < count; ++i) {
    QByteArray r;
    for (int k = 0; k < 7; ++k) {
      unsigned char c = static_cast<unsigned char>(0x20 + rng() % 0xDF);
      if (encoding >= 3) c = static_cast<unsigned char>(0x40 + rng() % 0xBF);
      if (rng() % 4 == 0) c = encoding >= 3 ? 0x40 : ' ';
      r += static_cast<char>(c);
    }
    for (int k = 0; k < 12; ++k) r += static_cast<char>(rng());
    for (int k = 0; k < 3; ++k) r += static_cast<char>(((rng() % 10) << 4) | (rng() % 10));
    r += static_cast<char>(((rng() % 10) << 4) | (rng() % 2 ? 0xC : 0xD));
    if (badEvery > 0 && rng() % badEvery == 0) r[19] = static_cast<char>(0xA1);
    for (int k = 0; k < 5; ++k)
      r += static_cast<char>(("\xF0\xD0\x40"[rng() % 3] & 0xF0) | (rng() % 10));
    for (int k = 0; k < 2; ++k) r += static_cast<char>(rng());
    r += encoding == 2 ? QByteArray("\xC3\xA9", 2) + "x" : QByteArray("abc");
    out += r;
  }
  return out;
}

class ReadSquareFilesParallelTest : public testing::Test {
 protected:
  void TearDown() override { ReadSquareFiles::setWorkersForTesting(-1); }
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    EXPECT_TRUE(fixtures::writeFile(path, bytes));
    return path;
  }
  harness::Result read(const QString& attributes, int workers) {
    ReadSquareFiles::setWorkersForTesting(workers);
    auto box =
        harness::Box::make<ReadSquareFiles>(QString("<ReadSquareFiles %1/>").arg(attributes));
    return box.run({});
  }
  // The run with every worker count gives what the sequential run gives.
  void expectSameAsSequential(const QString& attributes) {
    const harness::Result sequential = read(attributes, 0);
    for (int workers : {1, 3}) {
      SCOPED_TRACE(workers);
      const harness::Result parallel = read(attributes, workers);
      EXPECT_EQ(parallel.pin(0).header(), sequential.pin(0).header());
      EXPECT_EQ(parallel.pin(0).rowCount(), sequential.pin(0).rowCount());
      EXPECT_TRUE(parallel.pin(0).values == sequential.pin(0).values);
      EXPECT_EQ(parallel.logTexts(), sequential.logTexts());
      EXPECT_EQ(parallel.hasError, sequential.hasError);
      EXPECT_EQ(parallel.hasWarning, sequential.hasWarning);
      EXPECT_EQ(parallel.runState, sequential.runState);
    }
  }
  QTemporaryDir dir_;
};

TEST_F(ReadSquareFilesParallelTest, SameRowsAndWarningsAsTheSequentialRead) {
  const QByteArray plain = records(1, 3000, 0, 40);
  const QByteArray cut = plain + QByteArray("partial", 7);
  const QByteArray ebcdic = records(2, 2000, 3, 0);
  const QByteArray utf8 = records(3, 2000, 2, 25);
  write("p.dat", plain);
  write("c.dat.gz", fixtures::gzipBytes(cut));
  write("e.dat", ebcdic);
  write("u.dat", QByteArray("\xEF\xBB\xBF") + utf8);
  ASSERT_TRUE(fixtures::writeZip(dir_.filePath("z.zip"), {{"m", plain.left(60000)}}));
  write("many1.dat", records(4, 500, 0, 10));
  write("many2.dat", "");
  write("many3.dat", records(5, 700, 0, 0) + "cut");
  const struct {
    const char* what;
    QString attributes;
  } cases[] = {
      {"plain, one record per read", "fileName='p.dat' bufferSize='0'"},
      {"a cut last record in a gzip stream", "fileName='c.dat.gz' bufferSize='0'"},
      {"EBCDIC", "fileName='e.dat' encoding='3' bufferSize='0'"},
      {"UTF-8 after a byte-order mark", "fileName='u.dat' ignoreBOM='0' bufferSize='0'"},
      {"a zip member, titles", "fileName='z.zip@m' hasTitle='1' bufferSize='0'"},
      {"several files, an empty one, titles", "fileName='many?.dat' hasTitle='1' bufferSize='0'"},
      {"the last definition dropped", "fileName='p.dat' dropLastColumn='1' bufferSize='0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectSameAsSequential(
        QString("%1 widths='%2'")
            .arg(QString(c.attributes).replace("fileName='", "fileName='" + dir_.path() + "/"))
            .arg(kWidths));
  }
}

TEST_F(ReadSquareFilesParallelTest, ManyPiecesPerBatchOfReadsAndRecordsCutByEveryRead) {
  // 1.2 MiB of records in reads of one record less the three bytes of the byte-order mark
  // test (no mark here): every read ends inside a record, a batch of reads gives several
  // pieces, and the file several batches.
  const QByteArray data = records(6, (12 << 17) / kRecordLength, 0, 1000) + "12345";
  const QString name = write("big.dat", data);
  expectSameAsSequential(
      QString("fileName='%1' widths='%2' bufferSize='0' ignoreBOM='0' dropLastColumn='0'")
          .arg(name, kWidths));
}

TEST_F(ReadSquareFilesParallelTest, AReadErrorComesAfterTheSameRows) {
  const QByteArray gz = fixtures::gzipBytes(records(7, 10000, 0, 0));
  write("t.dat.gz", gz.left(gz.size() * 2 / 3));
  QByteArray flipped = gz;
  flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x10);
  write("f.dat.gz", flipped);
  for (const char* file : {"t.dat.gz", "f.dat.gz"}) {
    SCOPED_TRACE(file);
    const QString attributes =
        QString("fileName='%1' widths='%2' bufferSize='0'").arg(dir_.filePath(file), kWidths);
    expectSameAsSequential(attributes);
    const auto r = read(attributes, 2);
    EXPECT_TRUE(r.hasError);
    EXPECT_GT(r.pin(0).rowCount(), 0);
  }
}

// The process's threads but those the runner keeps between runs (host/run/ThreadPool.h).
int threadCount() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("Threads:"))
      return line.mid(8).trimmed().toInt() - ThreadPool::shared().threadCount();
  return -1;
}

TEST_F(ReadSquareFilesParallelTest, NoThreadOutlivesTheRunWhateverEndsIt) {
  const QByteArray data = records(8, 20000, 0, 0);
  write("ok.dat", data);
  const QByteArray gz = fixtures::gzipBytes(data);
  write("bad.dat.gz", gz.left(gz.size() / 2));
  const int before = threadCount();
  for (const char* file : {"ok.dat", "bad.dat.gz"}) {
    SCOPED_TRACE(file);
    const auto r = read(
        QString("fileName='%1' widths='%2' bufferSize='0'").arg(dir_.filePath(file), kWidths), 4);
    EXPECT_GT(r.pin(0).rowCount(), 0);
    EXPECT_EQ(threadCount(), before);
  }
  harness::RunOptions capped;
  capped.stepCap = 100;  // the run stops in the middle of the file
  ReadSquareFiles::setWorkersForTesting(4);
  {
    auto box = harness::Box::make<ReadSquareFiles>(
        QString("<ReadSquareFiles fileName='%1' widths='%2' bufferSize='0'/>")
            .arg(dir_.filePath("ok.dat"), kWidths));
    EXPECT_NONFATAL_FAILURE(box.run({}, capped), "did not finish");
  }
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
