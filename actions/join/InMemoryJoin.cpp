/*
 * Runs the join as a chain of step functions. firstStep loads and indexes pin 1 on the master, or
 * waits for that table on a clone; startRows then installs the steady step that chooseSteps picked
 * for the key type, join mode and record storage. The steady step emits one output row per call
 * and gives way to chainStep while the current pin-0 row has further matches. A step returns true
 * when its instance is done and false to be called again; helpers such as loadSlave and
 * prepareMain return true to stop. The slave table must be complete before parallel_.publish,
 * because clones read it from then on.
 */
#include "actions/join/InMemoryJoin.h"

#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

namespace {

// Used both to read and to save the setting: save leaves the attribute out at this value, so
// changing it would change the meaning of elements saved without it.
constexpr int kDefaultBlockKiB = 10240;
// 2^21 KiB times 1024 is 2^31 bytes, which fits the 32-bit block size computed in loadSlave; 2^22
// KiB would wrap to 0.
constexpr int kMaxBlockKiB = 1 << 21;  // 2 GiB: a record reference still names two blocks
constexpr std::uint32_t kRecordOffset = KeyIndex::kChainLinkBytes;
constexpr std::uint32_t kReferenceBytes = 4;

}  // namespace

InMemoryJoin::InMemoryJoin(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  jm = settings.integer("jm", 0);
  dataBlockSize = settings.integer("dataBlockSize", kDefaultBlockKiB);
  copyAll = settings.flag("copyAll", 1);
  mainKey = settings.text("mainKey", "");
  slaveKey = settings.text("slaveKey", "");
  prefixMain = settings.text("prefixMain", "");
  prefixSlave = settings.text("prefixSlave", "");
  content = fromXMLSL(node_);
}

InMemoryJoin::~InMemoryJoin() = default;

ActionItem* InMemoryJoin::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) InMemoryJoin(std::move(node), gp);
}

// Attributes at their default are left out, so the defaults here must match those the constructor
// reads with. The two key names are written even when empty.
void InMemoryJoin::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeAttributeUnless(out, "jm", jm, 0);
  writeAttributeUnless(out, "dataBlockSize", dataBlockSize, kDefaultBlockKiB);
  out << " ";  // the element has always carried two blanks before mainKey
  writeAttribute(out, "mainKey", mainKey);
  writeAttribute(out, "slaveKey", slaveKey);
  writeAttributeUnless(out, "prefixMain", prefixMain, "");
  writeAttributeUnless(out, "prefixSlave", prefixSlave, "");
  writeFlagUnless(out, "copyAll", copyAll, 1);
  if (content.isEmpty()) {
    out << "/>\n";
  } else {
    out << ">\n  ";
    // An empty name still gets its own element, so the saved list has one entry per name in
    // content.
    for (const QString& name : content) {
      if (name.isEmpty())
        out << "<i/>";
      else
        out << "<i>" << xmlTool.toXML(name) << "</i>";
    }
    out << "\n  </InMemoryJoin>\n";
  }
  xmlTool.freeBuffer();
}

// Both join modes treat each pin-0 row on its own, so the rows can be split in any way and the
// partition column is ignored.
char InMemoryJoin::canRunInParallel(QString, bool* canRun) {
  *canRun = jm == 0 || jm == 1;
  return 0;
}

// A clone reaches the master's table through run_.slave and leaves its own slave_ empty, so it
// reports 0 and the shared memory is counted once.
std::uint64_t InMemoryJoin::slaveMemoryBytes() const {
  std::uint64_t bytes = 0;
  if (slave_.index) bytes += slave_.index->memoryBytes();
  if (slave_.store) bytes += slave_.store->memoryBytes();
  return bytes;
}

// --- run

