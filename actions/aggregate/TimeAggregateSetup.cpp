// TimeAggregate's first step: windows, columns, sort, variables, targets, the output layout
// and the engine's set-up.
#include <QStringList>
#include <cmath>

#include "actions/aggregate/TimeAggregate.h"
#include "actions/aggregate/TimeAggregateOperators.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"

using namespace kestrilo;

namespace {

// A sole window needs no tag. With "7;7-30" the tags are "_tw=7" and "_tw=7-30", which keep the
// result columns of different windows apart.
QString windowTag(const std::vector<TimeWindow>& windows, const TimeWindow& w) {
  if (windows.size() == 1) return QString();
  if (w.start == 0) return QString("_tw=%1").arg(w.end);
  return QString("_tw=%1-%2").arg(w.start).arg(w.end);
}

}  // namespace

// Resolves everything on the first row, describes the output and sets the engine up; true
// on error.
bool TimeAggregate::prepare(OneRow* first) {
  RunState& run = run_;
  run.describeOnly = !mustComputeFull();
  // Plan and columns start afresh because the parsing and resolving steps below append to their
  // lists; leftovers from an earlier run would shift every index.
  run.plan = WindowPlan();
  run.columns = FeedColumns();
  if (parseWindows(&run.plan.windows)) return true;

  FeedColumns& columns = run.columns;
  // The time column has to be known before resolveVariables() runs, which leaves it out of the
  // variables by comparing column indexes.
  columns.time = first->getIndexOfColumn(colEventTime);
  if (columns.time < 0)
    return fail(QString("ERROR: Event Time column '%1' not found.\n").arg(colEventTime));
  if (!colPartition.isEmpty()) {
    columns.partition = first->getIndexOfColumn(colPartition);
    if (columns.partition < 0)
      return fail(QString("ERROR: Partition column '%1' not found.\n").arg(colPartition));
  }
  // The declared sort must be the partition first, if there is one, then the time with sort type
  // '0'. A partitioned input sorted on time alone fails with the partition message. The direction
  // of the partition sort is not looked at, since equal values only have to be adjacent.
  if (checkSort) {
    const std::vector<SortInfos>& sorts = first->sortInfos();
    std::size_t next = 0;
    if (columns.partition >= 0) {
      if (sorts.size() < 2 || sorts[0].column != columns.partition)
        return fail(
            QString("ERROR: Partition Variable column '%1' is not sorted.\n").arg(colPartition));
      next = 1;
    }
    if (sorts.size() <= next || sorts[next].column != columns.time || sorts[next].sortType != '0')
      return fail(QString("ERROR: Event Time column '%1' is not sorted in increasing order.\n")
                      .arg(colEventTime));
  }
  if (!colKey.isEmpty()) {
    columns.key = first->getIndexOfColumn(colKey);
    if (columns.key < 0) return fail(QString("ERROR: Key column '%1' not found.\n").arg(colKey));
  }
  if (!colWeight.isEmpty()) {
    columns.weight = first->getIndexOfColumn(colWeight);
    if (columns.weight < 0)
      return fail(QString("ERROR: Weight column '%1' not found.\n").arg(colWeight));
  }
  if (resolveVariables(first) || resolveTargets(first)) return true;
  columns.variables = run.variableColumns;
  columns.lenient = cbAction != 0;
  // The operator sets follow the order of run.variables, as variableColumns does, so index v means
  // the same variable in the plan, the feed and the output layout.
  for (const Variable& v : run.variables) run.plan.variableOps.push_back(v.ops);
  run.plan.hasKey = columns.key >= 0;

  // A description-only pass reads no further than the first row: no look-ahead for targets.
  WindowPlan enginePlan = run.plan;
  // Engine and feed must agree on the number of targets, so both copies lose them together, while
  // run.plan and run.columns keep the complete description.
  FeedColumns feedColumns = columns;
  if (run.describeOnly) {
    enginePlan.targets = 0;
    feedColumns.targets.clear();
  }
  if (!run.engine.configure(enginePlan))
    return fail("ERROR in 'TimeAggregate': not enough memory to set up the time windows.\n");
  // The layout takes pointers to engine cells, so it has to come after configure(). The feed
  // starts last and receives the row already read, which it hands out as its first event.
  describeOutput();
  run.feed.start(this, feedColumns, first);
  return false;
}

