// MultiJoin: settings, save, the first step (definitions, slave stores, output) and the
// steady state. The key lookups per meta-type are in MultiJoinLookups.cpp.

#include "actions/join/MultiJoin.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "actions/join/SlaveKeyLoader.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

constexpr int kDefaultBlockKiB = 10240;
constexpr int kMaxBlockKiB = 1 << 21;  // 2 GiB, the largest block a 32-bit size can ask for
const char kNoMemory[] = "MultiJoin: Memory Allocation Error";

}  // namespace

// Every child node becomes one definition, and the order of the nodes is the order in which their
// columns go out. save() passes the same default values to its writers, so a default changed here
// has to change there too.
MultiJoin::MultiJoin(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  nPinIn = settings.integer("nPinIn", 2);
  dataBlockSize = settings.integer("dataBlockSize", kDefaultBlockKiB);
  checkUniquePKInSlaves = settings.flag("checkUniquePKInSlaves", 1);
  allowKeyOnly = settings.flag("allowKeyOnly", 0);
  for (int i = 0; i < node_.nChildNode(); ++i) {
    const XMLNode child = node_.getChildNode(i);
    ActionSettings join(child, this);
    Definition d;
    d.pin = join.integer("pin", 1);
    d.mainKey = join.text("mainKey", "");
    d.slaveKey = join.text("slaveKey", "");
    d.prefix = join.text("prefix", "");
    d.copyAll = join.flag("copyAll", 1);
    d.inner = join.flag("inner", 0);
    d.columns = fromXMLSL(child);
    definitions.push_back(std::move(d));
  }
  variablePinCount = 1;
  inputPinCount = nPinIn;
}

MultiJoin::~MultiJoin() = default;

ActionItem* MultiJoin::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) MultiJoin(std::move(node), gp);
}

// Each start tag stays open until its '>' goes out, so a new attribute has to be written before
// that point.
void MultiJoin::save(SaveStream& out, QString indent) {
  saveAI(out, indent, allowKeyOnly ? 3.56 : 2.08);
  writeAttributeUnless(out, "dataBlockSize", dataBlockSize, kDefaultBlockKiB);
  writeAttributeUnless(out, "nPinIn", nPinIn, 2);
  writeFlagUnless(out, "checkUniquePKInSlaves", checkUniquePKInSlaves, 1);
  writeFlagUnless(out, "allowKeyOnly", allowKeyOnly, 0);
  out << ">\n";
  for (const Definition& d : definitions) {
    out << "  <Join pin='" << d.pin << "'";
    writeAttribute(out, "mainKey", d.mainKey);
    writeAttribute(out, "slaveKey", d.slaveKey);
    writeAttribute(out, "prefix", d.prefix);
    writeFlagUnless(out, "copyAll", d.copyAll, 1);
    writeFlagUnless(out, "inner", d.inner, 0);
    out << ">\n  ";
    if (!d.columns.isEmpty()) {
      toXML(out, d.columns);
      out << "\n";
    }
    out << "  </Join>\n";
  }
  out << "</MultiJoin>\n";
  xmlTool.freeBuffer();
}

char MultiJoin::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// Counts what this instance loaded itself. A clone joins through run_.shared and leaves its own
// shared_ empty, so its sum is 0.
std::uint64_t MultiJoin::slaveMemoryBytes() const {
  std::uint64_t bytes = 0;
  for (const auto& store : shared_.stores) bytes += store->memoryBytes();
  return bytes;
}

// --- run

bool MultiJoin::initCompute() {
  run_ = RunState();
  // Set before the checks, so that an endCompute after a failed one still does its cleanup.
  run_.prepared = true;
  if (dataBlockSize < 1 || dataBlockSize > kMaxBlockKiB)
    return abortWithError(
        this, QString("ERROR in 'MultiJoin': dataBlockSize='%1' is not between 1 and %2 (KiB).")
                  .arg(dataBlockSize)
                  .arg(kMaxBlockKiB));
  if (nPinIn < 1)
    return abortWithError(
        this, QString("ERROR in 'MultiJoin': nPinIn='%1' leaves no main table.").arg(nPinIn));
  return false;
}

void MultiJoin::resetCompute() {
  parallel_.beginRun();
  // The last run left steadyStep or finishedStep installed; a new run has to load its stores and
  // describe its output again.
  stepFunction = &MultiJoin::firstStep;
}

