// Join: the steady-state steps of the twelve modes, and the key groups they share.
// Each step makes at most one row ready and returns false, or returns true at the end.

#include <cstdint>
#include <cstring>

#include "actions/join/Join.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

StepFunction Join::steadyStep() const {
  switch (joinMode) {
    case 0:
    case 1:
      return &Join::stepLookup;
    case 2:
      return &Join::stepFullFirst;
    case 3:
    case 9:
      return &Join::stepAnti;
    case 4:
    case 10:
      return &Join::stepExclusive;
    case 5:
      return &Join::stepSideBySide;
    case 6:
    case 7:
      return &Join::stepGroups;
    case 8:
      return &Join::stepFullGroups;
    default:
      return &Join::stepCross;
  }
}

// --- key groups

int Join::keptLength(const char* kept) const {
  const SortType sort = comparator_.sortType();
  const char meta = comparator_.metaType();
  if (sort == 'A' || sort == 'Z') return encodedTextLength(kept);
  if (meta == 'K') return 4;
  if (meta == 'F') return 8;
  return (joinMode == 4 || joinMode == 10) ? encodedTextLength(kept) : 8;
}

// A master row starts a new group when its key differs from the kept one. Keys that keep to the
// same bytes stay one group even where the order does not call them equal (two texts that are
// no numbers, one NaN), so that the later rows of a group still meet the slave rows it matched.
bool Join::startsGroup(const char* masterKey) {
  if (!comparator_.isNewKey(masterKey)) return false;
  const char* old = comparator_.keptKey();
  if (!old || !run_.keptBytesDecide) {
    comparator_.keepKey(masterKey);
    return true;
  }
  const int length = keptLength(old);
  if (length == 4 || length == 8) {
    std::uint64_t before = 0, after = 0;
    std::memcpy(&before, old, length == 4 ? 4 : 8);
    comparator_.keepKey(masterKey);
    std::memcpy(&after, comparator_.keptKey(), length == 4 ? 4 : 8);
    return before != after;
  }
  run_.previousKept.assign(old, old + length);
  comparator_.keepKey(masterKey);
  const char* now = comparator_.keptKey();
  return keptLength(now) != length || std::memcmp(now, run_.previousKept.data(), length) != 0;
}

// --- reading; each returns true when the run was stopped

bool Join::readMaster() {
  run_.master = getNextRowFromInPin(0);
  return runStopped(this);
}

bool Join::readSlave(SlavePin& slave) {
  slave.row = getNextRowFromInPin(slave.pin);
  return runStopped(this);
}

// Moves the slave pin past the rows before the kept key and records whether the group matches.
bool Join::advance(SlavePin& slave) {
  const char* kept = comparator_.keptKey();
  int order = 1;
  while (slave.row &&
         (order = comparator_.compareKeys(kept, slave.row->colPtr(slave.keyColumn))) > 0)
    if (readSlave(slave)) return true;
  slave.match = slave.row && order == 0;
  return false;
}

// Packs the slave rows equal to the kept key into the arena, reset first.
bool Join::packGroup(SlavePin& slave) {
  RunState& run = run_;
  run.arena.reset();
  run.packed.clear();
  const char* kept = comparator_.keptKey();
  while (slave.row && comparator_.compareKeys(kept, slave.row->colPtr(slave.keyColumn)) == 0) {
    const std::int32_t size = run.layout.packedSize(*slave.row);
    char* record = run.arena.alloc(size > 0 ? size : 1);
    run.layout.pack(*slave.row, record);
    run.packed.push_back(record);
    if (readSlave(slave)) return true;
  }
  return false;
}

bool Join::drain(int pin) {
  for (;;) {
    activityState = 10;
    if (!getNextRowFromInPin(pin) || runStopped(this)) return true;
  }
}

// Pin 0 ended: modes 0 read one more row of each slave pin; closeB reads them to their end.
bool Join::finishMaster() {
  const int mode = joinMode;
  const bool closes =
      closeB && (mode == 0 || mode == 1 || mode == 3 || mode == 6 || mode == 7 || mode == 9);
  for (SlavePin& slave : run_.slaves) {
    if (!slave.row) continue;
    if (mode == 0 && readSlave(slave)) return true;
    if (closes && slave.row) drain(slave.pin);
  }
  return true;
}

// --- output rows

