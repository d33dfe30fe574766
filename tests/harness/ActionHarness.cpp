#include "tests/harness/ActionHarness.h"

#include <QHash>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/OneRow.h"
#include "host/api/SaveStream.h"
#include "host/api/TextBytes.h"
#include "host/api/XMLNode.h"
#include "host/graph/Graph.h"

using namespace kestrilo;

namespace harness {

namespace {

QString newLogLabel() {
  static std::atomic<int> counter{0};
  return QString("harness#%1").arg(++counter);
}

// Log lines that threads labelled `label` logged since the sink held `from` entries.
std::vector<LogLine> collectLog(const QString& label, std::size_t from) {
  std::vector<LogEntry> entries = LogSink::instance().entries();
  if (from > entries.size()) from = 0;
  std::vector<LogLine> out;
  for (std::size_t i = from; i < entries.size(); ++i)
    if (entries[i].box == label) out.push_back(LogLine{entries[i].level, entries[i].text});
  return out;
}

std::size_t logSize() {
  return LogSink::instance().entries().size();
}

// The rows of one table that one instance reads.
struct Feed {
  const Table* table = nullptr;
  std::vector<int> rows;
};

class InstanceIO final : public ActionIO {
 public:
  InstanceIO(std::vector<Feed> feeds, int outputPins, bool full, const char* typeName,
             InstanceResult* result)
      : full_(full), typeName_(typeName), result_(result) {
    for (Feed& feed : feeds) {
      in_.push_back(std::make_unique<InPin>());
      in_.back()->feed = std::move(feed);
    }
    for (int p = 0; p < outputPins; ++p) out_.push_back(std::make_unique<OutPin>());
    result_->pins.resize(static_cast<std::size_t>(outputPins));
  }

  OneRow* nextRow(int pin) override {
    if (pin < 0 || pin >= static_cast<int>(in_.size()) || !in_[pin]->feed.table) return nullptr;
    InPin& p = *in_[pin];
    // The previous row's values die here, as the engine promises nothing longer.
    p.buffer.reset();
    p.current = false;
    if (p.next >= p.feed.rows.size()) return nullptr;
    const Table& table = *p.feed.table;
    int r = p.feed.rows[p.next++];
    const std::string& values = table.values(r);
    p.buffer = std::make_unique<char[]>(std::max<std::size_t>(values.size(), 1));
    std::memcpy(p.buffer.get(), values.data(), values.size());
    const std::vector<int>& offsets = table.offsets(r);
    p.pointers.resize(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) p.pointers[i] = p.buffer.get() + offsets[i];
    p.row.bindMeta(&table.meta());
    p.row.bindColumns(p.pointers.data(), static_cast<int>(offsets.size()));
    p.current = true;
    return &p.row;
  }

  OneRow* currentRow(int pin) override {
    if (pin < 0 || pin >= static_cast<int>(in_.size()) || !in_[pin]->current) return nullptr;
    return &in_[pin]->row;
  }

  OneRow* outputRow(int pin) override {
    if (pin < 0 || pin >= static_cast<int>(out_.size())) {
      ADD_FAILURE() << typeName_ << " asked for output pin " << pin << " of " << out_.size();
      return &scratch_;
    }
    return &out_[pin]->row;
  }

  void rowReady(int pin) override {
    if (pin < 0 || pin >= static_cast<int>(out_.size())) {
      ADD_FAILURE() << typeName_ << " made a row ready on output pin " << pin << " of "
                    << out_.size();
      return;
    }
    OutPin& p = *out_[pin];
    PinOutput& out = result_->pins[pin];
    const OneRow& row = p.row;
    if (!out.described) {
      out.described = true;
      out.meta = row.meta();
    } else if (row.metaPtr() != p.lastMeta && !(row.meta() == out.meta)) {
      ADD_FAILURE() << typeName_ << " changed the description of output pin " << pin
                    << " after its first row: '" << formatHeader(out.meta).toStdString()
                    << "' became '" << formatHeader(row.meta()).toStdString() << "'";
    }
    p.lastMeta = row.metaPtr();
    const int columns = out.meta.columnCount();
    if (row.count() < columns) {
      ADD_FAILURE() << typeName_ << " made a row of " << row.count() << " values ready on pin "
                    << pin << " described with " << columns << " columns";
      return;
    }
    std::vector<std::string> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const char* v = row.colPtr(i);
      if (!v) {
        ADD_FAILURE() << typeName_ << " left column " << i << " of a row on pin " << pin
                      << " without a value";
        return;
      }
      values.emplace_back(v, static_cast<std::size_t>(encodedLength(out.meta.metas[i].type, v)));
    }
    out.rows << formatRow(out.meta, values);
    out.values.push_back(std::move(values));
  }

