/*
 * Writes the rows of its input pin to a CSV file through a CsvWriter, which has to be opened,
 * begun with the column description, fed and finished in that order. The first step does the
 * opening and writes the first row, then passes over to a step that reads runs or one that reads
 * single rows. Reaching the end of the input only marks the file as finished; it appears under its
 * final name when commitOutput is called afterwards. The flags finished_ and committed_ carry this
 * state between the steps and the commit and discard calls.
 */
#include "host/boxes/WriteCSV.h"

#include <algorithm>
#include <new>

#include "host/api/ActionFailure.h"
#include "host/api/BlockIO.h"
#include "host/api/GlobalParameters.h"
#include "host/boxes/BoxSettings.h"
#include "host/csv/CsvEncoding.h"
#include "host/csv/CsvSchema.h"

namespace {
// Used both for reading the attributes and by save, which leaves out values equal to them; the two
// have to agree for a saved graph to load unchanged.
const char* const kDefaultSeparator = ",";
const char* const kDefaultEncoding = "UTF-8";
// Rows written per step: a sink makes no row ready, so a step may take many.
constexpr int kRowsPerStep = 1024;
}  // namespace

WriteCSV::WriteCSV(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {
  inputPinCount = 1;
  outputPinCount = 0;
  BoxSettings settings(node_);
  file_ = settings.text("file", QString());
  sep_ = settings.text("sep", kDefaultSeparator);
  header_ = settings.flag("header", 1);
  encoding_ = settings.text("encoding", kDefaultEncoding);
  settingsProblem_ = settings.problem();
}

// Drops an uncommitted file. Inside a destructor the virtual call resolves to this class's own
// discardOutput.
WriteCSV::~WriteCSV() {
  discardOutput();
}

ActionItem* WriteCSV::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) WriteCSV(std::move(node), gp);
}

void WriteCSV::save(SaveStream& out, QString indent) {
  ToXMLStringTool tool;
  saveAI(out, indent, 2.08);
  out << " file='" << tool.toXML(file_) << "'";
  if (sep_ != kDefaultSeparator) out << " sep='" << tool.toXML(sep_) << "'";
  if (header_ != 1) out << " header='0'";
  if (encoding_ != kDefaultEncoding) out << " encoding='" << tool.toXML(encoding_) << "'";
  out << "/>\n";
  tool.freeBuffer();
}

// --- run

bool WriteCSV::fail(const QString& message) {
  // The result serves as the step's answer, so steps return it directly, while writeRow negates
  // it.
  return abortWithError(this, boxMessage("ERROR", this, message));
}

bool WriteCSV::initCompute() {
  // Has to come before committed_ is cleared: discardOutput looks at that flag to leave an already
  // committed file alone.
  discardOutput();
  committed_ = false;
  finished_ = false;
  blockIn_ = nullptr;
  columns_ = 0;
  // Starts from fresh options so that nothing set for an earlier run carries over.
  options_ = kestrilo::csv::CsvWriteOptions();
  options_.header = header_ != 0;
  options_.encoding = encoding_;
  Status s = checkSettings();
  // Each stage runs only if the ones before it succeeded, so the first problem is the one
  // reported. checkSettings parses the separator into a local variable, hence the second parse
  // into options_.
  if (s.isOk()) s = kestrilo::csv::parseSeparator(sep_, &options_.separator);
  if (s.isOk()) {
    path_ = expandFile(file_);
    s = checkFinalName(path_);
  }
  if (s.isOk()) return false;
  return fail(s.message());
}

Status WriteCSV::checkSettings() const {
  if (!settingsProblem_.isOk()) return settingsProblem_;
  if (Status s = checkFileSetting("file", file_, gp_); !s.isOk()) return s;
  char separator = ',';
  if (Status s = kestrilo::csv::parseSeparator(sep_, &separator); !s.isOk()) return s;
  QTextCodec* codec = nullptr;
  return kestrilo::csv::resolveEncoding(encoding_, &codec);
}

// Expands file_ anew instead of returning path_, so it can answer before initCompute has set
// path_.
QString WriteCSV::outputFile() const {
  return expandFilePath(file_, gp_, nullptr);
}

void WriteCSV::resetCompute() {
  stepFunction = &WriteCSV::firstStep;
}

bool WriteCSV::endCompute() {
  // The temporary file stays, finished or not, until commitOutput or discardOutput.
  return false;
}

bool WriteCSV::writeRow(const OneRow* row) {
  // Compares against the count taken from the first row. Returns true when the row was written,
  // the opposite sense of the step functions, where true means stop.
  if (row->count() != columns_)
    return !fail(QString("%1: a row of %2 columns on a pin described with %3")
                     .arg(path_)
                     .arg(row->count())
                     .arg(columns_));
  Status s = writer_.writeRow(row->columns());
  if (!s.isOk()) return !fail(s.message());
  return true;
}

