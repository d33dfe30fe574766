/*
 * Sorts a table by feeding its rows to an ExternalSorter and giving them back in key order, as a
 * chain of static step functions. The first step resolves the keys, describes the output pin and
 * starts the sorter; a reading step then feeds it by row or by run until the input ends, and a
 * writing step hands on the result by row or by block. Each step chooses its successor through
 * stepFunction and returns true to stop, at the end or on an error, and false to be called again.
 * initCompute has to run before the first step, since it creates the state the steps share.
 */
#include "host/boxes/Sort.h"

#include <unistd.h>

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "host/api/BlockIO.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"
#include "host/api/SortOrder.h"
#include "host/boxes/BoxSettings.h"
#include "host/csv/CsvSchema.h"
#include "host/sort/ExternalSorter.h"

using kestrilo::csv::CsvSortKey;
using kestrilo::sort::ExternalSorter;
using kestrilo::sort::SorterOptions;
using kestrilo::sort::SortKeyColumn;

namespace {

// The least 'memory' that checkSettings accepts, 16384 bytes: "16K" passes and "16383" is refused.
constexpr std::uint64_t kMinMemory = 16u << 10;
constexpr int kMaxThreads = 256;
// Bytes of sorted rows handed on at a time on the block path.
constexpr std::size_t kOutputBlockBytes = 256u << 10;
// Input rows read per step on the row path.
constexpr int kRowsPerStep = 1024;

}  // namespace

// State of a single run, dropped as a whole when run_ is reset. The sorter is owned here, while
// the two BlockIO pointers are borrowed from the engine.
struct Sort::RunState {
  std::unique_ptr<ExternalSorter> sorter;
  BlockIO* blockIn = nullptr;   // set when the input comes a block at a time
  BlockIO* blockOut = nullptr;  // set when the output goes a block at a time
  int columns = 0;
  bool pending = false;  // the sorter's current row did not fit the last block
};

// The attributes are read from node_, because the parameter node has already been moved into the
// base class.
Sort::Sort(XMLNode node, GlobalParameters* gp) : ActionItem(std::move(node), gp) {
  inputPinCount = 1;
  outputPinCount = 1;
  BoxSettings settings(node_);
  by_ = settings.text("by", QString());
  memoryText_ = settings.text("memory", QString());
  // Parsed here, judged by checkSettings.
  threads_ = settings.number("threads", 0);
  spillCompress_ = settings.number("spillCompress", 0);
  // Taken after the last attribute is read, so that a problem with any of them is kept.
  settingsProblem_ = settings.problem();
}

// Defined here because unique_ptr can only destroy RunState where the type is complete, and the
// header merely declares it.
Sort::~Sort() = default;

ActionItem* Sort::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Sort(std::move(node), gp);
}

// The optional attributes are written only where they differ from their defaults. Texts go out
// unexpanded, so a ${VARIABLE} in them survives saving and loading.
void Sort::save(SaveStream& out, QString indent) {
  ToXMLStringTool tool;
  saveAI(out, indent, 1.0);
  out << " by='" << tool.toXML(by_) << "'";
  if (!memoryText_.isEmpty()) out << " memory='" << tool.toXML(memoryText_) << "'";
  if (threads_ != 0) out << " threads='" << threads_ << "'";
  if (spillCompress_ != 0) out << " spillCompress='" << spillCompress_ << "'";
  out << "/>\n";
  tool.freeBuffer();
}

// --- settings

bool Sort::parseMemory(const QString& text, std::uint64_t* bytes) {
  // At most 15 digits are taken, so the number cannot overflow the 64-bit conversion below. The
  // unit may be in either case and set off by spaces.
  static const QRegularExpression form("^\\s*(\\d{1,15})\\s*([KMG]?)\\s*$",
                                       QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = form.match(text);
  if (!m.hasMatch()) return false;
  std::uint64_t value = m.captured(1).toULongLong();
  const QString unit = m.captured(2).toUpper();
  const int shift = unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : 0;
  // Keeps the shifted result at or below 2^62. "512M" gives 512 << 20 = 536870912; with G the
  // largest number accepted is 2^32, and anything above it is refused before the shift could lose
  // bits.
  if (value > (std::uint64_t{1} << (62 - shift))) return false;
  *bytes = value << shift;
  return true;
}

// A quarter of physical memory, or 1 GiB when sysconf cannot tell. The factors are widened to 64
// bits before they are multiplied.
std::uint64_t Sort::defaultMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4;
}