  bool mustComputeFull() const override { return full_; }

  float inputCompletion(int pin) const override {
    if (pin < 0 || pin >= static_cast<int>(in_.size()) || !in_[pin]->feed.table) return -1.0f;
    const InPin& p = *in_[pin];
    if (p.feed.rows.empty()) return 1.0f;
    return static_cast<float>(p.next) / static_cast<float>(p.feed.rows.size());
  }

 private:
  struct InPin {
    Feed feed;
    std::size_t next = 0;
    bool current = false;
    std::unique_ptr<char[]> buffer;
    std::vector<char*> pointers;
    OneRow row;
  };
  struct OutPin {
    OneRow row;
    const RowMeta* lastMeta = nullptr;
  };
  std::vector<std::unique_ptr<InPin>> in_;
  std::vector<std::unique_ptr<OutPin>> out_;
  OneRow scratch_;
  bool full_;
  const char* typeName_;
  InstanceResult* result_;
};

// Which instance reads each row of pin 0.
std::vector<std::vector<int>> splitPin0(const Table& table, int instances,
                                        const QString& partitionColumn) {
  std::vector<std::vector<int>> parts(static_cast<std::size_t>(instances));
  int column = -1;
  if (!partitionColumn.isEmpty()) {
    column = table.meta().indexOf(partitionColumn);
    if (column < 0)
      ADD_FAILURE() << "partition column '" << partitionColumn.toStdString()
                    << "' is not on pin 0; rows are dealt round-robin";
  }
  std::vector<char*> pointers;
  OneRow row(&table.meta());
  for (int r = 0; r < table.rowCount(); ++r) {
    int target = r % instances;
    if (column >= 0) {
      const std::vector<int>& offsets = table.offsets(r);
      pointers.resize(offsets.size());
      char* base = const_cast<char*>(table.values(r).data());
      for (std::size_t i = 0; i < offsets.size(); ++i) pointers[i] = base + offsets[i];
      row.bindColumns(pointers.data(), static_cast<int>(offsets.size()));
      target = static_cast<int>(qHash(row.colForHash(column)) % static_cast<uint>(instances));
    }
    parts[static_cast<std::size_t>(target)].push_back(r);
  }
  return parts;
}

// Counts the clones that are past their first step, so the master can tell a clone that
// waits on it from one that is merely slow.
class CloneGate {
 public:
  void cloneStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++started_;
    changed_.notify_all();
  }
  bool waitFor(int clones, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= clones; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
};

struct Instance {
  ActionItem* action = nullptr;
  std::unique_ptr<ActionItem> owned;  // clones
  ParallelContext parallel;
  std::unique_ptr<InstanceIO> io;
  InstanceResult* result = nullptr;
  bool isMaster = false;
};

void runInstance(Instance& inst, RunContext* run, const RunOptions& options, CloneGate* gate,
                 int cloneCount, const QString& label) {
  LogScope scope(label);
  ActionItem* action = inst.action;
  InstanceResult& result = *inst.result;
  bool clone = inst.parallel.masterAction != nullptr;
  if (action->initCompute()) {
    result.initFailed = true;
    if (cloneCount > 0 || clone) {
      run->runState.store(kRunAborted);  // the engine fails the whole run
      if (inst.isMaster) action->wakeAll();
    }
    if (clone) gate->cloneStarted();
    action->endCompute();
  } else {
    action->resetCompute();
    while (true) {
      if (!action->stepFunction) {
        ADD_FAILURE() << action->getTypeName() << " has no step function to call";
        break;
      }
      ++result.steps;
      bool done = action->stepFunction(action);
      if (clone && result.steps == 1) gate->cloneStarted();
      if (done) break;
      if (result.steps >= options.stepCap) {
        ADD_FAILURE() << action->getTypeName() << " did not finish within " << options.stepCap
                      << " steps";
        result.capped = true;
        run->runState.store(kRunAborted);
        break;
      }
    }
    if (clone && result.steps == 0) gate->cloneStarted();
    if (inst.isMaster && cloneCount > 0 && !gate->waitFor(cloneCount, options.cloneWait)) {
      ADD_FAILURE() << action->getTypeName()
                    << ": clones still wait for the master after its steps ended";
      action->wakeAll();
      gate->waitFor(cloneCount, options.cloneWait);
    }
    action->endCompute();
  }
  result.hasError = action->hasError;
  result.hasWarning = action->hasWarning;
}

}  // namespace

