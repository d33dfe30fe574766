/*
 * Replaces missing values in chosen columns with the last value present before them in the same
 * partition, or takes the upward path when up is set. The first step needs a row on pin 0, then
 * drains pin 1 for more column names, resolves positions and types, describes the output and
 * handles that first row itself before later rows go to the next step function. Downward, each
 * column has a cell holding its latest present value; the output row points at these cells, so a
 * row first updates them and then passes on their addresses.
 */
#include "actions/aggregate/PropagateDown.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "actions/aggregate/NamesFromPin.h"
#include "actions/aggregate/SettingLimits.h"
#include "actions/aggregate/StepGuard.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

namespace {

// Null texts are copied into the cells without a size check, so this first size must hold an
// encoded null.
constexpr std::size_t kFirstTextBuffer = 1000;
constexpr std::size_t kTextSlack = 100;

// --- missing values, by meta-type and rule

bool missingK(const char* v) {
  return readK(v) == kNullK;
}
bool missingF(const char* v) {
  return isNullF(v);
}
bool missingNullText(const char* v) {
  return isNullU(v);
}
bool missingNullOrEmptyText(const char* v) {
  return isNullU(v) || textLength(v) == 0;
}

}  // namespace

PropagateDown::PropagateDown(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  rule = settings.integer("rule", 0);
  mode = settings.integer("mode", 1);
  up = settings.flag("up", 0);
  colPartition = settings.text("colPartition", "");
  checkSort = settings.flag("checkSort", 1);
  suffix = settings.text("suffix", "_");
  colsPropagate = settings.textList("colsPropagate");
}

PropagateDown::~PropagateDown() = default;

ActionItem* PropagateDown::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) PropagateDown(std::move(node), gp);
}

void PropagateDown::save(SaveStream& out, QString indent) {
  saveAI(out, indent, up ? 3.77 : 2.16);
  // resolveColumns() only tells rule 0 from the rest, so writing 1 for any other value keeps the
  // behaviour; a non-zero mode likewise reads back as its default 1.
  if (rule != 0) out << " rule='1'";
  if (mode == 0) out << " mode='0'";
  writeFlagUnless(out, "up", up, 0);
  writeAttributeUnless(out, "colPartition", colPartition, "");
  writeFlagUnless(out, "checkSort", checkSort, 1);
  writeAttributeUnless(out, "suffix", suffix, "_");
  if (colsPropagate.isEmpty()) {
    out << "/>\n";
  } else {
    out << ">\n <colsPropagate>";
    toXML(out, colsPropagate);
    out << "</colsPropagate>\n</PropagateDown>\n";
  }
  xmlTool.freeBuffer();
}

char PropagateDown::canRunInParallel(QString, bool* canRun) {
  *canRun = false;
  return 0;
}

// --- run

bool PropagateDown::initCompute() {
  run_.ring.clear();
  run_.cells.clear();
  run_.pending = false;
  return false;
}

void PropagateDown::resetCompute() {
  stepFunction = &PropagateDown::firstStep;
}

bool PropagateDown::endCompute() {
  RunState& run = run_;
  run.cells.clear();
  run.cells.shrink_to_fit();
  run.ring.clear();
  run.ring.shrink_to_fit();
  run.found.clear();
  run.layout.release();
  run.partition.release();
  run.pending = false;
  return false;
}

// --- first step

bool PropagateDown::firstStep(ActionItem* base) {
  auto* self = static_cast<PropagateDown*>(base);
  return runGuarded(self, [self] {
    if (self->settingsRefused()) return true;
    OneRow* first = self->getNextRowFromInPin(0);
    // An empty input ends here, before pin 1 is read or an output row is set up.
    if (!first || self->prepare(first)) return true;
    if (self->up) {
      self->prepareUp(first);
      self->stepFunction = &PropagateDown::upStep;
      self->run_.pending = true;  // the first row is pin 0's current row
      return self->handleUp();
    }
    self->prepareDown();
    self->stepFunction = &PropagateDown::downStep;
    return self->handleDown(first);
  });
}

bool PropagateDown::settingsRefused() {
  const QString aByte = "it must be between 0 and 255";
  return settingOutOfRange(this, "rule", rule, 0, 255, aByte) ||
         settingOutOfRange(this, "mode", mode, 0, 255, aByte);
}

// The columns (with pin 1's), the partition, the output; true on error.
bool PropagateDown::prepare(OneRow* first) {
  RunState& run = run_;
  // Names from the settings come first; those from pin 1 follow only if not yet listed, so a
  // column named in both is not filled twice.
  QStringList names = colsPropagate;
  QStringList named;
  if (readNamesFromPin(this, 1, &named)) return true;
  for (const QString& name : named)
    if (!names.contains(name)) names << name;
  if (names.isEmpty()) return abortWithError(this, "No column to propagate?\n");

  run.inputColumns = first->count();
  run.out = getOutputRowForOutputPin(0);
  run.out->copyFrom(*first);
  const QString expandedSuffix = expandString(suffix);
  // Mode 0 adds columns beside the originals, so an empty suffix would give two columns the same
  // name.
  if (mode == 0 && expandedSuffix.isEmpty()) return abortWithError(this, "No suffix?\n");

  run.partitionIndex = -1;
  if (!colPartition.isEmpty()) {
    run.partitionIndex = first->getIndexOfColumn(colPartition);
    if (run.partitionIndex < 0)
      return abortWithError(this, QString("Column '%1' not found\n").arg(colPartition));
    const std::vector<SortInfos>& sorts = first->sortInfos();
    if (checkSort && (sorts.empty() || sorts[0].column != run.partitionIndex))
      return abortWithError(
          this, QString("Input table must be sorted on partition column '%1'\n").arg(colPartition));
    run.partition.reset(first->getMetaType(run.partitionIndex), PartitionKey::Equality::kText);
    // The first row's key is kept now, so handleDown() does not see that row as a new partition;
    // the null cells from prepareDown() already suit it.
    run.partition.startsPartition(first->colPtr(run.partitionIndex));
  }
  if (resolveColumns(first, &names)) return true;
  describeOutput(first, names, expandedSuffix);
  return false;
}

