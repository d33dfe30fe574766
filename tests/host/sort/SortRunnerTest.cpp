// The Sort box in whole graph runs: blocks in and out (row files through the runner's block
// path), the row path, spills into the run's directory, graphs the loader refuses, parallel
// instances, and runs that stop half way.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "host/ActionLibrary.h"
#include "host/api/CItemHDReader.h"
#include "host/boxes/EngineBoxes.h"
#include "host/boxes/Sort.h"
#include "host/graph/Graph.h"
#include "host/rowfile/RowFileWriter.h"
#include "host/run/GraphRunner.h"
#include "tests/host/RunnerTestBoxes.h"
#include "tests/host/sort/SortModel.h"

using namespace kestrilo;
using sort_test::ModelKey;

namespace {

// The tests here write a generated table to a row file, load a graph from text, run it and compare
// what comes out with the rows the model predicts. load() has to come before run(), which runs
// graph_ and fills report_. Spills get a directory of their own below dir_, apart from the row
// files, so that spillsAreGone() can demand that it is empty.
class SortRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(QDir().mkpath(spillBase()));
    addEngineBoxes(&library_);
    runner_test::addTestBoxes(&library_);
    // Records are looked up by box id, several tests call theirs 'rec', and the log is one object
    // for the whole process. Without this, entries of an earlier test could satisfy or upset a
    // check.
    runner_test::clearRecords();
    LogSink::instance().clear();
  }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString spillBase() const { return dir_.filePath("spills"); }

  // Writes the table as a row file.
  QString writeRows(const QString& name, const harness::Table& table) {
    rowfile::RowFileWriter writer;
    rowfile::WriterOptions options;
    options.blockBytes = 4096;  // many blocks
    EXPECT_TRUE(writer.open(path(name), table.meta(), options, rowfile::OpenMode::kReplace).isOk());
    std::vector<const char*> values;
    // append() takes one pointer per column. They point into the table's own buffer for row r, so
    // the list is rebuilt for each row.
    for (int r = 0; r < table.rowCount(); ++r) {
      values.clear();
      for (int offset : table.offsets(r)) values.push_back(table.values(r).data() + offset);
      EXPECT_TRUE(writer.append(values.data()).isOk());
    }
    EXPECT_TRUE(writer.finish().isOk());
    return path(name);
  }
  // The rows of a row file as the harness formats them, and its description.
  QStringList readRows(const QString& name, RowMeta* meta = nullptr) {
    PinOutMetaData fileMeta;
    CItemHDReader reader(&fileMeta);
    EXPECT_EQ(reader.init(nullptr, path(name), -1, 1, false, false), 0);
    QStringList rows;
    while (OneRow* row = reader.readFromHD()) {
      // Values are copied by their encoded length, not as C strings: a K is four raw bytes, and
      // zero bytes are common in it.
      std::vector<std::string> values;
      for (int c = 0; c < row->count(); ++c)
        values.emplace_back(row->colPtr(c), static_cast<std::size_t>(row->totalLengthField(c)));
      rows << harness::formatRow(fileMeta, values);
    }
    if (meta) *meta = fileMeta;
    return rows;
  }
  Status load(const QString& boxes) {
    graph_ = std::make_unique<Graph>();
    return graph_->loadText("<Graph>\n" + boxes + "</Graph>\n", "", library_, {});
  }
  // Whatever the caller chose, the spill directory is replaced by the one spillsAreGone() looks
  // at.
  Status run(RunOptions options = {}) {
    options.tempDirectory = spillBase();
    return runner_test::runWithWatchdog(graph_.get(), options, &report_);
  }
  // Spill files have no name: they are seen as this process's open descriptors of files in
  // the spill directory ("DIR/#123 (deleted)").
  int openSpills() const {
    int count = 0;
    // QDir::System is needed because the link of a deleted file leads nowhere, and Qt lists broken
    // links only under that filter. The slash after the directory keeps out the directory itself
    // and siblings whose names merely start alike.
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files))
      if (fd.symLinkTarget().startsWith(spillBase() + "/")) ++count;
    return count;
  }
  // Two checks are needed: the listing finds files that have a name, the descriptors find nameless
  // ones that are still held open.
  bool spillsAreGone() const {
    return QDir(spillBase()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty() &&
           openSpills() == 0;
  }

  // Declared first and so destroyed last, after the graph and its boxes are gone.
  QTemporaryDir dir_;
  ActionLibrary library_;
  std::unique_ptr<Graph> graph_;
  RunReport report_;
};

