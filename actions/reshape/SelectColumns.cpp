/*
 * Narrows or reorders the columns of a row stream by working out a list of input column indices
 * once, at the first row, and then copying one pointer per entry for each row. resetCompute
 * installs step, whose first call goes to startMaster or startClone; run_.out and run_.selected
 * must be filled there before emitRow may run. The master reads the extra names of pin 1, selects,
 * describes the output and then publishes. Clones wait for that and copy the index list, or build
 * it from the published names.
 */
#include "actions/reshape/SelectColumns.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/ColumnLookup.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"

SelectColumns::SelectColumns(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  keep = settings.flag("keep", 1);
  // Every child is one name, whatever its tag.
  for (int i = 0; i < node_.nChildNode(); ++i) columns << node_.getChildNode(i).getText();
}

SelectColumns::~SelectColumns() = default;

ActionItem* SelectColumns::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) SelectColumns(std::move(node), gp);
}

void SelectColumns::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeFlag(out, "keep", keep);
  out << ">\n";
  for (const QString& name : columns) out << " <c>" << xmlTool.toXML(name) << "</c>\n";
  out << "</SelectColumns>\n";
  xmlTool.freeBuffer();
}

char SelectColumns::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// The names on pin 1 decide which columns come out, so the output description needs that pin in
// full; of pin 0 the first row is enough.
char SelectColumns::fullTableRequiredToComputeMetas(int pin, bool* required) {
  *required = pin > 0;
  return 0;
}

// --- run

bool SelectColumns::initCompute() {
  run_.firstPending = true;
  run_.selectedReady = false;
  run_.selected.clear();
  run_.pinOneNames.clear();
  return false;
}

void SelectColumns::resetCompute() {
  parallel_.beginRun();
  stepFunction = &SelectColumns::step;
}

bool SelectColumns::endCompute() {
  // finish comes before the clearing below, because startClone copies selected and reads
  // pinOneNames straight out of the master's run_.
  parallel_.finish(*this);
  run_.selected.clear();
  run_.selected.shrink_to_fit();
  run_.pinOneNames.clear();
  run_.selectedReady = false;
  return false;
}

bool SelectColumns::step(ActionItem* base) {
  auto* self = static_cast<SelectColumns*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  if (self->run_.firstPending) {
    self->run_.firstPending = false;
    const bool clone = ParallelInstances::isClone(*self);
    // The start method runs before the test for a missing row, because a master whose own input is
    // empty may still have to read pin 1 for its clones.
    if ((clone ? self->startClone(row) : self->startMaster(row)) || !row || runStopped(self))
      return true;
    if (!self->mustComputeFull()) {
      self->emitRow(*row);
      return true;
    }
  }
  if (!row) return true;
  self->emitRow(*row);
  return false;
}

void SelectColumns::emitRow(const OneRow& row) {
  char** cols = run_.out->getAllColForWrite();
  const int* selected = run_.selected.data();
  const std::size_t n = run_.selected.size();
  for (std::size_t k = 0; k < n; ++k) cols[k] = row.columns()[selected[k]];
  setRowReadyForOutput(0);
}

// --- first row

// True when the step ends. Clones that wait read pin-1 names even from a master without rows.
bool SelectColumns::startMaster(OneRow* first) {
  run_.out = getOutputRowForOutputPin(0);
  const bool clonesWait = parallelContext && parallelContext->cloneCount > 0;
  if (!first && !clonesWait) return true;
  // Without a first row only the names are read, as there are no columns to look them up in.
  // selectedReady then stays false, which sends a clone to select on its own first row.
  if (readNamesOfPinOne() || (first && select(*first, run_.pinOneNames))) {
    parallel_.withhold(*this);
    return true;
  }
  if (first) {
    describe(*first);
    run_.selectedReady = true;
  }
  parallel_.publish(*this);
  return !first;
}