bool WriteCSV::finishFile() {
  Status s = writer_.finish();
  if (!s.isOk()) return fail(s.message());
  // Set only once finish() has succeeded. The method returns true in either case to end the run,
  // so this flag is what tells prepareCommit a complete file from a failed one.
  finished_ = true;
  return true;
}

bool WriteCSV::firstStep(ActionItem* action) {
  auto* self = static_cast<WriteCSV*>(action);
  // A description-only pass writes nothing.
  if (!self->mustComputeFull()) return true;
  if (self->runContext && self->runContext->runState.load() != kRunGoing) return true;
  OneRow* row = self->getNextRowFromInPin(0);
  const int workers = self->runContext ? self->runContext->workerThreads : 0;
  // The formatting threads follow the run's workers but never drop below 1, which also covers a
  // box without a runContext.
  self->options_.threads = std::max(1, workers);
  Status s = self->writer_.open(self->path_, self->options_);
  if (!s.isOk()) return self->fail(s.message());
  if (!row) {
    // An empty table still has its columns: the header line is written.
    const RowMeta* described = self->getInPinDescription(0);
    // Without a description begin() is skipped, and finishing the file just opened leaves it
    // empty.
    if (described && described->columnCount() > 0) {
      s = self->writer_.begin(*described);
      if (!s.isOk()) return self->fail(s.message());
    }
    return self->finishFile();
  }
  self->columns_ = row->meta().columnCount();
  s = self->writer_.begin(row->meta());
  if (!s.isOk()) return self->fail(s.message());
  // The row that supplied the columns is data too and is written before the reading step is
  // chosen, so neither of those steps sees it again.
  if (!self->writeRow(row)) return true;
  BlockIO* io = self->blockIO();
  if (io && io->givesRuns(0)) {
    self->blockIn_ = io;
    self->stepFunction = &WriteCSV::blockStep;
  } else {
    self->stepFunction = &WriteCSV::steadyStep;
  }
  return false;
}

bool WriteCSV::blockStep(ActionItem* action) {
  auto* self = static_cast<WriteCSV*>(action);
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  BlockIO::RowRun run;
  if (!self->blockIn_->nextRun(0, &run)) return self->finishFile();
  // All rows of a run share one column count, so a single check covers the run.
  if (run.columnCount != self->columns_)
    return self->fail(QString("%1: a row of %2 columns on a pin described with %3")
                          .arg(self->path_)
                          .arg(run.columnCount)
                          .arg(self->columns_));
  // The owner moves along with the column pointers, so the writer can keep the run's values alive
  // beyond this step.
  Status s = self->writer_.writeRun(run.columns, run.rows, std::move(run.owner));
  if (!s.isOk()) return self->fail(s.message());
  return false;
}

bool WriteCSV::steadyStep(ActionItem* action) {
  auto* self = static_cast<WriteCSV*>(action);
  for (int i = 0; i < kRowsPerStep; ++i) {
    // Polled for each row, so a stop does not wait for the batch to end. Returning here without
    // finishFile leaves finished_ false, and the partial file cannot be committed.
    if (self->runContext && self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing)
      return true;
    OneRow* row = self->getNextRowFromInPin(0);
    if (!row) return self->finishFile();
    if (!self->writeRow(row)) return true;
  }
  return false;
}

bool WriteCSV::prepareCommit(QString* error) {
  if (committed_) return true;
  Status s =
      finished_ ? Status::ok()
                : Status::error(QString("the CSV file '%1' was not written to its end").arg(path_));
  // finish() synced the file at the end of the input; it is now linked under a hidden name.
  if (s) s = writer_.prepare();
  // The name was checked in initCompute, but the file system may have changed while the rows were
  // being written.
  if (s) s = checkFinalName(path_);
  if (!s) {
    if (error) *error = s.message();
    return false;
  }
  return true;
}

bool WriteCSV::commitOutput(QString* error) {
  if (committed_) return true;
  // A caller may have run prepareCommit already, so the writer's prepare() has to stand being
  // called twice for one file.
  if (!prepareCommit(error)) return false;
  Status s = writer_.commit();
  if (!s.isOk()) {
    if (error) *error = s.message();
    return false;
  }
  // From here on further commits succeed at once, and discardOutput no longer touches the writer.
  committed_ = true;
  return true;
}

void WriteCSV::discardOutput() {
  if (!committed_) writer_.discard();
  // After a discard, prepareCommit refuses until another run has written a whole file, unless the
  // output was already committed.
  finished_ = false;
}