bool MultiJoin::endCompute() {
  if (!run_.prepared) return false;
  // A clone releases the master's clonesDone; the master waits for every clone first.
  parallel_.finish(*this);
  run_ = RunState();
  // Has to follow finish(): the clones' run_.shared and their lookups point into the master's
  // shared_, and freeing the stores earlier would take the tables from a clone that is still
  // joining.
  shared_ = Shared();
  return false;
}

bool MultiJoin::finishedStep(ActionItem*) {
  return true;
}

// --- first step

bool MultiJoin::firstStep(ActionItem* base) {
  auto* self = static_cast<MultiJoin*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  if (ParallelInstances::isClone(*self)) return self->cloneStart(first);
  return self->masterStart(first);
}

// Ends the master's first step: the clones see the stopped run (or nothing shared) and end.
bool MultiJoin::stopMaster() {
  parallel_.withhold(*this);
  stepFunction = &MultiJoin::finishedStep;
  return true;
}

// The order matters: the pins are checked before anything is indexed by them, sides gets its final
// size before openPin fills it, and prepareMain needs the sides and stores of every pin. publish
// comes last, because clones then read shared_ and copy run_. A null `first` does not end the work
// here: the stores are still loaded, as a clone may have main rows of its own.
bool MultiJoin::masterStart(OneRow* first) {
  if (!masterMustLoad(*this, first)) return stopMaster();
  shared_ = Shared();
  run_.shared = &shared_;
  if (checkDefinitionPins()) return stopMaster();
  shared_.sides.assign(definitions.size(), SlaveSide());
  std::vector<OneRow*> firstRows;
  for (int pin = 1; pin < nPinIn; ++pin)
    if (openPin(pin, first, &firstRows)) return stopMaster();
  if (first && prepareMain(first)) return stopMaster();

  // When only the description is wanted, one row with null slave columns carries it, and the slave
  // pins are not read beyond their first rows. The clones are released here too and find
  // describeOnly set.
  if (!mustComputeFull()) {
    shared_.describeOnly = true;
    if (first) emitWithNulls(first);
    parallel_.publish(*this);
    return true;
  }
  if (loadStores(firstRows)) return stopMaster();
  parallel_.publish(*this);
  return first ? startRows(first) : true;
}

bool MultiJoin::checkDefinitionPins() {
  // Valid pins are 1 to nPinIn - 1. With nPinIn = 2, a definition on pin 2 fails, and the message
  // asks for 3 pins, since pin 0 counts as one.
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const int pin = definitions[i].pin;
    const int number = static_cast<int>(i) + 1;
    if (pin >= nPinIn)
      return failLookup(
          this, QString("No enough input pin to compute join %1 (minimum required number of "
                        "pin=%2).")
                    .arg(number)
                    .arg(pin + 1));
    if (pin < 1)
      return failLookup(this, QString("Invalid join %1 (computed on pin=0?).").arg(number));
  }
  return false;
}

