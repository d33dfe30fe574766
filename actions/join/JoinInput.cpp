/*
 * Joins each row of pin 0 with sorted row files whose names arrive on pin 1, and gives one output
 * row per main row. The first step reads the whole file list, opens the files, checks their keys,
 * gathers neighbouring files of one partition into groups and describes the output. After that
 * each step merges one main row: when its key changes, every file still holding a row moves
 * forward to that key, never back, so pin 0 and the files must be in key order, and a break in it
 * aborts the run. A group supplies the columns of its first matching file, or nulls. The run state
 * owns the files, and the groups merely point to them.
 */
#include "actions/join/JoinInput.h"

#include <QFileInfo>
#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/CItemHDReader.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;
using kestrilo::rowfile::isFatalRowFileStatus;
using kestrilo::rowfile::kRowFileCannotOpen;

JoinInput::JoinInput(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  keyA = settings.text("keyA", "");
  prefixA = settings.text("prefixA", "");
  fileColumn = settings.text("fileColumn", "filenames");
  // When set, keyBconstant names the key column of every file; otherwise each row of pin 1 names
  // it in the column keyBColumn.
  constantKey = settings.flag("constantKey", 1);
  keyBconstant = settings.text("keyBconstant", "");
  keyBColumn = settings.text("keyBColumn", "keys");
  prefix = settings.text("prefix", "");
  partition = settings.text("partition", "");
  allowNullInput = settings.flag("allowNullInput", 1);
  skipCorruptedBlocks = settings.flag("skipCorruptedBlocks", 0);
  doubleBuffering = settings.flag("doubleBuffering", 0);
  // The engine reads "partition" as the partition column of parallel instances, which this
  // action never has: the attribute is its own, written once by save.
  boxPartition.clear();
}

// Closes readers that are still open if the action goes away in the middle of a run.
JoinInput::~JoinInput() {
  endCompute();
}

ActionItem* JoinInput::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) JoinInput(std::move(node), gp);
}

void JoinInput::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeAttribute(out, "keyA", keyA);
  // A value equal to the default is left out, so the defaults given here have to stay the same as
  // those in the constructor; otherwise a saved setting would change on loading.
  writeAttributeUnless(out, "prefixA", prefixA, "");
  writeAttributeUnless(out, "fileColumn", fileColumn, "filenames");
  writeAttributeUnless(out, "keyBconstant", keyBconstant, "");
  writeAttributeUnless(out, "keyBColumn", keyBColumn, "keys");
  writeAttributeUnless(out, "prefix", prefix, "");
  writeAttributeUnless(out, "partition", partition, "");
  writeFlagUnless(out, "constantKey", constantKey, 1);
  writeFlagUnless(out, "allowNullInput", allowNullInput, 1);
  writeFlagUnless(out, "skipCorruptedBlocks", skipCorruptedBlocks, 0);
  writeFlagUnless(out, "doubleBuffering", doubleBuffering, 0);
  out << "/>\n";
  xmlTool.freeBuffer();
}

// --- run

bool JoinInput::initCompute() {
  // Drops whatever an earlier run left, so that files and groups are not added to old ones.
  endCompute();
  return false;
}

void JoinInput::resetCompute() {
  stepFunction = &JoinInput::firstStep;
}

bool JoinInput::endCompute() {
  // The readers are closed before the assignment below destroys them. That assignment also drops
  // the groups, whose file pointers would otherwise dangle.
  for (auto& file : run_.files)
    if (file->reader) file->reader->closeHD();
  run_ = RunState();
  comparator_.release();
  return false;
}

// Sets the error flag and, if there is a run context, marks the run as aborted. It adds no message
// of its own, and returns true so that a caller can return its result directly.
bool JoinInput::abortRun() {
  hasError = 1;
  if (runContext) runContext->runState.store(kRunAborted);
  return true;
}

// --- first step

