/*
 * Reads a CSV file through a CsvReader and puts its rows on the one output pin. The constructor
 * turns attributes into settings, initCompute turns those into options and opens the reader, and
 * endCompute drops it. Rows come from a chain of step functions: resetCompute selects firstStep,
 * which describes the pin, sends one row and then leaves steadyStep in charge or picks blockStep
 * for whole blocks. A step returns true to stop and false to be called again.
 */
#include "host/boxes/ReadCSV.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/api/ActionFailure.h"
#include "host/boxes/BoxSettings.h"
#include "host/csv/CsvEncoding.h"

using kestrilo::csv::CsvReader;
using kestrilo::csv::CsvReadOptions;

namespace {
// The constructor and save share these: a value equal to its default is left out of the saved
// element and comes back as the default on load.
const char* const kDefaultSeparator = ",";
const char* const kDefaultEncoding = "UTF-8";
constexpr int kMaxThreads = 256;
}  // namespace

ReadCSV::ReadCSV(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {
  inputPinCount = 0;
  outputPinCount = 1;
  BoxSettings settings(node_);
  file_ = settings.text("file", QString());
  sep_ = settings.text("sep", kDefaultSeparator);
  header_ = settings.flag("header", 1);
  columns_ = settings.text("columns", QString());
  sort_ = settings.text("sort", QString());
  skipBadLines_ = settings.flag("skipBadLines", 0);
  // '300' is out of range: threads_ becomes 0 and the problem is kept for checkSettings.
  threads_ = settings.number("threads", 0, 0, kMaxThreads);
  encoding_ = settings.text("encoding", kDefaultEncoding);
  settingsProblem_ = settings.problem();
}

ReadCSV::~ReadCSV() = default;

ActionItem* ReadCSV::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) ReadCSV(std::move(node), gp);
}

void ReadCSV::save(SaveStream& out, QString indent) {
  ToXMLStringTool tool;
  saveAI(out, indent, 2.08);
  out << " file='" << tool.toXML(file_) << "'";
  if (sep_ != kDefaultSeparator) out << " sep='" << tool.toXML(sep_) << "'";
  if (header_ != 1) out << " header='0'";
  if (!columns_.isEmpty()) out << " columns='" << tool.toXML(columns_) << "'";
  if (!sort_.isEmpty()) out << " sort='" << tool.toXML(sort_) << "'";
  if (skipBadLines_) out << " skipBadLines='1'";
  if (threads_ != 0) out << " threads='" << threads_ << "'";
  if (encoding_ != kDefaultEncoding) out << " encoding='" << tool.toXML(encoding_) << "'";
  out << "/>\n";
  tool.freeBuffer();
}

// --- run

bool ReadCSV::fail(const QString& message) {
  return abortWithError(this, boxMessage("ERROR", this, message));
}

// Stops at the first problem, leaving `options` partly filled, so callers must use it only when
// the result is ok. checkSettings and initCompute both come through here and therefore apply the
// same checks.
Status ReadCSV::readOptions(CsvReadOptions* options) const {
  if (!settingsProblem_.isOk()) return settingsProblem_;
  if (Status s = checkFileSetting("file", file_, gp_); !s.isOk()) return s;
  if (Status s = kestrilo::csv::parseSeparator(sep_, &options->separator); !s.isOk()) return s;
  if (Status s = kestrilo::csv::parseColumnList(columns_, &options->columns); !s.isOk()) return s;
  if (Status s = kestrilo::csv::parseSortList(sort_, &options->sort); !s.isOk()) return s;
  // Looked up only to prove the name is known; the reader is given the name, not the codec.
  QTextCodec* codec = nullptr;
  if (Status s = kestrilo::csv::resolveEncoding(encoding_, &codec); !s.isOk()) return s;
  options->header = header_ != 0;
  options->skipBadLines = skipBadLines_ != 0;
  options->threads = threads_;
  options->encoding = encoding_;
  return Status::ok();
}

Status ReadCSV::checkSettings() const {
  CsvReadOptions options;
  return readOptions(&options);
}

bool ReadCSV::initCompute() {
  // The box may run again, so nothing of an earlier run may stay, above all the two sink pointers,
  // which this class does not own.
  reader_.reset();
  skipsLogged_ = 0;
  blockOut_ = nullptr;
  blockSink_ = nullptr;
  CsvReadOptions options;
  Status s = readOptions(&options);
  if (s.isOk()) {
    // By default as many parsers as the run leaves cores for.
    if (threads_ == 0 && runContext && runContext->workerThreads > 0)
      options.threads = runContext->workerThreads;
    // The parsers lay their rows out in the engine's blocks.
    if (runContext && runContext->blockBytes > 0) options.blockBytes = runContext->blockBytes;
    path_ = expandFile(file_);
    reader_ = std::make_unique<CsvReader>();
    s = reader_->open(path_, options);
  }
  if (!s.isOk()) {
    reader_.reset();
    return fail(s.message());
  }
  return false;
}