void Join::writeMaster(char** cols) const {
  std::memcpy(cols, run_.master->columns(), sizeof(char*) * run_.masterColumns);
}

void Join::writeSlave(char** cols, const SlavePin& slave, const OneRow& row) const {
  char** to = cols + slave.outStart;
  char* const* from = row.columns();
  if (slave.keyColumn < 0) {
    std::memcpy(to, from, sizeof(char*) * slave.columns);
    return;
  }
  // Rows are narrow: a plain loop beats two library copies of a few pointers.
  for (int c = 0; c < slave.keyColumn; ++c) *to++ = from[c];
  for (int c = slave.keyColumn + 1; c < slave.columns; ++c) *to++ = from[c];
}

void Join::writeNull(char** cols, const SlavePin& slave) const {
  if (!slave.nullPart.empty())
    std::memcpy(cols + slave.outStart, slave.nullPart.data(),
                sizeof(char*) * slave.nullPart.size());
}

// The master's nulls with its key taken from the slave row, then the slave row without its key.
void Join::writeSlaveOnly(char** cols, const SlavePin& slave) const {
  std::memcpy(cols, run_.nullMaster.data(), sizeof(char*) * run_.masterColumns);
  cols[run_.masterKey] = slave.row->getAllColForWrite()[slave.keyColumn];
  writeSlave(cols, slave, *slave.row);
}

bool Join::rowOut() {
  setRowReadyForOutput(0);
  return false;
}

// --- step shapes the modes share; each returns what the step returns

// The master row with nulls for the slave part, then the next master row.
bool Join::emitMasterAlone(char** cols, const SlavePin& slave) {
  writeMaster(cols);
  writeNull(cols, slave);
  rowOut();
  return readMaster();
}

// The slave row with a null master part (the key from the slave), then the next slave row.
bool Join::emitSlaveAlone(char** cols, SlavePin& slave) {
  writeSlaveOnly(cols, slave);
  rowOut();
  return readSlave(slave);
}

// The master row with the next packed slave row; the next master row after the last one.
bool Join::emitPacked(char** cols, const SlavePin& slave) {
  RunState& run = run_;
  writeMaster(cols);
  run.layout.unpack(cols + slave.outStart, run.packed[run.position++]);
  rowOut();
  if (run.position < run.packed.size()) return false;
  run.pending = false;
  return readMaster();
}

// An inner join's master row without a match: the next one, or the end once pin 1 ended.
// True when the step ends.
bool Join::skipUnmatched(const SlavePin& slave) {
  if (!slave.row) {
    if (closeB) drain(0);
    return true;
  }
  return readMaster();
}

// The current master key against the slave pin's, -1 once that pin ended.
// REQUIRES: a current master row.
int Join::masterOrder(const SlavePin& slave) {
  if (!slave.row) return -1;
  return comparator_.compareKeys(run_.master->colPtr(run_.masterKey),
                                 slave.row->colPtr(slave.keyColumn));
}

// --- modes 0 and 1: the first matching row of each slave pin

bool Join::stepLookup(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  for (;;) {
    if (!run.master) return self->finishMaster();
    if (self->startsGroup(run.master->colPtr(run.masterKey)))
      for (SlavePin& slave : run.slaves)
        if (self->advance(slave)) return true;
    SlavePin& first = run.slaves[0];
    if (self->joinMode == 1 && !first.match) {
      if (self->skipUnmatched(first)) return true;
      continue;
    }
    char** cols = run.out->getAllColForWrite();
    self->writeMaster(cols);
    for (const SlavePin& slave : run.slaves) {
      if (slave.match)
        self->writeSlave(cols, slave, *slave.row);
      else
        self->writeNull(cols, slave);
    }
    self->rowOut();
    return self->readMaster();
  }
}

// --- mode 2: full outer join, each slave row joined to the master rows of its first match

bool Join::stepFullFirst(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  SlavePin& slave = run.slaves[0];
  char** cols = run.out->getAllColForWrite();
  for (;;) {
    int order = 1;  // after pin 0's end only slave rows are left
    if (run.master)
      order = self->masterOrder(slave);
    else if (!slave.row)
      return true;
    if (order <= 0) {
      self->writeMaster(cols);
      if (order == 0) {
        self->writeSlave(cols, slave, *slave.row);
        run.slaveMet = true;
      } else {
        self->writeNull(cols, slave);
      }
      self->rowOut();
      return self->readMaster();
    }
    if (run.slaveMet) {
      run.slaveMet = false;
      if (self->readSlave(slave)) return true;
      continue;
    }
    return self->emitSlaveAlone(cols, slave);
  }
}

