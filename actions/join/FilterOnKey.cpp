/*
 * Splits the rows of pin 0 by how many of their key columns occur among the keys of pin 1: all of
 * them sends the row to pin 0, some to pin 1, none to pin 2. The master instance loads pin 1 into
 * an index and publishes it, and clones look keys up in that same index. The first step picks a
 * row function and a steady step to suit the key type, the number of keys and truncate. The index
 * must outlive the clones, so endCompute frees it only after the parallel finish.
 */
#include "actions/join/FilterOnKey.h"

#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"

using namespace kestrilo;

FilterOnKey::FilterOnKey(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  outputPinCount = 3;
  ActionSettings settings(node_, this);
  checkUniquePKInSlaves = settings.flag("checkUniquePKInSlaves", 1);
  truncate = settings.flag("truncate", 0);
  approximate = settings.flag("approximate", 1);
  slaveKey = settings.text("slaveKey", "");
  keys = fromXMLSL(node_);
  // Older graphs name their single key in an attribute.
  const QString mainKey = settings.text("mainKey", QString());
  // The test is for null, not for empty: an attribute that is present but empty still counts as
  // one key. It is used only when the node has no key list of its own.
  if (keys.isEmpty() && !mainKey.isNull()) keys << mainKey;
}

FilterOnKey::~FilterOnKey() = default;

ActionItem* FilterOnKey::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) FilterOnKey(std::move(node), gp);
}

void FilterOnKey::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeFlagUnless(out, "checkUniquePKInSlaves", checkUniquePKInSlaves, 1);
  writeFlagUnless(out, "truncate", truncate, 0);
  writeFlagUnless(out, "approximate", approximate, 1);
  writeAttribute(out, "slaveKey", slaveKey);
  out << ">\n  ";
  for (const QString& key : keys) {
    // An empty key still writes an element, so the keys after it keep their place in the list.
    if (key.isEmpty())
      out << "<i/>";
    else
      out << "<i>" << xmlTool.toXML(key) << "</i>";
  }
  out << "</FilterOnKey>\n";
  xmlTool.freeBuffer();
}

char FilterOnKey::canRunInParallel(QString, bool* canRun) {
  // With truncate the first pin-2 row of the whole table ends the output.
  *canRun = !truncate;
  return 0;
}

// --- run

bool FilterOnKey::initCompute() {
  run_.rowFunction = nullptr;
  run_.steady = nullptr;
  run_.keyColumns.clear();
  run_.mainReady = false;
  slave_.index.reset();
  // Lets endCompute do its work once per run and return at once when it is called again or without
  // an initCompute.
  run_.prepared = true;
  return false;
}

void FilterOnKey::resetCompute() {
  parallel_.beginRun();
  stepFunction = &FilterOnKey::firstStep;
}

bool FilterOnKey::endCompute() {
  if (!run_.prepared) return false;
  run_.prepared = false;
  // A clone releases the master's clonesDone; the master waits for every clone first.
  parallel_.finish(*this);
  run_.keyColumns.clear();
  run_.slave = nullptr;
  run_.mainReady = false;
  run_.ahead = LookupRun();
  run_.aheadNext = 0;
  slave_.index.reset();
  return false;
}

bool FilterOnKey::finishedStep(ActionItem*) {
  return true;
}

// --- first step

bool FilterOnKey::firstStep(ActionItem* base) {
  auto* self = static_cast<FilterOnKey*>(base);
  // The row of pin 0 is fetched before pin 1 is touched, because it describes the three outputs
  // and holds the key columns to resolve.
  OneRow* first = self->getNextRowFromInPin(0);
  if (ParallelInstances::isClone(*self)) return self->cloneStart(first);
  return self->masterStart(first);
}

// Ends the master's first step after a failure: the clones see the stopped run and end.
bool FilterOnKey::stopMaster() {
  parallel_.withhold(*this);
  stepFunction = &FilterOnKey::finishedStep;
  return true;
}

bool FilterOnKey::masterStart(OneRow* first) {
  if (!masterMustLoad(*this, first)) return stopMaster();

  SlaveKeys& slave = slave_;
  slave.empty = false;
  slave.describeOnly = false;
  slave.index.reset();
  run_.slave = &slave;
  // All outputs take their columns from the first row, so even a pin that never gets a row is
  // described.
  if (first)
    for (int pin = 0; pin < 3; ++pin) getOutputRowForOutputPin(pin)->copyFrom(*first);

  if (!mustComputeFull()) {
    slave.describeOnly = true;
  } else if (OneRow* slaveFirst = getNextRowFromInPin(1)) {
    if (!resolveSlaveKey(this, *slaveFirst, slaveKey, &slave.key)) return stopMaster();
    // Needs only the type of the pin-1 key, known since the line above, so a wrong key setting on
    // pin 0 stops the run before the whole of pin 1 is read.
    if (first && prepareMain(first)) return stopMaster();
    if (loadKeys(slaveFirst)) return stopMaster();
  } else {
    logWarning(this, "No rows on pin 1?");
    slave.empty = true;
  }
  // Covers the description pass and an empty pin 1, where the main side has not been prepared yet.
  if (first && !run_.mainReady && prepareMain(first)) return stopMaster();
  // Comes after the key columns and both functions are set, since clones copy them from here. It
  // also runs when the master has no row itself, because clones may still have some and wait for
  // the index.
  parallel_.publish(*this);
  if (!first) return true;
  stepFunction = run_.steady;
  if (runStopped(this)) return true;
  return run_.rowFunction(this, first);
}