// Reports the first problem found. It changes no member, so it can be called at any time, and
// initCompute relies on it to refuse a run that cannot work.
Status Sort::checkSettings() const {
  if (!settingsProblem_.isOk()) return settingsProblem_;
  std::vector<CsvSortKey> keys;
  if (Status s = kestrilo::csv::parseSortList(expanded(by_), &keys, "by"); !s.isOk()) return s;
  if (keys.empty())
    return Status::error("'by' names no key (it takes \"name:order,...\", orders 0 9 A Z I D)");
  std::uint64_t memory = 0;
  const QString memoryText = expanded(memoryText_);
  // A text that is empty after expansion is accepted and means the default, just like a missing
  // attribute.
  if (!memoryText.isEmpty() && (!parseMemory(memoryText, &memory) || memory < kMinMemory))
    return Status::error(QString("'memory' must be a number of bytes of at least 16K, with an "
                                 "optional K, M or G, not '%1'")
                             .arg(memoryText));
  if (threads_ < 0 || threads_ > kMaxThreads)
    return Status::error(
        QString("'threads' must be 0 (automatic) to %1, not %2").arg(kMaxThreads).arg(threads_));
  if (spillCompress_ < 0 || spillCompress_ > 9)
    return Status::error(
        QString("'spillCompress' must be 0 (raw) to 9, not %1").arg(spillCompress_));
  return Status::ok();
}

char Sort::canRunInParallel(QString, bool* canRun) {
  *canRun = false;
  MainUI::addLog(1,
                 "ERROR in 'Sort': a Sort runs as one box (it sorts on its own threads, "
                 "attribute 'threads'), not in parallel instances.\n");
  return 0;
}

// --- run

bool Sort::fail(const QString& message) {
  MainUI::addLog(1, QString("ERROR in 'Sort': %1\n").arg(message));
  hasError = 1;
  // Changing the run state shared through runContext is what lets others that poll it stop too;
  // stopped() then holds for this box as well.
  if (runContext) runContext->runState = kRunAborted;
  return true;
}

// Ends a step after a sorter error. The sorter watches the same run state, so its error may only
// reflect a stop already under way, and logging that would blame this box. Returns true either
// way.
bool Sort::failUnlessStopped(const Status& status) {
  // A run stopped by another box fails there; the sorter only noticed.
  if (stopped()) return true;
  return fail(status.message());
}

bool Sort::stopped() const {
  // Relaxed order is enough because the value is only polled as a signal and no other data is read
  // on the strength of it. Without a runContext the box never counts as stopped.
  return runContext && runContext->runState.load(std::memory_order_relaxed) != kRunGoing;
}

bool Sort::initCompute() {
  // Drops whatever an earlier run left before the settings are judged, so a refused run has no
  // sorter and zero counts.
  run_.reset();
  spilledRuns_ = 0;
  mergePasses_ = 0;
  if (Status s = checkSettings(); !s.isOk()) {
    MainUI::addLog(1, QString("ERROR in 'Sort': %1.\n").arg(s.message()));
    hasError = 1;
    return true;
  }
  run_ = std::make_unique<RunState>();
  return false;
}

void Sort::resetCompute() {
  stepFunction = &Sort::firstStep;
}

bool Sort::endCompute() {
  // The counts are copied out first because they are lost with the sorter. There is no sorter
  // after an empty input or a description-only pass, and the counts then stay at the 0 set by
  // initCompute.
  if (run_ && run_->sorter) {
    spilledRuns_ = run_->sorter->spilledRuns();
    mergePasses_ = run_->sorter->mergePasses();
  }
  // The sorter stops its threads and removes every spill file that is left.
  run_.reset();
  return false;
}

QString Sort::expanded(const QString& text) const {
  return expandVariables(text, gp_, nullptr);
}

QString Sort::spillDirectory() const {
  if (runContext && !runContext->spillDirectory.isEmpty()) return runContext->spillDirectory;
  if (gp_ && !gp_->tempDirectory.isEmpty()) return gp_->tempDirectory;
  return QDir::tempPath();
}

// --- first step

