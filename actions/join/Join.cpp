// Join: settings, save, and the first step (checks, output description, null parts).
// The steady-state steps of the modes are in JoinModes.cpp.

#include "actions/join/Join.h"

#include <cstring>
#include <new>

#include "actions/join/JoinRanges.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"

using namespace kestrilo;

namespace {

// Lies outside the 0 to 7 that the table below covers, so an absent setting falls back to joinMode
// without the warning.
constexpr int kMergeModeAbsent = 9;
// Indexed by mergeMode, so the range check in the constructor has to follow its length. For
// example, mergeMode 1 gives joinMode 2 and mergeMode 5 gives joinMode 8.
constexpr int kMergeModeToJoinMode[] = {0, 2, 1, 3, 4, 8, 5, 0};

bool hasSeveralSlavePins(int mode) {
  return mode == 0 || mode == 5;
}
// In these modes no key is looked up: the slave's keyColumn stays -1 and all its columns go to the
// output.
bool keepsSlaveKey(int mode) {
  return mode == 5 || mode == 11;
}
bool isMasterOnly(int mode) {
  return mode == 3 || mode == 9;
}
bool packsGroups(int mode) {
  return mode == 6 || mode == 7 || mode == 8;
}
// Modes in which slave rows without a master still come out, so an empty pin 0 must not end the
// run at once.
bool passesSlaveThrough(int mode) {
  return mode == 2 || mode == 4 || mode == 8 || mode == 10;
}

}  // namespace

Join::Join(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  mergeMode_ = settings.integer("mergeMode", kMergeModeAbsent);
  if (mergeMode_ >= 0 && mergeMode_ <= 7) {
    joinMode = kMergeModeToJoinMode[mergeMode_];
  } else {
    if (mergeMode_ != kMergeModeAbsent)
      logWarning(this, QString("WARNING: Join: unknown mergeMode %1 ignored; joinMode is used.\n")
                           .arg(mergeMode_));
    joinMode = settings.integer("joinMode", 0);
  }
  keyA = settings.text("keyA", "");
  closeB = settings.flag("closeB", 0);
  slaveKeys = settings.textVector("SlaveKeys");
  // Entry 0 has to exist: startPassThrough reads it without checking the size.
  if (slaveKeys.isEmpty()) slaveKeys.append(QString(""));
  prefixes = settings.textVector("Prefixes");
  if (prefixes.size() < 2) {
    prefixes.append(QString(""));
    prefixes.append(QString(""));
  }
  variablePinCount = 1;
  inputPinCount = hasSeveralSlavePins(joinMode) ? prefixes.size() : 2;
}

Join::~Join() = default;

// Takes over the settings and what firstStep worked out, but no current row and no packed record.
// beginRange has to run before the first steady step, once the pins of this merge can be read.
Join::Join(const Join& prepared, RangeMergeTag) : ActionItem(prepared.node_, prepared.gp_) {
  joinMode = prepared.joinMode;
  keyA = prepared.keyA;
  closeB = prepared.closeB;
  slaveKeys = prepared.slaveKeys;
  prefixes = prepared.prefixes;
  mergeMode_ = prepared.mergeMode_;
  variablePinCount = prepared.variablePinCount;
  inputPinCount = prepared.inputPinCount;
  const RunState& from = prepared.run_;
  run_.slavePinCount = from.slavePinCount;
  run_.masterColumns = from.masterColumns;
  run_.masterKey = from.masterKey;
  run_.outColumns = from.outColumns;
  run_.slaves = from.slaves;
  // The copied pointers belong to the pins of `prepared`; beginRange reads this merge's own rows.
  for (SlavePin& slave : run_.slaves) slave.row = nullptr;
  run_.nullMaster = from.nullMaster;
  run_.keptBytesDecide = from.keptBytesDecide;
  // firstStep sets the layout up when pin 1 had a row, so a column count of 0 means there is
  // nothing to copy.
  if (packsGroups(joinMode) && from.layout.columnCount() > 0) run_.layout.copyLayout(from.layout);
  comparator_.configureLike(prepared.comparator_);
}

std::unique_ptr<Join> Join::makeRangeMerge() const {
  return std::unique_ptr<Join>(new Join(*this, RangeMergeTag{}));
}

void Join::beginRange() {
  RunState& run = run_;
  run.out = getOutputRowForOutputPin(0);
  run.master = getNextRowFromInPin(0);
  for (SlavePin& slave : run.slaves) {
    slave.match = false;
    // `present` describes the whole input, not the range: a pin with rows elsewhere but none here
    // keeps its output columns and starts with a null row.
    slave.row = slave.present ? getNextRowFromInPin(slave.pin) : nullptr;
  }
  run.slaveMet = run.groupActive = run.pending = false;
  run.position = 0;
  run.packed.clear();
  run.arena.reset();
  // A key kept from an earlier range could otherwise make the first master row look like the
  // continuation of a group.
  comparator_.forgetKey();
  stepFunction = steadyStep();
}