// Every key of pin 1 into the index, then the build.
bool FilterOnKey::loadKeys(OneRow* slaveFirst) {
  SlaveKeys& slave = slave_;
  // Without the uniqueness check a repeated key keeps its first entry, which is enough here as
  // only the presence of a key matters.
  slave.index = std::make_unique<KeyIndex>(
      kLookupIndexBlockBytes, 0,
      checkUniquePKInSlaves ? KeyIndex::kForbidDuplicates : KeyIndex::kKeepFirst);
  slave.index->setColumnName(slaveKey);
  const bool stopped = readSlaveRows(*this, slaveFirst, [&](const OneRow& row) {
    // The callback returns true to stop the reading, the reverse of what append returns for
    // success.
    if (slave.key.form->append(*slave.index, row.colPtr(slave.key.column))) return false;
    return failLookup(this, "FilterOnKey: not enough memory for the keys of pin 1.");
  });
  if (stopped) return true;
  // The index logs why a build fails (a duplicate key, or no memory).
  if (slave.key.form->build(*slave.index)) return stopAfterLoggedFailure(this);
  return false;
}

// The pin-0 side, from this instance's first row: the key columns and the row function.
// True when the run stops.
bool FilterOnKey::prepareMain(OneRow* first) {
  const SlaveKeys& slave = *run_.slave;
  RunState& run = run_;
  // Set before the checks below; a failure among them stops the instance, so the flag is not
  // relied on afterwards.
  run.mainReady = true;
  if (slave.describeOnly) {
    run.rowFunction = &FilterOnKey::describeRow;
    run.steady = &FilterOnKey::finishedStep;
    return false;
  }
  if (slave.empty) {
    run.rowFunction = &FilterOnKey::toPinTwo;
    run.steady = &FilterOnKey::generalStep;
    return false;
  }
  if (keys.isEmpty()) return failLookup(this, "FilterOnKey: no key column of pin 0 is set.");
  run.keyColumns.assign(keys.size(), -1);
  // Runs from the last key to the first, so of two missing columns the later one is reported.
  for (int k = keys.size() - 1; k >= 0; --k) {
    run.keyColumns[k] = findMainKey(this, *first, keys[k]);
    if (run.keyColumns[k] < 0) return true;
  }
  // Types are compared only when every column has been found. All key columns are looked up in the
  // same index, so each must match the one type of the pin-1 key.
  for (int k = keys.size() - 1; k >= 0; --k)
    if (keyTypesDiffer(this, first->getMetaType(run.keyColumns[k]), slave.key.type)) return true;
  const bool single = run.keyColumns.size() == 1;
  // The lookup routine must fit the form in which the keys were stored; any type other than K and
  // F is looked up as text.
  switch (slave.key.type) {
    case 'K':
      pickSteps<&findIntKey, &findIntKeys>(single);
      break;
    case 'F':
      pickSteps<&findDoubleKey, &findDoubleKeys>(single);
      break;
    default:
      pickSteps<&findTextKey, &findTextKeys>(single);
      break;
  }
  return false;
}

// The first row goes through the one-row routine; with truncate every row does (the run ends
// at the first row for pin 2, so nothing is read ahead of it).
template <const char* (*Find)(const KeyIndex&, const char*), FilterOnKey::FindMany findMany>
void FilterOnKey::pickSteps(bool single) {
  RunState& run = run_;
  // Besides the first row, this function serves generalStep, which is how several keys with
  // truncate are handled.
  run.rowFunction = single ? &singleKeyRow<Find> : &testRow<Find>;
  if (truncate)
    run.steady = single ? &singleKeyStep<Find> : &generalStep;
  else
    run.steady = &aheadStep<findMany>;
}

bool FilterOnKey::cloneStart(OneRow* first) {
  // A clone without rows ends at once, without waiting for the master's load.
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<FilterOnKey>(*this);
  if (!awaitSlaveOfMaster(
          *this, parallel_, master->parallel_,
          "FilterOnKey: the master instance released its clones without the keys of pin 1."))
    return true;
  run_.slave = &master->slave_;
  const RunState& from = master->run_;
  // If the master had a row, its column positions and functions are taken over. Otherwise this
  // clone works them out from its own first row, against the same shared index.
  if (from.mainReady) {
    run_.keyColumns = from.keyColumns;
    run_.rowFunction = from.rowFunction;
    run_.steady = from.steady;
    run_.mainReady = true;
    copyMetaFromMasterAction();
  } else {
    for (int pin = 0; pin < 3; ++pin) getOutputRowForOutputPin(pin)->copyFrom(*first);
    if (prepareMain(first)) return true;
  }
  stepFunction = run_.steady;
  return run_.rowFunction(this, first);
}

