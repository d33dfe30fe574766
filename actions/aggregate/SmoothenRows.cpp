/*
 * Passes rows through by copying column pointers and appends averages and sums over a window that
 * restarts with each partition. The master, or a lone instance, checks the settings, resolves the
 * columns on its first row and publishes them; a clone waits, then copies the result or resolves
 * for itself. Each instance allocates its own windows and handles that same first row before
 * steadyStep takes over. Rows under skip enter the windows but are not output. Added columns point
 * at a shared null or at cells of run_.results.
 */
#include "actions/aggregate/SmoothenRows.h"

#include <climits>
#include <cstring>
#include <new>

#include "actions/aggregate/SettingLimits.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"

using namespace kestrilo;

namespace {

// --- values as the window stores them: what colAsDouble gives, the default NaN when it fails

double valueOfK(const OneRow& row, int column) {
  // The K null becomes the F null, which the windows leave out; any other K value is stored as a
  // number.
  const std::uint32_t v = readK(row.colPtr(column));
  return v == kNullK ? nullF() : static_cast<double>(v);
}

double valueOfF(const OneRow& row, int column) {
  return readF(row.colPtr(column));
}

// A failed conversion gives the default NaN, not the F null, so the value counts in the window
// instead of being skipped.
double valueOfU(const OneRow& row, int column) {
  bool ok = false;
  const double v = row.colAsDouble(column, &ok);
  return ok ? v : defaultNaN();
}

}  // namespace

SmoothenRows::SmoothenRows(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  key = settings.text("key", "");
  nRows = settings.integer("nRows", 8);
  skip = settings.integer("skip", 0);
  delay = settings.integer("delay", 0);
  decay = settings.real("decay", 1.0);
  checkSort = settings.flag("checkSort", 1);
  allowMultithread = settings.flag("allowMultithread", 0);
  alwaysOutputAvg = settings.flag("alwaysOutputAvg", 0);
  average = settings.textList("average");
  sum = settings.textList("sum");
}

SmoothenRows::~SmoothenRows() = default;

ActionItem* SmoothenRows::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) SmoothenRows(std::move(node), gp);
}

void SmoothenRows::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  // Settings at their default are left out, so each default here must equal the constructor's;
  // otherwise a saved box would load back with another value.
  writeAttributeUnless(out, "key", key, "");
  writeAttributeUnless(out, "nRows", nRows, 8);
  writeAttributeUnless(out, "skip", skip, 0);
  writeAttributeUnless(out, "delay", delay, 0);
  if (decay != 1.0) writeAttribute(out, "decay", shortestDoubleText(decay));
  writeFlagUnless(out, "checkSort", checkSort, 1);
  writeFlagUnless(out, "allowMultithread", allowMultithread, 0);
  writeFlagUnless(out, "alwaysOutputAvg", alwaysOutputAvg, 0);
  out << ">";
  if (!average.isEmpty()) {
    out << "\n  <average>";
    toXML(out, average);
    out << "</average>";
  }
  if (!sum.isEmpty()) {
    out << "\n  <sum>";
    toXML(out, sum);
    out << "</sum>";
  }
  out << "\n</SmoothenRows>\n";
  xmlTool.freeBuffer();
}

char SmoothenRows::canRunInParallel(QString partitionColumn, bool* canRun) {
  *canRun = allowsParallelOnKey(this, partitionColumn, key, allowMultithread, "smoothenRows");
  return 0;
}

// --- run

bool SmoothenRows::initCompute() {
  if (average.isEmpty() && sum.isEmpty())
    return abortWithError(this, "Error in 'smoothenRows': no column to average or sum?");
  return false;
}

void SmoothenRows::resetCompute() {
  parallel_.beginRun();
  stepFunction = &SmoothenRows::firstStep;
}

bool SmoothenRows::endCompute() {
  // adoptMaster copies sources and readers from the master, so they are cleared only after
  // parallel_.finish.
  parallel_.finish(*this);
  run_.sources.clear();
  run_.readers.clear();
  run_.results.clear();
  run_.windows.release();
  run_.partition.release();
  return false;
}

// --- first step

