/*
 * Turns one or more fixed-width files into rows on pin 0. The first step parses the widths, lists
 * the files, opens the first that is not empty and names the columns, then hands over to one of
 * two steps that give a row per call. The steady step cuts records out of a buffer, while the
 * pipeline step walks through pieces decoded on other threads; both meet again at the end of a
 * file, where the steady step opens the next. All run data sits in one RunState, created before
 * the first step and dropped in endCompute, which reports the conversion problems of a file still
 * open.
 */
#include "actions/files/ReadSquareFiles.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "actions/files/FileList.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"

using kestrilo::files::FieldKind;
using kestrilo::files::FixedWidthPiece;
using kestrilo::files::FixedWidthPipeline;
using kestrilo::files::RecordProblems;
using kestrilo::files::TextEncoding;
using kestrilo::io::FileSource;

namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr const char* kDefaultWidths = "10,10,2";
// Atomic because runs may start on other threads than the one that sets it. A negative value
// leaves the choice made from the core count in prepareLayout.
std::atomic<int> workersForTesting{-1};

// Values of 0, 1 and below all fall through to windows-1252, and everything from 3 up is EBCDIC,
// so no setting value is rejected.
TextEncoding textEncodingOf(int encoding) {
  if (encoding >= 3) return TextEncoding::kEbcdic037;
  if (encoding == 2) return TextEncoding::kUtf8;
  return TextEncoding::kCodePage1252;
}

}  // namespace

// The defaults given here must agree with those in save, which leaves out a setting that equals
// its default. Changing one side alone would make a saved graph load with another value.
ReadSquareFiles::ReadSquareFiles(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 0;
  ActionSettings settings(node_, this);
  fileName = settings.text("fileName", "");
  widths = settings.text("widths", kDefaultWidths);
  hasTitle = settings.flag("hasTitle", 0);
  dropLastColumn = settings.flag("dropLastColumn", 1);
  ignoreBOM = settings.flag("ignoreBOM", 1);
  bufferSize = settings.integer("bufferSize", 4);
  encoding = settings.integer("encoding", 1);
}

ReadSquareFiles::~ReadSquareFiles() = default;

void ReadSquareFiles::setWorkersForTesting(int workers) {
  workersForTesting.store(workers);
}

ActionItem* ReadSquareFiles::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  // The nothrow form gives a null pointer when memory runs out, so the caller gets no exception
  // from the allocation itself.
  return new (std::nothrow) ReadSquareFiles(std::move(node), gp);
}

void ReadSquareFiles::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeFlagUnless(out, "hasTitle", hasTitle, 0);
  writeAttributeUnless(out, "bufferSize", bufferSize, 4);
  writeAttributeUnless(out, "encoding", encoding, 1);
  writeFlagUnless(out, "dropLastColumn", dropLastColumn, 1);
  writeFlagUnless(out, "ignoreBOM", ignoreBOM, 1);
  // The file name and the widths are written even when they equal their defaults, unlike the
  // settings above.
  writeAttribute(out, "fileName", fileName);
  writeAttribute(out, "widths", widths);
  out << "/>\n";
  xmlTool.freeBuffer();
}

bool ReadSquareFiles::initCompute() {
  run_ = std::make_unique<RunState>();
  completion_.store(-1.0f);
  return false;
}

void ReadSquareFiles::resetCompute() {
  stepFunction = &ReadSquareFiles::firstStep;
}

bool ReadSquareFiles::endCompute() {
  // The report reads the file list and the counter in the run state, so it has to come before the
  // reset. A run that went through all its files has no source left here, as openNextFile has
  // already reported and closed the last one.
  if (run_ && run_->source) reportProblems();
  run_.reset();
  return false;
}

float ReadSquareFiles::computeCompletion() {
  // Relaxed order is enough because the value stands alone: the monitor thread reads no other data
  // on the strength of it.
  return completion_.load(std::memory_order_relaxed);
}

// --- first step

