// Flatten: settings, save, the run's start and the group step. Reading pins 1 to 3 and
// resolving the columns of pin 0 are in FlattenTables.cpp.

#include "actions/reshape/Flatten.h"

#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "framework/ValueIdentity.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"

using namespace kestrilo;

Flatten::Flatten(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  key = settings.text("key", "");
  category = settings.text("category", "");
  alternativeNaming = settings.integer("alternativeNaming", 0);
  outputFullyDefinedOnly = settings.integer("outputFullyDefinedOnly", 0);
  checkSort = settings.flag("checkSort", 1);
  allowMultithread = settings.flag("allowMultithread", 0);
  useDifferentNulls = settings.flag("useDifferentNulls", 0);
  advancedMode = settings.flag("advancedMode", 0);
  toTranspose = settings.textList("ToTranspose");
  toKeep = settings.textList("ToKeep");
  // Pins 2 and 3 exist in advanced mode alone; otherwise the action has pin 0 for the rows and pin
  // 1.
  inputPinCount = advancedMode ? 4 : 2;
}

Flatten::~Flatten() = default;

ActionItem* Flatten::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Flatten(std::move(node), gp);
}

void Flatten::save(SaveStream& out, QString indent) {
  // The first condition that holds decides, so the order matters: outputFullyDefinedOnly 2 gives
  // 3.5 even when advancedMode is on.
  const double version = outputFullyDefinedOnly == 2 ? 3.5
                         : advancedMode              ? 3.48
                         : alternativeNaming >= 2    ? 2.39
                                                     : 2.08;
  saveAI(out, indent, version);
  writeAttributeUnless(out, "alternativeNaming", alternativeNaming, 0);
  writeFlagUnless(out, "checkSort", checkSort, 1);
  writeFlagUnless(out, "allowMultithread", allowMultithread, 0);
  writeFlagUnless(out, "useDifferentNulls", useDifferentNulls, 0);
  writeAttributeUnless(out, "outputFullyDefinedOnly", outputFullyDefinedOnly, 0);
  writeFlagUnless(out, "advancedMode", advancedMode, 0);
  writeAttributeUnless(out, "key", key, "");
  // Unlike the settings above, the category is written even when it is empty.
  writeAttribute(out, "category", category);
  out << ">\n <ToTranspose>";
  toXML(out, toTranspose);
  out << "</ToTranspose>\n <ToKeep>";
  toXML(out, toKeep);
  out << "</ToKeep>\n</Flatten>\n";
  xmlTool.freeBuffer();
}

char Flatten::canRunInParallel(QString partitionColumn, bool* canRun) {
  // Each instance must see whole key groups.
  const QString keyName = key.isEmpty() ? key : expandString(key);
  *canRun = allowMultithread || keyName.isEmpty() || partitionColumn == keyName;
  if (!*canRun) {
    MainUI::addLog(1, QString("Error in 'flatten': Please select the column '%1' as "
                              "partition-column to be able to run 'flatten' in parallel.")
                          .arg(keyName));
    // The return value is 0 either way; a refusal shows in *canRun and hasError.
    hasError = 1;
  }
  return 0;
}

char Flatten::fullTableRequiredToComputeMetas(int pin, bool* required) {
  *required = pin > 0;
  return 0;
}

// --- run

bool Flatten::initCompute() {
  run_.firstPending = true;
  run_.columnsReady = false;
  run_.seen.clear();
  tables_ = Tables();
  // Naming by the category alone gives every transposed column of a category the same name.
  if (alternativeNaming >= 2 && !advancedMode && toTranspose.size() >= 2)
    return abortWithError(this,
                          "Flatten Error: Choose another naming option otherwise there "
                          "will be collisions inside the new column's name: Aborting...");
  return false;
}

void Flatten::resetCompute() {
  parallel_.beginRun();
  stepFunction = &Flatten::firstStep;
}