bool Join::rangeStep(ActionItem* base) {
  return static_cast<Join*>(base)->ranges_->step();
}

ActionItem* Join::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Join(std::move(node), gp);
}

void Join::save(SaveStream& out, QString indent) {
  // Mode 11 is tested before closeB, so a join that uses both is saved as 2.28.
  const double version = joinMode == 11 ? 2.28 : closeB ? 2.21 : 2.08;
  saveAI(out, indent, version);
  // The quote after keyA is left open; either the closeB piece or the end of the tag closes it. A
  // keyA of k with closeB set gives keyA='k' closeB='1'>.
  out << " joinMode='" << joinMode << "' keyA='" << xmlTool.toXML(keyA);
  if (closeB) out << "' closeB='1";
  out << "'>\n<SlaveKeys>";
  toXML(out, slaveKeys);
  out << "</SlaveKeys>\n<Prefixes>";
  toXML(out, prefixes);
  out << "</Prefixes>\n</Join>\n";
  xmlTool.freeBuffer();
}

// --- run

bool Join::initCompute() {
  run_.slaves.clear();
  run_.nullMaster.clear();
  run_.packed.clear();
  run_.master = nullptr;
  run_.out = nullptr;
  run_.slaveMet = run_.groupActive = run_.pending = false;
  run_.position = 0;
  if (joinMode < 0 || joinMode > 11) {
    abortWithError(this, QString("ERROR: Join: unknown join mode %1.\n").arg(joinMode));
    return true;
  }
  // Pin 0 is the master. The constructor leaves at least two prefixes, so its pin count gives at
  // least one slave, which firstStep needs for slaves[0].
  const int wired = inputPinCount - 1;
  if (joinMode == 5)
    run_.slavePinCount = wired;
  else if (joinMode == 0)
    run_.slavePinCount = slaveKeys.size() < 2 ? 1 : wired;
  else
    run_.slavePinCount = 1;
  // A slave pin without a key name would be joined on nothing.
  if (joinMode == 0 && wired > slaveKeys.size()) {
    // Three prefixes make two slave pins, so a single key name stops here, while surplus key names
    // are accepted.
    abortWithError(this, QString("ERROR: Join has %1 slave pins but SlaveKeys names only %2 "
                                 "key columns.\n")
                             .arg(wired)
                             .arg(slaveKeys.size()));
    return true;
  }
  return false;
}

void Join::resetCompute() {
  stepFunction = &Join::firstStep;
}

bool Join::endCompute() {
  // Goes first, because it was built on this Join, whose state the next lines release.
  ranges_.reset();
  run_.slaves.clear();
  run_.nullMaster.clear();
  run_.packed.clear();
  run_.packed.shrink_to_fit();
  run_.previousKept.clear();
  run_.layout.release();
  run_.arena.deepReset(0);
  run_.master = nullptr;
  run_.out = nullptr;
  comparator_.release();
  return false;
}

bool Join::stopRun() {
  return abortLoggedRun(this);
}

// --- first step

bool Join::firstStep(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  const int mode = self->joinMode;
  run.out = self->getOutputRowForOutputPin(0);
  run.master = self->getNextRowFromInPin(0);
  // The other modes end here, with neither a row nor an output description.
  if (!run.master) return passesSlaveThrough(mode) ? self->startPassThrough() : true;
  run.masterColumns = run.master->count();

  run.slaves.assign(run.slavePinCount, SlavePin());
  for (int i = 0; i < run.slavePinCount; ++i) {
    SlavePin& slave = run.slaves[i];
    slave.pin = i + 1;
    slave.row = self->getNextRowFromInPin(slave.pin);
    slave.present = slave.row != nullptr;
    slave.columns = slave.present ? slave.row->count() : 0;
    if (runStopped(self)) return true;
  }

  if (!keepsSlaveKey(mode)) {
    SortedKeyComparator& cmp = self->comparator_;
    // The master key is checked first, then the key of each slave that has rows. selectComparison
    // has to wait until all of them have been seen.
    if (cmp.checkMasterKey(*run.master, self->keyA)) return self->stopRun();
    run.masterKey = cmp.keyColumn();
    for (SlavePin& slave : run.slaves) {
      if (!slave.present) continue;
      slave.keyColumn = cmp.checkSlaveKey(*slave.row, self->slaveKeys[slave.pin - 1],
                                          QString("Pin %1").arg(slave.pin));
      if (slave.keyColumn < 0) return self->stopRun();
    }
    if (cmp.selectComparison(mode)) return self->stopRun();
    // Under these two sorts, meta-type 'F' sets the flag in any mode, 'K' leaves it off, and other
    // types set it except in modes 4 and 10.
    const bool numeric = cmp.sortType() == '0' || cmp.sortType() == '9';
    run.keptBytesDecide =
        numeric && (cmp.metaType() == 'F' || (cmp.metaType() != 'K' && mode != 4 && mode != 10));
  }
  SlavePin& first = run.slaves[0];
  if (mode == 11 && !first.present) return true;
  if (self->describeOutput()) return true;

  // When the full result is not wanted, one row is enough to carry the description. Its slave
  // parts are nulls, except in modes 5 and 11, which show the first slave rows.
  if (!self->mustComputeFull()) {
    char** cols = run.out->getAllColForWrite();
    self->writeMaster(cols);
    if (mode == 11)
      self->writeSlave(cols, first, *first.row);
    else if (mode == 5)
      for (const SlavePin& slave : run.slaves) {
        if (slave.present) self->writeSlave(cols, slave, *slave.row);
      }
    else if (!isMasterOnly(mode))
      for (const SlavePin& slave : run.slaves) self->writeNull(cols, slave);
    self->setRowReadyForOutput(0);
    return true;
  }

  if (packsGroups(mode) && first.present) run.layout.initAllBut(*first.row, first.keyColumn);
  if (mode == 11) {
    run.layout.initAll(*first.row);
    run.arena.reset();
    while (first.row) {
      self->activityState = 10;
      const std::int32_t size = run.layout.packedSize(*first.row);
      // A row that packs to nothing still asks the arena for one byte.
      char* record = run.arena.alloc(size > 0 ? size : 1);
      run.layout.pack(*first.row, record);
      run.packed.push_back(record);
      first.row = self->getNextRowFromInPin(1);
      if (runStopped(self)) return true;
    }
  }
  // Comes after the layout, key columns and null parts are ready, since makeRangeMerge copies them
  // from this Join.
  if (JoinRanges::appliesTo(*self)) {
    self->ranges_ = std::make_unique<JoinRanges>(*self);
    self->stepFunction = &Join::rangeStep;
  } else {
    self->stepFunction = self->steadyStep();
  }
  // No output row is ready yet and the first input rows are already read, so the chosen step runs
  // at once.
  return self->stepFunction(self);
}

