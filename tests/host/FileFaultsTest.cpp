// The engine's file layer under faults the system cannot be made to give on demand: every call
// (open, write, sync, link) failing in turn with ENOSPC or EIO, or writing only part of its
// bytes, threads that cannot start, and worker jobs whose memory runs out. A failed call must stop
// the run with its reason and leave nothing (no output under its name, the older file as it was, no
// temporary, no spill, no descriptor); a short write must change nothing at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "host/ActionLibrary.h"
#include "host/FaultInjection.h"
#include "host/OutputFile.h"
#include "host/boxes/EngineBoxes.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"
#include "tests/host/RunnerTestBoxes.h"

using namespace kestrilo;

namespace {

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeAll(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Descriptors this process holds on files in `directory` (unnamed ones included).
int openFilesIn(const QString& directory) {
  int count = 0;
  for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files))
    if (QFileInfo(fd.symLinkTarget()).absolutePath() == directory) ++count;
  return count;
}

QStringList entries(const QString& directory) {
  return QDir(directory).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
}

struct Disarm {
  ~Disarm() {
    faults::failFileCall(0, 0);
    faults::failThreadStart(0);
    faults::failWorkerJob(0);
  }
};

// A graph that writes through every kind of file the engine makes: a CSV sink, a row-file
// sink, the runs of a sort that spills, and the spill of an edge that cannot keep up.
class FileFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(QDir().mkpath(spills()));
    addEngineBoxes(&library_);
    runner_test::addTestBoxes(&library_);
    // Random keys and texts (fixed seed), sorted below by the model.
    std::mt19937 random(7);
    QByteArray csv = "k,t\n";
    for (int i = 0; i < 1000; ++i) {
      const int key = static_cast<int>(random() % 200);
      const QByteArray text = QByteArray::number(static_cast<qulonglong>(random()), 36);
      csv += QByteArray::number(key) + "," + text + "\n";
      model_.push_back({key, i, text});
    }
    std::stable_sort(model_.begin(), model_.end(),
                     [](const Row& a, const Row& b) { return a.key > b.key; });
    writeAll(path("in.csv"), csv);
  }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString spills() const { return dir_.filePath("spills"); }
  // A copy of the input, written from the reader's blocks: the rows the CSV writer formats on
  // its workers (the sort hands its rows on one by one).
  QString copySink() const {
    return QString("<WriteCSV id='copy' in='in' file='%1'/>\n").arg(path("copy.csv"));
  }

  // `workerThreads` > 0: the sinks format and compress on that many workers.
  Status run(int workerThreads = 0) {
    graph_ = std::make_unique<Graph>();
    Status loaded = graph_->loadText(
        QString("<Graph>\n"
                "<ReadCSV id='in' file='%1' columns='k:K,t:U'/>\n"
                "<Sort id='sort' in='in' by='k:D' memory='16K'/>\n"
                "<WriteCSV id='csv' in='sort' file='%2'/>\n"
                "<WriteRows id='rows' in='sort' file='%3' blockSize='4096'%4/>\n"
                "%5</Graph>\n")
            .arg(path("in.csv"), path("out.csv"), path("out.rows"),
                 workerThreads > 0 ? " compress='1'" : "", workerThreads > 0 ? copySink() : ""),
        "", library_, {});
    EXPECT_TRUE(loaded.isOk()) << loaded.message().toStdString();
    RunOptions options;
    options.tempDirectory = spills();
    options.blockBytes = 512;  // short edges: the sort's input spills too
    options.blocksPerEdge = 2;
    options.workerThreads = workerThreads;
    RunReport report;
    return runner_test::runWithWatchdog(graph_.get(), options, &report);
  }

  QByteArray modelCsv() const {
    QByteArray text = "k,t\n";
    for (const Row& r : model_) text += QByteArray::number(r.key) + "," + r.text + "\n";
    return text;
  }

  struct Row {
    int key;
    int order;
    QByteArray text;
  };
  QTemporaryDir dir_;
  ActionLibrary library_;
  std::unique_ptr<Graph> graph_;
  std::vector<Row> model_;
};