bool SelectColumns::startClone(OneRow* first) {
  if (!first) return true;
  run_.out = getOutputRowForOutputPin(0);
  SelectColumns* master = ParallelInstances::masterOf<SelectColumns>(*this);
  switch (parallel_.awaitMaster(*this, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kCopyMaster:
      if (master->run_.selectedReady) {
        run_.selected = master->run_.selected;
        copyMetaFromMasterAction();
        return false;
      }
      if (select(*first, master->run_.pinOneNames)) return true;
      break;
    case ParallelInstances::Start::kOnOwn:
      if (select(*first, QStringList())) return true;
      break;
  }
  describe(*first);
  return false;
}

// Column 0 of every row of pin 1, trimmed; empty names are skipped. True when the run stops.
bool SelectColumns::readNamesOfPinOne() {
  run_.pinOneNames.clear();
  for (OneRow* row = getNextRowFromInPin(1); row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    if (runStopped(this)) return true;
    if (row->count() < 1) continue;
    const QString name = row->col(0).trimmed();
    if (!name.isEmpty()) run_.pinOneNames << name;
  }
  return runStopped(this);
}

// Fills the output index vector from the listed names and those of pin 1; true when the run
// stops.
bool SelectColumns::select(const OneRow& first, const QStringList& pinOneNames) {
  const int inputs = first.count();
  std::vector<int>& selected = run_.selected;
  selected.clear();
  // used marks the columns already taken, so a repeated name moves on: with input A, B, A and the
  // list A, A, the indices are 0 and 2.
  std::vector<char> used(inputs, 0);
  std::vector<char> dropped(inputs, 0);
  if (keep) {
    for (const QString& name : columns) {
      const int index = findColumnOccurrence(first, name, &used, 0);
      if (index < 0) return abortLoggedRun(this);
      selected.push_back(index);
    }
  } else {
    for (int i = columns.size() - 1; i >= 0; --i) {
      const int index = findColumnOccurrence(first, columns[i], &used, 0);
      if (index < 0) return abortLoggedRun(this);
      dropped[index] = 1;
    }
  }
  // Names of pin 1 count occurrences afresh. With input A, B, A and A listed once in keep mode, a
  // first A from pin 1 finds index 0 again and adds nothing; a second one adds index 2.
  std::fill(used.begin(), used.end(), 0);
  for (const QString& name : pinOneNames) {
    const int index = findColumnOccurrence(first, name, &used, 0);
    if (index < 0) return abortLoggedRun(this);
    if (!keep)
      dropped[index] = 1;
    else if (std::find(selected.begin(), selected.end(), index) == selected.end())
      selected.push_back(index);
  }
  if (!keep)
    for (int i = 0; i < inputs; ++i)
      if (!dropped[i]) selected.push_back(i);
  if (selected.empty())
    return abortWithError(
        this,
        "An error occurred while initializing the Action 'SelectColumns'\nNo columns to "
        "output?\n");
  return false;
}

void SelectColumns::describe(const OneRow& first) {
  const std::vector<int>& selected = run_.selected;
  const int n = static_cast<int>(selected.size());
  OneRow* out = run_.out;
  out->setNumberOfColumns(n);
  std::vector<MetaInfo> metas(n);
  for (int k = 0; k < n; ++k) {
    out->setColName(k, first.colName(selected[k]));
    metas[k] = first.vMetaData()[selected[k]];
  }
  out->setMetaData(metas);
  // A sort entry survives while its column is selected exactly once.
  std::vector<SortInfos> sorts;
  // The loop stops at the first entry that is lost, since a later sort key orders rows only within
  // equal values of the earlier ones. Sorted on A, B, C with A and C selected, only A remains.
  for (const SortInfos& sort : first.getSortInfosDeep()) {
    if (sort.column < 0 || sort.column >= first.count()) break;
    const QString& name = first.colName(sort.column);
    int position = -1, times = 0;
    // The match is by name, so two selected columns that share the name count twice and end the
    // sort, even if they are different input columns.
    for (int k = 0; k < n; ++k)
      if (first.colName(selected[k]) == name) {
        position = k;
        ++times;
      }
    if (times != 1) break;
    sorts.emplace_back(position, sort.sortType);
  }
  out->setSortInfos(sorts);
}