// The store of one slave pin, from its first row: stored columns, keys, the columns of each of
// its definitions. A pin without rows disables its definitions. True when the run stops.
bool MultiJoin::openPin(int pin, OneRow* first, std::vector<OneRow*>* firstRows) {
  // Several definitions may join on the same pin, each with its own key and columns. They share
  // one store, so the pin is read and its rows are kept once.
  std::vector<int> users;
  for (std::size_t i = 0; i < definitions.size(); ++i)
    if (definitions[i].pin == pin) users.push_back(static_cast<int>(i));
  if (users.empty()) {
    logWarning(this, QString("Pin %1 is unused?").arg(pin));
    return false;
  }
  OneRow* slaveFirst = getNextRowFromInPin(pin);
  // A null row can also mean that the run stopped, which must not be taken for an empty pin.
  if (runStopped(this)) return true;
  if (!slaveFirst) {
    logWarning(this, QString("No rows on pin %1?").arg(pin));
    // prepareMain skips disabled sides, so these definitions add no output columns and drop no
    // main rows.
    for (int d : users) shared_.sides[d].disabled = true;
    return false;
  }
  const int columns = slaveFirst->count();
  bool everyColumn = false;
  for (int d : users) everyColumn = everyColumn || definitions[d].copyAll;
  std::vector<int> stored;
  for (int d : users) {
    if (definitions[d].copyAll) continue;
    for (const QString& name : definitions[d].columns) {
      const int c = slaveFirst->getIndexOfColumn(name);
      if (c < 0)
        return failLookup(this, QString("Cannot find column '%1' on pin %2.").arg(name).arg(pin));
      shared_.sides[d].columns.push_back(c);
      stored.push_back(c);
    }
  }
  // A single copyAll definition makes the store keep every column, which covers whatever the other
  // definitions on this pin name.
  if (everyColumn) {
    stored.clear();
    for (int c = 0; c < columns; ++c) stored.push_back(c);
  }

  auto store = std::make_unique<SlavePinStore>(pin, *slaveFirst);
  const int storeIndex = static_cast<int>(shared_.stores.size());
  for (int d : users) {
    const Definition& def = definitions[d];
    // Without a main row the key name cannot be checked here; prepareMain checks it in a clone
    // that does get a row.
    if (first && first->getIndexOfColumn(def.mainKey) < 0)
      return failLookup(this, QString("Cannot find column '%1' on pin 0.").arg(def.mainKey));
    const int slaveKey = slaveFirst->getIndexOfColumn(def.slaveKey);
    if (slaveKey < 0)
      return failLookup(this,
                        QString("Cannot find column '%2' on pin %1.").arg(pin).arg(def.slaveKey));
    SlaveSide& side = shared_.sides[d];
    side.store = storeIndex;
    side.key = store->addKey(slaveKey);
    if (def.copyAll) {
      side.columns = stored;
    } else {
      // Named columns go out in the slave's column order, once each, whatever order the settings
      // list them in. Columns 4, 2, 4 with the key in column 2 become 2, 4 here, and then 4 once
      // the key is taken out below.
      std::sort(side.columns.begin(), side.columns.end());
      side.columns.erase(std::unique(side.columns.begin(), side.columns.end()), side.columns.end());
    }
    side.columns.erase(std::remove(side.columns.begin(), side.columns.end(), slaveKey),
                       side.columns.end());
    // With allowKeyOnly a definition may add no columns at all; if it is inner, it then acts as a
    // pure filter on the main rows.
    if (side.columns.empty() && !allowKeyOnly)
      return failLookup(this, QString("No column to output for join '%1'").arg(d + 1));
    for (int c : side.columns) {
      side.names.push_back(def.prefix + slaveFirst->colName(c));
      side.types.push_back(slaveFirst->getMetaType(c));
    }
  }
  std::sort(stored.begin(), stored.end());
  // dataBlockSize is in KiB. The cast comes before the product because the largest setting,
  // 2097152 * 1024 = 2147483648 bytes, fits 32 unsigned bits but not a signed int.
  store->prepare(*slaveFirst, stored, static_cast<std::uint32_t>(dataBlockSize) * 1024);
  for (int d : users) {
    SlaveSide& side = shared_.sides[d];
    // If no picked value has a text before it in the record, each one lies at a constant offset,
    // and joinRow can add that offset instead of calling valueIn. One pick behind a text turns
    // this off for the whole side.
    side.fixedPicks = true;
    for (int c : side.columns) {
      side.picks.push_back(store->locate(c));
      side.fixedPicks = side.fixedPicks && side.picks.back().textsBefore == 0;
    }
  }
  shared_.stores.push_back(std::move(store));
  // Pushed together with the store, so that firstRows[s] belongs to stores[s]; unused and empty
  // pins are in neither list.
  firstRows->push_back(slaveFirst);
  return false;
}

// Reads every slave pin whole, in pin order, and fills its maps. True when the run stops.
bool MultiJoin::loadStores(const std::vector<OneRow*>& firstRows) {
  for (std::size_t s = 0; s < shared_.stores.size(); ++s) {
    SlavePinStore& store = *shared_.stores[s];
    // openPin already took the pin's first row, so it is passed in to be stored ahead of the rest.
    // The callback returns true to stop, which happens when append finds no memory.
    const bool stopped = readPinRows(*this, store.pin(), firstRows[s], [&](const OneRow& row) {
      return !store.append(row) && failLookup(this, kNoMemory);
    });
    if (stopped) return true;
    SlavePinStore::Duplicate duplicate;
    switch (store.build(checkUniquePKInSlaves != 0, &duplicate)) {
      case SlavePinStore::Build::kOk:
        break;
      case SlavePinStore::Build::kNoMemory:
        return failLookup(this, kNoMemory);
      case SlavePinStore::Build::kDuplicate:
        return failDuplicate(store, duplicate);
    }
  }
  return false;
}

