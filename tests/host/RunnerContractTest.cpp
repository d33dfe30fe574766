// What the runner promises the actions it runs: one partition value to one instance however
// many instances feed it, rows made ready by the ending step delivered, whole pins for a
// description that asks for them, canRunInParallel asked before initCompute, completion read
// only as published, the first error of a run kept whatever the log drops.

#include <QFile>
#include <map>

#include "host/boxes/EngineBoxes.h"
#include "host/rowfile/RowFileWriter.h"
#include "tests/host/RunnerFixture.h"

using namespace runner_test;

namespace {

class RunnerContractTest : public RunnerFixture {};

// The running sums of "n" per key that one instance seeing every row in order gives.
std::map<std::uint32_t, std::uint32_t> expectedSums(int rows, int mod,
                                                    std::vector<std::uint32_t>* perRow) {
  std::map<std::uint32_t, std::uint32_t> sums;
  for (int n = 0; n < rows; ++n) perRow->push_back(sums[n % mod] += n);
  return sums;
}

// A parallel box feeding a parallel box partitioned on another column: the producers' first
// rows carry different keys, and every producer must still send a key to one consumer.
TEST_F(RunnerContractTest, AParallelBoxFeedingAParallelBoxKeepsEachKeyInOneInstance) {
  struct Case {
    const char* name;
    const char* producer;
  } cases[] = {
      {"partitioned on n",
       "<ParallelPass id='p' in='s' parallel='3' partition='n' col='n' mark='0'/>"},
      {"blocks round-robin", "<ParallelPass id='p' in='s' parallel='4' mark='0'/>"},
      {"partitioned on the same key", "<KeySum id='p' in='s' parallel='3' partition='key'/>"},
  };
  std::vector<std::uint32_t> sums;
  expectedSums(20000, 97, &sums);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    load(QString("<CountSource id='s' rows='20000' mod='97' sorted='1'/>%1"
                 "<KeySum id='k' in='p' parallel='4' partition='key' col='key'/>"
                 "<Record id='r' in='k'/>")
             .arg(c.producer));
    tightEdges();
    ASSERT_TRUE(run().isOk());
    Recorded r = recordOf("r");
    ASSERT_EQ(r.count, 20000u);
    for (int n = 0; n < 20000; ++n) {
      ASSERT_EQ(r.rows[n][0], QString::number(n));
      ASSERT_EQ(r.rows[n].last(), QString::number(sums[n])) << "row " << n;
    }
  }
}