// Names, meta-types and sort of the output; the null parts of every pin. True on error.
bool Join::describeOutput() {
  // Master columns come first, then the part of each slave that has rows, without its key. With 3
  // master columns and a slave of 4 columns including the key, the part starts at 3 and the total
  // is 6.
  RunState& run = run_;
  const int mode = joinMode;
  const OneRow& master = *run.master;
  int total = run.masterColumns;
  if (!isMasterOnly(mode)) {
    for (SlavePin& slave : run.slaves) {
      if (!slave.present) continue;
      slave.outStart = total;
      total += slave.keyColumn < 0 ? slave.columns : slave.columns - 1;
    }
  }
  run.outColumns = total;
  OneRow& out = *run.out;
  out.setNumberOfColumns(total);
  const QString masterPrefix = expandString(prefixes[0]);
  run.nullMaster.resize(run.masterColumns);
  for (int c = 0; c < run.masterColumns; ++c) {
    out.setColName(c, masterPrefix + master.colName(c));
    out.setMetaType(c, master.vMetaData()[c]);
    run.nullMaster[c] = nullValueFor(master.getMetaType(c));
  }
  if (!isMasterOnly(mode)) {
    for (SlavePin& slave : run.slaves) {
      if (!slave.present) continue;
      const QString prefix = expandString(prefixes[slave.pin]);
      const OneRow& row = *slave.row;
      int at = slave.outStart;
      for (int c = 0; c < slave.columns; ++c) {
        if (c == slave.keyColumn) continue;
        out.setColName(at, prefix + row.colName(c));
        out.setMetaType(at, row.vMetaData()[c]);
        // This appends, so it relies on firstStep having just created the SlavePin entries; a
        // second call on the same entries would double the nulls.
        slave.nullPart.push_back(nullValueFor(row.getMetaType(c)));
        ++at;
      }
    }
  }
  out.setSortInfos(master.getSortInfosDeep());
  return false;
}

// Pin 0 is empty in a mode that outputs slave rows: pin 1 comes out as it is, renamed.
bool Join::startPassThrough() {
  OneRow* row = getNextRowFromInPin(1);
  if (!row) return true;
  const QString& keyName = slaveKeys[0];
  const int key = row->getIndexOfColumn(keyName);
  if (key < 0) return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(keyName));
  OneRow& out = *getOutputRowForOutputPin(0);
  out.copyFrom(*row);
  // The key column takes the master's prefix. With prefixes m_ and s_, key id and column x come
  // out as m_id and s_x.
  for (int c = 0; c < row->count(); ++c)
    out.setColName(c, (c == key ? prefixes[0] : prefixes[1]) + row->colName(c));
  setRowReadyForOutput(0);
  if (!mustComputeFull()) return true;
  stepFunction = &Join::passThroughStep;
  return false;
}

bool Join::passThroughStep(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  OneRow* row = self->getNextRowFromInPin(1);
  if (!row || runStopped(self)) return true;
  OneRow& out = *self->getOutputRowForOutputPin(0);
  // Copies the column pointers, not the values, so the output row refers to the current input row.
  std::memcpy(out.getAllColForWrite(), row->columns(), sizeof(char*) * row->count());
  self->setRowReadyForOutput(0);
  return false;
}