bool Flatten::endCompute() {
  // Clones may point at this instance's tables_ and columns_ through adopt, so this call comes
  // before both are replaced.
  parallel_.finish(*this);
  run_.arena.deepReset(0);
  run_.seen.clear();
  run_.seen.shrink_to_fit();
  // These pointers may lead into tables_ and columns_, which are replaced below, or into the
  // master's.
  run_.tables = nullptr;
  run_.columns = nullptr;
  run_.columnsReady = false;
  tables_ = Tables();
  // A new object rather than null, because the start of a run passes columns_.get() on to be
  // filled.
  columns_ = std::make_unique<Columns>();
  return false;
}

// --- first step

bool Flatten::firstStep(ActionItem* base) {
  auto* self = static_cast<Flatten*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  const bool clone = ParallelInstances::isClone(*self);
  // `first` may be null here. Both start methods return true in that case, so buildGroup below
  // gets a real row.
  if ((clone ? self->startClone(first) : self->startMaster(first)) || runStopped(self)) return true;
  self->stepFunction = &Flatten::groupStep;
  // In a description-only pass buildGroup stops after this one row and returns true, which ends
  // the run.
  return self->buildGroup(first, self->mustComputeFull());
}

// True when the step ends. Clones that wait get pins 1 to 3 even from a master without rows.
bool Flatten::startMaster(OneRow* first) {
  const bool clonesWait = parallelContext && parallelContext->cloneCount > 0;
  if (!first && !clonesWait) return true;
  // The tables come first because resolveColumns works from them. Without a row it is skipped, and
  // columnsReady then tells the clones to resolve their own columns.
  if (readTables(&tables_) || (first && resolveColumns(*first, tables_, columns_.get()))) {
    // Past the early return above, each path calls either withhold or publish, so waiting clones
    // get an answer on failure too.
    parallel_.withhold(*this);
    return true;
  }
  // Must be set before publish, since clones read it once awaitMaster has returned.
  run_.columnsReady = first != nullptr;
  parallel_.publish(*this);
  if (!first) return true;
  adopt(&tables_, columns_.get());
  return false;
}

