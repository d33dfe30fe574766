// TimeTravel's rings and steps after the first.
//
// Past ring: latency + 1 arenas used in turn. Arena a holds the packed selected columns of
// one row (past layout) and pastValues[a * n ..] points at them in past order. The output's
// past group u points at the arena of the row u rows back while the partition has one, else at
// the null group; the arena written next is the one latency + 1 rows back, which no output
// points at any more.
//
// Future ring (future > 0): future + 1 slots; a slot holds one whole row packed (future
// layout) with pointers to every column and to P's columns. It holds the row being output
// (at `read`) and the `buffered` - 1 rows after it, all of one partition: the first row of
// the next partition stays pin 0's current row until the ring is drained.

#include <cstring>

#include "actions/aggregate/TimeTravel.h"
#include "host/api/ActionFailure.h"

using namespace kestrilo;

bool TimeTravel::allocateRings(OneRow* first) {
  RunState& run = run_;
  const int n = static_cast<int>(run.selection.size());
  try {
    if (latency > 0) {
      run.pastArenas.clear();
      for (int a = 0; a <= latency; ++a) run.pastArenas.push_back(std::make_unique<RowBuffer>(0));
      run.pastValues.assign(static_cast<std::size_t>(latency + 1) * n, nullptr);
    }
    if (future > 0) {
      run.futureLayout.initAll(*first);
      run.futures.reset(new FutureSlot[future + 1]);
      for (int s = 0; s <= future; ++s) {
        run.futures[s].cols.assign(run.inputColumns, nullptr);
        run.futures[s].selected.assign(n, nullptr);
      }
    }
  } catch (const std::bad_alloc&) {
    releaseRings();
    return abortWithError(this, QString("ERROR in 'TimeTravel': not enough memory for rings of "
                                        "latency=%1 and future=%2 rows.\n")
                                    .arg(latency)
                                    .arg(future));
  }
  run.pastNext = run.pastKept = 0;
  run.write = run.read = run.buffered = 0;
  return false;
}

void TimeTravel::releaseRings() {
  RunState& run = run_;
  run.pastArenas.clear();
  run.pastArenas.shrink_to_fit();
  run.pastValues.clear();
  run.pastValues.shrink_to_fit();
  run.futures.reset();
}

// --- past

// Points the output's past block at the rows before the one being output.
void TimeTravel::fillPast() {
  RunState& run = run_;
  const int n = static_cast<int>(run.selection.size());
  const std::size_t bytes = sizeof(char*) * n;
  char** block = run.out->getAllColForWrite() + run.inputColumns;
  for (int u = 1; u <= latency; ++u, block += n) {
    if (u > run.pastKept) {
      std::memcpy(block, run.pastNulls.data(), bytes);
      continue;
    }
    int arena = run.pastNext - u;
    if (arena < 0) arena += latency + 1;
    std::memcpy(block, run.pastValues.data() + static_cast<std::size_t>(arena) * n, bytes);
  }
}

void TimeTravel::storePast(const OneRow& row) {
  RunState& run = run_;
  RowBuffer& arena = *run.pastArenas[run.pastNext];
  arena.reset();
  char* dest = arena.alloc(static_cast<std::size_t>(run.pastLayout.packedSize(row)));
  char** values =
      run.pastValues.data() + static_cast<std::size_t>(run.pastNext) * run.selection.size();
  run.pastLayout.packAndCollect(row, values, dest);
  if (++run.pastNext > latency) run.pastNext = 0;
  if (run.pastKept < latency) ++run.pastKept;
}

bool TimeTravel::handlePastRow(OneRow* row) {
  RunState& run = run_;
  std::memcpy(run.out->getAllColForWrite(), row->columns(), sizeof(char*) * run.inputColumns);
  const bool starts =
      run.keyIndex >= 0 ? run.partition.startsPartition(row->colPtr(run.keyIndex)) : !run.started;
  run.started = true;
  if (starts) {
    run.pastKept = 0;
    run.skipLeft = skip;
  }
  fillPast();
  storePast(*row);
  return finishRow();
}

// Makes the row ready unless it is one of the first `skip` of its partition.
bool TimeTravel::finishRow() {
  if (run_.skipLeft > 0) {
    --run_.skipLeft;
    return false;
  }
  setRowReadyForOutput(0);
  return false;
}

// --- future

void TimeTravel::storeFuture(const OneRow& row) {
  RunState& run = run_;
  FutureSlot& slot = run.futures[run.write];
  slot.arena.reset();
  char* dest = slot.arena.alloc(static_cast<std::size_t>(run.futureLayout.packedSize(row)));
  run.futureLayout.packAndRebind(row, slot.cols.data(), dest);
  const std::vector<int>& selection = run.selection;
  for (std::size_t j = 0; j < selection.size(); ++j) slot.selected[j] = slot.cols[selection[j]];
  if (++run.write > future) run.write = 0;
  ++run.buffered;
}

// Starts a partition with `row`: the ring takes it and the rows after it, up to future + 1
// rows, or to the partition's end. True when the run stopped meanwhile.
bool TimeTravel::fillPartition(OneRow* row) {
  RunState& run = run_;
  run.pastKept = 0;
  run.write = run.read = run.buffered = 0;
  run.step = Step::kLookAhead;
  for (int i = 0; i < future; ++i) {
    storeFuture(*row);
    row = getNextRowFromInPin(0);
    if (runStopped(this)) return true;
    if (!row || (run.keyIndex >= 0 && run.partition.startsPartition(row->colPtr(run.keyIndex)))) {
      run.step = Step::kDrain;
      return false;
    }
  }
  storeFuture(*row);
  return false;
}

bool TimeTravel::lookAhead() {
  RunState& run = run_;
  OneRow* row = getNextRowFromInPin(0);
  if (!row || (run.keyIndex >= 0 && run.partition.startsPartition(row->colPtr(run.keyIndex)))) {
    run.step = Step::kDrain;
    return emitRow();
  }
  storeFuture(*row);
  return emitRow();
}

// Outputs the row at the read slot, or, when the rows left are the partition's last
// skipFuture ones, starts the next partition (as many times as partitions are that short).
bool TimeTravel::emitRow() {
  RunState& run = run_;
  while (run.buffered <= run.margin) {
    OneRow* next = getCurRowFromInPin(0);
    if (runStopped(this) || !next) return true;
    run.skipLeft = skip;
    if (fillPartition(next)) return true;
  }
  --run.buffered;
  const int n = static_cast<int>(run.selection.size());
  const std::size_t bytes = sizeof(char*) * n;
  char** cols = run.out->getAllColForWrite();
  std::memcpy(cols, run.futures[run.read].cols.data(), sizeof(char*) * run.inputColumns);
  char** block = cols + run.inputColumns + static_cast<std::size_t>(latency) * n;
  for (int i = 1; i <= future; ++i, block += n) {
    if (i > run.buffered) {
      std::memcpy(block, run.futureNulls.data(), bytes);
      continue;
    }
    int slot = run.read + i;
    if (slot > future) slot -= future + 1;
    std::memcpy(block, run.futures[slot].selected.data(), bytes);
  }
  if (++run.read > future) run.read = 0;
  if (latency > 0) {
    fillPast();
    storePast(*run.out);
  }
  return finishRow();
}