TEST_F(SortRunnerTest, RowFilesSortedThroughBlocksAndRowsMatchTheModel) {
  const harness::Table input = sort_test::randomTable("KUF", 5000, 31);
  writeRows("in.rows", input);
  // The same keys as by='c1:Z,c0:0' in the graph below, as column numbers; the two must be changed
  // together.
  const std::vector<ModelKey> keys = {{1, 'U', 'Z'}, {0, 'K', '0'}};
  const QStringList expected = sort_test::modelSorted(input, keys);
  struct Case {
    const char* name;
    const char* memory;
    bool blockPath;
  } cases[] = {{"in memory, blocks", "", true},
               {"spilled, blocks", "memory='16K'", true},
               {"in memory, rows", "", false},
               {"spilled, rows", "memory='16K' threads='2'", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a run that wrote nothing could pass on the file of the case before.
    QFile::remove(path("out.rows"));
    ASSERT_TRUE(load(QString("<ReadRows id='in' file='%1'/>\n"
                             "<Sort id='sort' in='in' by='c1:Z,c0:0' %2/>\n"
                             "<WriteRows id='out' in='sort' file='%3'/>\n")
                         .arg(path("in.rows"), c.memory, path("out.rows")))
                    .isOk());
    RunOptions options;
    options.blockPath = c.blockPath;
    Status s = run(options);
    ASSERT_TRUE(s.isOk()) << s.message().toStdString();
    RowMeta meta;
    EXPECT_EQ(readRows("out.rows", &meta), expected);
    EXPECT_EQ(meta.sorts, (std::vector<SortInfos>{SortInfos(1, 'Z'), SortInfos(0, '0')}));
    // Index 1 is the Sort, the second box in the graph text.
    const BoxReport& sort = report_.boxes[1];
    EXPECT_EQ(sort.rowsIn, 5000u);
    EXPECT_EQ(sort.rowsOut, 5000u);
    ASSERT_TRUE(sort.outputs[0]);
    EXPECT_EQ(sort.outputs[0]->sorts, meta.sorts);
    // Two K values of 4 bytes and an F of 8 make 16 bytes a row, so 5000 rows hold 80,000 bytes
    // before any text, against a budget of 16,384.
    if (std::strlen(c.memory) > 0) {
      EXPECT_GT(static_cast<Sort*>(graph_->boxes()[1].action.get())->spilledRuns(), 10);
    }
    EXPECT_TRUE(spillsAreGone());
  }
}

TEST_F(SortRunnerTest, SortedTwiceAndSharedByTwoSorts) {
  const harness::Table input = sort_test::randomTable("KK", 3000, 32);
  writeRows("in.rows", input);
  // 'in' feeds two sorts at once. A column has at most 46 different values here, so at most 2116
  // pairs; among 3000 rows some must repeat, and the last column then shows whether ties kept
  // their input order.
  ASSERT_TRUE(load(QString("<ReadRows id='in' file='%1'/>\n"
                           "<Sort id='first' in='in' by='c0:A' memory='16K'/>\n"
                           "<Sort id='second' in='first' by='c1:D'/>\n"
                           "<Sort id='other' in='in' by='c1:D,c0:A'/>\n"
                           "<WriteRows id='out1' in='second' file='%2'/>\n"
                           "<WriteRows id='out2' in='other' file='%3'/>\n")
                       .arg(path("in.rows"), path("one.rows"), path("two.rows")))
                  .isOk());
  ASSERT_TRUE(run().isOk());
  // Stable sorts: sorting on c0 and then on c1 orders by c1, then c0.
  const QStringList expected = sort_test::modelSorted(input, {{1, 'K', 'D'}, {0, 'K', 'A'}});
  EXPECT_EQ(readRows("one.rows"), expected);
  EXPECT_EQ(readRows("two.rows"), expected);
}

TEST_F(SortRunnerTest, TheLoaderRefusesSettingsNoRunCouldUse) {
  struct Case {
    const char* attributes;
    const char* message;
  } cases[] = {
      {"by='k:X'",
       "<graph>:3: box 's' (Sort): 'by' entry 'k:X': the order must be one of 0, 9, A, Z, I, D"},
      {"by=''", "<graph>:3: box 's' (Sort): 'by' names no key"},
      {"by='k:0' memory='8K'", "<graph>:3: box 's' (Sort): 'memory' must be a number of bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Status s = load(QString("<CountSource id='src' rows='5'/>\n<Sort id='s' in='src' %1/>\n")
                        .arg(c.attributes));
    EXPECT_FALSE(s.isOk());
    // Only the start is compared: the 'memory' message, for one, goes on with the smallest size
    // allowed.
    EXPECT_TRUE(s.message().startsWith(c.message)) << s.message().toStdString();
  }
}

TEST_F(SortRunnerTest, ParallelInstancesAreRefusedBeforeAnyRow) {
  ASSERT_TRUE(load("<CountSource id='src' rows='50'/>\n"
                   "<Sort id='s' in='src' by='n:0' parallel='2' partition='n'/>\n"
                   "<Record id='rec' in='s'/>\n")
                  .isOk());
  // The graph loads; it is the run that refuses it. The empty record below shows that no row got
  // through first.
  EXPECT_FALSE(run().isOk());
  bool explained = false;
  for (const LogEntry& e : LogSink::instance().entries())
    explained = explained || (e.level == 1 && e.text.contains("not in parallel instances"));
  EXPECT_TRUE(explained);
  EXPECT_EQ(runner_test::recordOf("rec").count, 0u);
}

TEST_F(SortRunnerTest, RunsStoppedBeforeOrAfterTheSortLeaveNoSpill) {
  struct Case {
    const char* name;
    const char* boxes;
  } cases[] = {
      {"while reading",
       "<CountSource id='src' rows='15000' mod='97' text='1'/>\n"
       "<AbortAfter id='stop' in='src' rows='10000'/>\n"
       "<Sort id='s' in='stop' by='key:0,t:Z' memory='16K'/>\n"
       "<Record id='rec' in='s'/>\n"},
      {"while giving rows",
       "<CountSource id='src' rows='15000' mod='97' text='1'/>\n"
       "<Sort id='s' in='src' by='key:0,t:Z' memory='64K'/>\n"
       "<AbortAfter id='stop' in='s' rows='100'/>\n"
       "<Record id='rec' in='stop'/>\n"},
  };
  // The stop sits before the sort in one case, so the input ends early, and after it in the other,
  // so the sort is cut off while rows are still to be given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load(c.boxes).isOk());
    Status s = run();
    EXPECT_FALSE(s.isOk());
    // Makes sure the run failed for the intended reason and not through an error in the sort.
    EXPECT_TRUE(s.message().contains("AbortAfter gave up")) << s.message().toStdString();
    // graph_ still holds the boxes here, so this does not depend on their destruction.
    EXPECT_TRUE(spillsAreGone());
  }
}

