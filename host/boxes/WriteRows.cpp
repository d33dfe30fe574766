#include "host/boxes/WriteRows.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/api/MainUI.h"
#include "host/rowfile/RowFileWriter.h"
#include "host/run/InstanceIO.h"

using kestrilo::rowfile::OpenMode;
using kestrilo::rowfile::RowFileWriter;
using kestrilo::rowfile::WriterOptions;

namespace {

constexpr int kDefaultBlockSize = 1 << 20;
constexpr int kMinBlockSize = 4096;
constexpr int kMaxBlockSize = 256 << 20;

std::atomic<unsigned> temporaryCounter{0};

// A name beside `finalPath` that no file holds yet.
QString temporaryNameFor(const QString& finalPath) {
  QFileInfo info(finalPath);
  const QString stem =
      info.absolutePath() + "/." + info.fileName() + ".part-" + QString::number(::getpid()) + "-";
  for (;;) {
    QString candidate = stem + QString::number(temporaryCounter.fetch_add(1));
    if (!QFileInfo::exists(candidate)) return candidate;
  }
}

}  // namespace

WriteRows::WriteRows(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {
  inputPinCount = 1;
  outputPinCount = 0;
  file = xmltoa(node_.getAttribute("file"), QString());
  compress = xmltoi(node_.getAttribute("compress"), 0);
  blockSize = xmltoi(node_.getAttribute("blockSize"), kDefaultBlockSize);
}

WriteRows::~WriteRows() {
  discardOutput();
}

ActionItem* WriteRows::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) WriteRows(std::move(node), gp);
}

void WriteRows::save(SaveStream& out, QString indent) {
  ToXMLStringTool tool;
  saveAI(out, indent, 1.0);
  out << " file='" << tool.toXML(file) << "'";
  if (compress != 0) out << " compress='" << compress << "'";
  if (blockSize != kDefaultBlockSize) out << " blockSize='" << blockSize << "'";
  out << "/>\n";
}

bool WriteRows::initCompute() {
  discardOutput();
  writer_.reset();
  finalPath_.clear();
  finished_ = false;
  committed_ = false;
  blockIn_ = nullptr;
  QString problem;
  if (file.isEmpty())
    problem = "ERROR: 'WriteRows' needs a row file (attribute 'file').\n";
  else if (compress < 0 || compress > 9)
    problem = QString("ERROR: 'WriteRows': compress must be 0 to 9, not %1.\n").arg(compress);
  else if (blockSize < kMinBlockSize || blockSize > kMaxBlockSize)
    problem = QString("ERROR: 'WriteRows': blockSize must be %1 to %2 bytes, not %3.\n")
                  .arg(kMinBlockSize)
                  .arg(kMaxBlockSize)
                  .arg(blockSize);
  if (problem.isEmpty()) return false;
  MainUI::addLog(1, problem);
  return true;
}

bool WriteRows::endCompute() {
  // An unfinished temporary file stays until discardOutput removes it.
  if (writer_) writer_->close();
  writer_.reset();
  return false;
}

void WriteRows::resetCompute() {
  stepFunction = &WriteRows::firstStep;
}

bool WriteRows::abortRun(const QString& text) {
  MainUI::addLog(1, text);
  if (writer_) writer_->close();
  hasError = 1;
  runContext->runState = kRunAborted;
  return true;
}

bool WriteRows::finishFile() {
  Status s = writer_->finish();
  if (!s.isOk()) return abortRun(QString("ERROR: %1.\n").arg(s.message()));
  finished_ = true;
  return true;
}

bool WriteRows::firstStep(ActionItem* action) {
  auto* self = static_cast<WriteRows*>(action);
  // A description-only pass writes nothing.
  if (!self->mustComputeFull()) return true;
  OneRow* row = self->getNextRowFromInPin(0);
  self->finalPath_ = self->expandFile(self->file);
  if (self->finalPath_.isEmpty())
    return self->abortRun("ERROR: 'WriteRows' needs a row file (attribute 'file').\n");
  if (QFileInfo(self->finalPath_).isDir())
    return self->abortRun(
        QString("ERROR: cannot write row file '%1': it is a directory.\n").arg(self->finalPath_));
  if (self->runContext->runState.load() != kRunGoing) return true;

  WriterOptions options;
  options.compressLevel = self->compress;
  options.blockBytes = static_cast<std::uint32_t>(self->blockSize);
  self->writer_ = std::make_unique<RowFileWriter>();
  self->tempPath_ = temporaryNameFor(self->finalPath_);
  // Without a row the input's description is unknown: the file holds no column.
  const RowMeta empty;
  Status s = self->writer_->open(self->tempPath_, row ? row->meta() : empty, options,
                                 OpenMode::kCreateNew);
  if (!s.isOk()) {
    self->tempPath_.clear();
    return self->abortRun(QString("ERROR: %1.\n").arg(s.message()));
  }
  if (!row) return self->finishFile();
  s = self->writer_->append(row->columns());
  if (!s.isOk()) return self->abortRun(QString("ERROR: %1.\n").arg(s.message()));
  auto* io = dynamic_cast<InstanceIO*>(self->io());
  if (io && io->blockPath() && io->givesRuns(0)) {
    self->blockIn_ = io;
    self->stepFunction = &WriteRows::blockStep;
  } else {
    self->stepFunction = &WriteRows::steadyStep;
  }
  return false;
}

bool WriteRows::blockStep(ActionItem* action) {
  auto* self = static_cast<WriteRows*>(action);
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  InstanceIO::RowRun run;
  if (!self->blockIn_->nextRun(0, &run)) return self->finishFile();
  Status s = self->writer_->appendRaw(run.bytes, run.byteCount, run.columns,
                                      static_cast<std::uint32_t>(run.rows));
  if (!s.isOk()) return self->abortRun(QString("ERROR: %1.\n").arg(s.message()));
  return false;
}

bool WriteRows::steadyStep(ActionItem* action) {
  auto* self = static_cast<WriteRows*>(action);
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  OneRow* row = self->getNextRowFromInPin(0);
  if (!row) return self->finishFile();
  Status s = self->writer_->append(row->columns());
  if (!s.isOk()) return self->abortRun(QString("ERROR: %1.\n").arg(s.message()));
  return false;
}

bool WriteRows::commitOutput(QString* error) {
  if (committed_) return true;
  if (!finished_ || tempPath_.isEmpty()) {
    if (error) *error = QString("the row file '%1' was not written to its end").arg(finalPath_);
    return false;
  }
  if (std::rename(QFile::encodeName(tempPath_).constData(),
                  QFile::encodeName(finalPath_).constData()) != 0) {
    if (error)
      *error = QString("cannot rename '%1' to '%2': %3")
                   .arg(tempPath_, finalPath_, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  tempPath_.clear();
  committed_ = true;
  return true;
}

void WriteRows::discardOutput() {
  if (writer_) writer_->close();
  if (!committed_ && !tempPath_.isEmpty()) ::unlink(QFile::encodeName(tempPath_).constData());
  tempPath_.clear();
  finished_ = false;
}
