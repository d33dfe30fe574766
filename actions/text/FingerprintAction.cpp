/*
 * Appends a fingerprint column to each row, leaving the digest itself to the subclass. The first
 * step reads the names of pin 1, selects the columns and describes the output; in parallel runs
 * the master does this and publishes it before clones use it. startRows() then builds the record
 * layout and switches to the steady step, and both steps pass their rows through forward().
 * resetCompute() has to restore the first step before another run.
 */
#include "actions/text/FingerprintAction.h"

#include <cstring>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"

FingerprintAction::FingerprintAction(XMLNode node, GlobalParameters* gp, const char* defaultName)
    : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  minusMode = settings.flag("minusMode", 1);
  noError = settings.flag("noError", 0);
  name = settings.text("name", defaultName);
  columns = fromXMLSL(node_);
}

FingerprintAction::~FingerprintAction() = default;

// An attribute equal to its default is left out, so the defaults here must agree with those the
// constructor reads.
void FingerprintAction::saveSelection(SaveStream& out, const char* defaultName) {
  writeFlagUnless(out, "minusMode", minusMode, 1);
  writeFlagUnless(out, "noError", noError, 0);
  writeAttributeUnless(out, "name", name, defaultName);
}

void FingerprintAction::saveColumns(SaveStream& out, const char* tag) {
  // This closes the start tag, so all attributes have to be written before the call.
  out << ">\n";
  toXML(out, columns);
  out << "</" << tag << ">\n";
  xmlTool.freeBuffer();
}

char FingerprintAction::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

void FingerprintAction::resetCompute() {
  parallel_.beginRun();
  stepFunction = &FingerprintAction::firstStep;
}

bool FingerprintAction::endCompute() {
  parallel_.finish(*this);
  // Cleared after finish(), because clones read the names and the selection from the master's
  // `run_`.
  run_ = RunState();
  record_ = DigestRecord();
  arena_.deepReset(4096);
  return false;
}

// --- first step

bool FingerprintAction::firstStep(ActionItem* base) {
  auto* self = static_cast<FingerprintAction*>(base);
  RunState& run = self->run_;
  OneRow* first = self->getNextRowFromInPin(0);
  // A master with clones goes on without a row of its own, since the clones need the names it
  // reads from pin 1.
  if (!first && !(self->parallelContext && self->parallelContext->cloneCount > 0 &&
                  !ParallelInstances::isClone(*self)))
    return true;
  if (self->prepareInstance()) {
    // From here on the master leaves this step either through withhold() or after publish(), as
    // clones wait for its outcome.
    self->parallel_.withhold(*self);
    return true;
  }
  if (!ParallelInstances::isClone(*self)) {
    if (readPinNames(self, 1, &run.pinNames) || (first && !self->select(first, run.pinNames))) {
      self->parallel_.withhold(*self);
      return true;
    }
    self->parallel_.publish(*self);
    if (!first) return true;
    self->startRows(first, run.selection);
  } else {
    FingerprintAction* master = ParallelInstances::masterOf<FingerprintAction>(*self);
    switch (self->parallel_.awaitMaster(*self, master->parallel_)) {
      case ParallelInstances::Start::kStop:
        return true;
      case ParallelInstances::Start::kOnOwn:
        if (!self->select(first, run.pinNames)) return true;
        self->startRows(first, run.selection);
        break;
      case ParallelInstances::Start::kCopyMaster:
        // A master without rows has published names but no selection, so the clone selects from
        // its own first row using those names.
        if (master->run_.selected) {
          self->copyMetaFromMasterAction();
          self->startRows(first, master->run_.selection);
        } else {
          if (runStopped(self) || !self->select(first, master->run_.pinNames)) return true;
          self->startRows(first, run.selection);
        }
        break;
    }
  }
  // This row has already been taken from the pin, so it is passed on here; the steady step starts
  // with the next one.
  self->forward(first);
  return !self->mustComputeFull();
}

// Chooses the columns and describes the output; false after an error.
bool FingerprintAction::select(OneRow* first, const QStringList& pinNames) {
  if (!selectFingerprintColumns(this, *first, columns, pinNames, minusMode, noError, messages(),
                                &run_.selection))
    return false;
  OneRow* out = getOutputRowForOutputPin(0);
  out->copyFrom(*first);
  out->setNumberOfColumns(first->count() + 1);
  out->setColName(first->count(), name);
  // Set last, so a failed selection is never taken for a finished one.
  run_.selected = true;
  return true;
}

void FingerprintAction::startRows(OneRow* first, const std::vector<int>& selection) {
  run_.inputColumns = first->count();
  run_.out = getOutputRowForOutputPin(0);
  record_.build(*first, selection);
  stepFunction = &FingerprintAction::steadyStep;
}

// --- every row

bool FingerprintAction::steadyStep(ActionItem* base) {
  auto* self = static_cast<FingerprintAction*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->forward(row) : true;
}

bool FingerprintAction::forward(OneRow* row) {
  OneRow* out = run_.out;
  // Only the value pointers are copied. With 3 input columns, entries 0 to 2 are filled here and
  // fingerprint() sets entry 3.
  std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * run_.inputColumns);
  // Must come before fingerprint(), which may place this row's value in the arena.
  arena_.reset();
  fingerprint(*row, out, run_.inputColumns);
  setRowReadyForOutput(0);
  return false;
}