bool ReadSquareFiles::firstStep(ActionItem* action) {
  auto* self = static_cast<ReadSquareFiles*>(action);
  if (!self->run_) self->run_ = std::make_unique<RunState>();
  RunState& run = *self->run_;
  // The layout comes first because the record length sizes the buffer below and the output row
  // must exist before its columns are named.
  if (self->prepareLayout()) return true;

  const QString name = self->expandFile(self->fileName);
  run.files = kestrilo::files::listFiles(name);
  if (run.files.isEmpty()) {
    MainUI::addLog(1, QString("ERROR in 'ReadSquareFiles': the file name '%1' (the 'fileName' "
                              "setting) lists no file.\n")
                          .arg(name));
    self->hasError = 1;
    return true;
  }
  // The first file that opens and is not empty; one that does not open ends the action.
  for (;;) {
    // When every listed file is empty, the action ends here without rows and without an error.
    if (++run.fileIndex >= run.files.size()) return true;
    const QString& path = run.files[run.fileIndex];
    run.source = std::make_unique<FileSource>();
    if (!run.source->open(path)) {
      MainUI::addLog(1, run.source->error() + "\n");
      MainUI::addLog(1, QString("ERROR: cannot open fixed-width file '%1'\n").arg(path));
      self->hasError = 1;
      run.source.reset();
      return true;
    }
    if (run.source->totalSize() != 0) break;
    run.source.reset();
  }
  // Minus one says that the progress is unknown, as it is for a source that cannot tell its total
  // size.
  self->completion_.store(run.source->totalSize() > 0 ? 0.0f : -1.0f);

  const std::size_t r = static_cast<std::size_t>(run.layout.recordLength);
  // Rounds up to a whole number of records, and always past the requested size. With 4 MiB and
  // records of 22 bytes, 4194304 / 22 gives 190650, plus one makes 190651 records or 4194322
  // bytes. A setting of 0 or less gives a buffer of one record. The division relies on
  // prepareLayout having refused records of 0 bytes.
  run.bufferBytes = (static_cast<std::size_t>(std::max(self->bufferSize, 0)) * kMiB / r + 1) * r;
  run.buffer.reset(new (std::nothrow) unsigned char[run.bufferBytes + 2]);
  if (!run.buffer)
    return abortWithError(self, QString("ERROR in 'ReadSquareFiles': cannot allocate a read buffer "
                                        "of %1 bytes (the 'bufferSize' setting).\n")
                                    .arg(run.bufferBytes));
  if (!self->startFile()) return self->failRead(run.source->error());

  // Column names: from the first record when it holds them, else C0, C1, ...
  const bool named = self->hasTitle && run.layout.allText && self->encoding < 3;
  QStringList names;
  if (self->hasTitle) {
    // After startFile the buffer holds at most the 3 bytes read for the byte-order mark test, so
    // the title usually needs this refill. It moves the position, which is why the available
    // length is computed only afterwards.
    if (run.length - run.position < r && !run.ended && !self->refill())
      return self->failRead(run.source->error());
    const std::size_t available = std::min(r, run.length - run.position);
    for (int i = 0; named && i < run.outputColumns; ++i) {
      const auto& f = run.layout.fields[i];
      // Limits the field to the bytes the title really has. With 14 bytes available, a field at 10
      // of width 10 decodes 4 bytes, and one at 20 gives -6, clamped to 0, so its column gets a
      // default name.
      const int n = std::clamp(static_cast<int>(available) - f.start, 0, f.width);
      bool problem = false;
      const int units =
          kestrilo::files::decodeText(run.textEncoding, run.buffer.get() + run.position + f.start,
                                      n, reinterpret_cast<char*>(run.units.data()), &problem);
      // QString copies the characters, so the next column can reuse the same scratch array.
      names << (units > 0
                    ? QString(reinterpret_cast<const QChar*>(run.units.data()), units).trimmed()
                    : QString());
    }
    // The title is passed over even when it could not name the columns; otherwise it would come
    // out as the first data row.
    run.position += available;
  }
  for (int i = 0; i < run.outputColumns; ++i) {
    // A title that is blank after trimming counts as missing: column 2 is then called C2.
    const QString title = i < names.size() ? names[i] : QString();
    run.out->setColName(i, title.isEmpty() ? QString("C%1").arg(i) : title);
  }
  self->stepFunction = &ReadSquareFiles::steadyStep;
  if (!self->mustComputeFull()) {
    // A pass that only describes the output gives at most one row and ends, without starting
    // threads.
    steadyStep(self);
    return true;
  }
  // The steady step is set first, so it stays in place when the pipeline is not started. The call
  // that follows gives the first row within this same step.
  if (self->startPipeline()) self->stepFunction = &ReadSquareFiles::pipelineStep;
  return self->stepFunction(self);
}

