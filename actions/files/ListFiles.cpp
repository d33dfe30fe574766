/*
 * Walks a directory, and its subdirectories if asked, and fills one output row per entry found.
 * firstStep() sets up the columns and lists the starting directory, then steadyStep() takes one
 * entry per call and loads the next queued directory when the listing runs out. Both end the walk
 * through finish(). The position in the listing, the queue and the directories already met live in
 * run_ between calls, so resetCompute() has to point back to firstStep() before a new walk. The
 * sort setting picks the order and also whether all rows, the first or the last are handed on.
 */
#include "actions/files/ListFiles.h"

#include <QDateTime>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/TextBytes.h"

namespace {

constexpr const char* kDefaultDirectory = ":/";
constexpr const char* kDefaultFilter = "*";
constexpr const char* kDefaultTimeFormat = "yyyyMMdd hh:mm:ss";
constexpr int kTextColumns = 6;

// Settings 4 to 6 and 7 to 9 repeat the orders 0 to 2: both 5 and 8 become 1, by time. Only the
// first group has an unsorted choice, and values outside 0 to 9 give no flags.
QDir::SortFlags sortFlagsOf(int sort) {
  switch (sort < 4 ? sort : sort < 7 ? sort - 4 : sort < 10 ? sort - 7 : -1) {
    case 0:
      return QDir::Name | QDir::IgnoreCase;
    case 1:
      return QDir::Time;
    case 2:
      return QDir::Size;
    case 3:
      return QDir::Unsorted;
    default:
      return QDir::SortFlags();
  }
}

QDir::Filters filterFlagsOf(int type) {
  // AllDirs exempts directories from the name filter, so the filter narrows files only.
  const QDir::Filters dirs = QDir::AllDirs | QDir::NoDot | QDir::NoDotDot;
  switch (type) {
    case 0:
      return QDir::Files;
    case 1:
      return dirs;
    case 2:
      return dirs | QDir::Files;
    default:
      return QDir::Filters();
  }
}

// The time's clock reading, formatted (the reading labelled UTC, so no zone is shifted).
QString formatTime(QDateTime time, const QString& format) {
  time.setTimeSpec(Qt::UTC);
  return time.toString(format);
}

}  // namespace

ListFiles::ListFiles(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 0;
  ActionSettings settings(node_, this);
  directory = settings.text("directory", kDefaultDirectory);
  filter = settings.text("filter", kDefaultFilter);
  sort = settings.integer("sort", 0);
  type = settings.integer("type", 0);
  nothing = settings.integer("nothing", 0);
  getSize = settings.flag("getSize", 0);
  recurse = settings.flag("recurse", 0);
  dtFormat = settings.text("dtFormat", kDefaultTimeFormat);
}

ListFiles::~ListFiles() = default;

ActionItem* ListFiles::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  // With nothrow, a failed allocation of the object gives a null result instead of an exception.
  return new (std::nothrow) ListFiles(std::move(node), gp);
}

void ListFiles::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.37);
  // The default given with each value has to match the constructor's fallback, or a value left out
  // here would load as a different one.
  writeAttributeUnless(out, "filter", filter, kDefaultFilter);
  writeAttributeUnless(out, "directory", directory, kDefaultDirectory);
  writeAttributeUnless(out, "sort", sort, 0);
  writeAttributeUnless(out, "type", type, 0);
  writeAttributeUnless(out, "nothing", nothing, 0);
  writeFlagUnless(out, "getSize", getSize, 0);
  writeFlagUnless(out, "recurse", recurse, 0);
  out << "/>\n";
  xmlTool.freeBuffer();
}

bool ListFiles::initCompute() {
  run_.queue.clear();
  run_.seen.clear();
  run_.entries.clear();
  return false;
}

void ListFiles::resetCompute() {
  stepFunction = &ListFiles::firstStep;
}

bool ListFiles::endCompute() {
  run_.arena.deepReset(0);
  run_.queue.clear();
  run_.seen.clear();
  run_.entries.clear();
  return false;
}

// --- first step

bool ListFiles::firstStep(ActionItem* action) {
  auto* self = static_cast<ListFiles*>(action);
  RunState& run = self->run_;
  run.out = self->getOutputRowForOutputPin(0);
  OneRow* out = run.out;
  static const char* const kNames[] = {"filePath",     "fileName",     "created",      "modified",
                                       "lastAccessed", "absolutePath", "isDir",        "isHidden",
                                       "isReadable",   "isWritable",   "isExecutable", "size"};
  const int columns = self->getSize ? 12 : 11;
  out->setNumberOfColumns(columns);
  for (int i = 0; i < columns; ++i) out->setColName(i, kNames[i]);
  // These columns point straight at the flags in run_, as the size column does at run.size, so
  // they are bound once and fillRow() only has to overwrite the numbers. Text columns are bound
  // again for each row.
  for (int i = 0; i < 5; ++i) {
    out->setMetaType(kTextColumns + i, MetaInfo('K', -1));
    out->setCol(kTextColumns + i, reinterpret_cast<const char*>(&run.flags[i]));
  }
  if (self->getSize) {
    out->setMetaType(11, MetaInfo('F', -1));
    out->setCol(11, reinterpret_cast<const char*>(&run.size));
  }

  run.sortFlags = sortFlagsOf(self->sort);
  run.filterFlags = filterFlagsOf(self->type);
  run.filter = self->expandString(self->filter).replace("**", "*");
  run.directory = self->expandFile(self->directory).replace('\\', '/');
  // queueSubdirectories() builds paths by appending the name to dir, so each directory has to end
  // in a slash.
  if (!run.directory.endsWith('/')) run.directory += '/';
  run.handled = 0;
  run.next = 0;
  run.entries.clear();
  run.queue.clear();
  run.seen.clear();
  self->stepFunction = &ListFiles::steadyStep;
  // A path that is not a directory ends like an empty listing, with handled at 0, so the nothing
  // setting decides what is reported.
  if (!QFileInfo(run.directory).isDir()) return self->finish();
  // Recorded before the walk so that a link leading back to the start is not followed.
  run.seen.insert(QFileInfo(run.directory).canonicalFilePath());
  if (self->recurse) self->queueSubdirectories(run.directory);
  self->list(run.directory);
  return steadyStep(self);
}