// Rows from a test source up to a given count, then an aborted run: the sorter's own files
// must be gone when the box ends, before the runner removes its directory.
class AbortingInput final : public ActionIO {
 public:
  AbortingInput(RunContext* run, int rows, int abortAt)
      : run_(run), rows_(rows), abortAt_(abortAt) {
    meta_.names = {"k", "t"};
    meta_.metas = {MetaInfo('K', -1), MetaInfo('U', -1)};
    in_.bindMeta(&meta_);
  }
  // Gives the same row object each time with its buffers overwritten, so a caller must copy what
  // it keeps. The abort only sets the run state: rows go on coming up to rows_, and the box has to
  // notice the state by itself.
  OneRow* nextRow(int) override {
    if (given_ == abortAt_) run_->runState = kRunAborted;
    if (given_ >= rows_) return nullptr;
    // 7919 shares no factor with 1000, so each 1000 rows take every key once in a scattered order:
    // 0, 919, 838 and so on.
    writeK(k_, static_cast<std::uint32_t>((given_ * 7919) % 1000));
    // At most 3 + 12 = 15 UTF-16 units, 30 bytes, which leaves room in the 64 bytes of t_. Longer
    // texts need a larger buffer.
    const std::u16string text =
        u"row" + std::u16string(static_cast<std::size_t>(given_ % 13), u'x');
    writeText(t_, text.data(), static_cast<int>(text.size()));
    cols_[0] = k_;
    cols_[1] = t_;
    in_.bindColumns(cols_, 2);
    ++given_;
    return &in_;
  }
  OneRow* currentRow(int) override { return given_ ? &in_ : nullptr; }
  OneRow* outputRow(int) override { return &out_; }
  void rowReady(int) override { ++made_; }
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }
  int made() const { return made_; }

 private:
  RunContext* run_;
  int rows_, abortAt_, given_ = 0, made_ = 0;
  RowMeta meta_;
  OneRow in_, out_;
  char k_[4];
  char t_[64];
  char* cols_[2];
};

TEST_F(SortRunnerTest, TheBoxRemovesItsSpillsWhenTheRunStops) {
  // No runner takes part, so nobody but the box can clear the directory. The test makes the calls
  // itself, in order: attach, initCompute, resetCompute, steps, endCompute, detach.
  GlobalParameters gp;
  gp.tempDirectory = spillBase();
  Sort sort(XMLNode::parseString("<Sort id='s' by='k:0,t:A' memory='16K'/>", nullptr), &gp);
  AbortingInput io(gp.runContext(), 30000, 10000);
  ParallelContext parallel;
  sort.attach(&io, gp.runContext(), &parallel);
  ASSERT_FALSE(sort.initCompute());
  sort.resetCompute();
  bool sawSpills = false;
  // The cap keeps a box that never finishes from hanging the test.
  for (int steps = 0; steps < 1000000 && !sort.stepFunction(&sort); ++steps)
    if (openSpills() > 0) sawSpills = true;
  // Without a spill seen on the way, the last check would hold for a box that never wrote one.
  EXPECT_TRUE(sawSpills);
  // Stopped from outside: the box logs nothing of its own.
  EXPECT_FALSE(sort.hasError);
  sort.endCompute();
  // io and parallel are declared after sort and so destroyed before it; detaching leaves the box
  // no pointers to them.
  sort.attach(nullptr, nullptr, nullptr);
  EXPECT_EQ(io.made(), 0);
  EXPECT_TRUE(spillsAreGone());
}

}  // namespace
