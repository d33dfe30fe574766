// Append: the steady-state steps (pin after pin, and in turn) and the row hand-out.

#include <cstring>

#include "actions/reshape/Append.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

// The held row of a pin, else its next one; null at its end (and after it, without reading).
OneRow* Append::readPin(int pin) {
  Pin& p = run_.pins[pin];
  if (p.held) {
    OneRow* row = p.held;
    p.held = nullptr;
    return row;
  }
  if (p.ended) return nullptr;
  OneRow* row = getNextRowFromInPin(pin);
  if (!row) p.ended = true;
  return row;
}

// Moves on to the next pin that has a row, maps and checks it; null at the end of the last
// pin or when the run stops.
OneRow* Append::nextPinWithRow() {
  RunState& run = run_;
  for (int p = run.current + 1; p < nPinIn; ++p) {
    OneRow* row = readPin(p);
    if (runStopped(this)) return nullptr;
    if (!row) continue;
    run.current = p;
    if (preparePin(p, *row)) return nullptr;
    return row;
  }
  return nullptr;
}

// At a pin's turn: its map and check unless the first step made them; in mode 2 the output
// columns it lacks become nulls for all its rows. True when the run stops.
bool Append::preparePin(int pin, const OneRow& row) {
  Pin& p = run_.pins[pin];
  switch (run_.mode) {
    case 2:
      if (!p.mapped) mapFirstOccurrence(pin, row);
      for (std::size_t k = 0; k < p.map.size(); ++k)
        if (p.map[k] < 0) run_.out->setCol(static_cast<int>(k), nullValueFor(run_.types[k]));
      return false;
    case 4:
      return !p.mapped && checkPosition(pin, row, 0);
    default:
      return !p.mapped && mapByName(pin, row, -1);
  }
}

void Append::emitRow(int pin, const OneRow& row) {
  const std::vector<int>& map = run_.pins[pin].map;
  char** cols = run_.out->getAllColForWrite();
  char* const* in = row.columns();
  if (map.empty()) {
    std::memcpy(cols, in, sizeof(char*) * run_.names.size());
  } else {
    const std::size_t n = map.size();
    for (std::size_t k = 0; k < n; ++k)
      if (map[k] >= 0) cols[k] = in[map[k]];
  }
  setRowReadyForOutput(0);
}

bool Append::sequentialStep(ActionItem* base) {
  auto* self = static_cast<Append*>(base);
  OneRow* row = self->readPin(self->run_.current);
  if (!row) row = self->nextPinWithRow();
  if (!row) return true;
  self->emitRow(self->run_.current, *row);
  return false;
}

// One row of the next pin in the list; a pin that has ended leaves it.
bool Append::turnStep(ActionItem* base) {
  auto* self = static_cast<Append*>(base);
  RunState& run = self->run_;
  while (!run.turns.empty()) {
    if (run.turn >= run.turns.size()) run.turn = 0;
    const int pin = run.turns[run.turn];
    OneRow* row = self->readPin(pin);
    if (runStopped(self)) return true;
    if (row) {
      self->emitRow(pin, *row);
      ++run.turn;
      return false;
    }
    run.turns.erase(run.turns.begin() + static_cast<std::ptrdiff_t>(run.turn));
    if (run.turns.size() == 1) {
      run.current = run.turns[0];
      self->stepFunction = &Append::plainStep;
      return plainStep(self);
    }
  }
  return true;
}

bool Append::plainStep(ActionItem* base) {
  auto* self = static_cast<Append*>(base);
  OneRow* row = self->readPin(self->run_.current);
  if (!row) return true;
  self->emitRow(self->run_.current, *row);
  return false;
}
