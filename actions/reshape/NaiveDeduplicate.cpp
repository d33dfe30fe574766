/*
 * Passes on the first rows of each group of neighbouring rows with equal keys, up to a limit, and
 * can number them. It compares a row only with the key kept from the current group, so equal keys
 * must stand next to each other, which checkSort verifies from the declared sorts. The first row
 * triggers the preparation: key names are gathered, resolved to columns, and shared by the master
 * with its clones; each row then goes through handle. With outputDuplicates, one row is held back
 * until the next row or the end of input shows whether its key repeats, which decides between pins
 * 1 and 2.
 */
#include "actions/reshape/NaiveDeduplicate.h"

#include <cmath>
#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/NumberParsing.h"
#include "framework/SaveFormat.h"
#include "framework/ValueIdentity.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"

using namespace kestrilo;

namespace {

// The three comparisons share one signature so that resolveKeys can store the fitting one in each
// Key, and sameKey needs no test of the type per row. 'K' values are 4 bytes, so equal bytes mean
// equal values, and two nulls count as equal.
bool sameK(const char* a, const char* b) {
  return std::memcmp(a, b, 4) == 0;
}
bool sameF(const char* a, const char* b) {
  return sameValue('F', a, b);
}
bool sameU(const char* a, const char* b) {
  return sameValue('U', a, b);
}

bool acceptedSort(SortType type) {
  return type == '0' || type == '9' || type == 'A' || type == 'Z';
}

}  // namespace

NaiveDeduplicate::NaiveDeduplicate(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  // Kept as text because it may contain variables; readLimit expands and checks it during the run.
  n = settings.text("n", "1");
  checkSort = settings.flag("checkSort", 1);
  outputDuplicates = settings.flag("outputDuplicates", 0);
  allowMultithread = settings.flag("allowMultithread", 0);
  counterName = settings.text("counterName", "");
  keys = fromXMLSL(node_);
  outputPinCount = outputDuplicates ? 3 : 1;
}

NaiveDeduplicate::~NaiveDeduplicate() = default;

ActionItem* NaiveDeduplicate::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) NaiveDeduplicate(std::move(node), gp);
}

void NaiveDeduplicate::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeAttributeUnless(out, "n", n, "1");
  writeAttributeUnless(out, "counterName", counterName, "");
  writeFlagUnless(out, "checkSort", checkSort, 1);
  writeFlagUnless(out, "outputDuplicates", outputDuplicates, 0);
  writeFlagUnless(out, "allowMultithread", allowMultithread, 0);
  out << ">\n";
  toXML(out, keys);
  out << "\n</NaiveDeduplicate>\n";
  xmlTool.freeBuffer();
}

// Returns false so that it can stand as the last term of the condition in canRunInParallel, where
// it logs only if no earlier term has allowed the parallel run.
bool NaiveDeduplicate::refuseParallel(const QString& key) {
  MainUI::addLog(1, QString("Error in 'NaiveDeduplicate': Please select the column '%1' as "
                            "partition-column to be able to run 'NaiveDeduplicate' in parallel.")
                        .arg(key));
  hasError = 1;
  return false;
}

// Decided on the settings alone: the engine asks before initCompute.
char NaiveDeduplicate::canRunInParallel(QString partitionColumn, bool* canRun) {
  // Without keys in the settings the answer is yes for now, since pin 1 may still name some. The
  // partition is remembered so that readKeyNames can check those names against it.
  askedPartition_ = partitionColumn;
  parallelAsked_ = true;
  *canRun = allowMultithread || keys.isEmpty() ||
            (keys.size() == 1 && keys[0] == partitionColumn) || refuseParallel(keys[0]);
  return 0;
}

// --- run

bool NaiveDeduplicate::initCompute() {
  run_.firstPending = true;
  run_.keysReady = false;
  run_.pending.held = false;
  // Names from pin 1 are appended to this copy, so they neither pile up from run to run nor get
  // into the saved settings.
  run_.workingKeys = keys;
  return false;
}

void NaiveDeduplicate::resetCompute() {
  parallel_.beginRun();
  stepFunction = &NaiveDeduplicate::step;
}