// Parses the definitions and describes the output; true when the run stops.
bool ReadSquareFiles::prepareLayout() {
  RunState& run = *run_;
  const QString definitions = expandString(widths);
  int bad = -1;
  bool tooLong = false;
  const bool parsed = kestrilo::files::parseLayout(definitions, &run.layout, &bad, &tooLong);
  // Both failures come back as false from the parser, so the length case must be told apart before
  // the general message.
  if (!parsed && tooLong)
    return abortWithError(this, QString("ERROR in 'ReadSquareFiles': the definitions of the "
                                        "'widths' setting give records of more than %1 bytes "
                                        "(from column %2, '%3', on).\n")
                                    .arg(kestrilo::files::kMaxRecordBytes)
                                    .arg(bad)
                                    .arg(definitions.split(',').value(bad)));
  if (!parsed)
    return abortWithError(this,
                          QString("ERROR: Error in definition of Column %1 (wrong code:'%2')?")
                              .arg(bad)
                              .arg(definitions.split(',').value(bad)));
  if (run.layout.recordLength <= 0)
    return abortWithError(this, QString("ERROR in 'ReadSquareFiles': the definitions '%1' (the "
                                        "'widths' setting) give records of 0 bytes.\n")
                                    .arg(definitions));
  QString error;
  if (!kestrilo::files::loadCodePages(&error))
    return abortWithError(this, QString("ERROR in 'ReadSquareFiles': %1.\n").arg(error));

  const int n = static_cast<int>(run.layout.fields.size());
  // The dropped definition still counts in the record length; only its column is left out.
  // Definitions 10,10,2 give records of 22 bytes and two columns.
  run.outputColumns = dropLastColumn ? n - 1 : n;
  run.decoder =
      std::make_unique<kestrilo::files::FixedWidthRecordDecoder>(run.layout, run.outputColumns);
  run.values.reset(new (std::nothrow) char[std::max<std::size_t>(run.decoder->maxValueBytes(), 1)]);
  if (!run.values)
    return abortWithError(this, QString("ERROR in 'ReadSquareFiles': cannot allocate %1 bytes for "
                                        "a record's values.\n")
                                    .arg(run.decoder->maxValueBytes()));
  run.columns.assign(static_cast<std::size_t>(std::max(run.outputColumns, 0)), nullptr);
  int widest = 1;
  for (const auto& f : run.layout.fields) widest = std::max(widest, f.width);
  // Sized for the widest field of all, so that any title field fits in the same array.
  run.units.assign(static_cast<std::size_t>(widest) + 1, 0);
  const unsigned cores = std::thread::hardware_concurrency();
  // The core count is 0 when the system cannot tell it, and that case reads sequentially like a
  // single core. Three cores give 3 workers, eight give 4.
  run.workers = cores >= 2 ? static_cast<int>(std::min(4u, cores)) : 0;
  if (workersForTesting.load() >= 0) run.workers = workersForTesting.load();

  run.out = getOutputRowForOutputPin(0);
  run.out->setNumberOfColumns(run.outputColumns);
  for (int i = 0; i < run.outputColumns; ++i) {
    const auto& f = run.layout.fields[i];
    // Only numeric columns get a type of their own; the others keep what the output row already
    // has.
    if (f.kind == FieldKind::kNumber) run.out->setMetaType(i, MetaInfo(f.metaType, -1));
  }
  return false;
}

// --- files

// The byte-order mark test and the title of a file just opened; false on a read error.
bool ReadSquareFiles::startFile() {
  RunState& run = *run_;
  // Works on a copy of the setting, so a mark found in one file does not make the next file UTF-8.
  int effective = encoding;
  run.length = run.position = run.carried = 0;
  run.bufferOffset = 0;
  run.ended = false;
  run.problems = 0;
  if (!ignoreBOM) {
    const std::int64_t got = run.source->read(reinterpret_cast<char*>(run.buffer.get()), 3);
    if (got < 0) return false;
    if (got == 3 && std::memcmp(run.buffer.get(), "\xEF\xBB\xBF", 3) == 0) {
      effective = 2;
      // The mark is dropped from the buffer but still counted in the offset, so that byte
      // positions in warnings refer to the start of the file.
      run.bufferOffset = 3;
    } else {
      run.length = static_cast<std::size_t>(got);  // data after all
    }
    if (got < 3) run.ended = true;
  }
  run.textEncoding = textEncodingOf(effective);
  // The decoder is shared by all files of the run, so its encoding is set again for each one.
  run.decoder->setEncoding(run.textEncoding);
  run.sourceSize = run.source->totalSize();
  return true;
}