bool TimeAggregate::parseWindows(std::vector<TimeWindow>* windows) {
  bool ok = false;
  double percent = expandString(minTimeWindows).toDouble(&ok);
  // A percentage that cannot be read counts as 0, meaning no minimum span, and raises no error.
  if (!ok) percent = 0.0;
  // Empty parts are kept, so an empty setting or a trailing ";" yields an empty text that fails
  // the number conversion and stops the run.
  const QStringList parts = expandString(timeWindows).split(';');
  for (const QString& raw : parts) {
    const QString part = raw.trimmed();
    TimeWindow w;
    // The search starts at the second character, so a leading minus stays a sign. "7-30" splits
    // into 7 and 30, "-30" is a single number, and "-5-10" splits into -5 and 10 and is then
    // refused for its negative start.
    const int dash = part.indexOf('-', 1);
    if (dash > 0) {
      bool okStart = false, okEnd = false;
      w.start = part.left(dash).toDouble(&okStart);
      w.end = part.mid(dash + 1).toDouble(&okEnd);
      if (!okStart || !okEnd)
        return fail(
            QString("ERROR: cannot convert Time Windows '%1' to a pair of numbers.\n").arg(part));
      // Bounds may come in either order: "30-7" means the same as "7-30".
      if (w.end < w.start) std::swap(w.start, w.end);
    } else {
      // The sign of a single number is dropped, so "-30" and "30" describe the same window.
      w.end = std::fabs(part.toDouble(&ok));
      if (!ok)
        return fail(QString("ERROR: cannot convert Time Windows '%1' to a number.\n").arg(part));
    }
    // A window before 0 would reach events after the current one; an empty one holds nothing.
    if (!(w.start >= 0) || !(w.end > w.start))
      return fail(QString("ERROR in 'TimeAggregate': the time window '%1' of 'timeWindows' must "
                          "start at 0 or later and end after its start.\n")
                      .arg(part));
    // For "7-30" with 50 percent this is 23 * 50 * 0.01 = 11.5 time units.
    w.minCover = percent == 0.0 ? 0.0 : (w.end - w.start) * percent * 0.01;
    windows->push_back(w);
  }
  return false;
}

// Builds the variable list from the settings first and then from the pin 1 rows, which either
// extend a listed variable or append a new one. The lists variables and variableColumns grow
// together and must stay parallel. Returns true on error.
bool TimeAggregate::resolveVariables(OneRow* first) {
  RunState& run = run_;
  const bool clone = ParallelInstances::isClone(*this);
  run.variables.clear();
  run.variableColumns.clear();
  for (const Variable& v : outputVars) {
    const int column = first->getIndexOfColumn(v.name);
    if (column < 0) return fail(QString("ERROR: column '%1' not found.\n").arg(v.name));
    // A variable without operators is left out here, but a pin 1 row can still bring it in below.
    if (column == run.columns.time || v.ops == 0) continue;
    run.variables.push_back(v);
    run.variableColumns.push_back(column);
  }
  if (run.pin1.empty()) return false;
  if (!run.pin1Sorted && !clone)
    logWarning(
        this,
        "Warning: The table on the input pin 1 should ideally be sorted on the first column.\n");
  for (const auto& [name, opText] : run.pin1) {
    // If a name is listed twice, its last entry receives the operator.
    int found = -1;
    for (int i = static_cast<int>(run.variables.size()) - 1; i >= 0 && found < 0; --i)
      if (run.variables[i].name == name) found = i;
    int column = -1;
    if (found < 0) {
      column = first->getIndexOfColumn(name);
      if (column < 0) return fail(QString("ERROR: Column '%1' not found.\n").arg(name));
      if (column == run.columns.time) continue;
    }
    // Pin 1 uses its own operator names, compared without case or surrounding blanks: " Mean "
    // matches, and the count of non-nulls is "countnonnull", not "countNN".
    const QString op = opText.trimmed().toLower();
    int chosen = -1;
    for (int i = 0; i < kOpCount && chosen < 0; ++i)
      if (op == kTimeOperators[i].pin1Name) chosen = i;
    if (chosen < 0) {
      // The master alone writes the log line, yet each instance marks itself as having a warning.
      // The row is skipped and the run goes on.
      if (!clone) MainUI::addLog(1, QString("WARNING: Aggregate operation not found '%1'").arg(op));
      hasWarning = 1;
      continue;
    }
    // A new variable is added only after its operator is recognised, so a bad row cannot leave a
    // variable without operators behind.
    if (found < 0) {
      found = static_cast<int>(run.variables.size());
      run.variables.push_back(Variable{name, 0});
      run.variableColumns.push_back(column);
    }
    // Repeating an operator changes nothing. Rows (A, mean) and (A, sum) set bits 8 and 6, giving
    // 256 + 64 = 320.
    run.variables[found].ops |= 1u << chosen;
  }
  return false;
}