bool InMemoryJoin::initCompute() {
  run_.chain = nullptr;
  run_.steady = nullptr;
  run_.handle = nullptr;
  // Later code tests only for jm 1 and would run any other value as an outer join, so other modes
  // are refused here.
  if (jm != 0 && jm != 1)
    return abortWithError(this, QString("InMemoryJoin: join mode jm='%1' is not 0 or 1.").arg(jm));
  if (dataBlockSize < 1 || dataBlockSize > kMaxBlockKiB)
    return abortWithError(this,
                          QString("InMemoryJoin: dataBlockSize='%1' is not between 1 and %2 (KiB).")
                              .arg(dataBlockSize)
                              .arg(kMaxBlockKiB));
  return false;
}

// Every run must start again at firstStep, since the last one may have left a steady step,
// chainStep or finishedStep installed.
void InMemoryJoin::resetCompute() {
  parallel_.beginRun();
  stepFunction = &InMemoryJoin::firstStep;
}

bool InMemoryJoin::endCompute() {
  // A clone releases the master's clonesDone; the master waits for every clone first.
  parallel_.finish(*this);
  // In a clone these two point into the master's objects or its own layout copy, so they are only
  // dropped; resetSlave below frees just what this instance loaded itself.
  run_.slave = nullptr;
  run_.layout = nullptr;
  run_.cloneLayout.release();
  run_.nulls.clear();
  run_.chain = nullptr;
  run_.mainReady = false;
  // steadyStep reads a new run when aheadNext equals ahead.count(), so the two are reset together.
  run_.ahead = LookupRun();
  run_.aheadNext = 0;
  resetSlave();
  return false;
}

// --- first step

bool InMemoryJoin::firstStep(ActionItem* base) {
  auto* self = static_cast<InMemoryJoin*>(base);
  // Read before the roles part, because both depend on it: a clone without rows ends at once,
  // while the master goes on to masterStart with a null row.
  OneRow* first = self->getNextRowFromInPin(0);
  if (ParallelInstances::isClone(*self)) return self->cloneStart(first);
  return self->masterStart(first);
}

// Ends the master's first step after a failure: the clones see the stopped run and end.
bool InMemoryJoin::stopMaster() {
  parallel_.withhold(*this);
  stepFunction = &InMemoryJoin::finishedStep;
  return true;
}

// Installed by stopMaster, so that a further call ends at once without reading a pin.
bool InMemoryJoin::finishedStep(ActionItem*) {
  return true;
}

// The vectors must be emptied before a load, because resolveSlave appends to them.
void InMemoryJoin::resetSlave() {
  SlaveTable& slave = slave_;
  slave.empty = false;
  slave.inlineRecords = false;
  slave.key = SlaveKey();
  slave.sources.clear();
  slave.names.clear();
  slave.metas.clear();
  slave.layout.release();
  slave.index.reset();
  slave.store.reset();
}

// Keys and output description are resolved before loadSlave, so that a wrong key stops the run
// before the table is filled. Without a first row the table is still built for the clones, and
// each clone then resolves the pin-0 side from its own first row.
bool InMemoryJoin::masterStart(OneRow* first) {
  if (!masterMustLoad(*this, first)) return stopMaster();

  resetSlave();
  // The master reads its own table through the same pointers a clone uses, so the steps need not
  // tell the two apart.
  run_.slave = &slave_;
  run_.layout = &slave_.layout;
  OneRow* slaveFirst = getNextRowFromInPin(1);
  if (!slaveFirst) {
    logWarning(this, "No rows on pin 1?");
    slave_.empty = true;
    // The result can be ignored: with slave_.empty set, prepareMain returns false on its only
    // path.
    if (first) prepareMain(first);
    parallel_.publish(*this);
    return first ? startRows(first) : true;
  }

  // Only tests that the key can be found; prepareMain finds it again and keeps the column number.
  if (first && findMainKey(this, *first, mainKey) < 0) return stopMaster();
  if (resolveSlave(slaveFirst)) return stopMaster();
  if (first && prepareMain(first)) return stopMaster();

  // For descriptions alone no index is built, and one sample row made from the two first rows is
  // enough. The clones are still released; their startRows returns before any lookup.
  if (!mustComputeFull()) {
    if (first) emitDescriptionRow(first, slaveFirst);
    parallel_.publish(*this);
    return true;
  }
  if (loadSlave(slaveFirst)) return stopMaster();
  // The build comes after the last append, because it sets the chain links that nextDuplicate
  // follows.
  if (slave_.key.form->build(*slave_.index)) {
    stopAfterLoggedFailure(this);  // the index logged why
    return stopMaster();
  }
  parallel_.publish(*this);
  return first ? startRows(first) : true;
}

