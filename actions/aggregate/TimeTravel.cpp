/*
 * Widens each row with the values that selected columns had in the preceding rows (latency) and
 * have in the following ones (future). The first step checks the settings, gathers column names
 * from the settings and pin 1, describes the output and handles the row it has already read. Later
 * calls go through steadyStep(), which acts on run_.step, the mode chosen when the rows start.
 * With nothing selected and allowEmpty set, rows pass through unchanged. Step functions return
 * false after a row is output and true at the end or on error.
 */
#include "actions/aggregate/TimeTravel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "actions/aggregate/MasterSideTable.h"
#include "actions/aggregate/NamesFromPin.h"
#include "actions/aggregate/SettingLimits.h"
#include "actions/aggregate/StepGuard.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

namespace {

// Past and future blocks beyond this many columns in all are refused at the first step.
constexpr long long kMaxOutputColumns = 1 << 20;

// Ranks the types in the order in which the past values of a row are laid out: 'K', then 'F', then
// everything else. describeOutput() relies on it to put names over the right values.
int groupOf(char metaType) {
  return metaType == 'K' ? 0 : metaType == 'F' ? 1 : 2;
}

}  // namespace

TimeTravel::TimeTravel(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  // These defaults must equal the ones in save(), which leaves out settings at their default; a
  // mismatch would change a setting on reload.
  key = settings.text("key", "");
  latency = settings.integer("latency", 1);
  future = settings.integer("future", 0);
  skip = settings.integer("skip", 0);
  skipFuture = settings.integer("skipFuture", 0);
  checkSort = settings.flag("checkSort", 1);
  allowMultithread = settings.flag("allowMultithread", 0);
  allowEmpty = settings.flag("allowEmpty", 0);
  columns = fromXMLSL(node_);
}

TimeTravel::~TimeTravel() = default;

ActionItem* TimeTravel::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) TimeTravel(std::move(node), gp);
}

void TimeTravel::save(SaveStream& out, QString indent) {
  saveAI(out, indent, allowEmpty ? 3.56 : 2.08);
  writeAttributeUnless(out, "key", key, "");
  writeAttributeUnless(out, "latency", latency, 1);
  writeAttributeUnless(out, "future", future, 0);
  writeAttributeUnless(out, "skip", skip, 0);
  writeAttributeUnless(out, "skipFuture", skipFuture, 0);
  writeFlagUnless(out, "checkSort", checkSort, 1);
  writeFlagUnless(out, "allowMultithread", allowMultithread, 0);
  writeFlagUnless(out, "allowEmpty", allowEmpty, 0);
  // The attributes have to be written before this, because it closes the opening tag.
  out << ">\n  ";
  toXML(out, columns);
  out << "\n</TimeTravel>\n";
  xmlTool.freeBuffer();
}

char TimeTravel::canRunInParallel(QString partitionColumn, bool* canRun) {
  *canRun = allowsParallelOnKey(this, partitionColumn, key, allowMultithread, "timetravel");
  return 0;
}

// --- run

bool TimeTravel::initCompute() {
  run_.step = Step::kPast;
  // The sum is widened first, since latency at INT_MAX plus any future row would overflow an int.
  // Negative values whose sum is not 0, such as -1 and 3, pass here and are refused by
  // settingsRefused() in the first step.
  if (static_cast<long long>(latency) + future == 0)
    return abortWithError(this, "Error in 'TimeTravel': no past and no future rows to transpose?");
  return false;
}

void TimeTravel::resetCompute() {
  parallel_.beginRun();
  emptyWarned_.store(false);
  // Each run begins with firstStep() again, so columns and output are resolved anew.
  stepFunction = &TimeTravel::firstStep;
}

bool TimeTravel::endCompute() {
  // This comes before run_ is emptied, because clones copy pinNames from the master's run_.
  parallel_.finish(*this);
  RunState& run = run_;
  run.pinNames.clear();
  run.selection.clear();
  run.pastNulls.clear();
  run.futureNulls.clear();
  run.pastLayout.release();
  run.futureLayout.release();
  run.partition.release();
  releaseRings();
  return false;
}

// --- first step