bool JoinInput::firstStep(ActionItem* base) {
  auto* self = static_cast<JoinInput*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  // With no main row the run ends before pin 1 is read or a file is opened.
  if (!first) return true;
  if (self->readFileList()) return true;
  RunState& run = self->run_;
  run.out = self->getOutputRowForOutputPin(0);
  // Also reached when pin 1 did list files but none of them could be opened.
  if (run.files.empty()) {
    if (!self->allowNullInput)
      return abortWithError(self, "MergeSortInput: Error: no input files?");
    logWarning(self, "MergeSortInput: Warning: no input files?");
    run.out->copyFrom(*first);
    self->setRowReadyForOutput(0);
    if (!self->mustComputeFull()) return true;
    self->stepFunction = &JoinInput::passThroughStep;
    return false;
  }
  // Has to precede describeOutput, which needs the main column count, the key columns and the
  // groups.
  if (self->startFiles(first)) return true;
  self->describeOutput(*first);
  // When the full result is not wanted, the one row shows the first main row with nulls for every
  // group; no match is looked for.
  if (!self->mustComputeFull()) {
    char** cols = run.out->getAllColForWrite();
    std::memcpy(cols, first->columns(), sizeof(char*) * run.masterColumns);
    for (const Group& group : run.groups)
      std::copy(group.nulls.begin(), group.nulls.end(), cols + group.outStart);
    self->setRowReadyForOutput(0);
    return true;
  }
  self->stepFunction = &JoinInput::steadyStep;
  // The first main row is already read, so it is joined here instead of being lost to the next
  // read.
  return self->joinRow(first);
}

// Pin 1 whole: a file per row, opened in order. True when the run stops.
bool JoinInput::readFileList() {
  // Holds copies of the texts, since the list is read to its end before the first file is opened.
  struct Listed {
    QString name, keyName, prefix, partition;
  };
  std::vector<Listed> listed;
  OneRow* row = getNextRowFromInPin(1);
  // A column left at -1 was not asked for, and the loop below then leaves its field empty.
  int nameColumn = -1, keyColumn = -1, prefixColumn = -1, partitionColumn = -1;
  if (row) {
    auto find = [&](const QString& name, int* column) {
      *column = row->getIndexOfColumn(name);
      if (*column < 0) abortWithError(this, QString("Column '%1' not found on Pin 1.").arg(name));
      return *column >= 0;
    };
    if (!find(fileColumn, &nameColumn)) return true;
    if (!constantKey && !find(keyBColumn, &keyColumn)) return true;
    if (!prefix.isEmpty() && !find(prefix, &prefixColumn)) return true;
    if (!partition.isEmpty() && !find(partition, &partitionColumn)) return true;
  }
  for (; row; row = getNextRowFromInPin(1)) {
    if (runStopped(this)) return true;
    Listed entry;
    entry.name = expandFile(row->col(nameColumn));
    if (keyColumn >= 0) entry.keyName = row->col(keyColumn);
    if (prefixColumn >= 0) entry.prefix = row->col(prefixColumn);
    if (partitionColumn >= 0) entry.partition = row->colForHash(partitionColumn);
    listed.push_back(std::move(entry));
  }
  for (Listed& entry : listed) {
    activityState = 1;
    std::unique_ptr<File> file;
    if (openFile(entry.name, &file)) return true;
    // An unopenable file leaves no gap in the list. With partitions A, B, A and the middle file
    // missing, the two A files become neighbours and form one group.
    if (!file) continue;
    file->keyName = std::move(entry.keyName);
    file->prefix = std::move(entry.prefix);
    file->partition = std::move(entry.partition);
    run_.files.push_back(std::move(file));
  }
  return false;
}

// Opens one file into *opened; a file that cannot be opened leaves it null with a warning.
// True when the run stops: the file is there but is no sound row file (the reader says why).
bool JoinInput::openFile(const QString& name, std::unique_ptr<File>* opened) {
  const QFileInfo info(name);
  auto cannotOpen = [&] {
    logWarning(this, QString("WARNING: cannot open file '%1'?").arg(name));
    return false;
  };
  if (!info.isFile() || !info.isReadable()) return cannotOpen();
  auto file = std::make_unique<File>();
  file->name = name;
  // The reader is given a pointer to this object, so the File keeps both together.
  file->meta = std::make_unique<PinOutMetaData>();
  file->reader = std::make_unique<CItemHDReader>(file->meta.get());
  file->status = file->reader->init(globalParameters(), name, -1, doubleBuffering ? 2 : 1, false,
                                    skipCorruptedBlocks != 0);
  // Tested before the fatal statuses, so that a file that cannot be opened is skipped with a
  // warning and does not abort the run.
  if (file->status == kRowFileCannotOpen) return cannotOpen();
  if (isFatalRowFileStatus(file->status)) return abortRun();
  *opened = std::move(file);
  return false;
}

// The next row of a file into file.row; true when the run stops (a fatal reader status, or
// the run stopped elsewhere).
bool JoinInput::readFileRow(File& file) {
  file.row = file.reader->readFromHD();
  const int status = file.reader->status();
  // Compares with the last status seen, so a status that persists is handled once, not again for
  // each row.
  if (status != file.status) {
    file.status = status;
    if (isFatalRowFileStatus(status)) return abortRun();
    hasWarning = 1;
  }
  // Counts delivered rows, so the first row is one above the starting value; the sort error in
  // advance reports this number.
  if (file.row) ++file.rowNumber;
  return runStopped(this);
}

