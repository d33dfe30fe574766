#pragma once
// Test-only boxes for the graph and runner tests, and a watchdog that fails a test instead
// of hanging it.
//
//   CountSource  rows='N' mod='M' text='1' sorted='1' sortType='C': rows n = 0..N-1,
//                key = n % M, and a text column "t" = "row n"; declares a sort on n when
//                sorted (sort type C, '0' by default).
//   Record       one pin; records every row's texts (keep='0': only the count and the sum of
//                "n") and the description, under its box id, and whether the rows broke an
//                increasing sort declared on their first column. pauseEvery='N': sleeps a
//                millisecond every N rows (a slow sink).
//   Pass         copies pin 0 to its output.
//   DrainJoin    drains pin 1 completely, then streams pin 0 with the pin-1 row count added.
//   Split        two outputs: even n to pin 0, odd n to pin 1.
//   AbortAfter   passes rows=N rows, then logs an error and aborts the run; throw='1' throws,
//                throw='2' throws std::bad_alloc.
//   ParallelPass col='C': may run in parallel on column C (any column when C is empty);
//                the master describes, clones wait on metaReady; adds column "inst" (an id of
//                the instance). failMaster='1': the master aborts at its first row without
//                releasing its clones. drain='1': a second pin that the master drains before
//                it releases its clones. mark='0': no "inst" column.
//   FileOut      a sink that implements FileSink; records its rows and what the runner
//                asked of it (prepare, commit, discard). failPrepare='1' refuses the first
//                phase of the commit, failCommit='1' the second.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "host/ActionLibrary.h"
#include "host/FileSink.h"
#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"
#include "host/api/ColumnValue.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"
#include "host/api/RowBuffer.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"

namespace runner_test {

struct Recorded {
  std::vector<QStringList> rows;
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  bool described = false;
  RowMeta meta;
  // The pin declared an increasing sort on its first column and a row broke it.
  bool sortBroken = false;
  std::uint32_t last = 0;
};

inline std::mutex& recordMutex() {
  static std::mutex m;
  return m;
}
inline std::map<QString, Recorded>& records() {
  static std::map<QString, Recorded> r;
  return r;
}
inline Recorded recordOf(const QString& id) {
  std::lock_guard<std::mutex> lock(recordMutex());
  return records()[id];
}
inline void clearRecords() {
  std::lock_guard<std::mutex> lock(recordMutex());
  records().clear();
}

template <class Derived>
class TestBox : public ActionItem {
 public:
  TestBox(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {}
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void*) override {
    return new Derived(node, gp);
  }
  void save(SaveStream& out, QString indent) override {
    saveAI(out, indent, 2.08);
    for (int i = 0; i < node_.nAttribute(); ++i) {
      QString name = node_.getAttributeName(i);
      if (name == "id" || name == "in" || name == "parallel" || name == "partition" ||
          name == "version")
        continue;
      ToXMLStringTool tool;
      out << " " << name << "='" << tool.toXML(node_.getAttributeValue(i)) << "'";
    }
    out << "/>\n";
  }
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
  void resetCompute() override { stepFunction = &Derived::firstStep; }
  int setting(const char* name, int def) {
    return xmltoi(expandString(node_.getAttribute(name)), def);
  }
  bool going() const { return runContext->runState.load() == kRunGoing; }
  // Output pin 0 described as `in` plus a last 'K' column `name`.
  void describeWithColumn(const OneRow& in, const char* name) {
    OneRow* out = getOutputRowForOutputPin(0);
    out->copyDescriptionFrom(in);
    out->setNumberOfColumns(in.count() + 1);
    out->setColName(in.count(), name);
    out->setMetaType(in.count(), MetaInfo('K', -1));
  }
  // Makes `in`'s values ready on pin 0, with `cell` as the added column when given.
  void emitWithColumn(const OneRow& in, const char* cell) {
    OneRow* out = getOutputRowForOutputPin(0);
    const int n = in.count();
    std::copy(in.columns(), in.columns() + n, out->getAllColForWrite());
    if (cell) out->setCol(n, cell);
    setRowReadyForOutput(0);
  }
  bool abortRun(const QString& message) { return abortWithError(this, message); }
};

class CountSource : public TestBox<CountSource> {
 public:
  CountSource(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    inputPinCount = 0;
    rows_ = setting("rows", 10);
    mod_ = setting("mod", 7);
    text_ = setting("text", 0);
    sorted_ = setting("sorted", 0);
    sortType_ = xmltoc(node_.getAttribute("sortType"), '0');
  }
  const char* getTypeName() override { return "CountSource"; }
  float computeCompletion() override {
    return rows_ ? static_cast<float>(next_.load()) / static_cast<float>(rows_) : 1.0f;
  }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<CountSource*>(a);
    self->next_ = 0;
    OneRow* out = self->getOutputRowForOutputPin(0);
    out->setNumberOfColumns(self->text_ ? 3 : 2);
    out->setColName(0, "n");
    out->setColName(1, "key");
    out->setMetaType(0, MetaInfo('K', -1));
    out->setMetaType(1, MetaInfo('K', -1));
    if (self->text_) out->setColName(2, "t");
    if (self->sorted_) out->setSortInfos({SortInfos(0, self->sortType_)});
    self->stepFunction = &CountSource::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<CountSource*>(a);
    int n = self->next_.load();
    if (n >= self->rows_ || !self->going()) return true;
    OneRow* out = self->getOutputRowForOutputPin(0);
    kestrilo::writeK(self->cells_, static_cast<std::uint32_t>(n));
    kestrilo::writeK(self->cells_ + 4, static_cast<std::uint32_t>(n % self->mod_));
    out->setCol(0, self->cells_);
    out->setCol(1, self->cells_ + 4);
    if (self->text_) {
      self->arena_.reset();
      out->setColAsString(2, QString("row %1").arg(n), &self->arena_);
    }
    self->setRowReadyForOutput(0);
    self->next_ = n + 1;
    return !self->mustComputeFull();
  }