void ListFiles::list(const QString& dir) {
  QDir listing(dir, run_.filter, run_.sortFlags, run_.filterFlags);
  run_.entries = listing.entryInfoList();
  run_.next = 0;
}

// Appends to the back while steadyStep() takes from the front, so the walk goes level by level.
// The reverse loop makes siblings a, b, c come out as c, b, a. The filter and type settings play
// no part here: subdirectories are searched even when only files are listed.
void ListFiles::queueSubdirectories(const QString& dir) {
  const QFileInfoList subdirectories = QDir(dir).entryInfoList(
      QDir::AllDirs | QDir::NoDot | QDir::NoDotDot, QDir::Name | QDir::IgnoreCase);
  for (auto it = subdirectories.crbegin(); it != subdirectories.crend(); ++it) {
    const QString canonical = it->canonicalFilePath();
    if (canonical.isEmpty() || run_.seen.contains(canonical)) continue;  // a loop or a dead link
    // Marked when queued, not when visited, so two links to one directory in the same listing
    // queue it once. The queued path keeps the link's own name.
    run_.seen.insert(canonical);
    run_.queue.push_back(dir + it->fileName() + "/");
  }
}

// --- steady state: one entry per call

bool ListFiles::steadyStep(ActionItem* action) {
  auto* self = static_cast<ListFiles*>(action);
  RunState& run = self->run_;
  if (runStopped(self)) return true;
  // A loop, because a queued directory may hold no matching entry; such directories are passed
  // over within the same call.
  while (run.next >= run.entries.size()) {
    if (run.queue.empty()) return self->finish();
    const QString dir = run.queue.front();
    run.queue.pop_front();
    if (self->recurse) self->queueSubdirectories(dir);
    self->list(dir);
  }
  self->fillRow(run.entries[run.next++]);
  ++run.handled;
  // First entry only: one row goes out and the walk ends, leaving the rest of the listing unread.
  if (self->sort >= 4 && self->sort <= 6) {
    self->setRowReadyForOutput(0);
    return true;
  }
  // For 7 to 9 nothing goes out here. Each entry overwrites the row of the one before, and
  // finish() sends what is left.
  if (self->sort < 7 || self->sort > 9) {
    self->setRowReadyForOutput(0);
    if (!self->mustComputeFull()) return true;  // the description needs one row
  }
  return false;
}

void ListFiles::fillRow(const QFileInfo& entry) {
  RunState& run = run_;
  // The texts of the previous row are given up here, so a row's texts last only until the next
  // entry is filled in.
  run.arena.reset();
  QDateTime created = entry.birthTime();
  // Not every file system records a birth time. The fallback also moves when permissions or other
  // metadata change.
  if (!created.isValid()) created = entry.metadataChangeTime();
  const QString texts[kTextColumns] = {entry.absoluteFilePath(),
                                       entry.fileName(),
                                       formatTime(created, dtFormat),
                                       formatTime(entry.lastModified(), dtFormat),
                                       formatTime(entry.lastRead(), dtFormat),
                                       entry.absolutePath()};
  for (int i = 0; i < kTextColumns; ++i) run.out->setCol(i, bytesFromQString(&run.arena, texts[i]));
  run.flags[0] = entry.isDir();
  run.flags[1] = entry.isHidden();
  run.flags[2] = entry.isReadable();
  run.flags[3] = entry.isWritable();
  run.flags[4] = entry.isExecutable();
  run.size = static_cast<double>(entry.size());
}

// The listing is over: the kept last entry, or the empty listing's message.
bool ListFiles::finish() {
  RunState& run = run_;
  // The arena is left alone, since the row sent below for sorts 7 to 9 still points at its texts.
  run.queue.clear();
  run.entries.clear();
  // Also reached when entries exist but none passed the filter. A setting of 1 warns, 2 aborts,
  // and other values end quietly without a row.
  if (run.handled == 0) {
    const QString dir = run.directory;
    if (nothing == 1) logWarning(this, QString("Empty directory '%1'").arg(dir));
    if (nothing == 2) return abortWithError(this, QString("Error: Empty directory '%1'").arg(dir));
    return true;
  }
  if (sort >= 7 && sort <= 9) setRowReadyForOutput(0);
  return true;
}