// Resolves the keys of `by` on the input's description and describes the output pin; true
// when the run stops (an unknown column, an order the column's meta-type cannot have).
bool Sort::describeOutput(const RowMeta& meta, std::vector<SortKeyColumn>* keys) {
  std::vector<CsvSortKey> parsed;
  // The status is not looked at: initCompute has already had checkSettings parse the same list.
  kestrilo::csv::parseSortList(expanded(by_), &parsed, "by");
  std::vector<SortInfos> sorts;
  for (const CsvSortKey& k : parsed) {
    // Keys are matched by name and kept as column indexes, in the order of 'by'. With input
    // columns id, k, name and by='k:0,name:A', the keys become columns 1 and 2.
    const int column = meta.indexOf(k.name);
    if (column < 0) {
      QStringList names;
      for (const QString& n : meta.names) names << n;
      return fail(QString("the column '%1' of 'by' is not on the input (its columns: %2).")
                      .arg(k.name, names.join(", ")));
    }
    const char type = meta.metas[column].type;
    if (!isSupportedSort(type, k.order))
      return fail(QString("'by' entry '%1:%2': the order '%2' cannot apply to a column of "
                          "meta-type '%3'.")
                      .arg(k.name, QChar(k.order), QChar(type)));
    keys->push_back(SortKeyColumn{column, type, k.order});
    sorts.push_back(SortInfos(column, k.order));
  }
  // The steps size their copies of column pointers by this count, so it has to match the number of
  // columns set on the output row.
  run_->columns = meta.columnCount();
  OneRow* out = getOutputRowForOutputPin(0);
  out->setNumberOfColumns(run_->columns);
  for (int i = 0; i < run_->columns; ++i) out->setColName(i, meta.names[i]);
  out->setMetaData(meta.metas);
  out->setSortInfos(sorts);
  return false;
}

bool Sort::firstStep(ActionItem* action) {
  auto* self = static_cast<Sort*>(action);
  if (!self->run_) return self->fail("the box was not prepared (initCompute)");
  OneRow* row = self->getNextRowFromInPin(0);
  std::vector<SortKeyColumn> keys;
  if (!row) {
    // An empty input still has its columns: the output declares them and the sort.
    const RowMeta* described = self->getInPinDescription(0);
    // The result does not matter here, as the step stops whether or not the keys resolve; a
    // failure has already been logged and flagged.
    if (described) self->describeOutput(*described, &keys);
    return true;
  }
  const RowMeta& meta = row->meta();
  if (self->describeOutput(meta, &keys)) return true;
  RunState& run = *self->run_;
  OneRow* out = self->getOutputRowForOutputPin(0);

  if (!self->mustComputeFull()) {
    // Only the column pointers are copied; the values stay where the input row holds them.
    std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * run.columns);
    self->setRowReadyForOutput(0);
    return true;
  }

  SorterOptions options;
  std::uint64_t memory = defaultMemory();
  // parseMemory leaves its target alone when it fails, so a text that expands to nothing keeps the
  // default set above.
  if (!self->memoryText_.isEmpty()) parseMemory(self->expanded(self->memoryText_), &memory);
  options.memory = memory;
  // hardware_concurrency may return 0 when it cannot tell, which the clamp turns into 1; 6 cores
  // give 6 threads and 32 give 8.
  options.threads = self->threads_ > 0
                        ? self->threads_
                        : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  options.spillDirectory = self->spillDirectory();
  options.spillCompress = self->spillCompress_;
  options.runState = self->runContext ? &self->runContext->runState : nullptr;
  run.sorter = std::make_unique<ExternalSorter>();
  run.sorter->start(meta, std::move(keys), options);
  // The row read to learn the columns is also the first row of data. It has to be added here,
  // before the next read, or it would be missing from the output.
  if (Status s = run.sorter->addRow(row->columns()); !s.isOk()) return self->failUnlessStopped(s);

  BlockIO* io = self->blockIO();
  if (io && io->givesRuns(0)) {
    run.blockIn = io;
    self->stepFunction = &Sort::readRunsStep;
  } else {
    self->stepFunction = &Sort::readRowsStep;
  }
  return false;
}

// --- input

bool Sort::readRowsStep(ActionItem* action) {
  auto* self = static_cast<Sort*>(action);
  if (self->stopped()) return true;
  ExternalSorter& sorter = *self->run_->sorter;
  // The run state is polled once per batch, so a stop takes effect after at most 1024 rows.
  for (int i = 0; i < kRowsPerStep; ++i) {
    OneRow* row = self->getNextRowFromInPin(0);
    if (!row) return self->endOfInput();
    if (Status s = sorter.addRow(row->columns()); !s.isOk()) return self->failUnlessStopped(s);
  }
  return false;
}