// Key checks of the master and of every file's first row, the groups. True when the run stops.
bool JoinInput::startFiles(OneRow* first) {
  RunState& run = run_;
  if (comparator_.checkMasterKey(*first, keyA)) return abortRun();
  run.masterKey = comparator_.keyColumn();
  run.masterColumns = first->count();
  for (auto& owned : run.files) {
    File& file = *owned;
    if (readFileRow(file)) return true;
    // An empty file stays in the list but never becomes present: its key is not checked, and it
    // joins no group and adds no output columns.
    if (!file.row) continue;
    file.present = true;
    file.columns = file.row->count();
    const QString key = constantKey ? keyBconstant : file.keyName;
    file.keyColumn = comparator_.checkSlaveKey(*file.row, key, QString("File '%1'").arg(file.name));
    if (file.keyColumn < 0) return abortRun();
  }
  if (comparator_.selectComparison(0)) return abortRun();
  // Uses the meta-type and sort that the comparator holds after selectComparison; breaksOrder
  // tests both pin 0 and the files with it.
  run.order = sortOrderFunction(comparator_.metaType(), comparator_.sortType());
  return formGroups();
}

bool JoinInput::formGroups() {
  RunState& run = run_;
  Group group;
  for (std::size_t i = 0; i < run.files.size(); ++i) {
    File& file = *run.files[i];
    if (file.present) {
      // Comparing with the last file added is enough: if each neighbour agrees, the whole group
      // does.
      if (!group.files.empty() && groupFilesAgree(*group.files.back(), file)) return true;
      group.files.push_back(&file);
    }
    // Without a partition setting each file ends its own group. With one, partitions A, A, B give
    // two groups, while A, B, A give three. The test runs for empty files too, so an empty last
    // file still closes its group.
    const bool ends = partition.isEmpty() || i + 1 == run.files.size() ||
                      run.files[i + 1]->partition != file.partition;
    if (ends && !group.files.empty()) run.groups.push_back(std::move(group));
    if (ends) group = Group();
  }
  return false;
}

// Two neighbouring files of one group: column count, names, meta-types. True on a mismatch.
bool JoinInput::groupFilesAgree(const File& a, const File& b) {
  const QString fileA = a.name, fileB = b.name;
  // Has to come first, because the loops below index both files up to a.columns.
  if (a.columns != b.columns)
    return abortWithError(
        this, QString("joinInput: Error: the number of columns between file '") + fileA +
                  "' and file '" + fileB +
                  QString("' is different (%1!=%2)").arg(a.columns).arg(b.columns));
  for (int c = 0; c < a.columns; ++c)
    if (a.meta->names[c] != b.meta->names[c])
      return abortWithError(
          this, QString("joinInput: Error: column's name mismatch between file '") + fileA +
                    QString("'(column name %1 is: '").arg(c) + a.meta->names[c] + "') and file '" +
                    fileB + QString("'(column name %1 is: '").arg(c) + b.meta->names[c] + "')");
  for (int c = 0; c < a.columns; ++c) {
    const char ta = a.meta->metas[c].type, tb = b.meta->metas[c].type;
    if (ta != tb)
      return abortWithError(
          this, QString("joinInput: Error: column's type mismatch between file '") + fileA +
                    "'(column '" + a.meta->names[c] +
                    QString("' is of type '%1') and file '").arg(QChar::fromLatin1(ta)) + fileB +
                    "'(column '" + b.meta->names[c] +
                    QString("' is of type '%1''").arg(QChar::fromLatin1(tb)) + "')");
  }
  return false;
}