// The slave key and the selected slave columns, from the first row of pin 1.
bool InMemoryJoin::resolveSlave(OneRow* slaveFirst) {
  SlaveTable& slave = slave_;
  if (!resolveSlaveKey(this, *slaveFirst, slaveKey, &slave.key)) return true;

  QVector<int> sources;
  if (copyAll) {
    slave.layout.initAllBut(*slaveFirst, slave.key.column, &sources);
  } else {
    QStringList names;
    // Naming the key column in the list has no effect: it is dropped here by its exact name, as
    // initAllBut drops it by its column number.
    for (const QString& name : content)
      if (name != slaveKey) names << name;
    if (slave.layout.initFromNames(*slaveFirst, names, &sources))
      return stopAfterLoggedFailure(this);
  }
  // Without a text column all records have the same size and fit directly into the index payload,
  // which saves the reference and one memory access per match. This also holds when no slave
  // column is selected.
  slave.inlineRecords = slave.layout.countU() == 0;
  // Names and types are kept in the table because prepareMain, which a clone may run too, sees
  // only a pin-0 row.
  for (int source : sources) {
    slave.sources.push_back(source);
    slave.names.push_back(slaveFirst->colName(source));
    slave.metas.push_back(MetaInfo(slaveFirst->getMetaType(source), -1));
  }
  return false;
}

bool InMemoryJoin::loadSlave(OneRow* slaveFirst) {
  SlaveTable& slave = slave_;
  const auto blockBytes = static_cast<std::uint32_t>(dataBlockSize) * 1024;
  const auto fixedBytes = static_cast<std::uint32_t>(slave.layout.fixedSize());
  // Fails before the table is filled when even the fixed part of a record cannot fit into a block
  // beside the block's link.
  if (fixedBytes > blockBytes - SlaveRecordStore::kLinkBytes)
    return failLookup(this, "Memory Buffer Size is too small");
  // With a text column a payload takes 4 bytes of link and 4 of reference, 8 in all; otherwise it
  // is the link followed by the packed columns.
  const std::uint32_t payloadBytes =
      kRecordOffset + (slave.inlineRecords ? fixedBytes : kReferenceBytes);
  slave.index =
      std::make_unique<KeyIndex>(kLookupIndexBlockBytes, payloadBytes, KeyIndex::kChainAll);
  if (!slave.inlineRecords) slave.store = std::make_unique<SlaveRecordStore>(blockBytes);
  const QString noMemory = "InMemoryJoin: not enough memory for the table of pin 1.";
  return readSlaveRows(*this, slaveFirst, [&](const OneRow& row) {
    char* payload = slave.key.form->append(*slave.index, row.colPtr(slave.key.column));
    if (!payload) return failLookup(this, noMemory);
    if (slave.inlineRecords) {
      slave.layout.pack(row, payload + kRecordOffset);
      return false;
    }
    const auto bytes = static_cast<std::uint32_t>(slave.layout.packedSize(row));
    char* dest = nullptr;
    std::uint32_t ref = 0;
    // The two failures get different messages because a larger dataBlockSize helps when one row's
    // texts outgrow a block, but not when memory runs out.
    switch (slave.store->reserve(bytes, &dest, &ref)) {
      case SlaveRecordStore::Reserve::kOk:
        break;
      case SlaveRecordStore::Reserve::kTooLarge:
        return failLookup(this, "Memory Buffer Size is too small");
      case SlaveRecordStore::Reserve::kNoMemory:
        return failLookup(this, noMemory);
    }
    slave.layout.pack(row, dest);
    std::memcpy(payload + kRecordOffset, &ref, 4);  // the chain link stays 0 until the build
    return false;
  });
}

