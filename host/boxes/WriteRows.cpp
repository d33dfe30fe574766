/*
 * Drains one input pin into a row file that gets its final name only on commit. The run enters at
 * firstStep, which checks the path, opens the output and stores the first row, then hands over
 * through stepFunction to blockStep or steadyStep until the input ends and finishFile marks the
 * output finished. Later commitOutput, by way of prepareCommit, publishes the file, while
 * discardOutput drops what was not committed. The flags finished_, prepared_ and committed_ carry
 * this state between the calls, and initCompute clears them for the next run.
 */
#include "host/boxes/WriteRows.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/api/ActionFailure.h"
#include "host/api/BlockIO.h"
#include "host/api/GlobalParameters.h"
#include "host/boxes/BoxSettings.h"
#include "host/rowfile/RowFileWriter.h"
#include "io/PathProblem.h"

using kestrilo::rowfile::OpenMode;
using kestrilo::rowfile::RowFileWriter;
using kestrilo::rowfile::WriterOptions;

namespace {

constexpr int kDefaultBlockSize = 1 << 20;
constexpr int kMinBlockSize = 4096;
constexpr int kMaxBlockSize = 256 << 20;

}  // namespace

WriteRows::WriteRows(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {
  inputPinCount = 1;
  outputPinCount = 0;
  BoxSettings settings(node_);
  file = settings.text("file", QString());
  compress = settings.number("compress", 0, 0, 9);
  blockSize = settings.number("blockSize", kDefaultBlockSize, kMinBlockSize, kMaxBlockSize);
  // Read after all three attributes so that a problem in any of them is kept; checkSettings
  // returns it later, as a constructor has no result.
  settingsProblem_ = settings.problem();
}

WriteRows::~WriteRows() {
  // A committed file survives this, because discardOutput leaves file_ alone once committed_ is
  // set.
  discardOutput();
}

ActionItem* WriteRows::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) WriteRows(std::move(node), gp);
}

void WriteRows::save(SaveStream& out, QString indent) {
  ToXMLStringTool tool;
  saveAI(out, indent, 1.0);
  out << " file='" << tool.toXML(file) << "'";
  // Values equal to the default are left out, so the values tested here must stay the ones the
  // constructor falls back to, or a saved graph would load with other settings.
  if (compress != 0) out << " compress='" << compress << "'";
  if (blockSize != kDefaultBlockSize) out << " blockSize='" << blockSize << "'";
  out << "/>\n";
}

bool WriteRows::initCompute() {
  // Must run while committed_ still tells how the last run ended: after a commit it skips
  // file_.discard(), which clearing the flag first would not.
  discardOutput();
  writer_.reset();
  finalPath_.clear();
  finished_ = false;
  prepared_ = false;
  committed_ = false;
  blockIn_ = nullptr;
  Status s = checkSettings();
  if (s.isOk()) return false;
  return abortWithError(this, boxMessage("ERROR", this, s.message() + "."));
}

QString WriteRows::outputFile() const {
  return expandFilePath(file, gp_, nullptr);
}

Status WriteRows::checkSettings() const {
  if (!settingsProblem_.isOk()) return settingsProblem_;
  return checkFileSetting("file", file, gp_);
}

bool WriteRows::endCompute() {
  // An unfinished temporary file stays until discardOutput removes it.
  if (writer_) writer_->close();
  // The writer can go before the commit, which works from file_ and the flags alone.
  writer_.reset();
  return false;
}

void WriteRows::resetCompute() {
  // firstStep replaces stepFunction during a run, so each new run has to be pointed back at it.
  stepFunction = &WriteRows::firstStep;
}

bool WriteRows::fail(const QString& text) {
  // The path checks in firstStep fail before a writer exists, hence the test. finished_ stays
  // false, so prepareCommit refuses the partial file.
  if (writer_) writer_->close();
  return abortWithError(this, boxMessage("ERROR", this, text));
}

bool WriteRows::finishFile() {
  Status s = writer_->finish();
  if (!s.isOk()) return fail(s.message() + ".");
  // Set only here, once the writer has finished without error; prepareCommit relies on it.
  finished_ = true;
  return true;
}