TEST_F(RunnerContractTest, ARowMadeReadyByTheEndingStepIsDelivered) {
  struct Case {
    const char* name;
    const char* box;
    bool full;
    QStringList counts;  // rows reaching the sink, sorted
  } cases[] = {
      {"alone", "<CountAtEnd id='c' in='s'/>", true, {"1000"}},
      {"alone, nothing read", "<CountAtEnd id='c' in='none'/>", true, {"0"}},
      {"parallel", "<CountAtEnd id='c' in='s' parallel='3'/>", true, {}},
      {"description pass", "<CountAtEnd id='c' in='s'/>", false, {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    load(QString("<CountSource id='s' rows='1000'/><CountSource id='none' rows='0'/>%1"
                 "<Record id='r' in='c'/>")
             .arg(c.box));
    tightEdges();
    options_.mustComputeFull = c.full;
    ASSERT_TRUE(run().isOk());
    Recorded r = recordOf("r");
    if (QString(c.name) == "parallel") {
      // One count per instance, adding up to every row.
      ASSERT_EQ(r.count, 3u);
      std::uint32_t total = 0;
      for (const QStringList& row : r.rows) total += row[0].toUInt();
      EXPECT_EQ(total, 1000u);
      continue;
    }
    QStringList counts;
    for (const QStringList& row : r.rows) counts << row[0];
    EXPECT_EQ(counts, c.counts);
  }
}

TEST_F(RunnerContractTest, ADescriptionThatNeedsAWholePinGetsIt) {
  // Pin 1 comes through a chain, which must run in full too; pin 0 stays one row.
  load(
      "<CountSource id='s' rows='5000'/><Pass id='p' in='s'/><CountSource id='t' rows='3000'/>"
      "<WholePin1 id='w' in='t,p'/><Record id='r' in='w'/><Record id='all' in='s'/>");
  options_.mustComputeFull = false;
  ASSERT_TRUE(run().isOk());
  Recorded r = recordOf("r");
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.rows[0].last(), "5000");
  EXPECT_EQ(r.meta.names.back(), "rows1");
  EXPECT_EQ(box("t").rowsOut, 1u) << "pin 0 is still read for its first row only";
  // The source ran in full for the box that asked; its other reader saw the whole pin too.
  EXPECT_EQ(box("s").rowsOut, 5000u);
}

TEST_F(RunnerContractTest, CanRunInParallelIsAskedOnceBeforeAnyInitCompute) {
  struct Case {
    const char* name;
    const char* allow;
    bool ok;
  } cases[] = {{"allowed", "1", true}, {"refused", "0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(recordMutex());
      askRecords().clear();
    }
    initComputes() = 0;
    load(QString("<CountSource id='s' rows='100'/><AskProbe id='a' in='s' allow='%1'/>"
                 "<AskProbe id='b' in='a' parallel='3' partition='key' allow='%1'/>"
                 "<AskProbe id='c' in='b' parallel='2' partition='n' allow='%1'/>"
                 "<Record id='r' in='c'/>")
             .arg(c.allow));
    Status status = run();
    EXPECT_EQ(status.isOk(), c.ok) << status.message().toStdString();
    std::lock_guard<std::mutex> lock(recordMutex());
    EXPECT_EQ(askRecords().count("a"), 0u) << "a lone box is not asked";
    EXPECT_EQ(askRecords()["b"].asked, 1);
    EXPECT_FALSE(askRecords()["b"].initBeforeAsk);
    // A refusal stops the run before the next box is asked and before any initCompute.
    EXPECT_EQ(askRecords()["c"].asked, c.ok ? 1 : 0);
    EXPECT_FALSE(askRecords()["c"].initBeforeAsk);
    if (!c.ok) {
      EXPECT_EQ(initComputes().load(), 0);
      EXPECT_EQ(graph_->boxes()[graph_->indexOf("b")].action->hasError, 1);
    }
  }
}

TEST_F(RunnerContractTest, TheFirstErrorOutlivesAFloodOfWarnings) {
  load("<Flood id='f' warnings='100010'/><Record id='r' in='f'/>");
  Status status = run();
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.message(), "ERROR: flooded.");
  EXPECT_EQ(LogSink::instance().size(), LogSink::kMaxKeptEntries);
  EXPECT_GT(LogSink::instance().dropped(), 0u);
}

// Sources whose completion follows a reader freed at endCompute: the progress display must
// read what their thread published, never the reader (the sanitizer build checks the race).
TEST_F(RunnerContractTest, ProgressReadsOnlyPublishedCompletion) {
  addEngineBoxes(&library_);
  const QString csv = QDir(temp_.path()).filePath("in.csv");
  {
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray text = "n,label\n";
    for (int i = 0; i < 20000; ++i)
      text += QByteArray::number(i) + ",row" + QByteArray::number(i) + "\n";
    file.write(text);
  }
  const QString rows = QDir(temp_.path()).filePath("in.rows");
  load(QString("<ReadCSV id='src' file='%1'/><WriteRows id='w' in='src' file='%2'/>")
           .arg(csv, rows));
  ASSERT_TRUE(run().isOk());
  for (const QString& source : {QString("<ReadCSV id='src' file='%1'/>").arg(csv),
                                QString("<ReadRows id='src' file='%1'/>").arg(rows)}) {
    SCOPED_TRACE(source.toStdString());
    clearRecords();
    load(source + "<Pass id='p' in='src'/><Record id='r' in='p' keep='0' pauseEvery='200'/>");
    options_.progressIntervalMs = 0;
    std::vector<float> seen;
    GraphRunner runner(graph_.get(), options_);
    runner.setProgressListener([&](const RunReport& report) {
      for (const BoxReport& b : report.boxes)
        if (b.id == "src") seen.push_back(b.completion);
    });
    ASSERT_TRUE(runner.run().isOk());
    EXPECT_EQ(recordOf("r").count, 20000u);
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_LE(seen[i], 1.0f);
      if (i) {
        EXPECT_GE(seen[i], seen[i - 1]) << "completion never goes back";
      }
    }
    EXPECT_EQ(runner.report().boxes[graph_->indexOf("src")].completion, 1.0f);
  }
}

}  // namespace