// The pin-0 side, from this instance's first row: the key, its meta-type, the output
// description and the steps. True when the run stops.
bool InMemoryJoin::prepareMain(OneRow* first) {
  const SlaveTable& slave = *run_.slave;
  RunState& run = run_;
  run.mainColumns = first->count();
  run.out = getOutputRowForOutputPin(0);
  OneRow* out = run.out;
  // Without a pin-1 row no slave column is known, so the output has the pin-0 columns alone and
  // mainKey is not looked up.
  if (slave.empty) {
    out->copyDescriptionFrom(*first);
    for (int i = 0; i < run.mainColumns; ++i) out->setColName(i, prefixMain + first->colName(i));
    run.mainReady = true;
    chooseSteps();
    return false;
  }
  run.mainKeyColumn = findMainKey(this, *first, mainKey);
  if (run.mainKeyColumn < 0) return true;
  // The lookup functions are chosen by the slave key's type and read the pin-0 value as that type,
  // so both types must agree.
  if (keyTypesDiffer(this, first->getMetaType(run.mainKeyColumn), slave.key.type)) return true;
  const int slaveColumns = static_cast<int>(slave.names.size());
  out->setNumberOfColumns(run.mainColumns + slaveColumns);
  for (int i = 0; i < run.mainColumns; ++i) {
    out->setColName(i, prefixMain + first->colName(i));
    out->setMetaType(i, MetaInfo(first->getMetaType(i), -1));
  }
  for (int j = 0; j < slaveColumns; ++j) {
    out->setColName(run.mainColumns + j, prefixSlave + slave.names[j]);
    out->setMetaType(run.mainColumns + j, slave.metas[j]);
  }
  out->setSortInfos({});
  // A clone that finds this set in the master copies the column numbers and steps instead of
  // resolving them again.
  run.mainReady = true;
  chooseSteps();
  return false;
}

void InMemoryJoin::chooseSteps() {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  if (slave.empty) {
    // An inner join with an empty pin 1 has no output, and the null step makes startRows end at
    // once. A description-only run still gets the pass-through step, so that one row describes the
    // output.
    const bool nothing = jm == 1 && mustComputeFull();
    run.steady = nothing ? nullptr : &InMemoryJoin::passThroughStep;
    run.handle = nothing ? nullptr : &InMemoryJoin::passRow;
    return;
  }
  const bool inner = jm == 1;
  switch (slave.key.type) {
    case 'K':
      pickSteps<&findIntKey, &findIntKeys>(inner, slave.inlineRecords);
      break;
    case 'F':
      pickSteps<&findDoubleKey, &findDoubleKeys>(inner, slave.inlineRecords);
      break;
    default:
      pickSteps<&findTextKey, &findTextKeys>(inner, slave.inlineRecords);
      break;
  }
}

// Turns the two flags into template arguments, so that they are not tested per row. steady and
// handle must get the same arguments: handle treats the first pin-0 row, steady the later ones.
template <InMemoryJoin::Find find, InMemoryJoin::FindMany findMany>
void InMemoryJoin::pickSteps(bool inner, bool inlined) {
  RunState& run = run_;
  if (inner && inlined) {
    run.steady = &steadyStep<findMany, true, true>;
    run.handle = &joinRow<find, true, true>;
  } else if (inner) {
    run.steady = &steadyStep<findMany, true, false>;
    run.handle = &joinRow<find, true, false>;
  } else if (inlined) {
    run.steady = &steadyStep<findMany, false, true>;
    run.handle = &joinRow<find, false, true>;
  } else {
    run.steady = &steadyStep<findMany, false, false>;
    run.handle = &joinRow<find, false, false>;
  }
}

// Holds one pointer per slave column in output order, so that emitRow can fill an unmatched row
// with one memcpy. The const is cast away to fit the output row's type; nothing here writes
// through these pointers.
void InMemoryJoin::prepareNulls() {
  const SlaveTable& slave = *run_.slave;
  run_.nulls.clear();
  for (const MetaInfo& meta : slave.metas)
    run_.nulls.push_back(const_cast<char*>(nullValueFor(meta.type)));
}