// Positions, meta-types and missing-value tests; upward in column order. `names` follows.
bool PropagateDown::resolveColumns(OneRow* first, QStringList* names) {
  RunState& run = run_;
  std::vector<std::pair<int, QString>> columns;
  for (const QString& name : *names) {
    const int column = first->getIndexOfColumn(name);
    if (column < 0) return abortWithError(this, QString("Column '%1' not found\n").arg(name));
    columns.emplace_back(column, name);
  }
  if (up)
    std::stable_sort(columns.begin(), columns.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  run.positions.clear();
  run.types.clear();
  run.missing.clear();
  // Rebuilt in the order of the columns, which the upward sort may have changed, so that names[i]
  // still belongs to positions[i].
  names->clear();
  for (const auto& [column, name] : columns) {
    const char type = first->getMetaType(column);
    run.positions.push_back(column);
    run.types.push_back(type);
    // The rule matters for texts alone: 0 fills empty texts as well as nulls, any other value
    // treats an empty text as present and carries it on.
    run.missing.push_back(type == 'K'   ? &missingK
                          : type == 'F' ? &missingF
                          : rule == 0   ? &missingNullOrEmptyText
                                        : &missingNullText);
    names->append(name);
  }
  return false;
}

void PropagateDown::describeOutput(OneRow* first, const QStringList& names,
                                   const QString& expandedSuffix) {
  RunState& run = run_;
  const int filled = static_cast<int>(run.positions.size());
  run.targets.resize(filled);
  if (mode == 0) {
    run.out->setNumberOfColumns(run.inputColumns + filled);
    for (int i = 0; i < filled; ++i) {
      // With 5 input columns and 2 filled, the new ones take positions 5 and 6.
      run.targets[i] = run.inputColumns + i;
      run.out->setColName(run.targets[i], names[i] + expandedSuffix);
      run.out->setMetaType(run.targets[i], first->vMetaData()[run.positions[i]]);
    }
    return;
  }
  for (int i = 0; i < filled; ++i) run.targets[i] = run.positions[i];
  // Filled values change a column's order, and with it the order of every later sort column.
  std::vector<SortInfos> sorts = first->sortInfos();
  for (std::size_t s = 0; s < sorts.size(); ++s)
    if (std::find(run.positions.begin(), run.positions.end(), sorts[s].column) !=
        run.positions.end()) {
      // Sorted on A, B, C with B filled, only A is still declared.
      sorts.resize(s);
      run.out->setSortInfos(sorts);
      break;
    }
}

// --- downward

void PropagateDown::prepareDown() {
  RunState& run = run_;
  run.cells.clear();
  // Sized once: value may point at fixed inside the same Cell, so moving the cells later would
  // leave it pointing at the old place.
  run.cells.resize(run.positions.size());
  for (std::size_t c = 0; c < run.cells.size(); ++c) {
    Cell& cell = run.cells[c];
    const char type = run.types[c];
    if (type == 'K' || type == 'F') {
      cell.value = cell.fixed;
    } else {
      cell.text.assign(kFirstTextBuffer, 0);
      cell.value = cell.text.data();
    }
    // Starting from null means that missing values before the first present one come out as null.
    std::memcpy(cell.value, nullValueFor(type), encodedLength(type, nullValueFor(type)));
  }
}

bool PropagateDown::downStep(ActionItem* base) {
  auto* self = static_cast<PropagateDown*>(base);
  return runGuarded(self, [self] {
    OneRow* row = self->getNextRowFromInPin(0);
    return row ? self->handleDown(row) : true;
  });
}

bool PropagateDown::handleDown(OneRow* row) {
  RunState& run = run_;
  char** cols = run.out->getAllColForWrite();
  // Only pointers are copied; the filled columns are redirected to their cells at the end.
  std::memcpy(cols, row->columns(), sizeof(char*) * run.inputColumns);
  const std::size_t filled = run.cells.size();
  // A new partition must forget the values of the one before it, or they would fill its leading
  // gaps.
  if (run.partitionIndex >= 0 && run.partition.startsPartition(row->colPtr(run.partitionIndex)))
    for (std::size_t c = 0; c < filled; ++c) {
      const char* null = nullValueFor(run.types[c]);
      std::memcpy(run.cells[c].value, null, encodedLength(run.types[c], null));
    }
  for (std::size_t c = filled; c-- > 0;) {
    const char* value = row->colPtr(run.positions[c]);
    // The cell keeps its older value, which becomes the fill: 5, null, 7 gives 5, 5, 7.
    if (run.missing[c](value)) continue;
    Cell& cell = run.cells[c];
    const auto length = static_cast<std::size_t>(encodedLength(run.types[c], value));
    // Numeric cells use fixed and never grow. A text of 1500 encoded bytes gets a buffer of 1600,
    // and value must be refreshed since resize may move the data.
    if (cell.value != cell.fixed && length > cell.text.size()) {
      cell.text.resize(length + kTextSlack);
      cell.value = cell.text.data();
    }
    std::memcpy(cell.value, value, length);
  }
  // Done after the loop, when no buffer can move any more for this row, and repeated per row
  // because the copy above may have put back the input's pointers.
  for (std::size_t c = 0; c < filled; ++c) cols[run.targets[c]] = run.cells[c].value;
  setRowReadyForOutput(0);
  return false;
}
