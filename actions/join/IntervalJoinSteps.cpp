// IntervalJoin: the steady state. Each step makes at most one row ready: a main row with its
// first match (the further ones follow one per step), with nulls, or passed through.

#include <cmath>
#include <cstring>

#include "actions/join/IntervalJoin.h"
#include "actions/join/SlaveKeyLoader.h"
#include "host/api/ActionFailure.h"

using namespace kestrilo;

bool IntervalJoin::steadyStep(ActionItem* base) {
  auto* self = static_cast<IntervalJoin*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->joinRow(row) : true;
}

// The further matches of the current main row; its columns are still in the output row.
bool IntervalJoin::matchStep(ActionItem* base) {
  auto* self = static_cast<IntervalJoin*>(base);
  self->emitMatch();
  if (self->run_.next == self->run_.matches.size()) self->stepFunction = &IntervalJoin::steadyStep;
  return false;
}

bool IntervalJoin::passThroughStep(ActionItem* base) {
  auto* self = static_cast<IntervalJoin*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  if (!row) return true;
  self->passRow(*row);
  return false;
}

// A main bound as a double; true (the run stops) when it does not convert.
bool IntervalJoin::readMain(const OneRow& row, int column, const QString& name, double* value) {
  bool ok = false;
  *value = row.colAsDouble(column, &ok);
  if (ok) return false;
  return failLookup(
      this, QString("Error: column '") + name +
                QString("' on pin 0 is not a number: content is :'%1'").arg(row.col(column)));
}

// Rows for `row`, or for the next main row that gives any.
bool IntervalJoin::joinRow(OneRow* row) {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  for (;;) {
    run.matches.clear();
    run.next = 0;
    const Index* index = nullptr;
    if (run.partitionColumn >= 0) {
      auto it = slave.partitions.constFind(row->colForHash(run.partitionColumn));
      if (it != slave.partitions.constEnd()) index = &slave.indexes[*it];
    } else if (!slave.indexes.empty()) {
      index = &slave.indexes[0];
    }
    if (index) {
      double low = 0, high = 0;
      if (readMain(*row, run.lowColumn, mainLowKey, &low)) return true;
      if (mode != 0 && readMain(*row, run.highColumn, mainHighKey, &high)) return true;
      if (std::isfinite(low) && (mode == 0 || std::isfinite(high))) {
        if (mode == 0)
          index->intervals->findPoint(low, &run.matches);
        else if (mode == 1)
          index->intervals->findOverlapping(low, high, &run.matches, &run.marks);
        else
          index->points->findInside(low, high, &run.matches);
      }
    }
    if (!run.matches.empty()) {
      run.index = index;
      // The stored rows of the matches are asked for at once, so that their misses overlap.
      for (std::size_t m = 0; m < run.matches.size() && m < 8; ++m)
        __builtin_prefetch(slave.records->at(refOf(*index, run.matches[m])));
      std::memcpy(run.out->getAllColForWrite(), row->columns(), sizeof(char*) * run.mainColumns);
      emitMatch();
      if (run.next < run.matches.size()) stepFunction = &IntervalJoin::matchStep;
      return false;
    }
    if (outputRowWhenNoMatch) {
      emitWithNulls(*row);
      return false;
    }
    if (runStopped(this)) return true;
    row = getNextRowFromInPin(0);
    if (!row) return true;
  }
}

std::uint32_t IntervalJoin::refOf(const Index& index, std::uint32_t entry) {
  return index.points ? index.points->ref(entry) : index.intervals->ref(entry);
}

void IntervalJoin::emitMatch() {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  const std::uint32_t ref = refOf(*run.index, run.matches[run.next++]);
  slave.layout.unpack(run.out->getAllColForWrite() + run.mainColumns, slave.records->at(ref));
  setRowReadyForOutput(0);
}

void IntervalJoin::emitWithNulls(const OneRow& row) {
  RunState& run = run_;
  char** cols = run.out->getAllColForWrite();
  std::memcpy(cols, row.columns(), sizeof(char*) * run.mainColumns);
  std::memcpy(cols + run.mainColumns, run.nulls.data(), sizeof(char*) * run.nulls.size());
  setRowReadyForOutput(0);
}

void IntervalJoin::passRow(const OneRow& row) {
  std::memcpy(run_.out->getAllColForWrite(), row.columns(), sizeof(char*) * run_.mainColumns);
  setRowReadyForOutput(0);
}