// The description-only pass: one row, the first master row with the first slave row.
void InMemoryJoin::emitDescriptionRow(OneRow* first, OneRow* slaveFirst) {
  char** cols = run_.out->getAllColForWrite();
  std::memcpy(cols, first->columns(), sizeof(char*) * run_.mainColumns);
  // Nothing has been packed in this pass, so the slave columns point straight into the pin-1 row;
  // sources maps output position j to its column there.
  for (std::size_t j = 0; j < slave_.sources.size(); ++j)
    cols[run_.mainColumns + j] = const_cast<char*>(slaveFirst->colPtr(slave_.sources[j]));
  setRowReadyForOutput(0);
}

// Installs the steady step and handles the first master row as it would.
bool InMemoryJoin::startRows(OneRow* first) {
  if (!run_.steady) return true;
  prepareNulls();
  // Must be set before handle runs: when the first row has several matches, emitRow replaces it
  // with chainStep, which later goes back to run_.steady.
  stepFunction = run_.steady;
  // Reached by a clone, or by a master with an empty pin 1. No index exists here, so the row gets
  // null slave columns and handle is not called.
  if (!mustComputeFull()) {
    char** cols = run_.out->getAllColForWrite();
    std::memcpy(cols, first->columns(), sizeof(char*) * run_.mainColumns);
    for (std::size_t j = 0; j < run_.nulls.size(); ++j) cols[run_.mainColumns + j] = run_.nulls[j];
    setRowReadyForOutput(0);
    return true;
  }
  return run_.handle(this, first);
}

bool InMemoryJoin::cloneStart(OneRow* first) {
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<InMemoryJoin>(*this);
  if (!awaitSlaveOfMaster(
          *this, parallel_, master->parallel_,
          "InMemoryJoin: the master instance released its clones without the table of pin 1."))
    return true;
  // Read only after the wait above, since the master fills these fields during its first step.
  const RunState& from = master->run_;
  run_.slave = &master->slave_;
  run_.cloneLayout.copyLayout(master->slave_.layout);
  run_.layout = &run_.cloneLayout;
  run_.out = getOutputRowForOutputPin(0);
  // Not set when the master's own part of pin 0 was empty; this clone then resolves the key and
  // output from its own first row.
  if (from.mainReady) {
    run_.mainColumns = from.mainColumns;
    run_.mainKeyColumn = from.mainKeyColumn;
    run_.steady = from.steady;
    run_.handle = from.handle;
    run_.mainReady = true;
    copyMetaFromMasterAction();
  } else if (prepareMain(first)) {
    return true;
  }
  return startRows(first);
}

// --- steady state

bool InMemoryJoin::passThroughStep(ActionItem* base) {
  auto* self = static_cast<InMemoryJoin*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? passRow(self, row) : true;
}

bool InMemoryJoin::passRow(InMemoryJoin* self, OneRow* row) {
  std::memcpy(self->run_.out->getAllColForWrite(), row->columns(),
              sizeof(char*) * self->run_.mainColumns);
  self->setRowReadyForOutput(0);
  return false;
}

template <bool Inline>
const char* InMemoryJoin::recordOf(const SlaveTable& slave, const char* payload) {
  // With inline records the store is never created, so this path must not touch it.
  if constexpr (Inline) return payload + kRecordOffset;
  std::uint32_t ref;
  // Copied bytewise, so the reference needs no alignment inside the payload.
  std::memcpy(&ref, payload + kRecordOffset, kReferenceBytes);
  return slave.store->at(ref);
}

// Emits the master rows read ahead, in order; reads and looks up the next run when they are
// done. An inner join passes over rows without a match within the same call.
template <InMemoryJoin::FindMany findMany, bool Inner, bool Inline>
bool InMemoryJoin::steadyStep(ActionItem* base) {
  auto* self = static_cast<InMemoryJoin*>(base);
  RunState& run = self->run_;
  for (;;) {
    if (run.aheadNext == run.ahead.count() && !self->readAhead<findMany, Inline>()) return true;
    // Advanced before the row is emitted, so that after a chain of matches the steady step goes on
    // with the next row.
    const int i = run.aheadNext++;
    const char* payload = run.found[i];
    if constexpr (Inner) {
      if (!payload) continue;
    }
    return self->emitRow<Inline>(run.ahead.row(i), payload);
  }
}

