#pragma once
// ActionHarness: runs one action, or N parallel instances of it, over tables written as text
// (tests/harness/TableText.h) through the engine's own graph runner, and gives back everything
// it produced.
//
//   auto box = harness::Box::make<Accumulator>("<Accumulator colAcc='x'/>");
//   box.setVariable("START", "10");
//   harness::Result r = box.run({harness::Table("x:K", {"5", "\\N", "7"})});
//   EXPECT_TRUE(harness::sameRows(r.pin(0), {"5,15", "\\N,15", "7,22"}));
//
// Each run is a graph run by GraphRunner (host/run/GraphRunner.h): one table source per
// given table (tests/harness/HarnessBoxes.h) -> the action under test on its input pins, as N
// instances partitioned on RunOptions::partitionColumn (-> one recording sink per output pin
// when N > 1). So the action meets exactly what a user's graph gives it: its own thread per
// instance, the life cycle (initCompute, resetCompute, the step function until it returns true or
// the run stops, endCompute, which is called even when initCompute returned true), rows in blocks,
// the runner's routing of pin 0 between instances (one partition value to one instance, the
// first row to the master), pins above 0 to the master only, the merge of the instances'
// outputs (in the declared sort when the engine can compare it), the first row of a pin
// fixing its description (a later row described otherwise stops the run with an error), and
// the description-only pass (sources give one row unless a box asks for a whole pin with
// fullTableRequiredToComputeMetas). canRunInParallel is asked as the runner asks it: a "no"
// stops the run before any row, with the box's error. A pin with no table is unconnected and
// reads as empty; tables past the action's input pins are not read.
//
// An input row and its values stay valid until the next read of that pin and no longer: the
// runner copies each row it gives the action to memory of its own, freed then
// (RunOptions::privateInputRows), so that a sanitizer build catches actions that keep them.
//
// Output: each instance's rows are recorded as it makes them ready (the runner's RowObserver,
// before the engine copies them), so a run that stops still shows the rows made before the
// stop. In a parallel run, recording sinks behind the action check the engine's merge: after
// a whole run they must have got exactly the rows the instances made ready (a test failure
// otherwise).
//
// Parallel runs (instances > 1): the box's action is the master; the runner makes the clones
// with clone() from the same element and this box's globals. Pin 0 is routed as the runner
// routes it, so the first row always reaches the master (a master without rows means pin 0
// had none). Result::pin(p) is the master's output, instances[i] instance i's, and
// rowsOfAllInstances(p) all of them, instance after instance. A clone still waiting on its
// master's metaReady after the master's steps ended (RunOptions::cloneWait) fails the test.
//
// Log lines are those the box's threads logged during construction (Box::constructionLog) and
// during the run (Result::log), the runner's messages about the box included. Not
// thread-safe: one run of a box at a time.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/api/ActionItem.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MetaInfo.h"
#include "tests/harness/RowDiff.h"
#include "tests/harness/TableText.h"

namespace harness {

// One input pin's table.
class Table {
 public:
  Table() = default;
  // A bad header or row fails the test (ADD_FAILURE) and is left out.
  explicit Table(const QString& header, const QStringList& rows = {});
  void addRow(const QString& row);

  const RowMeta& meta() const { return meta_; }
  int rowCount() const { return static_cast<int>(rows_.size()); }
  const std::string& values(int row) const { return rows_[row]; }
  const std::vector<int>& offsets(int row) const { return offsets_[row]; }

 private:
  RowMeta meta_;
  std::vector<std::string> rows_;
  std::vector<std::vector<int>> offsets_;
};

struct LogLine {
  int level;
  QString text;
};

// What one output pin received.
struct PinOutput {
  bool described = false;  // a row was made ready: `meta` holds the pin's description
  RowMeta meta;
  std::vector<std::vector<std::string>> values;  // encoded bytes, per row and column
  QStringList rows;                              // the same rows as text