// Reads the rest of the file just started on other threads when it is long (or of unknown
// length); true when the pipeline runs.
bool ReadSquareFiles::startPipeline() {
  RunState& run = *run_;
  if (run.workers < 1 || !mustComputeFull()) return false;
  // A negative size means unknown and goes on to the pipeline. With a buffer of 4194322 bytes, a
  // file of up to 8388644 bytes is read sequentially, since threads gain little on it.
  if (run.sourceSize >= 0 && run.sourceSize <= 2.0 * static_cast<double>(run.bufferBytes))
    return false;
  try {
    // Bytes already read but not yet used, such as those after the title, are copied for the
    // pipeline, together with their file offset. Without them the rows at the start of the file
    // would be lost.
    std::vector<unsigned char> held(run.buffer.get() + run.position, run.buffer.get() + run.length);
    run.pipeline = std::make_unique<FixedWidthPipeline>(
        run.source.get(), *run.decoder, run.layout.recordLength, run.bufferBytes, std::move(held),
        run.bufferOffset + static_cast<std::int64_t>(run.position), run.ended, run.workers);
  } catch (const std::exception&) {
    return false;  // no memory or no threads for it: the sequential read does the same work
  }
  run.piece = nullptr;
  run.pieceRow = 0;
  return true;
}

// The file read by the pipeline has given its last row: on with the next file.
bool ReadSquareFiles::endPipeline() {
  RunState& run = *run_;
  // The pipeline works on the source through a plain pointer, so it must be gone before
  // openNextFile closes that source.
  run.pipeline.reset();
  run.piece = nullptr;
  run.length = run.position = 0;
  // An empty buffer marked as ended makes the steady step skip the refill and go straight to the
  // next file.
  run.ended = true;
  stepFunction = &ReadSquareFiles::steadyStep;
  return steadyStep(this);
}

// Opens the next file of the list that opens, skipping the others with a warning, and skips
// its title record; false when no file remains.
bool ReadSquareFiles::openNextFile() {
  RunState& run = *run_;
  // Must come before the index moves on, as the report names the current file, and before
  // startFile clears the counter.
  reportProblems();
  run.source.reset();
  while (++run.fileIndex < run.files.size()) {
    const QString& path = run.files[run.fileIndex];
    auto source = std::make_unique<FileSource>();
    if (!source->open(path)) {
      logWarning(this, source->error() + "\n");
      logWarning(this, QString("Warning: cannot open fixed-width file '%1'\n").arg(path));
      continue;
    }
    run.source = std::move(source);
    // failRead gives true for a stopped run, while false is what ends the caller's loop, hence the
    // negation.
    if (!startFile()) return !failRead(run.source->error());
    if (hasTitle) {
      const std::size_t r = static_cast<std::size_t>(run.layout.recordLength);
      if (run.length - run.position < r && !run.ended && !refill())
        return !failRead(run.source->error());
      run.position += std::min(r, run.length - run.position);
    }
    return true;
  }
  return false;
}

// Moves the unread bytes to the start and reads up to the buffer's size after them.
bool ReadSquareFiles::refill() {
  RunState& run = *run_;
  const std::size_t kept = run.length - run.position;
  // The two ranges can overlap, which memmove allows and memcpy does not.
  if (kept > 0) std::memmove(run.buffer.get(), run.buffer.get() + run.position, kept);
  run.bufferOffset += static_cast<std::int64_t>(run.position);
  run.position = 0;
  const std::int64_t got =
      run.source->read(reinterpret_cast<char*>(run.buffer.get()) + kept, run.bufferBytes - kept);
  if (got < 0) return false;
  // Callers refill only with less than one record left and the buffer holds at least one, so there
  // is always room to read into. Zero bytes therefore means the end of the data, not a full
  // buffer.
  if (got == 0) run.ended = true;
  run.length = kept + static_cast<std::size_t>(got);
  updateCompletion(run.source->progress());
  return true;
}

void ReadSquareFiles::updateCompletion(float sourceProgress) {
  const RunState& run = *run_;
  // Counts files rather than bytes: half way through the second of four files gives (0.5 + 1) / 4
  // = 0.375.
  if (run.sourceSize > 0)
    completion_.store((sourceProgress + static_cast<float>(run.fileIndex)) /
                      static_cast<float>(run.files.size()));
}

bool ReadSquareFiles::failRead(const QString& error) {
  return abortWithError(this, QString("ERROR in 'ReadSquareFiles': %1\n").arg(error));
}

// --- steady state

