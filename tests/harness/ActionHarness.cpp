#include "tests/harness/ActionHarness.h"

#include <QDir>
#include <QTemporaryDir>
#include <atomic>

#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/OneRow.h"
#include "host/api/SaveStream.h"
#include "host/api/TextBytes.h"
#include "host/api/XMLNode.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"
#include "tests/harness/HarnessBoxes.h"

using namespace kestrilo;

namespace harness {

namespace {

QString newLogLabel() {
  static std::atomic<int> counter{0};
  return QString("harness#%1").arg(++counter);
}

// One spill directory for every run of the process: a fresh one per run costs a directory
// made and removed each time, most of a small run's time on some file systems.
const QString& sharedSpillDirectory() {
  static QTemporaryDir dir(QDir(QDir::tempPath()).filePath("kestrilo-harness-XXXXXX"));
  static const QString path = dir.isValid() ? dir.path() : QString();
  return path;
}

// Log lines that threads labelled `label` logged since the sink held `from` entries.
std::vector<LogLine> collectLog(const QString& label, std::size_t from) {
  std::vector<LogLine> out;
  for (const LogEntry& entry : LogSink::instance().entriesFrom(from))
    if (entry.box == label) out.push_back(LogLine{entry.level, entry.text});
  return out;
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
  std::size_t from = LogSink::instance().size();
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
  instances = std::max(1, instances);
  const char* type = action_->getTypeName();
  // Tables past the action's input pins have no pin to go to, as in a graph.
  const int inputPins = std::max(0, action_->inputPinCount);
  const std::size_t wired = std::min(inputs.size(), static_cast<std::size_t>(inputPins));
  const int outputPins = std::max(0, action_->outputPinCount);

  // sources, the box, sinks
  const QString label = newLogLabel();
  const Table emptyPin0;
  std::vector<GraphBox> boxes;
  auto addBox = [&](const QString& id, const char* boxType, ActionItem* action) {
    GraphBox box;
    box.id = id;
    box.type = boxType;
    box.action.reset(action);
    boxes.push_back(std::move(box));
    return static_cast<int>(boxes.size()) - 1;
  };
  std::vector<PinSource> wiring;
  for (std::size_t p = 0; p < wired; ++p)
    wiring.push_back(
        {addBox(QString("%1.in%2").arg(label).arg(p), "TableSource", new TableSource(&inputs[p])),
         0});
  // A parallel box needs its pin 0 wired.
  if (instances > 1 && wired == 0 && inputPins > 0)
    wiring.push_back({addBox(label + ".in0", "TableSource", new TableSource(&emptyPin0)), 0});
  const int boxIndex = addBox(label, type, action_.release());
  boxes[boxIndex].inputs = wiring;
  boxes[boxIndex].parallel = instances;
  boxes[boxIndex].partition = partitionColumn;
  // What the sinks receive, to check against what the instances made ready, where the runner
  // merges the instances' outputs (a lone instance's rows need no sink: nothing reads them).
  std::vector<PinOutput> delivered(static_cast<std::size_t>(outputPins));
  for (int q = 0; instances > 1 && q < outputPins; ++q) {
    const int sink = addBox(QString("%1.out%2").arg(label).arg(q), "RecordingSink",
                            new RecordingSink(&delivered[q]));
    boxes[sink].inputs = {{boxIndex, q}};
  }

  Graph graph(gp_.get());
  Status assembled = graph.assemble(std::move(boxes));
  if (!assembled) {
    ADD_FAILURE() << "the harness's graph for " << type << ": "
                  << assembled.message().toStdString();
    action_ = std::move(graph.boxes()[boxIndex].action);
    return result;
  }

  result.instances.resize(static_cast<std::size_t>(instances));
  std::vector<std::unique_ptr<OutputRecorder>> recorders;
  for (InstanceResult& inst : result.instances) {
    inst.pins.resize(static_cast<std::size_t>(std::max(outputPins, 1)));
    recorders.push_back(std::make_unique<OutputRecorder>(&inst.pins));
  }
  ::RunOptions runOptions;
  runOptions.mustComputeFull = options.mustComputeFull;
  runOptions.privateInputRows = true;
  runOptions.stepLimit = options.stepCap > 0 ? static_cast<std::uint64_t>(options.stepCap) : 0;
  runOptions.cloneWaitMs = static_cast<int>(options.cloneWait.count());
  // A temporary directory set on the box is the runner's to use (and to find unusable).
  if (gp_->tempDirectory.isEmpty()) runOptions.spillDirectory = sharedSpillDirectory();
  runOptions.observerFor = [&](const QString& box, int instance) -> RowObserver* {
    return box == label ? recorders[instance].get() : nullptr;
  };
  const std::size_t from = LogSink::instance().size();
  RunReport report;
  Status status;
  {
    GraphRunner runner(&graph, runOptions);
    status = runner.run();
    report = runner.report();
  }
  action_ = std::move(graph.boxes()[boxIndex].action);
  result.failure = status ? QString() : status.message();

  // A run that stopped before its boxes were set up has no report of them.
  static const BoxReport kNoReport;
  const BoxReport& box =
      boxIndex < static_cast<int>(report.boxes.size()) ? report.boxes[boxIndex] : kNoReport;
  for (int i = 0; i < instances && i < static_cast<int>(box.perInstance.size()); ++i) {
    InstanceResult& inst = result.instances[i];
    const InstanceReport& r = box.perInstance[i];
    inst.steps = static_cast<long>(r.steps);
    inst.initFailed = r.initFailed;
    inst.capped = r.capped;
    inst.hasError = r.hasError;
    inst.hasWarning = r.hasWarning;
  }
  // A run refused before it started has no instance reports: the master's flags say why.
  if (box.perInstance.empty()) {
    result.instances[0].hasError = action_->hasError;
    result.instances[0].hasWarning = action_->hasWarning;
  }
  for (const InstanceResult& inst : result.instances)
    if (inst.capped)
      ADD_FAILURE() << type << " did not finish within " << options.stepCap << " steps";
  if (box.clonesLeftWaiting)
    ADD_FAILURE() << type << ": clones still wait for the master after its steps ended";
  // The engine's own check: after a whole run, the boxes behind the action got exactly the
  // rows its instances made ready.
  if (report.ok && instances > 1)
    for (int q = 0; q < outputPins; ++q) {
      ::testing::AssertionResult same =
          sameRowMultiset(delivered[q].rows, result.rowsOfAllInstances(q));
      if (!same)
        ADD_FAILURE() << "the runner delivered other rows of " << type << "'s output pin " << q
                      << " than its instances made ready: " << same.message();
    }

  result.log = collectLog(label, from);
  for (const InstanceResult& inst : result.instances) {
    result.hasError |= inst.hasError;
    result.hasWarning |= inst.hasWarning;
    result.steps += inst.steps;
    result.initFailed = result.initFailed || inst.initFailed;
  }
  // The run state as the action left it: the runner also stops a run whose action only set
  // hasError (or whose lone initCompute failed), but the action did not.
  const bool onlyFlagged =
      report.stoppedForErrorOf == boxIndex && !(instances > 1 && result.initFailed);
  result.runState = onlyFlagged ? kRunGoing : gp_->runState();
  return result;
}

}  // namespace harness