  QString header() const;  // "a:K,sum:F sort=a:0"; empty when not described
  int rowCount() const { return static_cast<int>(rows.size()); }
  const char* value(int row, int col) const { return values.at(row).at(col).data(); }
  // Values by meta-type; the F value's bits for exact checks.
  std::uint32_t k(int row, int col) const;
  double f(int row, int col) const;
  std::uint64_t fBits(int row, int col) const;
  QString u(int row, int col) const;  // null QString for the null text
};

struct InstanceResult {
  std::vector<PinOutput> pins;  // the rows this instance made ready
  long steps = 0;               // step calls of this instance
  bool initFailed = false;      // initCompute returned true
  bool capped = false;          // stopped at the step cap
  char hasError = 0;
  char hasWarning = 0;
};

struct Result {
  std::vector<InstanceResult> instances;  // [0]: the master, or the lone instance
  std::vector<LogLine> log;
  // kRunAborted when an instance of the action stopped the run, or the engine did for its own
  // reasons (a step cap, a refused parallel run, a pin described twice, a failed initCompute
  // of a parallel box). An action that only set hasError, or whose lone initCompute failed,
  // leaves kRunGoing here, although the runner then stops the run (the run still fails).
  int runState = kRunGoing;
  char hasError = 0;    // of any instance
  char hasWarning = 0;  // of any instance
  long steps = 0;       // step calls of all instances
  bool initFailed = false;

  // The run's failure message (the runner's), empty when it succeeded.
  QString failure;

  // Pin `pin` of the lone instance (of the master in a parallel run).
  const PinOutput& pin(int pin) const;
  // Rows of pin `pin` of every instance, instance after instance.
  QStringList rowsOfAllInstances(int pin) const;
  // Texts of the log lines of `level` (0: every level).
  QStringList logTexts(int level = 0) const;
  bool logged(int level, const QString& text) const;
};

struct RunOptions {
  bool mustComputeFull = true;
  // Step calls an instance may make; one that reaches the cap without ending fails the test
  // and stops the run (the runner's RunOptions::stepLimit).
  long stepCap = 1000000;
  int instances = 1;
  QString partitionColumn;  // routes pin 0 when instances > 1
  // How long a master whose steps are over waits for its clones to get past their first step
  // before the runner releases them; clones still waiting on it then fail the test.
  std::chrono::milliseconds cloneWait{20000};
};

class Box {
 public:
  using Factory = std::function<ActionItem*(XMLNode, GlobalParameters*)>;

  // Builds the action from an element text (a parse error fails the test and gives the empty
  // element), then warns about attributes nothing read, as the engine does for graph boxes.
  Box(const Factory& factory, const QString& xml);
  template <class Action>
  static Box make(const QString& xml) {
    return Box([](XMLNode node, GlobalParameters* gp) { return new Action(node, gp); }, xml);
  }
  // Through a prototype's newInstance, as the engine makes boxes of a loaded graph.
  static Box fromPrototype(ActionItem& prototype, const QString& xml);
  // An action built by the test. It keeps the GlobalParameters it was built with (variables
  // set on the box do not reach it); runs use the box's run state, clones the box's globals.
  explicit Box(std::unique_ptr<ActionItem> action);
  ~Box();
  Box(Box&&) noexcept;
  Box& operator=(Box&&) noexcept;

  ActionItem& action() { return *action_; }
  template <class Action>
  Action& as() {
    return static_cast<Action&>(*action_);
  }
  GlobalParameters& globals() { return *gp_; }
  void setVariable(const QString& name, const QString& value) { gp_->setVariable(name, value); }
  const std::vector<LogLine>& constructionLog() const { return constructionLog_; }
  // The element the action's save writes (no indent).
  QString saved();

  Result run(const std::vector<Table>& inputs, const RunOptions& options = {});
  Result runParallel(const std::vector<Table>& inputs, int instances,
                     const QString& partitionColumn, RunOptions options = {});

 private:
  std::unique_ptr<GlobalParameters> gp_;
  std::unique_ptr<ActionItem> action_;
  std::vector<LogLine> constructionLog_;
};

}  // namespace harness
