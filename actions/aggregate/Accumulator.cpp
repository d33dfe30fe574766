/*
 * Adds a running sum to each row by switching stepFunction between a first step and a steady one.
 * firstStep fills run_, through prepare for a master or lone instance and through adoptMaster or
 * prepare for a clone, then handles the row it already holds. After that plainStep or
 * partitionedStep takes one row per call, unless chooseRunPath swaps in runStep. The row paths let
 * the output cell point at run_.sum, while runStep stores each sum in a separate array. run_.sum
 * and run_.group carry over from one call to the next, whichever path runs.
 */
#include "actions/aggregate/Accumulator.h"

#include <cstring>
#include <new>

#include "actions/aggregate/PartitionValue.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/ParseNumber.h"

using namespace kestrilo;

namespace {

// --- accumulation routines, one per meta-type of the added column

void addK(double* sum, const char* value) {
  // The null is a reserved integer value, so it is tested before the conversion; otherwise it
  // would be added like a real number.
  std::uint32_t v = readK(value);
  if (v != kNullK) *sum += static_cast<double>(v);
}

void addF(double* sum, const char* value) {
  if (!isNullF(value)) *sum += readF(value);
}

// Adds the number a text holds. A null or a text that does not parse leaves the sum as it was:
// from 5, the text "2" gives 7 and "abc" leaves 5.
void addU(double* sum, const char* value) {
  if (isNullU(value)) return;
  int length = 0;
  const char* units = textUnits(value, &length);
  bool ok = false;
  double v = parseNumber(units, &ok, length);
  if (ok) *sum += v;
}

}  // namespace

Accumulator::Accumulator(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  // The defaults given here must agree with those in save(), which leaves out an attribute equal
  // to its default. Changing one side alone would change the settings when they are loaded again.
  ActionSettings settings(node_, this);
  colAcc = settings.text("colAcc", "");
  outColName = settings.text("outColName", "sum");
  startVal = settings.text("startVal", "0");
  colPartition = settings.text("colPartition", "");
}

Accumulator::~Accumulator() = default;

ActionItem* Accumulator::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Accumulator(std::move(node), gp);
}

void Accumulator::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.14);
  writeAttribute(out, "colAcc", colAcc);
  writeAttributeUnless(out, "outColName", outColName, "sum");
  writeAttributeUnless(out, "startVal", startVal, "0");
  writeAttributeUnless(out, "colPartition", colPartition, "");
  out << "/>\n";
  xmlTool.freeBuffer();
}

// An empty colPartition can never be accepted, because the engine's column must be non-empty and
// equal to it. The comparison is case-sensitive.
char Accumulator::canRunInParallel(QString partitionColumn, bool* canRun) {
  // Without a partition column the rows of one sum would be spread over the instances.
  *canRun = !partitionColumn.isEmpty() && partitionColumn == colPartition;
  return 0;
}

// --- run

bool Accumulator::initCompute() {
  return false;
}

// Goes back to firstStep for each run. The old contents of run_ may stay, since prepare or
// adoptMaster overwrites what the later steps read.
void Accumulator::resetCompute() {
  parallel_.beginRun();
  stepFunction = &Accumulator::firstStep;
}

bool Accumulator::endCompute() {
  parallel_.finish(*this);
  // An empty group also stands for "no group yet", the state from which a partitioned run has to
  // start.
  run_.group.clear();
  run_.group.shrink_to_fit();
  return false;
}

// --- first step