 private:
  int rows_, mod_, text_, sorted_;
  char sortType_;
  std::atomic<int> next_{0};
  char cells_[8];
  RowBuffer arena_;
};

class Record : public TestBox<Record> {
 public:
  Record(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    keep_ = setting("keep", 1);
    pauseEvery_ = setting("pauseEvery", 0);
  }
  const char* getTypeName() override { return "Record"; }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<Record*>(a);
    {
      std::lock_guard<std::mutex> lock(recordMutex());
      records()[self->boxId] = Recorded();
    }
    self->stepFunction = &Record::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<Record*>(a);
    OneRow* row = self->getNextRowFromInPin(0);
    if (!row) return true;
    if (self->pauseEvery_ && ++self->seen_ % self->pauseEvery_ == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(recordMutex());
    Recorded& r = records()[self->boxId];
    if (!r.described) {
      r.described = true;
      r.meta = row->meta();
      self->nCol_ = row->getIndexOfColumn("n");
    }
    if (!r.meta.sorts.empty() && r.meta.sorts[0] == SortInfos(0, '0')) {
      std::uint32_t n = row->colAsKey(0);
      if (r.count && n < r.last) r.sortBroken = true;
      r.last = n;
    }
    ++r.count;
    if (self->nCol_ >= 0) r.sum += row->colAsKey(self->nCol_);
    if (self->keep_) {
      QStringList texts;
      for (int i = 0; i < row->count(); ++i) texts << row->col(i);
      r.rows.push_back(texts);
    }
    return false;
  }

 private:
  int keep_;
  int pauseEvery_;
  int seen_ = 0;
  int nCol_ = -1;
};

class Pass : public TestBox<Pass> {
 public:
  using TestBox::TestBox;
  const char* getTypeName() override { return "Pass"; }
  static bool firstStep(ActionItem* a) {
    a->stepFunction = &Pass::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    OneRow* in = a->getNextRowFromInPin(0);
    if (!in) return true;
    a->getOutputRowForOutputPin(0)->copyFrom(*in);
    a->setRowReadyForOutput(0);
    return false;
  }
};

