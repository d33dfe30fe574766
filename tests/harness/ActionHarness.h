#pragma once
// ActionHarness: runs one action, or N parallel instances of it, over tables written as text
// (tests/harness/TableText.h) and gives back everything it produced.
//
//   auto box = harness::Box::make<Accumulator>("<Accumulator colAcc='x'/>");
//   box.setVariable("START", "10");
//   harness::Result r = box.run({harness::Table("x:K", {"5", "\\N", "7"})});
//   EXPECT_TRUE(harness::sameRows(r.pin(0), {"5,15", "\\N,15", "7,22"}));
//
// The run follows the engine's life cycle: initCompute, resetCompute, the step function until
// it returns true, endCompute. When initCompute returns true no step runs, and endCompute is
// still called (it frees what initCompute prepared and signals a master's clonesDone). Pins as the
// engine gives them:
//  - an input row and its values stay valid until the next read of that pin (they are freed
//    then, so that a sanitizer build catches actions that keep them); a pin with no table
//    reads as empty;
//  - output values are copied when the action calls setRowReadyForOutput; the first row
//    made ready on a pin fixes the pin's description, and a later row with another one fails
//    the test;
//  - a run that reaches RunOptions::stepCap fails the test and stops instead of hanging.
//
// Parallel runs (RunOptions::instances > 1): the box's action is the master; the clones are
// made with newInstance from the same element, each instance runs on its own thread with its
// own ParallelContext (the master's holds cloneCount and the semaphores, each clone's points
// masterAction at the master). Pin 0 is split by RunOptions::partitionColumn: all rows of one
// colForHash value go to one instance, chosen by hash (round-robin without a column). Pins
// above 0 go to the master only; clones read them as empty, since clones take what they need
// of those pins from the master. A clone still waiting for the master after the master's
// steps ended fails the test and is released through the master's wakeAll.
//
// Log lines are those the box's threads logged during construction (Box::constructionLog) and
// during the run (Result::log). Not thread-safe: one run of a box at a time.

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
  std::vector<PinOutput> pins;
  long steps = 0;
  bool initFailed = false;  // initCompute returned true
  bool capped = false;      // stopped at the step cap
  char hasError = 0;
  char hasWarning = 0;
};

struct Result {
  std::vector<InstanceResult> instances;  // [0]: the master, or the lone instance
  std::vector<LogLine> log;
  int runState = kRunGoing;
  char hasError = 0;    // of any instance
  char hasWarning = 0;  // of any instance
  long steps = 0;       // step calls of all instances
  bool initFailed = false;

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
  long stepCap = 1000000;  // per instance
  int instances = 1;
  QString partitionColumn;  // splits pin 0 when instances > 1
  // How long the master waits, after its steps, for clones still before their first step.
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