// --- modes 3 and 9: master rows whose key is not on pin 1

bool Join::stepAnti(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  SlavePin& slave = run.slaves[0];
  for (;;) {
    if (!run.master) return self->finishMaster();
    if (self->startsGroup(run.master->colPtr(run.masterKey)) && self->advance(slave)) return true;
    const bool kept = !slave.match;
    if (kept) {
      self->writeMaster(run.out->getAllColForWrite());
      self->rowOut();
    }
    if (self->readMaster()) return true;
    if (kept) return false;
  }
}

// --- modes 4 and 10: the rows of each side whose key is not on the other

bool Join::stepExclusive(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  SlavePin& slave = run.slaves[0];
  SortedKeyComparator& cmp = self->comparator_;
  char** cols = run.out->getAllColForWrite();
  for (;;) {
    if (!run.master && !slave.row) return true;
    const int order = run.master ? self->masterOrder(slave) : 1;
    if (order < 0) return self->emitMasterAlone(cols, slave);
    if (order > 0) return self->emitSlaveAlone(cols, slave);
    cmp.keepKey(run.master->colPtr(run.masterKey));
    const char* kept = cmp.keptKey();
    while (run.master && cmp.compareKeys(kept, run.master->colPtr(run.masterKey)) == 0)
      if (self->readMaster()) return true;
    while (slave.row && cmp.compareKeys(kept, slave.row->colPtr(slave.keyColumn)) == 0)
      if (self->readSlave(slave)) return true;
  }
}

// --- mode 5: every master row beside the first row of each slave pin

bool Join::stepSideBySide(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  if (!run.master) return true;
  char** cols = run.out->getAllColForWrite();
  self->writeMaster(cols);
  for (const SlavePin& slave : run.slaves)
    if (slave.present) self->writeSlave(cols, slave, *slave.row);
  self->rowOut();
  return self->readMaster();
}

// --- modes 6 and 7: every matching slave row, from the packed group

bool Join::stepGroups(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  SlavePin& slave = run.slaves[0];
  char** cols = run.out->getAllColForWrite();
  for (;;) {
    if (run.pending) return self->emitPacked(cols, slave);
    if (!run.master) return self->finishMaster();
    if (self->startsGroup(run.master->colPtr(run.masterKey))) {
      run.packed.clear();
      if (self->advance(slave)) return true;
      if (slave.match && self->packGroup(slave)) return true;
    }
    if (!run.packed.empty()) {
      run.pending = true;
      run.position = 0;
      continue;
    }
    if (self->joinMode == 7) {
      if (self->skipUnmatched(slave)) return true;
      continue;
    }
    return self->emitMasterAlone(cols, slave);
  }
}

// --- mode 8: full outer join with every match

bool Join::stepFullGroups(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  SlavePin& slave = run.slaves[0];
  SortedKeyComparator& cmp = self->comparator_;
  char** cols = run.out->getAllColForWrite();
  for (;;) {
    if (run.pending) return self->emitPacked(cols, slave);
    if (!run.master) return slave.row ? self->emitSlaveAlone(cols, slave) : true;
    const char* masterKey = run.master->colPtr(run.masterKey);
    if (run.groupActive) {
      if (!self->startsGroup(masterKey)) {
        run.pending = true;
        run.position = 0;
        continue;
      }
      run.groupActive = false;
    }
    const int order = self->masterOrder(slave);
    if (order < 0) return self->emitMasterAlone(cols, slave);
    if (order > 0) return self->emitSlaveAlone(cols, slave);
    cmp.keepKey(masterKey);
    if (self->packGroup(slave)) return true;
    run.groupActive = true;
    run.pending = true;
    run.position = 0;
  }
}

// --- mode 11: every master row with every pin-1 row

bool Join::stepCross(ActionItem* base) {
  auto* self = static_cast<Join*>(base);
  RunState& run = self->run_;
  if (!run.master) return true;
  char** cols = run.out->getAllColForWrite();
  self->writeMaster(cols);
  run.layout.unpack(cols + run.slaves[0].outStart, run.packed[run.position++]);
  self->rowOut();
  if (run.position < run.packed.size()) return false;
  run.position = 0;
  return self->readMaster();
}