// Reads the next run of master rows, finds their keys together and prefetches the records of
// the matches. False at the end of pin 0 or when the run stopped.
template <InMemoryJoin::FindMany findMany, bool Inline>
bool InMemoryJoin::readAhead() {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  // found is overwritten from the start, so every row of the previous run must have been emitted
  // before this call.
  run.aheadNext = 0;
  if (!run.ahead.read(*this, "InMemoryJoin: not enough memory for the rows of pin 0.") ||
      runStopped(this))
    return false;
  const int n = run.ahead.count();
  findMany(*slave.index, run.ahead.values(run.mainKeyColumn), n, run.found);
  // Inline records lie in the index payload itself, so only records in separate blocks are fetched
  // ahead.
  if constexpr (!Inline) {
    for (int i = 0; i < n; ++i)
      if (run.found[i]) __builtin_prefetch(recordOf<false>(slave, run.found[i]));
  }
  return true;
}

// Looks up one row at a time. startRows uses it for the first pin-0 row, which was read before any
// run was read ahead.
template <InMemoryJoin::Find find, bool Inner, bool Inline>
bool InMemoryJoin::joinRow(InMemoryJoin* self, OneRow* row) {
  RunState& run = self->run_;
  const SlaveTable& slave = *run.slave;
  const char* payload = find(*slave.index, row->colPtr(run.mainKeyColumn));
  if constexpr (Inner) {
    // Rows without a match give nothing: read on to the next match in the same call.
    while (!payload) {
      // The loop can pass over many rows without returning to the host, so it checks for a stopped
      // run itself.
      if (runStopped(self)) return true;
      row = self->getNextRowFromInPin(0);
      if (!row) return true;
      payload = find(*slave.index, row->colPtr(run.mainKeyColumn));
    }
  }
  return self->emitRow<Inline>(row->columns(), payload);
}

// One output row: the master's columns with the first match, or with nulls; the further
// matches follow through chainStep.
template <bool Inline>
bool InMemoryJoin::emitRow(char* const* master, const char* payload) {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  char** cols = run.out->getAllColForWrite();
  std::memcpy(cols, master, sizeof(char*) * run.mainColumns);
  // Only an outer join gets here with a null payload; the inner variants skip such rows before the
  // call.
  if (!payload) {
    std::memcpy(cols + run.mainColumns, run.nulls.data(), sizeof(char*) * run.nulls.size());
    setRowReadyForOutput(0);
    return false;
  }
  run.layout->unpack(cols + run.mainColumns, recordOf<Inline>(slave, payload));
  setRowReadyForOutput(0);
  // A key found three times on pin 1 gives one row here and two more from chainStep.
  if (const char* next = slave.index->nextDuplicate(payload)) {
    run.chain = next;
    stepFunction = &InMemoryJoin::chainStep<Inline>;
  }
  return false;
}

// The further matches of the current master row; its columns are still in the output row.
template <bool Inline>
bool InMemoryJoin::chainStep(ActionItem* base) {
  auto* self = static_cast<InMemoryJoin*>(base);
  RunState& run = self->run_;
  const SlaveTable& slave = *run.slave;
  char** cols = run.out->getAllColForWrite();
  // Only the slave columns are rewritten. The pin-0 pointers stay usable because no further pin-0
  // row is read until the chain ends.
  run.layout->unpack(cols + run.mainColumns, recordOf<Inline>(slave, run.chain));
  self->setRowReadyForOutput(0);
  run.chain = slave.index->nextDuplicate(run.chain);
  // Switched back together with the last match, so the next call already reads on in pin 0.
  if (!run.chain) self->stepFunction = run.steady;
  return false;
}