bool NaiveDeduplicate::endCompute() {
  // Comes before the clearing below, because clones copy publishedKeys and workingKeys out of the
  // master's state.
  parallel_.finish(*this);
  run_.keys.clear();
  run_.keys.shrink_to_fit();
  run_.publishedKeys.clear();
  run_.workingKeys.clear();
  run_.keysReady = false;
  run_.pending.held = false;
  run_.pending.values.clear();
  for (RowBuffer& arena : run_.pending.arenas) arena.deepReset(0);
  return false;
}

bool NaiveDeduplicate::step(ActionItem* base) {
  auto* self = static_cast<NaiveDeduplicate*>(base);
  RunState& run = self->run_;
  // The row is fetched before the preparation, which needs its columns and types; the same row is
  // then handled as the first one.
  OneRow* row = self->getNextRowFromInPin(0);
  if (run.firstPending) {
    run.firstPending = false;
    const bool clone = ParallelInstances::isClone(*self);
    if ((clone ? self->prepareClone(row) : self->prepareMaster(row)) || runStopped(self))
      return true;
  }
  if (!row) {
    // The last held row has no successor to release it, so it leaves here on the pin chosen when
    // it was held.
    if (run.pending.held) self->releasePending(run.pending.pin);
    return true;
  }
  return self->handle(row);
}

// --- first row

// True when the step ends: an error, an empty pin 0, or the description-only pass. A master
// without rows still reads pin 1 for clones that wait for it.
bool NaiveDeduplicate::prepareMaster(OneRow* first) {
  // Once the master has begun reading pin 1, each way out goes through publish or withhold, so
  // that clones waiting for it learn how it ended. A new early return needs one of the two as
  // well.
  const bool clonesWait = parallelContext && parallelContext->cloneCount > 0;
  if (!first && !clonesWait) return true;
  if (readKeyNames()) {
    parallel_.withhold(*this);
    return true;
  }
  if (!first) {
    // keysReady is still false here, which tells the clones that they get key names only and must
    // resolve the columns themselves.
    parallel_.publish(*this);
    return true;
  }
  if (resolveKeys(*first, run_.workingKeys)) {
    parallel_.withhold(*this);
    return true;
  }
  describe(*first);
  if (!mustComputeFull()) {
    // In this pass readLimit has not run and nothing is ready to share, so the clones are not
    // given the master's state.
    parallel_.withhold(*this);
    emitFirst(*first);
    return true;
  }
  if (readLimit()) {
    parallel_.withhold(*this);
    return true;
  }
  run_.keysReady = true;
  // Clones copy this snapshot and not run_.keys, because the master goes on to change the previous
  // values in run_.keys with its own rows while clones may still be copying.
  run_.publishedKeys = run_.keys;
  parallel_.publish(*this);
  return false;
}

