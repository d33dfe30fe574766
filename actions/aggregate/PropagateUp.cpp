// PropagateDown upward: a row whose filled columns are all present leaves at once; a row that
// misses one waits in the ring, with the rows read after it, until the values it misses arrive
// or its partition ends. The ring holds rows of one partition, oldest (the next to output) at
// `head`; it grows in place of dropping rows, its slots and their buffers are reused.
//
// For each filled column the value found below is kept with the number of the row holding
// it: it serves every row up to that one, so each row is searched at most once per column.

#include <algorithm>
#include <climits>
#include <cstring>

#include "actions/aggregate/PropagateDown.h"
#include "actions/aggregate/StepGuard.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

namespace {

constexpr std::size_t kFirstSlots = 10;
constexpr std::size_t kMaxGrowth = 1000000;  // slots added at a time
constexpr std::size_t kRecordSlack = 100;

}  // namespace

void PropagateDown::prepareUp(OneRow* first) {
  RunState& run = run_;
  run.layout.initAll(*first);
  run.ring.clear();
  run.ring.resize(kFirstSlots);
  run.head = run.stored = 0;
  run.headNumber = 0;
  run.found.assign(run.positions.size(), Found{});
  run.partitionEnded = run.pending = run.inputEnded = false;
}

bool PropagateDown::upStep(ActionItem* base) {
  auto* self = static_cast<PropagateDown*>(base);
  return runGuarded(self, [self] { return self->handleUp(); });
}

PropagateDown::StoredRow& PropagateDown::storedAt(std::size_t i) {
  RunState& run = run_;
  return run.ring[(run.head + i) % run.ring.size()];
}

PropagateDown::StoredRow& PropagateDown::store(const OneRow& row) {
  RunState& run = run_;
  if (run.stored == run.ring.size()) {
    // Full: the rows move to the front, in order, and new slots follow them.
    std::rotate(run.ring.begin(), run.ring.begin() + static_cast<std::ptrdiff_t>(run.head),
                run.ring.end());
    run.head = 0;
    run.ring.resize(run.ring.size() + std::min(run.ring.size(), kMaxGrowth));
  }
  StoredRow& slot = storedAt(run.stored);
  const auto bytes = static_cast<std::size_t>(run.layout.packedSize(row));
  if (slot.bytes.size() < bytes) slot.bytes.resize(bytes + kRecordSlack);
  slot.cols.resize(run.inputColumns);
  run.layout.packAndRebind(row, slot.cols.data(), slot.bytes.data());
  ++run.stored;
  return slot;
}

bool PropagateDown::isMissingAt(char* const* cols, std::size_t c) const {
  return run_.missing[c](cols[run_.positions[c]]);
}

// Finds the first present value of filled column c below the head row: among the stored
// rows, then in rows read from pin 0 (stored too) until one holds it or the partition ends.
// True when the run stopped meanwhile.
bool PropagateDown::findBelow(std::size_t c) {
  RunState& run = run_;
  Found& found = run.found[c];
  for (std::size_t i = 1; i < run.stored; ++i) {
    StoredRow& row = storedAt(i);
    if (!isMissingAt(row.cols.data(), c)) {
      found = Found{row.cols[run.positions[c]], run.headNumber + static_cast<long long>(i)};
      return false;
    }
  }
  const Found none{nullValueFor(run.types[c]), LLONG_MAX};
  if (run.partitionEnded) {
    found = none;
    return false;
  }
  for (;;) {
    OneRow* row = getNextRowFromInPin(0);
    if (runStopped(this)) return true;
    if (!row) {
      run.inputEnded = run.partitionEnded = true;
      found = none;
      return false;
    }
    if (run.partitionIndex >= 0 && run.partition.startsPartition(row->colPtr(run.partitionIndex))) {
      run.pending = run.partitionEnded = true;
      found = none;
      return false;
    }
    const long long number = run.headNumber + static_cast<long long>(run.stored);
    StoredRow& kept = store(*row);
    if (!isMissingAt(kept.cols.data(), c)) {
      found = Found{kept.cols[run.positions[c]], number};
      return false;
    }
  }
}

bool PropagateDown::handleUp() {
  RunState& run = run_;
  char** cols = run.out->getAllColForWrite();
  const std::size_t filled = run.positions.size();
  if (run.stored == 0) {
    OneRow* row = nullptr;
    if (run.pending) {
      run.pending = false;
      row = getCurRowFromInPin(0);
    } else if (!run.inputEnded) {
      row = getNextRowFromInPin(0);
    }
    if (!row) return true;
    if (run.partitionIndex >= 0) run.partition.startsPartition(row->colPtr(run.partitionIndex));
    run.partitionEnded = false;
    for (Found& f : run.found) f.until = -1;
    bool missing = false;
    for (std::size_t c = filled; c-- > 0 && !missing;) missing = isMissingAt(row->columns(), c);
    if (!missing) {
      std::memcpy(cols, row->columns(), sizeof(char*) * run.inputColumns);
      if (mode == 0)
        for (std::size_t c = 0; c < filled; ++c)
          cols[run.targets[c]] = row->columns()[run.positions[c]];
      setRowReadyForOutput(0);
      return false;
    }
    store(*row);
  }
  // The slot may move when the ring grows below; its pointer array does not.
  char* const* head = storedAt(0).cols.data();
  std::memcpy(cols, head, sizeof(char*) * run.inputColumns);
  for (std::size_t c = filled; c-- > 0;) {
    const char* value = head[run.positions[c]];
    if (run.missing[c](value)) {
      if (run.found[c].until < run.headNumber && findBelow(c)) return true;
      value = run.found[c].value;
    }
    cols[run.targets[c]] = const_cast<char*>(value);
  }
  run.head = (run.head + 1) % run.ring.size();
  --run.stored;
  ++run.headNumber;
  setRowReadyForOutput(0);
  return false;
}