bool Sort::readRunsStep(ActionItem* action) {
  auto* self = static_cast<Sort*>(action);
  if (self->stopped()) return true;
  BlockIO::RowRun rows;
  if (!self->run_->blockIn->nextRun(0, &rows)) return self->endOfInput();
  ExternalSorter& sorter = *self->run_->sorter;
  if (rows.bytes) {
    Status s = sorter.addRows(rows.bytes, rows.byteCount, rows.columns, rows.rows);
    if (!s.isOk()) return self->failUnlessStopped(s);
    return false;
  }
  // Rows whose values are not back to back (rows of a block cut per instance).
  for (int r = 0; r < rows.rows; ++r) {
    // The pointers of all rows lie in one array, columnCount per row: with 3 columns, row 2 starts
    // at pointer 6. The cast keeps the product out of int range limits.
    Status s = sorter.addRow(rows.columns + static_cast<std::size_t>(r) * rows.columnCount);
    if (!s.isOk()) return self->failUnlessStopped(s);
  }
  return false;
}

// Sorts what is left; the next steps give the sorted rows.
bool Sort::endOfInput() {
  if (stopped()) return true;
  // Must succeed before any call of next(), and no row may be added after it.
  if (Status s = run_->sorter->finishInput(); !s.isOk()) return failUnlessStopped(s);
  BlockIO* io = blockIO();
  if (io && io->takesRawRows(0)) {
    run_->blockOut = io;
    stepFunction = &Sort::writeBlocksStep;
  } else {
    stepFunction = &Sort::writeRowsStep;
  }
  // False although the input is over: the engine has to call again for the writing step just
  // chosen.
  return false;
}

// --- output

bool Sort::writeRowsStep(ActionItem* action) {
  auto* self = static_cast<Sort*>(action);
  if (self->stopped()) return true;
  ExternalSorter& sorter = *self->run_->sorter;
  bool got = false;
  if (Status s = sorter.next(&got); !s.isOk()) return self->failUnlessStopped(s);
  if (!got) return true;
  OneRow* out = self->getOutputRowForOutputPin(0);
  // The output row receives pointers, not values, so it describes the sorter's current row only
  // until next() is called by the following step.
  std::memcpy(out->getAllColForWrite(), sorter.columns(), sizeof(char*) * self->run_->columns);
  self->setRowReadyForOutput(0);
  return false;
}

bool Sort::writeBlocksStep(ActionItem* action) {
  auto* self = static_cast<Sort*>(action);
  if (self->stopped()) return true;
  RunState& run = *self->run_;
  ExternalSorter& sorter = *run.sorter;
  std::size_t capacity = kOutputBlockBytes;
  // A row longer than the usual block gets a block of its own length. For a first row of 300000
  // bytes, one step finds it does not fit in 262144, hands on nothing and marks it pending; the
  // next step allocates 300000 and takes it.
  if (run.pending) capacity = std::max(capacity, sorter.rowLength());
  std::unique_ptr<char[]> block(new (std::nothrow) char[capacity]);
  if (!block) return self->fail(QString("out of memory for a block of %1 bytes").arg(capacity));
  std::size_t used = 0;
  int rows = 0;
  // The pending row is still the sorter's current one, so it is copied before next() is called;
  // calling next() first would lose it.
  if (run.pending) {
    std::memcpy(block.get(), sorter.row(), sorter.rowLength());
    used = sorter.rowLength();
    rows = 1;
    run.pending = false;
  }
  bool end = false;
  for (;;) {
    bool got = false;
    if (Status s = sorter.next(&got); !s.isOk()) return self->failUnlessStopped(s);
    if (!got) {
      end = true;
      break;
    }
    const std::size_t length = sorter.rowLength();
    // The row stays in the sorter for the next step. With 262000 bytes used, a row of 200 would
    // reach 262200, past the 262144 of a usual block, so the block ends before it.
    if (used + length > capacity) {
      run.pending = true;
      break;
    }
    std::memcpy(block.get() + used, sorter.row(), length);
    used += length;
    ++rows;
  }
  // Ownership of the block passes on with it. The last block may go out in the same step that
  // returns true, and a step that gathered no row hands on nothing.
  if (rows > 0) run.blockOut->rawRowsReady(0, std::move(block), used, rows);
  return end;
}
