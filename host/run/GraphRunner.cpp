#include "host/run/GraphRunner.h"

#include <sys/resource.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "host/FileSink.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/graph/Graph.h"
#include "host/run/FlowControl.h"
#include "host/run/InstanceIO.h"

namespace {
struct Instance {
  int box = 0;
  int index = 0;  // 0 is the master
  ActionItem* action = nullptr;
  std::unique_ptr<ActionItem> clone;
  std::unique_ptr<ParallelContext> context;
  std::unique_ptr<InstanceIO> io;
  std::thread thread;
};

struct BoxRun {
  std::vector<Instance*> instances;
  std::vector<std::unique_ptr<PinDescription>> outputs;
};

bool loggedErrorSince(std::size_t first, const QString& box) {
  std::vector<LogEntry> entries = LogSink::instance().entries();
  for (std::size_t i = first; i < entries.size(); ++i)
    if (entries[i].level == 1 && (box.isNull() || entries[i].box == box)) return true;
  return false;
}

QString firstErrorSince(std::size_t first) {
  std::vector<LogEntry> entries = LogSink::instance().entries();
  for (std::size_t i = first; i < entries.size(); ++i)
    if (entries[i].level == 1) return entries[i].text.trimmed();
  return QString();
}

long peakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
}  // namespace

struct GraphRunner::Impl {
  Graph* graph;
  RunOptions options;
  std::function<void(const RunReport&)> listener;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<BoxRun> boxes;
  std::unique_ptr<FlowControl> flow;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int finished = 0;
  std::size_t firstLog = 0;

  RunContext* run() { return graph->globals()->runContext(); }
  void abort() {
    run()->runState.store(kRunAborted);
    if (flow) flow->wakeAll();
  }
  Status prepare(const QString& spillDirectory);
  void runInstance(Instance* instance);
  void fillReport(RunReport* report);
};

GraphRunner::GraphRunner(Graph* graph, RunOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->graph = graph;
  impl_->options = std::move(options);
}

GraphRunner::~GraphRunner() = default;

void GraphRunner::setProgressListener(std::function<void(const RunReport&)> listener) {
  impl_->listener = std::move(listener);
}

Status GraphRunner::Impl::prepare(const QString& spillDirectory) {
  GlobalParameters* gp = graph->globals();
  std::vector<GraphBox>& graphBoxes = graph->boxes();
  flow = std::make_unique<FlowControl>(&run()->runState, options.blocksPerEdge, spillDirectory);
  boxes.resize(graphBoxes.size());

  for (std::size_t b = 0; b < graphBoxes.size(); ++b) {
    GraphBox& box = graphBoxes[b];
    ActionItem* master = box.action.get();
    const int count = box.parallel;
    if (count > 1) {
      LogScope scope(box.id);
      std::size_t before = LogSink::instance().entries().size();
      bool canRun = false;
      master->canRunInParallel(box.partition, &canRun);
      if (!canRun) {
        if (!loggedErrorSince(before, box.id))
          MainUI::addLog(1, QString("ERROR: box '%1' (%2) cannot run in %3 instances on the "
                                    "partition column '%4'.\n")
                                .arg(box.id, box.type)
                                .arg(count)
                                .arg(box.partition));
        return Status::error(QString("box '%1' cannot run in parallel").arg(box.id));
      }
    }
    BoxRun& run = boxes[b];
    const int outputs = std::max(1, master->outputPinCount);
    for (int p = 0; p < outputs; ++p) run.outputs.push_back(std::make_unique<PinDescription>());
    for (int i = 0; i < count; ++i) {
      auto instance = std::make_unique<Instance>();
      instance->box = static_cast<int>(b);
      instance->index = i;
      instance->context = std::make_unique<ParallelContext>();
      instance->context->cloneCount = count - 1;
      if (i == 0) {
        instance->action = master;
      } else {
        instance->clone.reset(master->clone(gp));
        if (!instance->clone)
          return Status::error(QString("cannot make instance %1 of box '%2'").arg(i).arg(box.id));
        instance->action = instance->clone.get();
        instance->context->masterAction = master;
      }
      QString name = count > 1 ? QString("%1#%2").arg(box.id).arg(i) : box.id;
      int node = flow->addInstance(name);
      instance->io = std::make_unique<InstanceIO>(flow.get(), node, box.id, options.blockBytes,
                                                  options.mustComputeFull, &this->run()->runState);
      instance->io->setPinCounts(std::max(0, instance->action->inputPinCount), outputs);
      instance->io->setBlockPath(options.blockPath);
      for (int p = 0; p < outputs; ++p) instance->io->setOutputDescription(p, run.outputs[p].get());
      run.instances.push_back(instance.get());
      instances.push_back(std::move(instance));
    }
    for (int i = 1; i < count; ++i) {
      flow->setMasterWait(run.instances[i]->io->node(), run.instances[0]->io->node());
      run.instances[i]->io->setWaitsForMaster(true);
    }
  }

  for (std::size_t b = 0; b < graphBoxes.size(); ++b) {
    GraphBox& box = graphBoxes[b];
    BoxRun& run = boxes[b];
    for (std::size_t p = 0; p < box.inputs.size(); ++p) {
      const PinSource& source = box.inputs[p];
      if (source.box < 0) continue;
      const bool routed = p == 0 && run.instances.size() > 1;
      const std::size_t consumers = p == 0 ? run.instances.size() : 1;
      std::vector<std::vector<Channel*>> perConsumer(consumers);
      for (Instance* producer : boxes[source.box].instances) {
        const int from = producer->io->node();
        if (routed) {
          std::vector<Channel*> channels;
          for (std::size_t c = 0; c < consumers; ++c) {
            channels.push_back(flow->connect(from, run.instances[c]->io->node()));
            perConsumer[c].push_back(channels.back());
          }
          producer->io->addRoutedTarget(source.pin, std::move(channels), box.partition, box.id);
        } else {
          Channel* channel = flow->connect(from, run.instances[0]->io->node());
          producer->io->addSharedTarget(source.pin, channel);
          perConsumer[0].push_back(channel);
        }
      }
      ActionItem* sourceAction = graphBoxes[source.box].action.get();
      for (std::size_t c = 0; c < consumers; ++c)
        run.instances[c]->io->setInputChannels(static_cast<int>(p), std::move(perConsumer[c]),
                                               sourceAction);
    }
  }

  for (auto& instance : instances) {
    ParallelContext* context = instance->context.get();
    instance->action->attach(instance->io.get(), run(), context);
    instance->action->hasError = 0;
  }
  return Status::ok();
}