TEST_F(FileFaultsTest, EveryFailingFileCallStopsTheRunAndLeavesNothing) {
  Disarm disarm;
  writeAll(path("out.csv"), "older\n");
  // A run without faults: the sorted rows, and how many file calls a run makes.
  faults::failFileCall(1 << 30, EIO);  // armed far away: counts the calls
  ASSERT_TRUE(run().isOk());
  const int calls = faults::fileCalls();
  faults::failFileCall(0, 0);
  ASSERT_EQ(readAll(path("out.csv")), modelCsv());
  const QByteArray rowFile = readAll(path("out.rows"));
  ASSERT_GT(calls, 20);  // sinks and spills all went through the layer

  const struct {
    int error;
    const char* text;
  } kinds[] = {{ENOSPC, "No space left on device"}, {EIO, "Input/output error"}, {0, nullptr}};
  // Every call fails once, the three kinds in turn (a run costs a few syncs).
  int reached = 0;
  for (int nth = 1; nth <= calls; ++nth) {
    const auto& kind = kinds[nth % 3];
    {
      SCOPED_TRACE(testing::Message()
                   << "call " << nth << " of " << calls << ", error " << kind.error);
      writeAll(path("out.csv"), "older\n");
      QFile::remove(path("out.rows"));
      faults::failFileCall(nth, kind.error);
      const Status s = run();
      const int made = faults::fileCalls();
      faults::failFileCall(0, 0);
      if (made < nth) continue;  // this run needed fewer calls (the sort's threads decide)
      ++reached;
      if (kind.error == 0) {
        // A short write is carried on from: the same files, byte for byte.
        ASSERT_TRUE(s.isOk()) << s.message().toStdString();
        EXPECT_EQ(readAll(path("out.csv")), modelCsv());
        EXPECT_EQ(readAll(path("out.rows")), rowFile);
      } else {
        ASSERT_FALSE(s.isOk());
        EXPECT_TRUE(s.message().contains(kind.text)) << s.message().toStdString();
        EXPECT_EQ(readAll(path("out.csv")), "older\n");
        EXPECT_FALSE(QFileInfo::exists(path("out.rows")));
      }
      EXPECT_EQ(entries(dir_.path()),
                (kind.error == 0 ? QStringList{"in.csv", "out.csv", "out.rows", "spills"}
                                 : QStringList{"in.csv", "out.csv", "spills"}));
      EXPECT_EQ(entries(spills()), QStringList());
      EXPECT_EQ(openFilesIn(dir_.path()) + openFilesIn(spills()), 0);
      if (HasFailure()) return;  // one call's report is enough
    }
  }
  EXPECT_GT(reached, calls * 3 / 4);
}

TEST_F(FileFaultsTest, AThreadThatCannotStartStopsTheRunCleanly) {
  Disarm disarm;
  writeAll(path("out.csv"), "older\n");
  faults::failThreadStart(1 << 30);  // counts the starts of a whole run
  ASSERT_TRUE(run().isOk());
  const int starts = faults::threadStarts();
  ASSERT_GT(starts, 0);  // the row-file sink's writer at least
  int failedRuns = 0;
  for (int nth = 1; nth <= starts; ++nth) {
    SCOPED_TRACE(testing::Message() << "thread " << nth << " of " << starts);
    writeAll(path("out.csv"), "older\n");
    QFile::remove(path("out.rows"));
    faults::failThreadStart(nth, /*sticky=*/true);
    const Status s = run();
    faults::failThreadStart(0);
    // Some starts only speed things up (read-ahead): without them the run still succeeds.
    if (s.isOk()) {
      EXPECT_EQ(readAll(path("out.csv")), modelCsv());
    } else {
      ++failedRuns;
      EXPECT_TRUE(s.message().contains("thread")) << s.message().toStdString();
      EXPECT_EQ(readAll(path("out.csv")), "older\n");
      EXPECT_FALSE(QFileInfo::exists(path("out.rows")));
    }
    EXPECT_EQ(entries(spills()), QStringList());
    EXPECT_EQ(openFilesIn(dir_.path()) + openFilesIn(spills()), 0);
    if (HasFailure()) return;
  }
  EXPECT_GT(failedRuns, 0);  // the runner's own threads cannot do without
}