bool ReadSquareFiles::steadyStep(ActionItem* action) {
  auto* self = static_cast<ReadSquareFiles*>(action);
  if (runStopped(self)) return true;
  RunState& run = *self->run_;
  const std::size_t r = static_cast<std::size_t>(run.layout.recordLength);
  // Goes round once per file that has no record left, so files that are empty or hold only a title
  // give no row.
  for (;;) {
    if (run.length - run.position < r && !run.ended && !self->refill())
      return self->failRead(run.source->error());
    if (run.position < run.length) break;
    if (!self->openNextFile()) return true;
    if (runStopped(self)) return true;
    if (self->startPipeline()) {
      self->stepFunction = &ReadSquareFiles::pipelineStep;
      return pipelineStep(self);
    }
  }
  // The last record may be short. With records of 22 bytes, 50 bytes give rows from 22, 22 and 6
  // bytes.
  const std::size_t available = std::min(r, run.length - run.position);
  self->decodeRecord(run.buffer.get() + run.position, available);
  run.position += available;
  self->setRowReadyForOutput(0);
  return false;
}

// One row of the piece the pipeline gave last, taking the next piece when it is done.
bool ReadSquareFiles::pipelineStep(ActionItem* action) {
  auto* self = static_cast<ReadSquareFiles*>(action);
  if (runStopped(self)) return true;
  RunState& run = *self->run_;
  // A loop rather than a test, because a piece may hold no rows. The end mark is looked at only
  // after the rows of its piece have been given.
  while (!run.piece || run.pieceRow >= run.piece->rows) {
    if (run.piece && run.piece->end) return self->endPipeline();
    run.piece = &run.pipeline->next();
    run.pieceRow = 0;
    if (run.piece->failed) return self->failRead(run.piece->error);
    self->updateCompletion(run.piece->progress);
  }
  const FixedWidthPiece& piece = *run.piece;
  const int n = run.outputColumns;
  // The pointers of all rows lie in one array, row after row: with 3 columns, row 2 starts at
  // element 6.
  const char* const* values = piece.cols.data() + static_cast<std::size_t>(run.pieceRow) * n;
  char** cols = run.out->getAllColForWrite();
  for (int i = 0; i < n; ++i) cols[i] = const_cast<char*>(values[i]);
  // The problems of a piece are noted once, when the row they belong to goes out, which keeps
  // warnings in row order. With records of 22 bytes, row 3 starts 66 bytes after the piece's
  // offset.
  if (run.pieceRow == piece.problemRow)
    self->noteProblems(piece.problems,
                       piece.offset + static_cast<std::int64_t>(run.pieceRow) *
                                          static_cast<std::int64_t>(run.layout.recordLength));
  ++run.pieceRow;
  self->setRowReadyForOutput(0);
  return false;
}

void ReadSquareFiles::decodeRecord(const unsigned char* record, std::size_t available) {
  RunState& run = *run_;
  RecordProblems problems;
  run.decoder->decode(record, static_cast<int>(available), run.values.get(), run.columns.data(),
                      &problems);
  char** cols = run.out->getAllColForWrite();
  // The output row points into the value buffer, which the next decoded record overwrites; nothing
  // is copied here.
  for (int i = 0; i < run.outputColumns; ++i) cols[i] = const_cast<char*>(run.columns[i]);
  noteProblems(problems, run.bufferOffset + static_cast<std::int64_t>(record - run.buffer.get()));
}

// --- conversion problems: the first of each file is reported with its place

void ReadSquareFiles::noteProblems(const RecordProblems& problems, std::int64_t recordOffset) {
  if (problems.count == 0) return;
  RunState& run = *run_;
  hasWarning = 1;
  // Taken before the count is added, since afterwards the first problem could not be told from
  // later ones.
  const bool first = run.problems == 0;
  run.problems += problems.count;
  if (!first) return;
  MainUI::addLog(2, QString("WARNING in 'ReadSquareFiles': '%1', byte %2 (column '%3'): a field "
                            "that does not convert (a byte its code page lacks, invalid UTF-8, or "
                            "a decimal digit above 9); the field is null, or holds invalid UTF-8 "
                            "bytes as the characters of the same numbers.\n")
                        .arg(run.files.value(run.fileIndex))
                        .arg(recordOffset + problems.offset)
                        .arg(run.out->colName(problems.column)));
}

void ReadSquareFiles::reportProblems() {
  RunState& run = *run_;
  // A single problem has already been logged in full, so the total is worth a line only from two
  // on.
  if (run.problems > 1)
    MainUI::addLog(2, QString("WARNING in 'ReadSquareFiles': '%1': %2 fields did not convert.\n")
                          .arg(run.files.value(run.fileIndex))
                          .arg(run.problems));
  run.problems = 0;
}