// --- steady state

bool FilterOnKey::route(OneRow* row, int pin) {
  // Gives false, meaning that the run goes on, so callers can return its result directly.
  getOutputRowForOutputPin(pin)->copyFrom(*row);
  setRowReadyForOutput(pin);
  return false;
}

template <FilterOnKey::FindMany findMany>
bool FilterOnKey::aheadStep(ActionItem* base) {
  auto* self = static_cast<FilterOnKey*>(base);
  RunState& run = self->run_;
  // Both counters are 0 at the start, so the first call reads a run of rows.
  if (run.aheadNext == run.ahead.count() && !self->readAhead<findMany>()) return true;
  const int i = run.aheadNext++;
  const int pin = run.pins[i];
  OneRow* out = self->getOutputRowForOutputPin(pin);
  // Copies the column pointers only; the values stay in the rows read ahead. Those are replaced
  // only on a later call, once the last of them has been given out.
  std::memcpy(out->getAllColForWrite(), run.ahead.row(i), sizeof(char*) * out->count());
  self->setRowReadyForOutput(pin);
  return false;
}

// Reads the next run of pin-0 rows and chooses each row's pin from how many of its keys are
// on pin 1. False at the end of pin 0 or when the run stopped.
template <FilterOnKey::FindMany findMany>
bool FilterOnKey::readAhead() {
  RunState& run = run_;
  run.aheadNext = 0;
  if (!run.ahead.read(*this, "FilterOnKey: not enough memory for the rows of pin 0.") ||
      runStopped(this))
    return false;
  const int n = run.ahead.count();
  const KeyIndex& index = *run.slave->index;
  int hits[LookupRun::kRows] = {};
  const char* found[LookupRun::kRows];
  for (int column : run.keyColumns) {
    // Looks up a whole column of the run at a time and adds to each row's count, so the rows need
    // no second pass over the input.
    findMany(index, run.ahead.values(column), n, found);
    for (int i = 0; i < n; ++i) hits[i] += found[i] != nullptr;
  }
  const int keys = static_cast<int>(run.keyColumns.size());
  // With three keys, 3 hits give pin 0, 1 or 2 hits pin 1, and none pin 2. prepareMain refuses an
  // empty key list, without which 0 hits would equal 0 keys and choose pin 0.
  for (int i = 0; i < n; ++i) run.pins[i] = hits[i] == keys ? 0 : hits[i] == 0 ? 2 : 1;
  return true;
}

bool FilterOnKey::generalStep(ActionItem* base) {
  auto* self = static_cast<FilterOnKey*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->run_.rowFunction(self, row) : true;
}

template <const char* (*Find)(const KeyIndex&, const char*)>
bool FilterOnKey::singleKeyStep(ActionItem* base) {
  auto* self = static_cast<FilterOnKey*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  // The row function is fixed at compile time here, sparing the call through a pointer that
  // generalStep makes.
  return row ? singleKeyRow<Find>(self, row) : true;
}

// The description-only pass: the row on every output pin, then the end.
bool FilterOnKey::describeRow(FilterOnKey* self, OneRow* row) {
  for (int pin = 0; pin < 3; ++pin) self->route(row, pin);
  return true;
}

bool FilterOnKey::toPinTwo(FilterOnKey* self, OneRow* row) {
  self->route(row, 2);
  // With truncate the first row for pin 2 is still given, and the true returned with it ends the
  // output.
  return self->truncate != 0;
}

template <const char* (*Find)(const KeyIndex&, const char*)>
bool FilterOnKey::singleKeyRow(FilterOnKey* self, OneRow* row) {
  // One key is either found or not, so pin 1 gets no rows in this case.
  if (Find(*self->run_.slave->index, row->colPtr(self->run_.keyColumns[0])))
    return self->route(row, 0);
  self->route(row, 2);
  return self->truncate != 0;
}

template <const char* (*Find)(const KeyIndex&, const char*)>
bool FilterOnKey::testRow(FilterOnKey* self, OneRow* row) {
  const KeyIndex& index = *self->run_.slave->index;
  const std::vector<int>& columns = self->run_.keyColumns;
  std::size_t found = 0;
  // Every key is tested even after a miss, because the count must tell a partial match from none.
  // The form of the loop suits an unsigned index: two columns give 1, then 0, and it stops without
  // going below zero.
  for (std::size_t k = columns.size(); k-- > 0;)
    if (Find(index, row->colPtr(columns[k]))) ++found;
  if (found == columns.size()) return self->route(row, 0);
  if (found == 0) {
    self->route(row, 2);
    return self->truncate != 0;
  }
  return self->route(row, 1);
}