class DrainJoin : public TestBox<DrainJoin> {
 public:
  DrainJoin(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    inputPinCount = 2;
  }
  const char* getTypeName() override { return "DrainJoin"; }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<DrainJoin*>(a);
    self->slaveRows_ = 0;
    for (;;) {
      self->activityState = 10;
      OneRow* slave = self->getNextRowFromInPin(1);
      if (!slave) break;
      ++self->slaveRows_;
      if (!self->going()) return true;
    }
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    self->describeWithColumn(*in, "slaves");
    kestrilo::writeK(self->cell_, self->slaveRows_);
    self->stepFunction = &DrainJoin::step;
    self->emitWithColumn(*in, self->cell_);
    return false;
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<DrainJoin*>(a);
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    self->emitWithColumn(*in, self->cell_);
    return false;
  }

 private:
  std::uint32_t slaveRows_ = 0;
  char cell_[4];
};

class Split : public TestBox<Split> {
 public:
  Split(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) { outputPinCount = 2; }
  const char* getTypeName() override { return "Split"; }
  static bool firstStep(ActionItem* a) {
    a->stepFunction = &Split::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    OneRow* in = a->getNextRowFromInPin(0);
    if (!in) return true;
    int pin = in->colAsKey(0) % 2;
    a->getOutputRowForOutputPin(pin)->copyFrom(*in);
    a->setRowReadyForOutput(pin);
    return false;
  }
};

class AbortAfter : public TestBox<AbortAfter> {
 public:
  AbortAfter(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    limit_ = setting("rows", 10);
    throw_ = setting("throw", 0);
  }
  const char* getTypeName() override { return "AbortAfter"; }
  static bool firstStep(ActionItem* a) {
    static_cast<AbortAfter*>(a)->seen_ = 0;
    a->stepFunction = &AbortAfter::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<AbortAfter*>(a);
    OneRow* in = a->getNextRowFromInPin(0);
    if (!in) return true;
    if (self->seen_++ == self->limit_) {
      if (self->throw_ == 2) throw std::bad_alloc();
      if (self->throw_) throw std::runtime_error("bad row");
      return self->abortRun("ERROR: AbortAfter gave up.\n");
    }
    a->getOutputRowForOutputPin(0)->copyFrom(*in);
    a->setRowReadyForOutput(0);
    return false;
  }

 private:
  int limit_, throw_, seen_ = 0;
};

inline std::atomic<std::uint32_t>& instanceIds() {
  static std::atomic<std::uint32_t> ids{0};
  return ids;
}

class ParallelPass : public TestBox<ParallelPass> {
 public:
  ParallelPass(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    col_ = node_.getAttribute("col");
    failMaster_ = setting("failMaster", 0);
    drain_ = setting("drain", 0);
    mark_ = setting("mark", 1);
    if (drain_) inputPinCount = 2;
  }
  const char* getTypeName() override { return "ParallelPass"; }
  char canRunInParallel(QString partitionColumn, bool* canRun) override {
    *canRun = col_.isEmpty() || col_ == partitionColumn;
    if (!*canRun)
      MainUI::addLog(1, QString("Error in 'ParallelPass': Please select the column '%1' as "
                                "partition-column.")
                            .arg(col_));
    return 0;
  }
  bool initCompute() override {
    kestrilo::writeK(cell_, instanceIds()++);
    return false;
  }
  bool endCompute() override {
    ActionItem* master = parallelContext->masterAction;
    if (master)
      master->parallelContext->clonesDone.release(1);
    else
      parallelContext->clonesDone.acquire(parallelContext->cloneCount);
    return false;
  }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<ParallelPass*>(a);
    ActionItem* master = self->parallelContext->masterAction;
    if (master) {
      master->parallelContext->metaReady.acquire(1);
      if (!self->going()) return true;
      self->copyMetaFromMasterAction();
    } else {
      OneRow* in = self->getNextRowFromInPin(0);
      if (self->failMaster_) return self->abortRun("ERROR: master gave up.\n");
      // Like the in-memory joins: the whole of pin 1 before the clones may start.
      while (self->drain_ && self->getNextRowFromInPin(1)) {
        self->activityState = 10;
        if (!self->going()) return true;
      }
      if (!in) {
        self->parallelContext->metaReady.release(1000);
        return true;
      }
      if (self->mark_)
        self->describeWithColumn(*in, "inst");
      else
        self->getOutputRowForOutputPin(0)->copyDescriptionFrom(*in);
      self->parallelContext->metaReady.release(1000);
      self->stepFunction = &ParallelPass::step;
      return self->emitRow(in);
    }
    self->stepFunction = &ParallelPass::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<ParallelPass*>(a);
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    return self->emitRow(in);
  }
  bool emitRow(OneRow* in) {
    emitWithColumn(*in, mark_ ? cell_ : nullptr);
    return false;
  }

 private:
  QString col_;
  int failMaster_;
  int drain_;
  int mark_;
  char cell_[4];
};

