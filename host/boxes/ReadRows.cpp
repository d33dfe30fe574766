/*
 * Reads a row file through a CItemHDReader and puts its rows on the one output pin. initCompute
 * only checks the settings and clears the run state; the file is opened in firstStep, which
 * describes the pin and then hands over to steadyStep for single rows or blockStep for whole
 * blocks. After each read the reader's status is compared with the last one seen, and a fatal one
 * ends the run. endCompute closes the reader but keeps the completion reached.
 */
#include "host/boxes/ReadRows.h"

#include <cstring>

#include "host/api/ActionFailure.h"
#include "host/api/BlockIO.h"
#include "host/api/CItemHDReader.h"
#include "host/boxes/BoxSettings.h"
#include "host/rowfile/RowFileFormat.h"

using kestrilo::rowfile::isFatalRowFileStatus;

ReadRows::ReadRows(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {
  inputPinCount = 0;
  outputPinCount = 1;
  BoxSettings settings(node_);
  file = settings.text("file", QString());
  doubleBuffering = settings.flag("doubleBuffering", 1);
  skipCorruptedBlocks = settings.flag("skipCorruptedBlocks", 0);
  // Taken after the last attribute is read, or a problem in a later one would be missed.
  settingsProblem_ = settings.problem();
}

Status ReadRows::checkSettings() const {
  if (!settingsProblem_.isOk()) return settingsProblem_;
  return checkFileSetting("file", file, gp_);
}

ReadRows::~ReadRows() = default;

ActionItem* ReadRows::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) ReadRows(std::move(node), gp);
}

void ReadRows::save(SaveStream& out, QString indent) {
  ToXMLStringTool tool;
  saveAI(out, indent, 1.0);
  out << " file='" << tool.toXML(file) << "'";
  // Only a value that differs from the constructor's default is written, so the two places must
  // agree.
  if (!doubleBuffering) out << " doubleBuffering='0'";
  if (skipCorruptedBlocks) out << " skipCorruptedBlocks='1'";
  out << "/>\n";
}

bool ReadRows::initCompute() {
  reader_.reset();
  meta_.reset();
  lastStatus_ = 0;
  columns_ = 0;
  blockOut_ = nullptr;
  endCompletion_ = 0.0f;
  if (Status s = checkSettings(); !s.isOk())
    return abortWithError(this, boxMessage("ERROR", this, s.message() + "."));
  return false;
}

QString ReadRows::noFileMessage() {
  return boxMessage("ERROR", this, "no row file is set (the 'file' attribute).");
}

bool ReadRows::endCompute() {
  // Must come before the reset: without a reader, computeCompletion returns this stored value.
  endCompletion_ = computeCompletion();
  if (reader_) reader_->closeHD();
  // The reader goes before meta_, since it was given a raw pointer to it.
  reader_.reset();
  meta_.reset();
  return false;
}

void ReadRows::resetCompute() {
  stepFunction = &ReadRows::firstStep;
}

float ReadRows::computeCompletion() {
  CItemHDReader* r = reader_.get();
  if (!r) return endCompletion_;
  if (r->fileSize() == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(r->bytesConsumed()) /
                            static_cast<double>(r->fileSize()));
}

// True when the run must stop; warnings (skipped blocks) only raise hasWarning.
bool ReadRows::statusChanged(int status) {
  // Callers come here only when the status differs from lastStatus_, so storing it makes a warning
  // that persists over 100 reads count once.
  lastStatus_ = status;
  if (isFatalRowFileStatus(status)) return true;
  hasWarning = 1;
  return false;
}

namespace {
// Copies pointers, not values, so both rows then share the same values. Each row must have at
// least `columns` entries.
void pointAt(OneRow* out, const OneRow& row, int columns) {
  char** to = out->getAllColForWrite();
  char* const* from = row.columns();
  for (int i = 0; i < columns; ++i) to[i] = from[i];
}
}  // namespace

bool ReadRows::firstStep(ActionItem* action) {
  auto* self = static_cast<ReadRows*>(action);
  if (self->file.isEmpty()) return abortWithError(self, self->noFileMessage());
  const QString path = self->expandFile(self->file);
  self->meta_ = std::make_unique<PinOutMetaData>();
  self->reader_ = std::make_unique<CItemHDReader>(self->meta_.get());
  int status =
      self->reader_->init(self->globalParameters(), path, -1, self->doubleBuffering ? 2 : 1, false,
                          self->skipCorruptedBlocks != 0);
  if (isFatalRowFileStatus(status)) return abortLoggedRun(self);

  const PinOutMetaData& meta = *self->meta_;
  self->columns_ = meta.columnCount();
  OneRow* out = self->getOutputRowForOutputPin(0);
  out->setNumberOfColumns(self->columns_);
  for (int i = 0; i < self->columns_; ++i) out->setColName(i, meta.names[i]);
  out->setMetaData(meta.metas);
  out->setSortInfos(meta.sorts);

  if (!self->mustComputeFull()) {
    OneRow* row = self->reader_->readFromHD();
    int now = self->reader_->status();
    // Checked before the row is used, so a fatal status puts nothing out.
    if (now != self->lastStatus_ && self->statusChanged(now)) return abortLoggedRun(self);
    if (row) {
      pointAt(out, *row, self->columns_);
      self->setRowReadyForOutput(0);
    }
    return true;
  }
  BlockIO* io = self->blockIO();
  if (io && io->takesRawRows(0) && self->columns_ > 0) {
    self->blockOut_ = io;
    self->stepFunction = &ReadRows::blockStep;
    // The pin is already described, so the first block can go out in this same step.
    return blockStep(action);
  }
  self->stepFunction = &ReadRows::steadyStep;
  return steadyStep(action);
}

bool ReadRows::steadyStep(ActionItem* action) {
  auto* self = static_cast<ReadRows*>(action);
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  OneRow* row = self->reader_->readFromHD();
  int status = self->reader_->status();
  // A missing row can mean the end or a failure, so the status is judged first: a fatal one
  // aborts, otherwise null simply ends the reading.
  if (status != self->lastStatus_ && self->statusChanged(status)) return abortLoggedRun(self);
  if (!row) return true;
  pointAt(self->getOutputRowForOutputPin(0), *row, self->columns_);
  self->setRowReadyForOutput(0);
  return false;
}

bool ReadRows::blockStep(ActionItem* action) {
  auto* self = static_cast<ReadRows*>(action);
  if (self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing) return true;
  std::unique_ptr<char[]> data;
  std::size_t bytes = 0;
  std::uint32_t rows = 0;
  bool got = self->reader_->takeBlock(&data, &bytes, &rows);
  int status = self->reader_->status();
  if (status != self->lastStatus_ && self->statusChanged(status)) return abortLoggedRun(self);
  if (!got) return true;
  // Ownership of the buffer passes to the receiver; the values are not copied here, only the byte
  // and row counts go along.
  self->blockOut_->rawRowsReady(0, std::move(data), bytes, static_cast<int>(rows));
  return false;
}