bool Flatten::startClone(OneRow* first) {
  // A clone without rows has nothing to output, so it ends without waiting for the master.
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<Flatten>(*this);
  switch (parallel_.awaitMaster(*this, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kCopyMaster:
      // Here the clone shares both the tables and the columns of the master by pointer and builds
      // neither itself.
      if (master->run_.columnsReady) {
        copyMetaFromMasterAction();
        adopt(&master->tables_, master->columns_.get());
        return false;
      }
      // The master had no row: its tables, with this instance's own columns.
      if (resolveColumns(*first, master->tables_, columns_.get())) return true;
      adopt(&master->tables_, columns_.get());
      return false;
    case ParallelInstances::Start::kOnOwn:
      break;
  }
  // The same preparation as the master's, but with nothing published to others.
  if (readTables(&tables_) || resolveColumns(*first, tables_, columns_.get())) return true;
  adopt(&tables_, columns_.get());
  return false;
}

void Flatten::adopt(const Tables* tables, const Columns* columns) {
  RunState& run = run_;
  // Pointers are kept, not copies: the owner, which may be the master instance, must leave both
  // objects unchanged while this run uses them.
  run.tables = tables;
  run.columns = columns;
  run.nC = tables->names.size();
  run.nT = static_cast<int>(columns->transposed.size());
  run.nK = static_cast<int>(columns->kept.size());
  run.out = getOutputRowForOutputPin(0);
  // One flag per category, needed by mode 1 alone; in the other modes the vector stays empty and
  // must not be indexed.
  run.seen.assign(outputFullyDefinedOnly == 1 ? run.nC : 0, 0);
  run.seenCount = 0;
  run.marked = false;
}

// --- groups

int Flatten::findCategory(const char* value) {
  identityKey(run_.tables->categoryType, value, &run_.lookup);
  // fromRawData does not copy: `bytes` is a view of run_.lookup, good for this search only and
  // invalid once the buffer changes.
  const QByteArray bytes =
      QByteArray::fromRawData(run_.lookup.data(), static_cast<int>(run_.lookup.size()));
  auto it = run_.tables->categories.constFind(bytes);
  return it == run_.tables->categories.constEnd() ? -1 : it.value();
}

const char* Flatten::copyValue(char type, const char* value) {
  // A group spans several input rows while the output row holds just pointers, so values are
  // copied into the arena. They last until the next buildGroup resets it.
  const int bytes = encodedLength(type, value);
  char* copy = run_.arena.alloc(bytes);
  std::memcpy(copy, value, bytes);
  return copy;
}

bool Flatten::groupQualifies() const {
  switch (outputFullyDefinedOnly) {
    case 0:
      return true;
    case 1:
      // With three categories, rows for two of them give 2 against 3 and the group is dropped.
      // Repeats do not help, as each category counts once.
      return run_.seenCount == run_.nC;
    default:
      // Mode 2 asks for at least one row whose category is in the tables.
      return run_.marked;
  }
}

bool Flatten::groupStep(ActionItem* base) {
  auto* self = static_cast<Flatten*>(base);
  // Takes the current row, not the next: buildGroup has already read the row that starts this
  // group, and reading again would lose it.
  OneRow* row = self->getCurRowFromInPin(0);
  if (!row) return true;
  return self->buildGroup(row, true);
}

// One output row from `row` and the rows that follow it with the same key; the row that
// starts the next group stays current. True at the end of pin 0 (the row made ready then is
// the last group's) or when the run stops; `wholeGroup` false stops after `row`.
bool Flatten::buildGroup(OneRow* row, bool wholeGroup) {
  RunState& run = run_;
  const Columns& columns = *run.columns;
  // Discards the values the previous output row points to, so it must come before the first copy
  // of the new group.
  run.arena.reset();
  char** cols = run.out->getAllColForWrite();
  const char* groupKey =
      columns.key < 0 ? kNullUValue : copyValue(columns.keyType, row->colPtr(columns.key));
  cols[0] = const_cast<char*>(groupKey);
  // Kept columns take their values from the first row of the group; later rows do not change them.
  for (int j = 0; j < run.nK; ++j)
    cols[1 + j] = const_cast<char*>(copyValue(columns.keptTypes[j], row->colPtr(columns.kept[j])));
  char** area = cols + 1 + run.nK;
  // Sets all the transposed cells to null, so categories without a row in this group do not show
  // values of the previous one.
  std::memcpy(area, columns.nullTemplate.data(), sizeof(char*) * columns.nullTemplate.size());
  run.marked = false;

  bool ended = false;
  while (true) {
    const int c = findCategory(row->colPtr(columns.category));
    // A row whose category is not in the tables changes no cell, but still belongs to the group.
    if (c >= 0) {
      run.marked = true;
      if (outputFullyDefinedOnly == 1 && !run.seen[c]) {
        run.seen[c] = 1;
        ++run.seenCount;
      }
      // Each category owns nT neighbouring cells. With nK = 2, nT = 3 and c = 1 the slot starts at
      // column 1 + 2 + 3 = 6. If a category comes twice in a group, the later row overwrites the
      // earlier one.
      char** slot = area + static_cast<std::size_t>(c) * run.nT;
      for (int t = 0; t < run.nT; ++t)
        slot[t] = const_cast<char*>(
            copyValue(columns.transposedTypes[t], row->colPtr(columns.transposed[t])));
    }
    if (!wholeGroup) {
      ended = true;
      break;
    }
    row = getNextRowFromInPin(0);
    if (!row || runStopped(this)) {
      ended = true;
      break;
    }
    // Compares with the copied key, as the row it came from has been passed. Without a key column
    // each row forms a group of its own.
    if (columns.key < 0 || !sameValue(columns.keyType, row->colPtr(columns.key), groupKey)) break;
  }
  // The description-only pass describes the output whatever the group holds.
  if (groupQualifies() || !wholeGroup) setRowReadyForOutput(0);
  // The flags cover one group, so they are cleared whether or not it was output.
  if (outputFullyDefinedOnly == 1) {
    std::fill(run.seen.begin(), run.seen.end(), 0);
    run.seenCount = 0;
  }
  return ended;
}