bool NaiveDeduplicate::prepareClone(OneRow* first) {
  // A clone without rows has nothing to prepare, so it ends without waiting for the master.
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<NaiveDeduplicate>(*this);
  switch (parallel_.awaitMaster(*this, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kCopyMaster:
      if (master->run_.keysReady) {
        const RunState& from = master->run_;
        run_.keys = from.publishedKeys;
        run_.counterColumn = from.counterColumn;
        run_.limit = from.limit;
        run_.inputColumns = from.inputColumns;
        // The clone has seen no row yet. Its first row therefore opens a group in handle, which
        // also sets count, so count needs no reset here.
        run_.haveKey = false;
        copyMetaFromMasterAction();
        // Set after the description is copied: the counter column of this instance must point at
        // its own counterCell, not at the cell of another instance.
        run_.out = getOutputRowForOutputPin(0);
        if (run_.counterColumn)
          run_.out->setCol(run_.inputColumns, reinterpret_cast<const char*>(&run_.counterCell));
        return false;
      }
      // The master had no row of its own: resolve its key names on this instance's rows.
      run_.workingKeys = master->run_.workingKeys;
      break;
    case ParallelInstances::Start::kOnOwn:
      break;
  }
  // Reached with the master's key names, or, when the clone is on its own, with the names from its
  // settings; it does not read pin 1 itself.
  if (resolveKeys(*first, run_.workingKeys)) return true;
  describe(*first);
  if (!mustComputeFull()) {
    emitFirst(*first);
    return true;
  }
  return readLimit();
}

// More key names from column 0 of pin 1; then the check that a parallel run is partitioned on
// the keys. True when the run stops.
bool NaiveDeduplicate::readKeyNames() {
  for (OneRow* row = getNextRowFromInPin(1); row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    if (runStopped(this)) return true;
    if (row->count() < 1) continue;
    const QString name = row->col(0);
    if (!name.isEmpty()) run_.workingKeys << name;
  }
  // The loop also ends on a null row caused by a stop, and then the list of names may be
  // incomplete.
  if (runStopped(this)) return true;
  // Keys that only pin 1 names were not known when the engine asked about the partition.
  const bool parallel = parallelContext && parallelContext->cloneCount > 0;
  // Example: the settings name no key, the engine partitions on city, and pin 1 names id. Rows
  // with one id could then be spread over several instances, so the run is stopped; with the
  // partition on id it goes on.
  if (parallel && parallelAsked_ && !allowMultithread && keys.isEmpty() &&
      !run_.workingKeys.isEmpty() &&
      !(run_.workingKeys.size() == 1 && run_.workingKeys[0] == askedPartition_)) {
    refuseParallel(run_.workingKeys[0]);
    return abortLoggedRun(this);
  }
  return false;
}

// Turns the names into column numbers, types and comparisons. With checkSort the keys must also be
// the leading sort columns, in any order among themselves.
bool NaiveDeduplicate::resolveKeys(const OneRow& first, const QStringList& names) {
  if (names.isEmpty()) return abortWithError(this, "ERROR: no primary key columns?");
  const int k = names.size();
  std::vector<SortInfos> sorts = first.getSortInfosDeep();
  if (checkSort) {
    if (static_cast<int>(sorts.size()) < k)
      return abortWithError(this, "ERROR: all the primary key columns must be sorted.\n");
    // Drops the sorts after the first k. Keys a and b pass with the sorts b, a, c but not with a,
    // c, b, where b comes third and rows with equal a and b may be separated by c.
    sorts.resize(k);
  }
  std::vector<Key>& resolved = run_.keys;
  resolved.assign(k, Key());
  // Runs from last to first, so with several bad names the error reports the last one.
  for (int i = k - 1; i >= 0; --i) {
    Key& key = resolved[i];
    key.column = first.getIndexOfColumn(names[i]);
    if (key.column < 0)
      return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(names[i]));
    key.type = first.getMetaType(key.column);
    key.same = key.type == 'K' ? &sameK : key.type == 'F' ? &sameF : &sameU;
    if (!checkSort) continue;
    const SortInfos* sort = nullptr;
    for (const SortInfos& s : sorts)
      if (s.column == key.column) sort = &s;
    if (!sort)
      return abortWithError(this, QString("ERROR: column '%1' is not sorted.\n").arg(names[i]));
    if (!acceptedSort(sort->sortType))
      return abortWithError(
          this, QString("ERROR: un-supported sort-type for column '%1'.\n").arg(names[i]));
  }
  run_.haveKey = false;
  return false;
}

// n as a whole count of at least 1 that fits 32 bits; NaN, infinities and larger values are
// refused like any other bad count.
bool NaiveDeduplicate::readLimit() {
  // The limit is cut to a whole number before the range test: 2.9 gives 2, while 0.5 gives 0 and
  // is refused.
  bool ok = false;
  const double value = parseNumber(expandString(n), &ok);
  const double whole = std::trunc(value);
  if (!ok || !std::isfinite(value) || whole < 1.0 || whole > 2147483647.0)
    return abortWithError(this, QString("ERROR in duplicate count '%1'.\n").arg(n));
  run_.limit = static_cast<std::uint32_t>(whole);
  return false;
}

void NaiveDeduplicate::describe(const OneRow& first) {
  RunState& run = run_;
  run.inputColumns = first.count();
  run.out = getOutputRowForOutputPin(0);
  run.out->copyFrom(first);
  run.counterColumn = !counterName.isEmpty();
  // Gives the row of the description-only pass the number 1, as handle does not run there.
  run.counterCell = 1;
  run.count = 0;
  if (run.counterColumn) {
    run.out->setNumberOfColumns(run.inputColumns + 1);
    run.out->setColName(run.inputColumns, counterName);
    run.out->setMetaType(run.inputColumns, MetaInfo('K', -1));
    // Connected once; handle then only changes counterCell for each row it lets through.
    run.out->setCol(run.inputColumns, reinterpret_cast<const char*>(&run.counterCell));
  }
  // Pins 1 and 2 carry the input columns alone, without the counter.
  if (outputDuplicates)
    for (int pin = 1; pin <= 2; ++pin) getOutputRowForOutputPin(pin)->copyFrom(first);
}