void ReadCSV::resetCompute() {
  stepFunction = &ReadCSV::firstStep;
}

bool ReadCSV::endCompute() {
  reader_.reset();
  return false;
}

float ReadCSV::computeCompletion() {
  // -1 stands for no known fraction: no reader, or an empty file, where the division would be by
  // zero. With 50 of 200 bytes consumed the result is 0.25.
  if (!reader_) return -1.0f;
  if (reader_->fileSize() < 0) return reader_->sourceProgress();  // compressed: the file on disk
  if (reader_->fileSize() == 0) return -1.0f;
  return static_cast<float>(static_cast<double>(reader_->bytesConsumed()) /
                            static_cast<double>(reader_->fileSize()));
}

void ReadCSV::reportSkips() {
  const auto& messages = reader_->skipMessages();
  // skipsLogged_ outlives the call, so each message is logged once: after 3 logged and 2 new, only
  // entries 3 and 4 go out.
  for (; skipsLogged_ < messages.size(); ++skipsLogged_)
    logWarning(this,
               boxMessage("WARNING", this,
                          QString("skipped a malformed line: %1").arg(messages[skipsLogged_])));
}

bool ReadCSV::finish() {
  reportSkips();
  if (reader_->skippedLines() > 0)
    logWarning(this, boxMessage("WARNING", this,
                                QString("%1 malformed line(s) of '%2' skipped.")
                                    .arg(reader_->skippedLines())
                                    .arg(path_)));
  return true;
}

void ReadCSV::describe(OneRow* out) {
  const RowMeta& meta = reader_->meta();
  out->setNumberOfColumns(meta.columnCount());
  for (int i = 0; i < meta.columnCount(); ++i) {
    out->setColName(i, meta.names[i]);
    out->setMetaType(i, meta.metas[i]);
  }
  out->setSortInfos(meta.sorts);
}

bool ReadCSV::firstStep(ActionItem* action) {
  auto* self = static_cast<ReadCSV*>(action);
  if (!self->reader_) return self->fail("the file is not open");
  self->describe(self->getOutputRowForOutputPin(0));
  self->stepFunction = &ReadCSV::steadyStep;
  if (!self->mustComputeFull()) {
    // Description only: one row, then stop.
    steadyStep(action);
    return true;
  }
  // The first row goes row by row: it carries the description.
  if (steadyStep(action)) return true;
  BlockIO* io = self->blockIO();
  if (io && io->takesRawRows(0) && self->reader_->columnCount() > 0) {
    self->blockOut_ = io;
    // An engine that takes the parsers' blocks as they are gets them described and cut
    // for its parallel consumers by the parsers; else their values are copied.
    auto* sink = dynamic_cast<PreparedBlockSink*>(io);
    if (sink && sink->preparedMeta(0)) {
      self->blockSink_ = sink;
      self->reader_->setBlockLayout(sink->preparedMeta(0), sink->preparedCuts(0));
    }
    self->stepFunction = &ReadCSV::blockStep;
  }
  return false;
}

bool ReadCSV::blockStep(ActionItem* action) {
  auto* self = static_cast<ReadCSV*>(action);
  if (self->runContext && self->runContext->runState.load() != kRunGoing) return true;
  PreparedBlock block;
  // No block does not have to mean the end: steadyStep makes a row, or finds the end or an error.
  // The step function stays blockStep, so the next call asks for a block again.
  if (!self->reader_->nextBlock(&block)) return steadyStep(action);
  if (self->blockSink_) {
    self->blockSink_->preparedBlockReady(0, std::move(block));
    return false;
  }
  const RowBlock& rows = *block.block;
  // rawRowsReady takes ownership of the buffer it is given, so the values need a copy apart from
  // the parser's block.
  auto data = std::unique_ptr<char[]>(new (std::nothrow) char[rows.dataBytes()]);
  if (!data) return self->fail("out of memory for a block of rows");
  std::memcpy(data.get(), rows.data(), rows.dataBytes());
  self->blockOut_->rawRowsReady(0, std::move(data), rows.dataBytes(), rows.rowCount());
  return false;
}

bool ReadCSV::steadyStep(ActionItem* action) {
  auto* self = static_cast<ReadCSV*>(action);
  if (self->runContext && self->runContext->runState.load() != kRunGoing) return true;
  bool got = false;
  Status s = self->reader_->next(&got);
  // Skips are logged before the status is looked at, so they are reported even when this same read
  // fails.
  if (self->reader_->skippedLines() > 0) self->reportSkips();
  if (!s.isOk()) return self->fail(s.message());
  if (!got) return self->finish();
  OneRow* out = self->getOutputRowForOutputPin(0);
  const int n = self->reader_->columnCount();
  if (out->count() != n) self->describe(out);  // an engine that hands out fresh rows
  // Only pointers are copied; the encoded values stay where the reader keeps them.
  std::memcpy(out->getAllColForWrite(), self->reader_->values(), sizeof(char*) * n);
  self->setRowReadyForOutput(0);
  return false;
}