// --- Table

Table::Table(const QString& header, const QStringList& rows) {
  QString error;
  if (!parseHeader(header, &meta_, &error)) ADD_FAILURE() << error.toStdString();
  for (const QString& row : rows) addRow(row);
}

void Table::addRow(const QString& row) {
  std::string values;
  std::vector<int> offsets;
  QString error;
  if (!encodeRow(meta_, row, &values, &offsets, &error)) {
    ADD_FAILURE() << error.toStdString();
    return;
  }
  rows_.push_back(std::move(values));
  offsets_.push_back(std::move(offsets));
}

// --- PinOutput

QString PinOutput::header() const {
  return described ? formatHeader(meta) : QString();
}

std::uint32_t PinOutput::k(int row, int col) const {
  return readK(value(row, col));
}

double PinOutput::f(int row, int col) const {
  return readF(value(row, col));
}

std::uint64_t PinOutput::fBits(int row, int col) const {
  return readFBits(value(row, col));
}

QString PinOutput::u(int row, int col) const {
  return qStringFromBytes(value(row, col));
}

// --- Result

const PinOutput& Result::pin(int pin) const {
  static const PinOutput kNone;
  if (instances.empty() || pin < 0 || pin >= static_cast<int>(instances[0].pins.size()))
    return kNone;
  return instances[0].pins[pin];
}

QStringList Result::rowsOfAllInstances(int pin) const {
  QStringList rows;
  for (const InstanceResult& inst : instances)
    if (pin >= 0 && pin < static_cast<int>(inst.pins.size())) rows << inst.pins[pin].rows;
  return rows;
}

QStringList Result::logTexts(int level) const {
  QStringList texts;
  for (const LogLine& line : log)
    if (level == 0 || line.level == level) texts << line.text;
  return texts;
}

bool Result::logged(int level, const QString& text) const {
  for (const LogLine& line : log)
    if (line.level == level && line.text == text) return true;
  return false;
}

// --- Box

Box::Box(const Factory& factory, const QString& xml) : gp_(std::make_unique<GlobalParameters>()) {
  XmlParseError error;
  XMLNode node = XMLNode::parseString(xml, &error);
  if (node.isEmpty())
    ADD_FAILURE() << "bad element text '" << xml.toStdString()
                  << "': " << error.message.toStdString();
  QString label = newLogLabel();
  std::size_t from = logSize();
  {
    LogScope scope(label);
    action_.reset(factory(node, gp_.get()));
    // The graph loader's check, as a graph document would get it.
    if (action_) warnUnreadAttributes(node, action_->boxId, node.getName(), node.lineNumber());
  }
  if (!action_) ADD_FAILURE() << "the factory made no action from '" << xml.toStdString() << "'";
  constructionLog_ = collectLog(label, from);
}

Box Box::fromPrototype(ActionItem& prototype, const QString& xml) {
  return Box(
      [&prototype](XMLNode node, GlobalParameters* gp) {
        return prototype.newInstance(node, gp, nullptr);
      },
      xml);
}