bool MultiJoin::failDuplicate(const SlavePinStore& store,
                              const SlavePinStore::Duplicate& duplicate) {
  const SlavePinStore::KeyColumn& key = store.key(duplicate.key);
  QString value;
  if (key.type == 'K')
    value = QString::number(readK(duplicate.value));
  else if (key.type == 'F')
    value = QString("%1").arg(readF(duplicate.value), 0, 'g');
  else
    value = qStringFromBytes(duplicate.value);
  QString name;
  for (std::size_t d = 0; d < definitions.size() && name.isNull(); ++d) {
    const SlaveSide& side = shared_.sides[d];
    // openPin gives a disabled side no store, so the index is tested before it is used. Where
    // several definitions share the key, the first one supplies the name.
    if (side.store >= 0 && shared_.stores[side.store].get() == &store && side.key == duplicate.key)
      name = definitions[d].slaveKey;
  }
  return failLookup(this, QString("Error: Primary key in column '") + name +
                              QString("' on pin %1 is not unique: Duplicate value is :'%2'")
                                  .arg(store.pin())
                                  .arg(value));
}

// The pin-0 side, from this instance's first row: key columns, lookups and the output
// description. True when the run stops.
bool MultiJoin::prepareMain(OneRow* first) {
  RunState& run = run_;
  const Shared& shared = *run.shared;
  run.out = getOutputRowForOutputPin(0);
  run.mainColumns = first->count();
  run.lookups.clear();
  run.nulls.clear();
  // Slave columns follow the main ones, definition after definition. With 5 main columns and two
  // definitions of 2 and 3 columns, outStart is 5 and then 7, the row has 10 columns, and nulls
  // holds 5 entries in that same order.
  int outColumns = run.mainColumns;
  for (std::size_t d = 0; d < definitions.size(); ++d) {
    const SlaveSide& side = shared.sides[d];
    if (side.disabled) continue;
    Lookup lookup;
    lookup.mainColumn = first->getIndexOfColumn(definitions[d].mainKey);
    if (lookup.mainColumn < 0)
      return failLookup(this,
                        QString("Cannot find column '%1' on pin 0.").arg(definitions[d].mainKey));
    lookup.store = shared.stores[side.store].get();
    lookup.key = &lookup.store->key(side.key);
    // These pointers stay good for the run: sides is not resized after masterStart sizes it, and
    // each store sits behind its own unique_ptr. Clones copy them along with the lookups.
    lookup.side = &side;
    lookup.outStart = outColumns;
    lookup.inner = definitions[d].inner != 0;
    // Chosen once from the two key types, so that joinRow needs no type test per row.
    lookup.find = chooseFind(first->getMetaType(lookup.mainColumn), lookup.key->type);
    run.lookups.push_back(lookup);
    outColumns += static_cast<int>(side.columns.size());
    for (char type : side.types) run.nulls.push_back(const_cast<char*>(nullValueFor(type)));
  }
  run.found.assign(run.lookups.size(), nullptr);

  OneRow& out = *run.out;
  out.setNumberOfColumns(outColumns);
  for (int c = 0; c < run.mainColumns; ++c) {
    out.setColName(c, first->colName(c));
    out.setMetaType(c, MetaInfo(first->getMetaType(c), -1));
  }
  for (const Lookup& lookup : run.lookups)
    for (std::size_t j = 0; j < lookup.side->columns.size(); ++j) {
      out.setColName(lookup.outStart + static_cast<int>(j), lookup.side->names[j]);
      out.setMetaType(lookup.outStart + static_cast<int>(j), MetaInfo(lookup.side->types[j], -1));
    }
  // The main table's sort still holds, because each main row gives at most one output row, in
  // input order, and the main columns keep their positions.
  out.setSortInfos(first->getSortInfosDeep());
  run.mainReady = true;
  return false;
}