void GraphRunner::Impl::runInstance(Instance* instance) {
  const GraphBox& box = graph->boxes()[instance->box];
  LogScope scope(box.id);
  ActionItem* action = instance->action;
  RunContext* context = run();
  auto report = [&](const QString& what) {
    MainUI::addLog(1, QString("ERROR: box '%1' (%2): %3\n").arg(box.id, box.type, what));
    action->hasError = 1;
    abort();
  };
  try {
    if (action->initCompute()) {
      if (!loggedErrorSince(firstLog, box.id))
        report("its settings cannot be used.");
      else
        abort();
    } else {
      action->resetCompute();
      while (context->runState.load(std::memory_order_relaxed) == kRunGoing) {
        if (!action->stepFunction) {
          report("no step function installed.");
          break;
        }
        if (action->stepFunction(action)) break;
      }
      if (action->hasError && context->runState.load() == kRunGoing) abort();
    }
  } catch (const std::exception& e) {
    report(QString("exception: %1").arg(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    report("unknown exception.");
  }
  instance->io->finish();
  if (instance->index == 0 && boxes[instance->box].instances.size() > 1) {
    flow->clearMasterWaitsOn(instance->io->node());
    // Clones never wait on a master that is done, whatever it released.
    action->wakeAll();
  }
  try {
    action->endCompute();
  } catch (const std::exception& e) {
    report(QString("exception in endCompute: %1").arg(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    report("unknown exception in endCompute.");
  }
  {
    std::lock_guard<std::mutex> lock(doneMutex);
    ++finished;
  }
  doneChanged.notify_all();
}

void GraphRunner::Impl::fillReport(RunReport* report) {
  const std::vector<GraphBox>& graphBoxes = graph->boxes();
  report->boxes.resize(graphBoxes.size());
  for (std::size_t b = 0; b < graphBoxes.size(); ++b) {
    BoxReport& r = report->boxes[b];
    const GraphBox& box = graphBoxes[b];
    r.id = box.id;
    r.type = box.type;
    r.source = box.inputs.empty() || std::none_of(box.inputs.begin(), box.inputs.end(),
                                                  [](const PinSource& s) { return s.box >= 0; });
    r.rowsIn = r.rowsOut = 0;
    if (b >= boxes.size()) continue;
    r.instances = static_cast<int>(boxes[b].instances.size());
    for (Instance* instance : boxes[b].instances) {
      r.rowsIn += instance->io->rowsIn();
      r.rowsOut += instance->io->rowsOut();
    }
    r.outputs.clear();
    const std::size_t pins = std::max(0, box.action->outputPinCount);
    for (std::size_t p = 0; p < pins && p < boxes[b].outputs.size(); ++p) {
      std::lock_guard<std::mutex> lock(boxes[b].outputs[p]->mutex);
      r.outputs.push_back(boxes[b].outputs[p]->meta);
    }
  }
  if (flow) {
    report->spilledBlocks = flow->spilledBlocks();
    report->blocks = flow->blocks();
  }
  report->peakMemoryKiB = peakMemoryKiB();
}

Status GraphRunner::run() {
  Impl& d = *impl_;
  QElapsedTimer timer;
  timer.start();
  d.firstLog = LogSink::instance().entries().size();
  GlobalParameters* gp = d.graph->globals();
  d.run()->runState.store(kRunGoing);
  report_ = RunReport();

  QString base = !d.options.tempDirectory.isEmpty() ? d.options.tempDirectory
                 : !gp->tempDirectory.isEmpty()     ? gp->tempDirectory
                                                    : QDir::tempPath();
  QTemporaryDir spillDirectory(QDir(base).filePath("kestrilo-run-XXXXXX"));
  if (!spillDirectory.isValid()) {
    QString message = QString("cannot create a temporary directory under '%1'").arg(base);
    MainUI::addLog(1, "ERROR: " + message + "\n");
    return Status::error(message);
  }

  d.run()->spillDirectory = spillDirectory.path();
  Status prepared = d.prepare(spillDirectory.path());
  if (!prepared) {
    d.run()->spillDirectory.clear();
    d.fillReport(&report_);
    report_.seconds = timer.elapsed() / 1000.0;
    d.instances.clear();
    d.flow.reset();
    return prepared;
  }

  for (auto& instance : d.instances) {
    Instance* raw = instance.get();
    raw->thread = std::thread([&d, raw] { d.runInstance(raw); });
  }

  const int total = static_cast<int>(d.instances.size());
  bool wokeMasters = false;
  qint64 lastProgress = 0;
  {
    std::unique_lock<std::mutex> lock(d.doneMutex);
    while (d.finished < total) {
      d.doneChanged.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      if (d.options.interrupt && d.options.interrupt->load() && !report_.interrupted) {
        report_.interrupted = true;
        MainUI::addLog(1, "ERROR: the run was interrupted.\n");
        d.abort();
      }
      if (d.run()->runState.load() != kRunGoing) {
        d.flow->wakeAll();
        if (!wokeMasters) {
          wokeMasters = true;
          for (BoxRun& box : d.boxes)
            if (box.instances.size() > 1) box.instances[0]->action->wakeAll();
        }
      }
      if (d.listener && timer.elapsed() - lastProgress >= d.options.progressIntervalMs) {
        lastProgress = timer.elapsed();
        d.fillReport(&report_);
        for (std::size_t b = 0; b < report_.boxes.size(); ++b)
          if (report_.boxes[b].source && d.run()->runState.load() == kRunGoing)
            report_.boxes[b].completion = d.graph->boxes()[b].action->computeCompletion();
        report_.seconds = timer.elapsed() / 1000.0;
        d.listener(report_);
      }
      lock.lock();
    }
  }
  for (auto& instance : d.instances) instance->thread.join();

  bool ok = d.run()->runState.load() == kRunGoing;
  for (auto& instance : d.instances)
    if (instance->action->hasError) ok = false;

  // Output becomes visible only after a whole, successful run.
  for (auto& instance : d.instances) {
    auto* sink = dynamic_cast<FileSink*>(instance->action);
    if (!sink) continue;
    if (ok && d.options.mustComputeFull) {
      QString error;
      if (!sink->commitOutput(&error)) {
        LogScope scope(d.graph->boxes()[instance->box].id);
        MainUI::addLog(
            1, QString("ERROR: box '%1': %2\n").arg(d.graph->boxes()[instance->box].id, error));
        sink->discardOutput();
        ok = false;
      }
    } else {
      sink->discardOutput();
    }
  }

  d.fillReport(&report_);
  for (BoxReport& box : report_.boxes) box.completion = ok ? 1.0f : box.completion;
  report_.ok = ok;
  report_.seconds = timer.elapsed() / 1000.0;
  QString failure = ok ? QString() : firstErrorSince(d.firstLog);
  for (auto& instance : d.instances) instance->action->attach(nullptr, nullptr, nullptr);
  d.flow.reset();
  d.run()->spillDirectory.clear();
  if (ok) return Status::ok();
  return Status::error(failure.isEmpty() ? QString("the run failed") : failure);
}