// The first file of a group stands for all of it in names, types and prefix. With 3 main columns
// and groups of 4 and 5 columns, each including a key, the parts start at 3 and 6 and the total is
// 10.
void JoinInput::describeOutput(const OneRow& first) {
  RunState& run = run_;
  int total = run.masterColumns;
  for (Group& group : run.groups) {
    group.outStart = total;
    const File& file = *group.files.front();
    total += file.columns - 1;
    for (int c = 0; c < file.columns; ++c)
      if (c != file.keyColumn)
        group.nulls.push_back(const_cast<char*>(nullValueFor(file.meta->metas[c].type)));
  }
  OneRow& out = *run.out;
  out.setNumberOfColumns(total);
  for (int c = 0; c < run.masterColumns; ++c) {
    out.setColName(c, prefixA + first.colName(c));
    out.setMetaType(c, MetaInfo(first.getMetaType(c), -1));
  }
  for (const Group& group : run.groups) {
    const File& file = *group.files.front();
    int at = group.outStart;
    for (int c = 0; c < file.columns; ++c) {
      if (c == file.keyColumn) continue;
      out.setColName(at, file.prefix + file.meta->names[c]);
      out.setMetaType(at, MetaInfo(file.meta->metas[c].type, -1));
      ++at;
    }
  }
  // The sort of pin 0 still holds, as each main row gives one output row in the order read.
  out.setSortInfos(first.getSortInfosDeep());
}

// --- steady state

bool JoinInput::passThroughStep(ActionItem* base) {
  auto* self = static_cast<JoinInput*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  if (!row) return true;
  self->run_.out->copyFrom(*row);
  self->setRowReadyForOutput(0);
  return false;
}

bool JoinInput::steadyStep(ActionItem* base) {
  auto* self = static_cast<JoinInput*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->joinRow(row) : true;
}

// An empty `before` means no key was kept yet, so nothing can be out of order. Equal keys pass.
bool JoinInput::breaksOrder(const std::vector<char>& before, const char* key) const {
  return !before.empty() && run_.order(before.data(), key) > 0;
}

namespace {
// The bytes are copied because the key lies in a row that the next read may replace.
void copyKey(std::vector<char>* into, const char* key, char meta) {
  into->assign(key, key + encodedLength(meta, key));
}
}  // namespace

// Moves a file past the rows before the kept key; records whether the group matches.
bool JoinInput::advance(File& file) {
  const char meta = comparator_.metaType();
  const char* kept = comparator_.keptKey();
  // Starts above 0, so a file without a row cannot count as a match.
  int order = 1;
  // Stops at the first row not before the kept key. With kept key 5 and file keys 3, 5, 5, 8 it
  // skips 3 and matches the first 5. For kept key 6 it then skips both 5s and waits at 8 without a
  // match, so later duplicates in a file are never output.
  while (file.row &&
         (order = comparator_.compareKeys(kept, file.row->colPtr(file.keyColumn))) > 0) {
    activityState = 10;
    copyKey(&file.lastKey, file.row->colPtr(file.keyColumn), meta);
    if (readFileRow(file)) return true;
    if (file.row && breaksOrder(file.lastKey, file.row->colPtr(file.keyColumn)))
      return abortWithError(this, QString("ERROR in 'JoinInput': file '%1' is not sorted on "
                                          "column '%2' as it declares (row %3).\n")
                                      .arg(file.name, file.meta->names[file.keyColumn])
                                      .arg(file.rowNumber));
  }
  file.match = file.row && order == 0;
  return false;
}

bool JoinInput::joinRow(OneRow* row) {
  RunState& run = run_;
  ++run.masterRow;
  const char* key = row->colPtr(run.masterKey);
  // Main rows with the same key reuse the file positions and matches found for the first of them.
  if (comparator_.isNewKey(key)) {
    if (breaksOrder(run.groupKey, key))
      return abortWithError(this, QString("ERROR in 'JoinInput': the table on pin 0 is not sorted "
                                          "on column '%1' as it declares (row %2).\n")
                                      .arg(keyA)
                                      .arg(run.masterRow));
    copyKey(&run.groupKey, key, comparator_.metaType());
    comparator_.keepKey(key);
    // A file that has ended needs no visit: the advance that reached its end already set its match
    // to false.
    for (auto& file : run.files)
      if (file->row && advance(*file)) return true;
  }
  char** cols = run.out->getAllColForWrite();
  std::memcpy(cols, row->columns(), sizeof(char*) * run.masterColumns);
  for (const Group& group : run.groups) {
    const File* match = nullptr;
    // The order of the list on pin 1 decides: if several files of a group hold the key, the first
    // one wins.
    for (const File* file : group.files)
      if (file->match) {
        match = file;
        break;
      }
    char** to = cols + group.outStart;
    if (!match) {
      std::copy(group.nulls.begin(), group.nulls.end(), to);
      continue;
    }
    char* const* from = match->row->columns();
    // Skips the key of the matching file, so the values line up with the names and nulls set in
    // describeOutput.
    for (int c = 0; c < match->columns; ++c)
      if (c != match->keyColumn) *to++ = from[c];
  }
  setRowReadyForOutput(0);
  return false;
}