void MultiJoin::emitWithNulls(OneRow* row) {
  char** cols = run_.out->getAllColForWrite();
  // Copies the column pointers, not the values, so the output row refers to the main row's own
  // data.
  std::memcpy(cols, row->columns(), sizeof(char*) * run_.mainColumns);
  std::copy(run_.nulls.begin(), run_.nulls.end(), cols + run_.mainColumns);
  setRowReadyForOutput(0);
}

// Installs the steady step and handles the first main row as it would.
bool MultiJoin::startRows(OneRow* first) {
  // Later calls read their own rows, but `first` has already left pin 0 and would be lost if it
  // were not joined here.
  stepFunction = &MultiJoin::steadyStep;
  if (runStopped(this)) return true;
  return joinRow(first);
}

bool MultiJoin::cloneStart(OneRow* first) {
  // A clone without main rows has nothing to look up, so it ends without waiting for the master.
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<MultiJoin>(*this);
  if (!awaitSlaveOfMaster(
          *this, parallel_, master->parallel_,
          "MultiJoin: the master instance released its clones without the slave tables."))
    return true;
  run_.shared = &master->shared_;
  const RunState& from = master->run_;
  // The master's prepared lookups are reused when it had a main row; otherwise this clone works
  // them out from its own first row.
  if (from.mainReady) {
    run_.out = getOutputRowForOutputPin(0);
    run_.mainColumns = from.mainColumns;
    run_.lookups = from.lookups;
    run_.nulls = from.nulls;
    // Only the size is taken over: joinRow writes `found` for each row, so every instance needs
    // its own.
    run_.found.assign(from.found.size(), nullptr);
    run_.mainReady = true;
    copyMetaFromMasterAction();
  } else if (prepareMain(first)) {
    return true;
  }
  if (run_.shared->describeOnly) {
    emitWithNulls(first);
    return true;
  }
  return startRows(first);
}

// --- steady state

bool MultiJoin::steadyStep(ActionItem* base) {
  auto* self = static_cast<MultiJoin*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->joinRow(row) : true;
}

// One output row for `row`, or for the next main row that no inner definition drops. Every
// record found is asked for before the first is read, so that their cache misses overlap.
bool MultiJoin::joinRow(OneRow* row) {
  RunState& run = run_;
  char** cols = run.out->getAllColForWrite();
  const std::size_t lookups = run.lookups.size();
  const char** found = run.found.data();
  for (;;) {
    bool dropped = false;
    // Stops at the first inner definition without a match, so later lookups are not made for a row
    // that is dropped anyway. A miss in a definition that is not inner leaves null in found[i],
    // which selects the null columns below.
    for (std::size_t i = 0; i < lookups && !dropped; ++i) {
      const Lookup& lookup = run.lookups[i];
      found[i] = lookup.find(lookup, *row);
      if (found[i])
        __builtin_prefetch(found[i]);
      else
        dropped = lookup.inner;
    }
    if (!dropped) {
      // Reached only once the row is known to go out, so a dropped row costs no copying.
      std::memcpy(cols, row->columns(), sizeof(char*) * run.mainColumns);
      char* const* nulls = run.nulls.data();
      for (std::size_t i = 0; i < lookups; ++i) {
        const Lookup& lookup = run.lookups[i];
        const SlaveSide& side = *lookup.side;
        const std::size_t n = side.picks.size();
        char** to = cols + lookup.outStart;
        if (const char* record = found[i]) {
          const SlavePinStore::Location* picks = side.picks.data();
          if (side.fixedPicks)
            for (std::size_t j = 0; j < n; ++j) to[j] = const_cast<char*>(record + picks[j].offset);
          else
            for (std::size_t j = 0; j < n; ++j)
              to[j] = const_cast<char*>(SlavePinStore::valueIn(record, picks[j]));
        } else {
          std::copy(nulls, nulls + n, cols + lookup.outStart);
        }
        // Moves on whether or not this definition matched, keeping nulls in step with the output
        // columns: after a side of 2 columns, the next one's nulls start at entry 2.
        nulls += n;
      }
      setRowReadyForOutput(0);
      return false;
    }
    // A long stretch of dropped rows stays inside this loop without returning to the caller, so a
    // stopped run has to be noticed here.
    if (runStopped(this)) return true;
    row = getNextRowFromInPin(0);
    if (!row) return true;
  }
}