bool SmoothenRows::firstStep(ActionItem* base) {
  auto* self = static_cast<SmoothenRows*>(base);
  if (!ParallelInstances::isClone(*self)) {
    OneRow* first = nullptr;
    // Order matters: the settings are checked before a row is read, and prepare needs a row. A
    // refusal, an empty input and a failed prepare all end in withhold, because clones may be
    // waiting in awaitMaster.
    if (self->settingsRefused() || !(first = self->getNextRowFromInPin(0)) ||
        self->prepare(first)) {
      self->parallel_.withhold(*self);
      return true;
    }
    // Publishing follows a successful prepare. From here on the master must not change the fields
    // that adoptMaster copies, as clones may read them while it handles rows.
    self->parallel_.publish(*self);
    return self->startRows() || self->handleRow(first);
  }
  OneRow* first = self->getNextRowFromInPin(0);
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<SmoothenRows>(*self);
  switch (self->parallel_.awaitMaster(*self, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kOnOwn:
      // prepare also describes this clone's own output row, so adoptMaster is not needed on this
      // path.
      if (self->prepare(first)) return true;
      break;
    case ParallelInstances::Start::kCopyMaster:
      self->adoptMaster(*master);
      break;
  }
  return self->startRows() || self->handleRow(first);
}

bool SmoothenRows::settingsRefused() {
  return settingOutOfRange(this, "nRows", nRows, 1, INT_MAX, "the window needs at least 1 row") ||
         settingOutOfRange(this, "skip", skip, 0, INT_MAX, "it must be 0 or more") ||
         settingOutOfRange(this, "delay", delay, 0, INT_MAX, "it must be 0 or more");
}

// Resolves the columns on the first row and describes the output; true on error.
bool SmoothenRows::prepare(OneRow* first) {
  RunState& run = run_;
  run.inputColumns = first->count();
  run.averages = average.size();
  const int added = average.size() + sum.size();
  run.out = getOutputRowForOutputPin(0);
  run.out->copyFrom(*first);
  run.out->setNumberOfColumns(run.inputColumns + added);
  if (resolveGroupedKey(this, *first, key, checkSort, &run.keyIndex)) return true;
  if (run.keyIndex >= 0) run.keyType = first->getMetaType(run.keyIndex);

  // The name gives the nearest and farthest row of the window, counted back from the current one:
  // delay 2 and nRows 8 give "(2-9)_". The sum is made in long long because two large settings
  // would overflow an int.
  const QString window =
      QString("(%1-%2)_").arg(delay).arg(static_cast<long long>(delay) + nRows - 1);
  run.sources.assign(added, -1);
  run.readers.assign(added, nullptr);
  auto resolve = [&](const QStringList& names, int offset, const char* prefix) {
    // Averages fill the slots from 0 and sums those from run.averages on; handleRow relies on that
    // split. The names are tried from last to first, so of several unknown ones the last in the
    // list is reported.
    for (int i = names.size() - 1; i >= 0; --i) {
      const int column = first->getIndexOfColumn(names[i]);
      if (column < 0)
        return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(names[i]));
      run.sources[offset + i] = column;
      const char type = first->getMetaType(column);
      run.readers[offset + i] = type == 'K' ? &valueOfK : type == 'F' ? &valueOfF : &valueOfU;
      run.out->setMetaType(run.inputColumns + offset + i, MetaInfo('F', -1));
      run.out->setColName(run.inputColumns + offset + i, prefix + window + names[i]);
    }
    return false;
  };
  return resolve(average, 0, "AVG") || resolve(sum, run.averages, "SUM");
}

// A clone takes the master's resolved columns and output description; windows are its own.
void SmoothenRows::adoptMaster(const SmoothenRows& master) {
  const RunState& from = master.run_;
  run_.inputColumns = from.inputColumns;
  run_.keyIndex = from.keyIndex;
  run_.keyType = from.keyType;
  run_.sources = from.sources;
  run_.readers = from.readers;
  run_.averages = from.averages;
  copyMetaFromMasterAction();
  // Each instance writes to its own output row, so this pointer is fetched here and not copied
  // from the master.
  run_.out = getOutputRowForOutputPin(0);
}