struct FileOutcome {
  int prepares = 0;
  int commits = 0;
  int discards = 0;
  std::uint64_t rows = 0;
};
inline FileOutcome& fileOutcome(const QString& id) {
  static std::map<QString, FileOutcome> outcomes;
  return outcomes[id];
}

class FileOut : public TestBox<FileOut>, public FileSink {
 public:
  FileOut(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    outputPinCount = 0;
    failPrepare_ = setting("failPrepare", 0);
    failCommit_ = setting("failCommit", 0);
  }
  const char* getTypeName() override { return "FileOut"; }
  bool prepareCommit(QString* error) override {
    if (failPrepare_) {
      *error = "cannot sync: disk full";
      return false;
    }
    std::lock_guard<std::mutex> lock(recordMutex());
    fileOutcome(boxId).prepares++;
    return true;
  }
  bool commitOutput(QString* error) override {
    if (failCommit_) {
      *error = "cannot rename";
      return false;
    }
    std::lock_guard<std::mutex> lock(recordMutex());
    fileOutcome(boxId).commits++;
    return true;
  }
  void discardOutput() override {
    std::lock_guard<std::mutex> lock(recordMutex());
    fileOutcome(boxId).discards++;
  }
  static bool firstStep(ActionItem* a) {
    a->stepFunction = &FileOut::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    if (!a->getNextRowFromInPin(0)) return true;
    std::lock_guard<std::mutex> lock(recordMutex());
    fileOutcome(a->boxId).rows++;
    return false;
  }

 private:
  int failPrepare_;
  int failCommit_;
};

inline void clearOutcome(const QString& id) {
  std::lock_guard<std::mutex> lock(recordMutex());
  fileOutcome(id) = FileOutcome();
}

inline FileOutcome outcomeOf(const QString& id) {
  std::lock_guard<std::mutex> lock(recordMutex());
  return fileOutcome(id);
}

inline void addTestBoxes(ActionLibrary* library) {
  library->addPrototype(-1, new CountSource(XMLNode(), nullptr));
  library->addPrototype(-1, new Record(XMLNode(), nullptr));
  library->addPrototype(-1, new Pass(XMLNode(), nullptr));
  library->addPrototype(-1, new DrainJoin(XMLNode(), nullptr));
  library->addPrototype(-1, new Split(XMLNode(), nullptr));
  library->addPrototype(-1, new AbortAfter(XMLNode(), nullptr));
  library->addPrototype(-1, new ParallelPass(XMLNode(), nullptr));
  library->addPrototype(-1, new FileOut(XMLNode(), nullptr));
}

// Runs the graph on another thread; a run that has not ended after `seconds` fails the
// test and aborts the process rather than hang the suite.
inline Status runWithWatchdog(Graph* graph, const RunOptions& options, RunReport* report,
                              int seconds = 60) {
  GraphRunner runner(graph, options);
  auto done = std::async(std::launch::async, [&] { return runner.run(); });
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the run hangs";
    std::fflush(nullptr);
    std::_Exit(3);
  }
  Status status = done.get();
  if (report) *report = runner.report();
  return status;
}

}  // namespace runner_test