// The description-only pass: the first row on every output pin.
void NaiveDeduplicate::emitFirst(const OneRow& row) {
  std::memcpy(run_.out->getAllColForWrite(), row.columns(), sizeof(char*) * run_.inputColumns);
  setRowReadyForOutput(0);
  if (outputDuplicates)
    for (int pin = 1; pin <= 2; ++pin) setRowReadyForOutput(pin);
}

// --- steady state

bool NaiveDeduplicate::sameKey(const OneRow& row) const {
  // Starts with the last key: when the rows are sorted on the keys in their order, that one
  // changes most often, so a difference is usually found early.
  for (std::size_t i = run_.keys.size(); i-- > 0;) {
    const Key& key = run_.keys[i];
    if (!key.same(row.colPtr(key.column), key.previous.data())) return false;
  }
  return true;
}

// Copies the encoded bytes, so the comparison does not depend on the memory of a row that has
// already been replaced. Called for the first row of a group only, as the others have an equal
// key.
void NaiveDeduplicate::keepKey(const OneRow& row) {
  for (Key& key : run_.keys) {
    const char* value = row.colPtr(key.column);
    key.previous.assign(value, value + encodedLength(key.type, value));
  }
}

// Takes the pin as an argument and not from pending.pin, because a row held for pin 1 moves to pin
// 2 once a duplicate follows. Only pointers are copied; the values stay in the arena.
void NaiveDeduplicate::releasePending(int pin) {
  Pending& pending = run_.pending;
  OneRow* out = getOutputRowForOutputPin(pin);
  std::memcpy(out->getAllColForWrite(), pending.values.data(),
              sizeof(char*) * pending.values.size());
  setRowReadyForOutput(pin);
  pending.held = false;
}

void NaiveDeduplicate::holdRow(const OneRow& row, int pin) {
  Pending& pending = run_.pending;
  // The two arenas alternate because handle releases one row and holds the next in the same step.
  // The released output row still points into the old arena, so resetting that one here would
  // destroy values not yet delivered.
  pending.current = 1 - pending.current;
  RowBuffer& arena = pending.arenas[pending.current];
  arena.reset();
  const int columns = run_.inputColumns;
  pending.values.resize(columns);
  const std::vector<MetaInfo>& metas = row.vMetaData();
  for (int i = 0; i < columns; ++i) {
    const char* value = row.colPtr(i);
    const int bytes = encodedLength(metas[i].type, value);
    char* copy = arena.alloc(bytes);
    std::memcpy(copy, value, bytes);
    pending.values[i] = copy;
  }
  pending.pin = pin;
  pending.held = true;
}

bool NaiveDeduplicate::handle(OneRow* row) {
  RunState& run = run_;
  // haveKey guards the first row, for which the previous values are not filled in yet.
  if (run.haveKey && sameKey(*row)) {
    if (outputDuplicates) {
      // The held row has just proved to have a duplicate, so it goes to pin 2 even if it was held
      // for pin 1. For keys A, A, B, both A rows leave on pin 2 and B leaves on pin 1 at the end,
      // so pin 1 gets the keys that occur once.
      if (run.pending.held) releasePending(2);
      holdRow(*row, 2);
    }
    // With a limit of 2, the third row of a group raises count to 3 and is left out of pin 0. It
    // has been held for pin 2 before this test, so the limit does not affect the duplicates.
    if (++run.count > run.limit) return false;
  } else {
    // The first row of a group goes out without a test, since readLimit guarantees a limit of at
    // least 1.
    run.count = 1;
    keepKey(*row);
    run.haveKey = true;
    if (outputDuplicates) {
      // The key has changed, so the held row's pin is final: 1 if it stood alone, 2 if it ended a
      // group of several rows.
      if (run.pending.held) releasePending(run.pending.pin);
      holdRow(*row, 1);
    }
  }
  // Here count lies between 1 and the limit, so the cast loses nothing, and the numbers start
  // again at 1 in each group.
  run.counterCell = static_cast<std::uint32_t>(run.count);
  std::memcpy(run.out->getAllColForWrite(), row->columns(), sizeof(char*) * run.inputColumns);
  setRowReadyForOutput(0);
  return false;
}