Box::Box(std::unique_ptr<ActionItem> action)
    : gp_(std::make_unique<GlobalParameters>()), action_(std::move(action)) {
  if (!action_) ADD_FAILURE() << "no action given";
}

Box::~Box() = default;
Box::Box(Box&&) noexcept = default;
Box& Box::operator=(Box&&) noexcept = default;

QString Box::saved() {
  SaveStream out;
  action_->save(out, QString());
  return out.toQString();
}

Result Box::run(const std::vector<Table>& inputs, const RunOptions& options) {
  return runParallel(inputs, options.instances, options.partitionColumn, options);
}

Result Box::runParallel(const std::vector<Table>& inputs, int instances,
                        const QString& partitionColumn, RunOptions options) {
  Result result;
  if (!action_) return result;
  if (instances < 1) instances = 1;
  options.instances = instances;
  options.partitionColumn = partitionColumn;
  const int pins = std::max(action_->inputPinCount, static_cast<int>(inputs.size()));
  const int outputPins = std::max(action_->outputPinCount, 1);

  std::vector<std::vector<int>> pin0Parts;
  if (!inputs.empty()) {
    if (instances == 1) {
      pin0Parts.resize(1);
      for (int r = 0; r < inputs[0].rowCount(); ++r) pin0Parts[0].push_back(r);
    } else {
      pin0Parts = splitPin0(inputs[0], instances, partitionColumn);
    }
  }

  result.instances.resize(static_cast<std::size_t>(instances));
  std::vector<std::unique_ptr<Instance>> all;
  for (int i = 0; i < instances; ++i) {
    auto inst = std::make_unique<Instance>();
    inst->isMaster = i == 0;
    if (i == 0) {
      inst->action = action_.get();
      inst->parallel.cloneCount = instances - 1;
    } else {
      inst->owned.reset(action_->newInstance(action_->node(), gp_.get(), nullptr));
      if (!inst->owned) {
        ADD_FAILURE() << "newInstance made no clone";
        return result;
      }
      inst->action = inst->owned.get();
      inst->parallel.masterAction = action_.get();
    }
    std::vector<Feed> feeds(static_cast<std::size_t>(pins));
    for (int p = 0; p < static_cast<int>(inputs.size()); ++p) {
      if (p == 0) {
        feeds[0].table = &inputs[0];
        feeds[0].rows = pin0Parts[static_cast<std::size_t>(i)];
      } else if (i == 0) {
        feeds[p].table = &inputs[p];
        for (int r = 0; r < inputs[p].rowCount(); ++r) feeds[p].rows.push_back(r);
      }
    }
    inst->result = &result.instances[static_cast<std::size_t>(i)];
    inst->io = std::make_unique<InstanceIO>(std::move(feeds), outputPins, options.mustComputeFull,
                                            action_->getTypeName(), inst->result);
    all.push_back(std::move(inst));
  }

  RunContext* run = gp_->runContext();
  run->runState.store(kRunGoing);
  QString label = newLogLabel();
  std::size_t from = logSize();
  CloneGate gate;
  // Every instance is attached before any runs: a clone reads its master's context.
  for (auto& inst : all) inst->action->attach(inst->io.get(), run, &inst->parallel);
  if (instances == 1) {
    runInstance(*all[0], run, options, &gate, 0, label);
  } else {
    std::vector<std::thread> threads;
    for (auto& inst : all)
      threads.emplace_back([&, instance = inst.get()] {
        runInstance(*instance, run, options, &gate, instances - 1, label);
      });
    for (std::thread& t : threads) t.join();
  }
  for (auto& inst : all) inst->action->attach(nullptr, nullptr, nullptr);

  result.log = collectLog(label, from);
  result.runState = run->runState.load();
  for (const InstanceResult& inst : result.instances) {
    result.hasError |= inst.hasError;
    result.hasWarning |= inst.hasWarning;
    result.steps += inst.steps;
    result.initFailed = result.initFailed || inst.initFailed;
  }
  return result;
}

}  // namespace harness