bool TimeTravel::firstStep(ActionItem* base) {
  auto* self = static_cast<TimeTravel*>(base);
  return runGuarded(self, [self] {
    RunState& run = self->run_;
    // Only the master checks the settings, so a bad value is reported once and not by each
    // instance.
    if (!ParallelInstances::isClone(*self) && self->settingsRefused()) {
      self->parallel_.withhold(*self);
      return true;
    }
    // Pin 1 goes to the master only: it reads the names for every instance.
    OneRow* first = nullptr;
    // The first callback reads pin 1 on the master, the second copies its names into a clone, and
    // the third gives access to the master's coordination object. Clearing the names before
    // reading keeps a former run's names out.
    if (startWithMasterSideTable(
            self, self->parallel_, &first,
            [self, &run] {
              run.pinNames.clear();
              return readNamesFromPin(self, 1, &run.pinNames);
            },
            [&run](const TimeTravel& master) { run.pinNames = master.run_.pinNames; },
            [](const TimeTravel& master) -> const ParallelInstances& { return master.parallel_; }))
      return true;
    if (self->prepare(first)) return true;
    // An empty selection gets this far only with allowEmpty, since prepare() fails otherwise.
    if (run.selection.empty()) {
      TimeTravel* master = ParallelInstances::masterOf<TimeTravel>(*self);
      self->warnEmptySelection(master ? *master : *self);
    }
    return self->startRows(first);
  });
}

void TimeTravel::warnEmptySelection(TimeTravel& master) {
  // The flag sits on the master and exchange() is atomic, so of all instances arriving here just
  // the first sees false and logs.
  if (!master.emptyWarned_.exchange(true))
    logWarning(this, "Warning in 'TimeTravel': no column to Process/Copy?");
}

bool TimeTravel::settingsRefused() {
  const QString nonNegative = "it must be 0 or more";
  // The checks stop at the first refusal, so future is known to be non-negative before it serves
  // as the upper bound of skipFuture. With future=3, a skipFuture of 4 is refused.
  return settingOutOfRange(this, "latency", latency, 0, INT_MAX, nonNegative) ||
         settingOutOfRange(this, "future", future, 0, INT_MAX, nonNegative) ||
         settingOutOfRange(this, "skip", skip, 0, INT_MAX, nonNegative) ||
         settingOutOfRange(this, "skipFuture", skipFuture, 0, future,
                           QString("it must be between 0 and future (%1)").arg(future));
}

// Resolves the key and the columns (with pin 1's names) and describes the output; true on
// error.
bool TimeTravel::prepare(OneRow* first) {
  RunState& run = run_;
  run.inputColumns = first->count();
  run.out = getOutputRowForOutputPin(0);
  if (resolveGroupedKey(this, *first, key, checkSort, &run.keyIndex)) return true;
  if (run.keyIndex >= 0) run.keyType = first->getMetaType(run.keyIndex);
  if (resolveSelection(first)) return true;
  // Emptiness is judged here because resolveSelection() does not treat it as an error. The output
  // is left undescribed in that case; startRows() copies the first row's layout instead.
  if (run.selection.empty()) {
    if (!allowEmpty)
      return abortWithError(this, "Error in 'TimeTravel': no column to Process/Copy?");
    return false;
  }
  // Counted in 64 bits so that large settings are caught instead of wrapping. For example 1024
  // blocks of 1024 columns make 1048576, exactly the limit, and the input columns push the total
  // over it. Passing this check is what keeps the int arithmetic in describeOutput() within range.
  const long long blocks = static_cast<long long>(latency) + future;
  const auto n = static_cast<long long>(run.selection.size());
  const long long total = run.inputColumns + blocks * n;
  if (total > kMaxOutputColumns)
    return abortWithError(
        this, QString("ERROR in 'TimeTravel': latency=%1 and future=%2 rows of %3 columns would "
                      "make %4 output columns; at most %5 can be made.\n")
                  .arg(latency)
                  .arg(future)
                  .arg(n)
                  .arg(total)
                  .arg(kMaxOutputColumns));
  describeOutput(first);
  return false;
}

// P: the element's columns from the last to the first, then pin 1's that P does not hold.
bool TimeTravel::resolveSelection(OneRow* first) {
  std::vector<int>& selection = run_.selection;
  selection.clear();
  auto find = [&](const QString& name, int* column) {
    *column = first->getIndexOfColumn(name);
    if (*column >= 0) return false;
    return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(name));
  };
  // Duplicates within the element are kept, whereas a pin 1 name already selected is dropped.
  // Columns A, B, C with pin 1 names B, D give C, B, A, D.
  int column = -1;
  for (int i = columns.size() - 1; i >= 0; --i) {
    if (find(columns[i], &column)) return true;
    selection.push_back(column);
  }
  // Read through a const view: a non-const walk would detach the list, which clones copy.
  for (const QString& name : std::as_const(run_.pinNames)) {
    if (find(name, &column)) return true;
    if (std::find(selection.begin(), selection.end(), column) == selection.end())
      selection.push_back(column);
  }
  return false;
}