// The run's working storage, master and clones alike; true when it cannot be had.
bool SmoothenRows::startRows() {
  RunState& run = run_;
  const int added = static_cast<int>(run.sources.size());
  bool ok = run.windows.allocate(added, nRows, delay, decay);
  if (ok) {
    try {
      // Sized once per run, before any row is handled: handleRow puts the addresses of these cells
      // in the output row, and a later resize could leave them dangling.
      run.results.assign(added, 0.0);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok)
    return abortWithError(this, QString("ERROR in 'SmoothenRows': not enough memory for windows "
                                        "of nRows=%1 and delay=%2 rows.\n")
                                    .arg(nRows)
                                    .arg(delay));
  run.partition.reset(run.keyType);
  // A description-only pass outputs the first row (with a key, skip still applies to it).
  run.skipLeft = mustComputeFull() ? skip : 0;
  showNulls();
  stepFunction = &SmoothenRows::steadyStep;
  return false;
}

// Needs run_.out and run_.sources to be set. The null cell is shared and constant, so nothing may
// write through these pointers; clearing the flags makes handleRow point the columns at their
// results again.
void SmoothenRows::showNulls() {
  char** added = run_.out->getAllColForWrite() + run_.inputColumns;
  for (std::size_t i = 0; i < run_.sources.size(); ++i) added[i] = const_cast<char*>(kNullFValue);
  run_.averagesShown = false;
  run_.sumsShown = false;
}

void SmoothenRows::startPartition() {
  run_.windows.startPartition();
  run_.skipLeft = skip;
  showNulls();
}

// --- steady state

bool SmoothenRows::steadyStep(ActionItem* base) {
  auto* self = static_cast<SmoothenRows*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->handleRow(row) : true;
}

bool SmoothenRows::handleRow(OneRow* row) {
  RunState& run = run_;
  char** cols = run.out->getAllColForWrite();
  // Only the input columns are refreshed; the added columns keep their pointers from the row
  // before.
  std::memcpy(cols, row->columns(), sizeof(char*) * run.inputColumns);
  // The partition test must come before the push, or the first row of a new partition would join
  // the old one's window.
  if (run.keyIndex >= 0 && run.partition.startsPartition(row->colPtr(run.keyIndex)))
    startPartition();

  const int added = static_cast<int>(run.sources.size());
  double* slot = run.windows.nextSlot();
  for (int c = 0; c < added; ++c) slot[c] = run.readers[c](*row, run.sources[c]);
  run.windows.push();
  // The row is already in the windows here. With skip 2, the first two rows of a partition give no
  // output, but the third row's totals can include them.
  if (run.skipLeft > 0) {
    --run.skipLeft;
    return false;
  }

  char** results = cols + run.inputColumns;
  MovingWindows& windows = run.windows;
  const bool full = windows.windowFull();
  // With nRows 3, delay 0, decay 1 and values 1, 2, 6, the averages are null, null, 3; with
  // alwaysOutputAvg they are 1, 1.5, 3.
  if (run.averages > 0 && windows.windowHasRows() && (full || alwaysOutputAvg)) {
    for (int c = 0; c < run.averages; ++c) {
      const MovingWindows::Total t = windows.total(c);
      run.results[c] = t.allNull ? nullF() : t.sum / t.weight;
    }
    // The pointers are set once per partition; later rows only overwrite the cells they point at.
    if (!run.averagesShown) {
      for (int c = 0; c < run.averages; ++c) results[c] = reinterpret_cast<char*>(&run.results[c]);
      run.averagesShown = true;
    }
  }
  // Sums wait for a full window even with alwaysOutputAvg: the values 1, 2, 6 with nRows 3 show
  // null, null, 9.
  if (full && added > run.averages) {
    for (int c = run.averages; c < added; ++c) run.results[c] = windows.total(c).sum;
    if (!run.sumsShown) {
      for (int c = run.averages; c < added; ++c)
        results[c] = reinterpret_cast<char*>(&run.results[c]);
      run.sumsShown = true;
    }
  }
  setRowReadyForOutput(0);
  return false;
}