bool WriteRows::firstStep(ActionItem* action) {
  auto* self = static_cast<WriteRows*>(action);
  // A description-only pass writes nothing.
  if (!self->mustComputeFull()) return true;
  OneRow* row = self->getNextRowFromInPin(0);
  self->finalPath_ = self->expandFile(self->file);
  if (self->finalPath_.isEmpty()) return self->fail("no row file is set (the 'file' attribute).");
  if (QFileInfo(self->finalPath_).isDir())
    return self->fail(
        QString("cannot write row file '%1': it is a directory.").arg(self->finalPath_));
  if (const QString problem = kestrilo::io::directoryProblem(self->finalPath_); !problem.isEmpty())
    return self->fail(QString("cannot write row file '%1': %2.").arg(self->finalPath_, problem));
  // A stop at this point leaves nothing to remove, since the output is created further down.
  if (runStopped(self)) return true;

  WriterOptions options;
  options.compressLevel = self->compress;
  // Compressed blocks on the threads the run leaves.
  if (self->runContext && self->runContext->workerThreads > 1)
    options.threads = self->runContext->workerThreads;
  // The largest accepted setting, 256 << 20 = 268435456, fits in 32 bits.
  options.blockBytes = static_cast<std::uint32_t>(self->blockSize);
  options.writebackBytes = 8u << 20;  // the file is synced before it is committed
  self->writer_ = std::make_unique<RowFileWriter>();
  Status s = self->file_.createFor(self->finalPath_);
  if (!s.isOk()) return self->fail(s.message() + ".");
  // Without a row, the pin's description (none when its producer described nothing).
  const RowMeta empty;
  const RowMeta* described = row ? &row->meta() : self->getInPinDescription(0);
  s = self->writer_->open(&self->file_, self->finalPath_, described ? *described : empty, options);
  if (!s.isOk()) return self->fail(s.message() + ".");
  if (!row) return self->finishFile();
  s = self->writer_->append(row->columns());
  if (!s.isOk()) return self->fail(s.message() + ".");
  BlockIO* io = self->blockIO();
  // The way of reading is chosen once for the run; both loops go on from the second row, as the
  // first is already appended.
  if (io && io->givesRuns(0)) {
    self->blockIn_ = io;
    self->stepFunction = &WriteRows::blockStep;
  } else {
    self->stepFunction = &WriteRows::steadyStep;
  }
  return false;
}

bool WriteRows::blockStep(ActionItem* action) {
  auto* self = static_cast<WriteRows*>(action);
  // Returning without finishFile leaves finished_ false, so a stopped run cannot be committed.
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  BlockIO::RowRun run;
  if (!self->blockIn_->nextRun(0, &run)) return self->finishFile();
  if (run.bytes) {
    Status s = self->writer_->appendRaw(run.bytes, run.byteCount, run.columns,
                                        static_cast<std::uint32_t>(run.rows));
    if (!s.isOk()) return self->fail(s.message() + ".");
    return false;
  }
  // Rows whose values are not back to back (rows with columns added).
  for (int r = 0; r < run.rows; ++r) {
    // The values lie row after row: with 5 columns, row 2 starts at entry 10. The cast widens r
    // before the product, which could overflow an int.
    Status s = self->writer_->append(run.columns + static_cast<std::size_t>(r) * run.columnCount);
    if (!s.isOk()) return self->fail(s.message() + ".");
  }
  return false;
}

bool WriteRows::steadyStep(ActionItem* action) {
  auto* self = static_cast<WriteRows*>(action);
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  OneRow* row = self->getNextRowFromInPin(0);
  if (!row) return self->finishFile();
  Status s = self->writer_->append(row->columns());
  if (!s.isOk()) return self->fail(s.message() + ".");
  return false;
}

bool WriteRows::prepareCommit(QString* error) {
  // Lets commitOutput call this again after a separate prepareCommit without preparing the file
  // twice.
  if (committed_ || prepared_) return true;
  Status s =
      finished_ && file_.isOpen()
          ? Status::ok()
          : Status::error(QString("the row file '%1' was not written to its end").arg(finalPath_));
  // Each check runs only while the ones before it passed, so the message is that of the first
  // failure.
  if (s) s = file_.prepare();
  if (s) s = checkFinalName(file_.finalPath());
  if (!s) {
    if (error) *error = s.message();
    return false;
  }
  prepared_ = true;
  return true;
}

bool WriteRows::commitOutput(QString* error) {
  if (committed_) return true;
  if (!prepareCommit(error)) return false;
  if (Status s = file_.commit(); !s) {
    if (error) *error = s.message();
    return false;
  }
  committed_ = true;
  return true;
}

void WriteRows::discardOutput() {
  // The writer was opened on &file_, so it is closed before the file is dropped.
  if (writer_) writer_->close();
  if (!committed_) file_.discard();
  finished_ = false;
  prepared_ = false;
}