bool TimeAggregate::resolveTargets(OneRow* first) {
  WindowPlan& plan = run_.plan;
  plan.excludeCurrentFromTarget = excludeCurrTimeFromTarget != 0;
  // Without targets the two time spans are not even parsed, so bad values there do no harm.
  if (targets.isEmpty()) return false;
  bool ok = false;
  plan.horizon = expandString(timeWindowTarget).toDouble(&ok);
  // The negated comparison refuses NaN as well as zero and negative numbers. The undefined span
  // below is tested the same way but may be 0.
  if (!ok || !(plan.horizon > 0))
    return fail(
        QString("ERROR: Time Window Target '%1' could not be converted to a positive number.\n")
            .arg(timeWindowTarget));
  plan.undefinedSpan = expandString(timeWindowNoTarget).toDouble(&ok);
  if (!ok || !(plan.undefinedSpan >= 0))
    return fail(QString("ERROR: Length of undefined Time Window before a Target '%1' could not be "
                        "converted to a positive number.\n")
                    .arg(timeWindowNoTarget));
  for (const QString& target : targets) {
    const int column = first->getIndexOfColumn(target);
    if (column < 0) return fail(QString("ERROR: target column '%1' not found.\n").arg(target));
    run_.columns.targets.push_back(column);
  }
  plan.targets = targets.size();
  return false;
}

// Names and types the output columns and points the computed ones at the engine's cells.
void TimeAggregate::describeOutput() {
  RunState& run = run_;
  const std::vector<TimeWindow>& windows = run.plan.windows;
  const int variables = static_cast<int>(run.variables.size());
  struct Column {
    QString name;
    char type;
    const char* cell;  // null: set per row
  };
  std::vector<Column> layout;
  auto cell = [](const void* p) { return static_cast<const char*>(p); };
  if (outputOriginalVar)
    for (int v = 0; v < variables; ++v)
      layout.push_back({run.variables[v].name, 'F', cell(run.engine.currentValue(v))});
  // Variables vary slowest and operators fastest. With windows "7;7-30" and operators imin and
  // sum, A gives A_imin_tw=7, A_sum_tw=7, A_imin_tw=7-30, A_sum_tw=7-30.
  for (int v = 0; v < variables; ++v)
    for (std::size_t w = 0; w < windows.size(); ++w)
      for (int op = 0; op < kOpCount; ++op)
        if (run.variables[v].ops & (1u << op))
          layout.push_back(
              {run.variables[v].name + kTimeOperators[op].suffix + windowTag(windows, windows[w]),
               'F', cell(run.engine.result(v, int(w), WindowOp(op)))});
  if (hasCounts)
    for (std::size_t w = 0; w < windows.size(); ++w)
      layout.push_back(
          {"count" + windowTag(windows, windows[w]), 'F', cell(run.engine.count(int(w)))});
  // A description-only pass configured the engine without targets, so there is no target cell to
  // point at and the column shows a null.
  for (int k = 0; k < targets.size(); ++k)
    layout.push_back(
        {targets[k] + "_target", 'K', run.describeOnly ? kNullKValue : cell(run.engine.target(k))});
  layout.push_back({colEventTime, 'F', cell(run.engine.time())});
  if (run.columns.weight >= 0) layout.push_back({colWeight, 'F', cell(run.engine.weight())});
  // -1 means the column is absent. Otherwise the position is taken just before the column is
  // appended, when the layout's size equals its index.
  run.keyOut = run.partitionOut = -1;
  if (run.columns.key >= 0) {
    run.keyOut = static_cast<int>(layout.size());
    layout.push_back({colKey, 'U', nullptr});
  }
  if (run.columns.partition >= 0) {
    run.partitionOut = static_cast<int>(layout.size());
    layout.push_back({colPartition, 'U', nullptr});
  }
  OneRow* out = getOutputRowForOutputPin(0);
  run.out = out;
  out->setSortInfos({});
  out->setNumberOfColumns(static_cast<int>(layout.size()));
  for (std::size_t i = 0; i < layout.size(); ++i) {
    out->setColName(int(i), layout[i].name);
    out->setMetaType(int(i), MetaInfo(layout[i].type, -1));
    // Key and partition have no fixed cell, so they hold a text null until a row sets them.
    out->setCol(int(i), layout[i].cell ? layout[i].cell : kNullUValue);
  }
}