bool Accumulator::firstStep(ActionItem* base) {
  auto* self = static_cast<Accumulator*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  if (!ParallelInstances::isClone(*self)) {
    // An empty input and a failed prepare both end in withhold, so the master never returns from
    // here without settling what its waiting clones will get.
    bool done = !first || self->prepare(first);
    if (done) {
      self->parallel_.withhold(*self);
      return true;
    }
    // Publishing has to follow prepare, because clones read the resolved fields of run_. It can
    // come before the first row is handled, since that changes only the sum and the group, which
    // adoptMaster does not copy.
    self->parallel_.publish(*self);
    done =
        self->run_.partitionIndex < 0 ? self->handlePlain(first) : self->handlePartitioned(first);
    // The row in hand was already taken from the pin, so it goes through the row path; only the
    // rows after it can come as runs.
    if (!done) self->chooseRunPath();
    return done;
  }
  if (!first) return true;
  Accumulator* master = ParallelInstances::masterOf<Accumulator>(*self);
  switch (self->parallel_.awaitMaster(*self, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    // Without a master's result to copy, the clone resolves the columns itself, exactly as a
    // master would.
    case ParallelInstances::Start::kOnOwn:
      if (self->prepare(first)) return true;
      break;
    case ParallelInstances::Start::kCopyMaster:
      self->adoptMaster(*master);
      break;
  }
  const bool done =
      self->run_.partitionIndex < 0 ? self->handlePlain(first) : self->handlePartitioned(first);
  if (!done) self->chooseRunPath();
  return done;
}

// Must run after prepare or adoptMaster, as both set stepFunction and would undo the choice. Both
// the input and the output side have to support runs; if either does not, the row-by-row step
// stays in place.
void Accumulator::chooseRunPath() {
  run_.blocks = nullptr;
  BlockIO* io = blockIO();
  if (!io || !io->givesRuns(0) || !io->takesAppendedRuns(0)) return;
  run_.blocks = io;
  stepFunction = &Accumulator::runStep;
}

// Resolves the columns on the first row and describes the output; true on error.
bool Accumulator::prepare(OneRow* first) {
  RunState& run = run_;
  // The input column count doubles as the index of the appended column: with 3 input columns the
  // sum goes to index 3 of a 4-column output row.
  run.inputColumns = first->count();
  OneRow* out = getOutputRowForOutputPin(0);
  run.out = out;
  out->copyFrom(*first);
  out->setNumberOfColumns(run.inputColumns + 1);
  out->setColName(run.inputColumns, outColName);
  out->setMetaType(run.inputColumns, MetaInfo('F', -1));

  run.accIndex = first->getIndexOfColumn(colAcc);
  if (run.accIndex < 0)
    return abortWithError(this,
                          QString("ERROR: column to accumulate '%1' not found.\n").arg(colAcc));
  switch (first->getMetaType(run.accIndex)) {
    case 'K':
      run.add = &addK;
      break;
    case 'F':
      run.add = &addF;
      break;
    default:
      run.add = &addU;
      break;
  }

  bool ok = false;
  // A start value that is not a number after expansion counts as 0 and does not stop the run.
  run.startValue = expandString(startVal).toDouble(&ok);
  if (!ok) run.startValue = 0.0;
  run.sum = run.startValue;
  // The cell is aimed at run_.sum once and never again. The row handlers must therefore copy only
  // the first inputColumns pointers, and run_ must not move during the run.
  out->setCol(run.inputColumns, reinterpret_cast<const char*>(&run.sum));

  if (colPartition.isEmpty()) {
    run.partitionIndex = -1;
    stepFunction = &Accumulator::plainStep;
    return false;
  }
  run.partitionIndex = first->getIndexOfColumn(colPartition);
  if (run.partitionIndex < 0)
    return abortWithError(this,
                          QString("ERROR: partition column '%1' not found.\n").arg(colPartition));
  run.partitionType = first->getMetaType(run.partitionIndex);
  run.group.clear();
  stepFunction = &Accumulator::partitionedStep;
  return false;
}

// A clone takes the master's resolved columns and output description; the sum is its own.
void Accumulator::adoptMaster(const Accumulator& master) {
  // Fields are copied one by one because out, sum and group belong to each instance. Copying the
  // whole state would make this clone write through the master's output row.
  const RunState& from = master.run_;
  run_.inputColumns = from.inputColumns;
  run_.accIndex = from.accIndex;
  run_.partitionIndex = from.partitionIndex;
  run_.partitionType = from.partitionType;
  run_.startValue = from.startValue;
  run_.add = from.add;
  run_.sum = run_.startValue;
  run_.group.clear();
  copyMetaFromMasterAction();
  run_.out = getOutputRowForOutputPin(0);
  run_.out->setCol(run_.inputColumns, reinterpret_cast<const char*>(&run_.sum));
  stepFunction = run_.partitionIndex < 0 ? &Accumulator::plainStep : &Accumulator::partitionedStep;
}

// --- steady state

bool Accumulator::plainStep(ActionItem* base) {
  auto* self = static_cast<Accumulator*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->handlePlain(row) : true;
}

bool Accumulator::partitionedStep(ActionItem* base) {
  auto* self = static_cast<Accumulator*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->handlePartitioned(row) : true;
}

bool Accumulator::runStep(ActionItem* base) {
  auto* self = static_cast<Accumulator*>(base);
  RunState& run = self->run_;
  // This path checks for a stopped run itself, once per run of rows. Relaxed order is enough
  // because no other data is read on the strength of this flag.
  if (self->runContext && self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing)
    return true;
  BlockIO::RowRun rows;
  if (!run.blocks->nextRun(0, &rows)) return true;
  std::unique_ptr<char[]> sums(new (std::nothrow) char[8 * static_cast<std::size_t>(rows.rows)]);
  if (!sums)
    return abortWithError(self, QString("ERROR in 'Accumulator': no memory for the sums of %1 "
                                        "rows of column '%2'.\n")
                                    .arg(rows.rows)
                                    .arg(self->colAcc));
  const int width = rows.columnCount;
  for (int r = 0; r < rows.rows; ++r) {
    // The pointers lie row after row in one flat array: with a width of 5, row 2 starts at pointer
    // 10.
    char* const* row = rows.columns + static_cast<std::size_t>(r) * width;
    if (run.partitionIndex >= 0) {
      const char* part = row[run.partitionIndex];
      // The group and the sum live in run_, not in locals, so a partition that spans two runs of
      // rows keeps adding up.
      if (run.group.empty() || !samePartitionValue(run.partitionType, part, run.group)) {
        keepPartitionValue(run.partitionType, part, &run.group);
        run.sum = run.startValue;
      }
    }
    run.add(&run.sum, row[run.accIndex]);
    // Each row needs its own copy of the sum here, since the rows are handed on together and a
    // shared cell would show them all the last value.
    writeF(sums.get() + 8 * static_cast<std::size_t>(r), run.sum);
  }
  run.blocks->appendedRunReady(0, rows, std::move(sums), 8 * static_cast<std::size_t>(rows.rows),
                               1);
  return false;
}

bool Accumulator::handlePlain(OneRow* row) {
  // Only the cell pointers are copied, not the values, and the last pointer of the output row
  // keeps aiming at the sum.
  std::memcpy(run_.out->getAllColForWrite(), row->columns(), sizeof(char*) * run_.inputColumns);
  run_.add(&run_.sum, row->colPtr(run_.accIndex));
  setRowReadyForOutput(0);
  return false;
}

bool Accumulator::handlePartitioned(OneRow* row) {
  RunState& run = run_;
  std::memcpy(run.out->getAllColForWrite(), row->columns(), sizeof(char*) * run.inputColumns);
  const char* part = row->colPtr(run.partitionIndex);
  // A new group starts whenever the value differs from the previous row's, and the reset comes
  // before the addition so that this row counts. With a start value of 10, rows A 1, A 2, B 5 give
  // 11, 13, 15. A later A would start again from 10, so equal values must be adjacent to form one
  // sum.
  if (run.group.empty() || !samePartitionValue(run.partitionType, part, run.group)) {
    keepPartitionValue(run.partitionType, part, &run.group);
    run.sum = run.startValue;
  }
  run.add(&run.sum, row->colPtr(run.accIndex));
  setRowReadyForOutput(0);
  return false;
}
