/*
 * Feeds the rows of a Table into a graph and records the rows that come out, both as encoded
 * values and as text. The source's first step describes its output pin, then hands over to a
 * steady step that emits one row per call. The sink pulls rows until its pin ends and passes them
 * to recordRow, which the observer of the tested action also calls, so both recordings have the
 * same form. A step returns true when it has nothing more to do.
 */
#include "tests/harness/HarnessBoxes.h"

#include "host/api/ColumnValue.h"

namespace harness {

// ---------------------------------------------------------------- TableSource

TableSource::TableSource(const Table* table) : ActionItem(XMLNode(), nullptr), table_(table) {
  inputPinCount = 0;
  outputPinCount = 1;
}

bool TableSource::initCompute() {
  next_ = 0;
  return false;
}

// Puts firstStep back in place, so that a new pass describes the pin again before it writes
// values.
void TableSource::resetCompute() {
  stepFunction = &TableSource::firstStep;
}

// An empty table counts as complete, which also avoids a division by zero; with 3 of 4 rows made
// the result is 0.75.
float TableSource::computeCompletion() {
  const int rows = table_->rowCount();
  return rows ? static_cast<float>(next_) / static_cast<float>(rows) : 1.0f;
}

bool TableSource::firstStep(ActionItem* action) {
  auto* self = static_cast<TableSource*>(action);
  const RowMeta& meta = self->table_->meta();
  OneRow* out = self->getOutputRowForOutputPin(0);
  out->setNumberOfColumns(meta.columnCount());
  for (int i = 0; i < meta.columnCount(); ++i) out->setColName(i, meta.names[i]);
  out->setMetaData(meta.metas);
  out->setSortInfos(meta.sorts);
  self->stepFunction = &TableSource::steadyStep;
  // The first row goes out in this same step: a full pass over 3 rows takes four calls, the last
  // returning true.
  const bool ended = steadyStep(action);
  return ended || !self->mustComputeFull();
}

bool TableSource::steadyStep(ActionItem* action) {
  auto* self = static_cast<TableSource*>(action);
  const Table& table = *self->table_;
  if (self->next_ >= table.rowCount()) return true;
  const int r = self->next_++;
  // The engine copies the values when the row is made ready: the table's bytes serve as they are.
  char* base = const_cast<char*>(table.values(r).data());
  const std::vector<int>& offsets = table.offsets(r);
  self->pointers_.resize(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) self->pointers_[i] = base + offsets[i];
  OneRow* out = self->getOutputRowForOutputPin(0);
  // Writes one pointer per offset, so a row must have as many offsets as the columns set in
  // firstStep.
  std::copy(self->pointers_.begin(), self->pointers_.end(), out->getAllColForWrite());
  self->setRowReadyForOutput(0);
  return false;
}

// ---------------------------------------------------------------- RecordingSink

RecordingSink::RecordingSink(PinOutput* out) : ActionItem(XMLNode(), nullptr), out_(out) {
  inputPinCount = 1;
  outputPinCount = 0;
}

bool RecordingSink::initCompute() {
  *out_ = PinOutput();
  return false;
}

void RecordingSink::resetCompute() {
  stepFunction = &RecordingSink::step;
}

bool RecordingSink::step(ActionItem* action) {
  auto* self = static_cast<RecordingSink*>(action);
  OneRow* row = self->getNextRowFromInPin(0);
  if (!row) return true;
  recordRow(*row, self->out_);
  return false;
}

// ---------------------------------------------------------------- recording

void recordRow(const OneRow& row, PinOutput* out) {
  // Later rows are read with the first row's description, even if they carry another. It is kept
  // even when that first row is too short to be recorded.
  if (!out->described) {
    out->described = true;
    out->meta = row.meta();
  }
  const int columns = out->meta.columnCount();
  // A row the engine refuses (it stops the run) is not kept.
  if (row.count() < columns) return;
  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char type = out->meta.metas[i].type;
    const char* v = row.colPtr(i) ? row.colPtr(i) : kestrilo::nullValueFor(type);
    values.emplace_back(v, static_cast<std::size_t>(kestrilo::encodedLength(type, v)));
  }
  out->rows << formatRow(out->meta, values);
  out->values.push_back(std::move(values));
}

void OutputRecorder::rowMadeReady(int pin, const OneRow& row) {
  if (pin >= 0 && pin < static_cast<int>(pins_->size())) recordRow(row, &(*pins_)[pin]);
}

}  // namespace harness