void TimeTravel::describeOutput(OneRow* first) {
  RunState& run = run_;
  const std::vector<int>& p = run.selection;
  const int n = static_cast<int>(p.size());
  OneRow* out = run.out;
  out->copyFrom(*first);
  out->setNumberOfColumns(run.inputColumns + (latency + future) * n);

  // Past order: the slot order of packAndCollect over P.
  std::vector<int> pastOrder;
  // Within a group the columns run from the last of P to the first. If P holds types F, K, F,
  // text, K at positions 0 to 4, the order is 4, 1, 2, 0, 3.
  for (int group = 0; group < 3; ++group)
    for (int j = n - 1; j >= 0; --j)
      if (groupOf(first->getMetaType(p[j])) == group) pastOrder.push_back(p[j]);
  auto nameBlock = [&](int start, int groups, const std::vector<int>& order, const char* sign) {
    for (int g = 1; g <= groups; ++g)
      for (int j = 0; j < n; ++j) {
        // With 4 input columns, latency=2, future=1 and n=2, the past blocks fill columns 4 to 7
        // and the future block 8 and 9. Past block g=2, j=1 lands at 4 + 2 + 1 = 7.
        const int at = start + (g - 1) * n + j;
        out->setColName(at, first->colName(order[j]) + sign + QString::number(g));
        out->setMetaType(at, first->vMetaData()[order[j]]);
      }
  };
  nameBlock(run.inputColumns, latency, pastOrder, "_T-");
  nameBlock(run.inputColumns + latency * n, future, p, "_T+");

  // One null per column, in the same order as the names of its block, so each null fits the type
  // of its column. The pointers refer to shared constants and must not be written through.
  run.pastNulls.resize(n);
  run.futureNulls.resize(n);
  for (int j = 0; j < n; ++j) {
    run.pastNulls[j] = const_cast<char*>(nullValueFor(first->getMetaType(pastOrder[j])));
    run.futureNulls[j] = const_cast<char*>(nullValueFor(first->getMetaType(p[j])));
  }
  if (latency > 0) run.pastLayout.initFromIndexes(*first, QVector<int>(p.begin(), p.end()));
}

// Master and clones alike: the rings, then the first row; returns the step's result.
bool TimeTravel::startRows(OneRow* first) {
  RunState& run = run_;
  // Set before any branch, because the first row is dealt with here and the next call must
  // continue with the following one.
  stepFunction = &TimeTravel::steadyStep;
  if (run.selection.empty()) {
    run.step = Step::kPassThrough;
    run.out->copyFrom(*first);
    setRowReadyForOutput(0);
    return false;
  }
  if (allocateRings(first)) return true;
  // When no full computation is wanted, both skips are 0, so they cannot hold back the first row.
  const bool full = mustComputeFull();
  run.skipLeft = full ? skip : 0;
  run.margin = full ? skipFuture : 0;
  run.partition.reset(run.keyType);
  run.started = false;
  // Future values require reading ahead before anything can be output. The first key is registered
  // by hand, its result ignored, so that later rows are compared with it. emitRow() runs only if
  // fillPartition() reports no error.
  if (future > 0) {
    if (run.keyIndex >= 0) run.partition.startsPartition(first->colPtr(run.keyIndex));
    return fillPartition(first) || emitRow();
  }
  run.step = Step::kPast;
  return handlePastRow(first);
}

bool TimeTravel::passThrough(OneRow* row) {
  // Copies the cell pointers, not the values, so the input row's cells must stay valid while the
  // output is in use. The output already has the matching column count from the copyFrom() in
  // startRows().
  std::memcpy(run_.out->getAllColForWrite(), row->columns(), sizeof(char*) * run_.inputColumns);
  setRowReadyForOutput(0);
  return false;
}

// --- steady state

bool TimeTravel::steadyStep(ActionItem* base) {
  auto* self = static_cast<TimeTravel*>(base);
  return runGuarded(self, [self] {
    // The modes that take a row directly from pin 0 return true once it has none left. Draining
    // asks for no row here and just emits.
    switch (self->run_.step) {
      case Step::kPast: {
        OneRow* row = self->getNextRowFromInPin(0);
        return row ? self->handlePastRow(row) : true;
      }
      case Step::kLookAhead:
        return self->lookAhead();
      case Step::kDrain:
        return self->emitRow();
      case Step::kPassThrough: {
        OneRow* row = self->getNextRowFromInPin(0);
        return row ? self->passThrough(row) : true;
      }
    }
    return true;
  });
}