// A worker of a sink (formatting CSV, compressing row-file blocks) whose request for memory
// fails: the run stops with the sink's reason and leaves nothing, as for a failed write.
TEST_F(FileFaultsTest, AWorkerJobOutOfMemoryStopsTheRunCleanly) {
  Disarm disarm;
  writeAll(path("out.csv"), "older\n");
  faults::failWorkerJob(1 << 30);  // counts the jobs of a whole run
  ASSERT_TRUE(run(3).isOk());
  const int jobs = faults::workerJobs();
  faults::failWorkerJob(0);
  ASSERT_EQ(readAll(path("out.csv")), modelCsv());
  ASSERT_EQ(readAll(path("copy.csv")), readAll(path("in.csv")));
  ASSERT_GT(jobs, 4);
  bool csvFailed = false, rowsFailed = false;
  for (int nth = 1; nth <= jobs; ++nth) {
    SCOPED_TRACE(testing::Message() << "job " << nth << " of " << jobs);
    writeAll(path("out.csv"), "older\n");
    QFile::remove(path("out.rows"));
    QFile::remove(path("copy.csv"));
    faults::failWorkerJob(nth);
    const Status s = run(3);
    const int made = faults::workerJobs();
    faults::failWorkerJob(0);
    if (made < nth) continue;  // this run needed fewer jobs
    ASSERT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains("out of memory")) << s.message().toStdString();
    csvFailed |= s.message().contains("copy.csv");
    rowsFailed |= s.message().contains("out.rows");
    EXPECT_EQ(readAll(path("out.csv")), "older\n");
    EXPECT_FALSE(QFileInfo::exists(path("out.rows")));
    EXPECT_FALSE(QFileInfo::exists(path("copy.csv")));
    EXPECT_EQ(entries(spills()), QStringList());
    EXPECT_EQ(openFilesIn(dir_.path()) + openFilesIn(spills()), 0);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(csvFailed && rowsFailed);  // both sinks had jobs on their workers
}

// The file layer itself: a file system without unnamed files (the first open refused as such)
// gets a hidden temporary beside the target, gone after discard and after commit; a symbolic
// link as the target is written through, and stays a link.
TEST(OutputFileTest, FallbackTemporaryAndSymbolicLinks) {
  Disarm disarm;
  QTemporaryDir dir;
  const QString target = dir.filePath("t.txt");
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    OutputFile file;
    faults::failFileCall(1, EOPNOTSUPP);
    ASSERT_TRUE(file.createFor(target).isOk());
    faults::failFileCall(0, 0);
    ASSERT_FALSE(file.temporaryPath().isEmpty());
    EXPECT_EQ(QFileInfo(file.temporaryPath()).absolutePath(), dir.path());
    EXPECT_TRUE(QFileInfo::exists(file.temporaryPath()));
    ASSERT_TRUE(file.write("abc", 3).isOk());
    if (commit)
      ASSERT_TRUE(file.commit().isOk());
    else
      file.discard();
    EXPECT_EQ(entries(dir.path()), commit ? QStringList{"t.txt"} : QStringList());
  }
  EXPECT_EQ(readAll(target), "abc");

  // A spill file without unnamed files: made under a hidden name and unlinked at once.
  {
    OutputFile spill;
    faults::failFileCall(1, EOPNOTSUPP);
    ASSERT_TRUE(spill.createUnnamed(dir.path()).isOk());
    faults::failFileCall(0, 0);
    ASSERT_TRUE(spill.writeAt("spilled", 7, 0).isOk());
    EXPECT_EQ(entries(dir.path()), QStringList{"t.txt"});
    EXPECT_EQ(openFilesIn(dir.path()), 1);
    char back[8] = {};
    EXPECT_EQ(::pread(spill.descriptor(), back, 7, 0), 7);
    EXPECT_STREQ(back, "spilled");
    EXPECT_FALSE(spill.commit().isOk());  // a spill has no name to commit
  }
  EXPECT_EQ(openFilesIn(dir.path()), 0);

  // Links: to an existing file, and dangling (the file it names is made).
  ASSERT_EQ(::symlink("t.txt", QFile::encodeName(dir.filePath("link")).constData()), 0);
  ASSERT_EQ(::symlink("new.txt", QFile::encodeName(dir.filePath("dangling")).constData()), 0);
  ASSERT_TRUE(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
  for (const char* link : {"link", "dangling"}) {
    SCOPED_TRACE(link);
    OutputFile file;
    ASSERT_TRUE(file.createFor(dir.filePath(link)).isOk());
    ASSERT_TRUE(file.write("xyz", 3).isOk());
    ASSERT_TRUE(file.commit().isOk());
    EXPECT_TRUE(QFileInfo(dir.filePath(link)).isSymLink());
    EXPECT_EQ(readAll(dir.filePath(link)), "xyz");
  }
  EXPECT_EQ(readAll(target), "xyz");
  EXPECT_EQ(readAll(dir.filePath("new.txt")), "xyz");
  // A replaced file keeps its permissions.
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
