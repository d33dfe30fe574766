/*
 * Prepares the boxes of a graph, runs each action instance on a pool thread and turns the result
 * into a report and a status. Control goes from run() to prepare(), which builds the instances and
 * joins them by channels, then to one runLifeCycle() per instance while the calling thread
 * watches. The threads share the run state, an atomic that steps poll and the first failure
 * changes, and a finished count guarded by doneMutex. Sinks are committed or discarded, and the
 * final report filled, only after that count is complete. The actions are detached last, because
 * the masters belong to the graph and outlive the objects they were attached to.
 */
#include "host/run/GraphRunner.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "host/FileSink.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/graph/Graph.h"
#include "host/run/FlowControl.h"
#include "host/run/InstanceIO.h"
#include "host/run/ThreadPool.h"
#include "io/PathProblem.h"

namespace {
// Steps between two publications of an instance's completion and step count.
constexpr std::uint64_t kPublishEvery = 64;

// One action with everything its thread needs. It is held by unique_ptr because the atomics cannot
// be moved and because BoxRun, the pool's lambda and the clone checks keep its address.
struct Instance {
  int box = 0;
  int index = 0;  // 0 is the master
  // Borrowed from the graph for the master, and pointing into `clone` for the others, so later
  // code need not tell them apart.
  ActionItem* action = nullptr;
  std::unique_ptr<ActionItem> clone;
  std::unique_ptr<ParallelContext> context;
  std::unique_ptr<InstanceIO> io;
  std::atomic<std::uint64_t> steps{0};
  // Also set when the instance ends without completing a step, so that releaseClones() does not
  // wait for a step that will not come.
  std::atomic<bool> pastFirstStep{false};
  // Written by the instance's thread before it counts itself finished.
  InstanceReport outcome;
};

// What the instances of one box share. The vector of these is indexed like graph->boxes() and gets
// its full size at once in prepare(), as the atomic member rules out moving elements later.
struct BoxRun {
  std::vector<Instance*> instances;
  // One per output pin and at least one. The producing instances and the consumers of the pin are
  // given the same object.
  std::vector<std::unique_ptr<PinDescription>> outputs;
  std::unique_ptr<ErrorRecord> errors;
  std::unique_ptr<PartitionRoute> route;             // pin 0 of a parallel box
  std::vector<std::vector<Channel*>> inputChannels;  // by input pin, of every instance
  bool full = true;                                  // mustComputeFull of its instances
  std::atomic<bool> clonesLeftWaiting{false};
};

// Measures the calling thread, so both readings of a difference must be taken on the instance's
// own thread.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// This is the high-water mark of the whole process, in KiB on Linux, so a second run in the same
// process reports at least the peak of the first.
long peakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Why `directory` cannot hold spill files, empty when it can.
QString spillDirectoryProblem(const QString& directory) {
  const QFileInfo info(directory);
  if (!info.exists()) {
    const QString along = kestrilo::io::fileInsteadOfDirectory(directory);
    return along.isEmpty() ? QString("it does not exist")
                           : QString("'%1' is a file, not a directory").arg(along);
  }
  if (!info.isDir()) return "it is not a directory";
  // Creating an entry in a directory takes search permission as well as write permission, hence
  // both bits.
  if (::access(QFile::encodeName(directory).constData(), W_OK | X_OK) != 0)
    return "it is not writable";
  return QString();
}

QString runnerMessage(const GraphBox& box, const QString& text) {
  return QString("ERROR in '%1': %2\n").arg(box.type, text);
}
}  // namespace

// State of one run. Instance threads reach it through the pool's lambda, so run() must not return
// before `finished` equals the number of instances.
struct GraphRunner::Impl {
  Graph* graph;
  RunOptions options;
  std::function<void(const RunReport&)> listener;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<BoxRun> boxes;
  // Null until prepare() makes it, and again after the run, which is why the stopping functions
  // test it.
  std::unique_ptr<FlowControl> flow;
  // Every box's own record is constructed on this one; run() takes its failure message from here.
  ErrorRecord runErrors;
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  // Guarded by doneMutex. Instances that could not be launched are counted too.
  int finished = 0;

  RunContext* run() { return graph->globals()->runContext(); }
  // The state changes before the wake-up: a thread woken first could still see the run going and
  // wait again. Calling it more than once is harmless to the state, which stays aborted.
  void abort() {
    run()->runState.store(kRunAborted);
    if (flow) flow->wakeAll();
  }
  // Stops the run for an instance whose action failed (initCompute true, hasError set) but
  // left the run going; when this comes first, the report says so.
  void stopForErrorOf(const Instance* instance) {
    int goingState = kRunGoing;
    // Only the stop that changes the state from going to aborted records its box. If boxes 3 and 5
    // fail together, one exchange succeeds and the other leaves the number alone; after an earlier
    // abort() it stays -1.
    if (run()->runState.compare_exchange_strong(goingState, kRunAborted))
      stoppedForErrorOf.store(instance->box);
    if (flow) flow->wakeAll();
  }
  std::atomic<int> stoppedForErrorOf{-1};
  // Relaxed order is enough because the flag only ends loops; no other data is handed over through
  // it.
  bool going() { return run()->runState.load(std::memory_order_relaxed) == kRunGoing; }
  Status prepare(const QString& spillDirectory);
  Status askParallel(int b);
  void markFullBoxes();
  void runInstance(Instance* instance);
  void runLifeCycle(Instance* instance);
  void stepInstance(Instance* instance, const std::function<void(const QString&)>& report);
  void releaseClones(Instance* master);
  bool commitSinks();
  void fillReport(RunReport* report, bool final);
};

// For 8 cores and 5 instances the floor is 8 / 3 = 2 and the result 3. For 15 cores and 15
// instances the floor is 5 cut to 4, so the result is 4 although no core is left. A core count of
// 0, which the standard library may report, gives 2.
int defaultWorkerThreads(int cores, int instances) {
  const int atLeast = std::clamp(cores / 3, 2, 4);
  return std::clamp(cores - instances, atLeast, 4);
}

// The graph is borrowed and must outlive the runner.
GraphRunner::GraphRunner(Graph* graph, RunOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->graph = graph;
  impl_->options = std::move(options);
}

GraphRunner::~GraphRunner() = default;

// To be set before run(), which reads it without a lock. The listener is called with doneMutex
// released, so a slow one does not hold up finishing instances, but it does delay the next look at
// the interrupt flag.
void GraphRunner::setProgressListener(std::function<void(const RunReport&)> listener) {
  impl_->listener = std::move(listener);
}

// ---------------------------------------------------------------- preparing

Status GraphRunner::Impl::askParallel(int b) {
  GraphBox& box = graph->boxes()[b];
  // What the action logs while it is asked lands in the box's record, so any() below tells whether
  // it has explained its refusal itself. Only a silent refusal gets the runner's message.
  LogScope scope(box.id, boxes[b].errors.get());
  bool canRun = false;
  box.action->canRunInParallel(box.partition, &canRun);
  if (canRun) return Status::ok();
  if (!boxes[b].errors->any())
    MainUI::addLog(1, runnerMessage(box, QString("cannot run in %1 instances on the partition "
                                                 "column '%2'.")
                                             .arg(box.parallel)
                                             .arg(box.partition)));
  box.action->hasError = 1;
  abort();
  return Status::error(QString("box '%1' cannot run in parallel").arg(box.id));
}

// In a description-only pass, the boxes upstream of a pin read whole run in full.
void GraphRunner::Impl::markFullBoxes() {
  std::vector<GraphBox>& graphBoxes = graph->boxes();
  for (BoxRun& run : boxes) run.full = options.mustComputeFull;
  if (options.mustComputeFull) return;
  std::vector<int> pending;
  for (GraphBox& box : graphBoxes)
    for (std::size_t p = 0; p < box.inputs.size(); ++p) {
      if (box.inputs[p].box < 0) continue;
      bool required = false;
      box.action->fullTableRequiredToComputeMetas(static_cast<int>(p), &required);
      if (required) pending.push_back(box.inputs[p].box);
    }
  while (!pending.empty()) {
    const int b = pending.back();
    pending.pop_back();
    // A box already marked has had its inputs queued, so a box reached along two paths is expanded
    // once.
    if (boxes[b].full) continue;
    boxes[b].full = true;
    for (const PinSource& source : graphBoxes[b].inputs)
      if (source.box >= 0) pending.push_back(source.box);
  }
}

// The order matters: the flow exists before anything can abort, parallel boxes are asked before
// any clone is made, every instance has its node before channels are connected, and actions are
// attached only when the wiring is complete. An early return leaves partly built state for run()
// to take down.
Status GraphRunner::Impl::prepare(const QString& spillDirectory) {
  GlobalParameters* gp = graph->globals();
  std::vector<GraphBox>& graphBoxes = graph->boxes();
  flow = std::make_unique<FlowControl>(&run()->runState, options.blocksPerEdge, spillDirectory);
  boxes = std::vector<BoxRun>(graphBoxes.size());
  for (BoxRun& run : boxes) run.errors = std::make_unique<ErrorRecord>(&runErrors);

  for (std::size_t b = 0; b < graphBoxes.size(); ++b)
    if (graphBoxes[b].parallel > 1) {
      Status asked = askParallel(static_cast<int>(b));
      if (!asked) return asked;
    }
  markFullBoxes();

  for (std::size_t b = 0; b < graphBoxes.size(); ++b) {
    GraphBox& box = graphBoxes[b];
    ActionItem* master = box.action.get();
    const int count = box.parallel;
    BoxRun& run = boxes[b];
    // An action without output pins still gets one description and one pin here; fillReport()
    // leaves that extra one out.
    const int outputs = std::max(1, master->outputPinCount);
    for (int p = 0; p < outputs; ++p) run.outputs.push_back(std::make_unique<PinDescription>());
    for (int i = 0; i < count; ++i) {
      auto instance = std::make_unique<Instance>();
      instance->box = static_cast<int>(b);
      instance->index = i;
      instance->context = std::make_unique<ParallelContext>();
      // The master is not counted: a box asking for 4 instances has a cloneCount of 3.
      instance->context->cloneCount = count - 1;
      if (i == 0) {
        instance->action = master;
      } else {
        // The instance takes ownership of the clone, and a null result ends the preparation.
        instance->clone.reset(master->clone(gp));
        if (!instance->clone) {
          abort();
          return Status::error(QString("cannot make instance %1 of box '%2'").arg(i).arg(box.id));
        }
        instance->action = instance->clone.get();
        instance->context->masterAction = master;
      }
      QString name = count > 1 ? QString("%1#%2").arg(box.id).arg(i) : box.id;
      int node = flow->addInstance(name);
      instance->io = std::make_unique<InstanceIO>(flow.get(), node, box.type, options.blockBytes,
                                                  run.full, &this->run()->runState);
      instance->io->setPinCounts(std::max(0, instance->action->inputPinCount), outputs);
      instance->io->setBlockPath(options.blockPath);
      // The instances of a parallel box copy their rows in parallel; the box that merges
      // their outputs then reads values back to back.
      instance->io->setAppendedRuns(count == 1);
      instance->io->setPrivateRows(options.privateInputRows);
      instance->io->setOwner(instance->action);
      if (options.observerFor) instance->io->setObserver(options.observerFor(box.id, i));
      for (int p = 0; p < outputs; ++p) instance->io->setOutputDescription(p, run.outputs[p].get());
      run.instances.push_back(instance.get());
      instances.push_back(std::move(instance));
    }
    // Tells the flow that each clone may be waiting on its master. releaseClones() withdraws this
    // once the master's steps are over.
    for (int i = 1; i < count; ++i) {
      flow->setMasterWait(run.instances[i]->io->node(), run.instances[0]->io->node());
      run.instances[i]->io->setWaitsForMaster(true);
    }
    if (count > 1) {
      run.route = std::make_unique<PartitionRoute>();
      run.route->partition = box.partition;
      run.route->consumerBox = box.id;
      run.route->consumerType = box.type;
    }
  }

  // A second pass, because a source may stand after its consumer in the graph's list and
  // connecting needs the nodes of both.
  for (std::size_t b = 0; b < graphBoxes.size(); ++b) {
    GraphBox& box = graphBoxes[b];
    BoxRun& run = boxes[b];
    for (std::size_t p = 0; p < box.inputs.size(); ++p) {
      const PinSource& source = box.inputs[p];
      if (source.box < 0) continue;
      // Take a producer with 2 instances and a consumer with 3. Pin 0 is routed and gets 2 x 3 = 6
      // channels, of which each consumer instance merges 2. Any other pin gets 2 channels, both
      // into the master.
      const bool routed = p == 0 && run.instances.size() > 1;
      const std::size_t consumers = p == 0 ? run.instances.size() : 1;
      std::vector<std::vector<Channel*>> perConsumer(consumers);
      std::vector<const InstanceIO*> producers;
      for (Instance* producer : boxes[source.box].instances) {
        const int from = producer->io->node();
        producers.push_back(producer->io.get());
        if (routed) {
          std::vector<Channel*> channels;
          // Position c in `channels` belongs to consumer instance c, so the order of this loop
          // decides which instance a routed position reaches.
          for (std::size_t c = 0; c < consumers; ++c) {
            channels.push_back(flow->connect(from, run.instances[c]->io->node()));
            perConsumer[c].push_back(channels.back());
          }
          producer->io->addRoutedTarget(source.pin, std::move(channels), run.route.get());
        } else {
          Channel* channel = flow->connect(from, run.instances[0]->io->node());
          producer->io->addSharedTarget(source.pin, channel);
          perConsumer[0].push_back(channel);
        }
      }
      // Stays empty for a box with no connected input, so readers check its size before indexing
      // by pin.
      run.inputChannels.resize(box.inputs.size());
      // This copy for the report must come before the loop below, which moves the lists away.
      for (const std::vector<Channel*>& channels : perConsumer)
        run.inputChannels[p].insert(run.inputChannels[p].end(), channels.begin(), channels.end());
      for (std::size_t c = 0; c < consumers; ++c)
        run.instances[c]->io->setInputChannels(static_cast<int>(p), std::move(perConsumer[c]),
                                               producers,
                                               boxes[source.box].outputs[source.pin].get());
    }
  }

  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  run()->workerThreads = options.workerThreads > 0
                             ? options.workerThreads
                             : defaultWorkerThreads(cores, static_cast<int>(instances.size()));
  run()->blockBytes = options.blockBytes;
  // Attached last, so no action sees a half-wired input. Clearing hasError keeps a value left from
  // before this run from failing it.
  for (auto& instance : instances) {
    instance->action->attach(instance->io.get(), run(), instance->context.get());
    instance->action->hasError = 0;
  }
  return Status::ok();
}

// ---------------------------------------------------------------- running

void GraphRunner::Impl::stepInstance(Instance* instance,
                                     const std::function<void(const QString&)>& report) {
  ActionItem* action = instance->action;
  InstanceIO* io = instance->io.get();
  action->resetCompute();
  io->publishCompletion(action->computeCompletion());
  std::uint64_t steps = 0;
  while (going()) {
    // Read again before each step, so a step may install a different function for the next one.
    if (!action->stepFunction) {
      report("no step function is installed.");
      break;
    }
    const bool done = action->stepFunction(action);
    if (++steps == 1) instance->pastFirstStep.store(true);
    // With 64 steps between publications, an instance of 100 steps publishes here once, at step
    // 64; the lines after the loop publish the final 100.
    if (steps % kPublishEvery == 0) {
      instance->steps.store(steps, std::memory_order_relaxed);
      io->publishCompletion(action->computeCompletion());
    }
    if (done) break;
    // Tested after `done`: with a limit of 10, an instance that finishes on its tenth step is not
    // capped, and one still unfinished then is.
    if (options.stepLimit && steps >= options.stepLimit) {
      instance->outcome.capped = true;
      report(QString("did not finish within %1 steps.").arg(options.stepLimit));
      break;
    }
  }
  instance->steps.store(steps, std::memory_order_relaxed);
  io->publishCompletion(action->computeCompletion());
  // Covers an action that set hasError without stopping the run. After `report` the run is no
  // longer going, so the box is not recorded a second way.
  if (action->hasError && going()) stopForErrorOf(instance);
}

// A master whose steps are over: its clones must not wait on it any longer.
void GraphRunner::Impl::releaseClones(Instance* master) {
  BoxRun& box = boxes[master->box];
  // Comes first, so that the flow no longer takes the clones to be waiting on this master during
  // the optional wait below.
  flow->clearMasterWaitsOn(master->io->node());
  if (options.cloneWaitMs > 0) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.cloneWaitMs);
    auto started = [&] {
      for (Instance* clone : box.instances)
        if (clone->index > 0 && !clone->pastFirstStep.load()) return false;
      return true;
    };
    // Ends at the first of three events: the run stops, every clone is past its first step, or the
    // time is up. It polls, since pastFirstStep has no notification.
    while (going() && !started() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Sampled before wakeAll(), which would release the very waiters being counted. No permit
  // together with a waiter means a clone was waiting for something its master had not provided;
  // after an error or an abort that is expected and not recorded.
  const Semaphore& metaReady = master->context->metaReady;
  if (!master->action->hasError && going() && metaReady.available() == 0 && metaReady.waiting() > 0)
    box.clonesLeftWaiting.store(true);
  master->action->wakeAll();
}

void GraphRunner::Impl::runInstance(Instance* instance) {
  runLifeCycle(instance);
  // Under the lock, and after everything of the instance is gone (its log scope too): once the
  // count is seen complete, run() may free all of this. The watcher wakes by itself for
  // everything else.
  std::lock_guard<std::mutex> lock(doneMutex);
  if (++finished == static_cast<int>(instances.size())) doneChanged.notify_all();
}

// Nothing thrown by the action's compute calls leaves this function, as it runs on a pool thread.
// Whatever happens in initCompute() or the steps, control goes on to finish(), the release of the
// clones and endCompute().
void GraphRunner::Impl::runLifeCycle(Instance* instance) {
  const GraphBox& box = graph->boxes()[instance->box];
  ErrorRecord* errors = boxes[instance->box].errors.get();
  LogScope scope(box.id, errors);
  ActionItem* action = instance->action;
  QElapsedTimer wall;
  wall.start();
  const double cpuStart = threadCpuSeconds();
  auto report = [&](const QString& what) {
    MainUI::addLog(1, runnerMessage(box, what));
    action->hasError = 1;
    abort();
  };
  try {
    // True means failure. The general message is logged only when the action gave no reason of its
    // own, and the stop goes through stopForErrorOf() so that the report can name the box.
    if (action->initCompute()) {
      instance->outcome.initFailed = true;
      if (!errors->any()) {
        MainUI::addLog(1, runnerMessage(box, "its settings cannot be used."));
        action->hasError = 1;
      }
      stopForErrorOf(instance);
    } else {
      stepInstance(instance, report);
    }
  } catch (const std::bad_alloc&) {
    report("out of memory (a request for memory failed).");
  } catch (const std::exception& e) {
    report(QString("exception: %1").arg(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    report("unknown exception.");
  }
  instance->pastFirstStep.store(true);
  instance->io->finish();
  // Before endCompute(): a master that waits there for its clones would wait for ever if they were
  // still blocked on it.
  if (instance->index == 0 && boxes[instance->box].instances.size() > 1) releaseClones(instance);
  try {
    action->endCompute();
  } catch (const std::exception& e) {
    report(QString("exception in endCompute: %1").arg(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    report("unknown exception in endCompute.");
  }
  // Written before runInstance() takes doneMutex to count this instance, which orders these writes
  // before the final fillReport() on the calling thread.
  instance->outcome.hasError = action->hasError;
  instance->outcome.hasWarning = action->hasWarning;
  instance->outcome.wallSeconds = wall.nsecsElapsed() / 1e9;
  // Wall time includes waiting for rows or for room in an edge; CPU time does not, so a large gap
  // points to an instance that mostly waited.
  instance->outcome.cpuSeconds = threadCpuSeconds() - cpuStart;
}

// Two phases: every sink finishes and syncs, then, only when all did, every sink renames.
bool GraphRunner::Impl::commitSinks() {
  std::vector<std::pair<int, FileSink*>> sinks;
  for (auto& instance : instances)
    if (auto* sink = dynamic_cast<FileSink*>(instance->action))
      sinks.emplace_back(instance->box, sink);
  // Number of sinks already renamed. Of three sinks, a failed prepare leaves it at 0 and all three
  // are discarded. A rename failing at index 1 leaves it at 1: sinks 1 and 2 are discarded and
  // sink 0 keeps its renamed output. After full success nothing is left to discard.
  std::size_t committed = 0;
  bool ok = true;
  for (int phase = 0; phase < 2 && ok; ++phase)
    for (std::size_t i = 0; i < sinks.size() && ok; ++i) {
      auto [b, sink] = sinks[i];
      QString error;
      if (phase == 0 ? sink->prepareCommit(&error) : sink->commitOutput(&error)) {
        if (phase == 1) committed = i + 1;
        continue;
      }
      const GraphBox& box = graph->boxes()[b];
      LogScope scope(box.id, boxes[b].errors.get());
      MainUI::addLog(1, runnerMessage(box, error));
      ok = false;
    }
  for (std::size_t i = committed; i < sinks.size(); ++i) sinks[i].second->discardOutput();
  return ok;
}

// Called many times on the same report, so sums start again from zero and lists are refilled. With
// `final` false the instances are still running, and only atomics, published values and locked
// descriptions are read.
void GraphRunner::Impl::fillReport(RunReport* report, bool final) {
  const std::vector<GraphBox>& graphBoxes = graph->boxes();
  report->boxes.resize(graphBoxes.size());
  for (std::size_t b = 0; b < graphBoxes.size(); ++b) {
    BoxReport& r = report->boxes[b];
    const GraphBox& box = graphBoxes[b];
    r.id = box.id;
    r.type = box.type;
    // A box counts as a source when it has no inputs or none of them is connected.
    r.source = box.inputs.empty() || std::none_of(box.inputs.begin(), box.inputs.end(),
                                                  [](const PinSource& s) { return s.box >= 0; });
    r.rowsIn = r.rowsOut = 0;
    if (b >= boxes.size()) continue;
    const BoxRun& run = boxes[b];
    r.instances = static_cast<int>(run.instances.size());
    r.perInstance.resize(run.instances.size());
    r.rowsInPerPin.assign(static_cast<std::size_t>(std::max(0, box.action->inputPinCount)), 0);
    r.rowsOutPerPin.assign(static_cast<std::size_t>(std::max(0, box.action->outputPinCount)), 0);
    for (std::size_t i = 0; i < run.instances.size(); ++i) {
      const Instance* instance = run.instances[i];
      // Copied first, because the outcome's own step and row counts are never filled; the live
      // values below must overwrite them.
      if (final) r.perInstance[i] = instance->outcome;
      InstanceReport& out = r.perInstance[i];
      out.steps = instance->steps.load(std::memory_order_relaxed);
      out.rowsIn = instance->io->rowsIn();
      out.rowsOut = instance->io->rowsOut();
      r.rowsIn += out.rowsIn;
      r.rowsOut += out.rowsOut;
      for (std::size_t p = 0; p < r.rowsInPerPin.size(); ++p)
        r.rowsInPerPin[p] += instance->io->rowsIn(static_cast<int>(p));
      for (std::size_t p = 0; p < r.rowsOutPerPin.size(); ++p)
        r.rowsOutPerPin[p] += instance->io->rowsOut(static_cast<int>(p));
    }
    if (!run.instances.empty()) r.completion = run.instances[0]->io->completion();
    r.clonesLeftWaiting = run.clonesLeftWaiting.load();
    r.outputs.clear();
    const std::size_t pins = std::max(0, box.action->outputPinCount);
    // Bounded by the action's real pin count, so a box without outputs reports none despite its
    // extra description.
    for (std::size_t p = 0; p < pins && p < run.outputs.size(); ++p) {
      // A producer may be fixing the description at this moment.
      std::lock_guard<std::mutex> lock(run.outputs[p]->mutex);
      r.outputs.push_back(run.outputs[p]->meta);
    }
  }
  if (flow) {
    report->spilledBlocks = flow->spilledBlocks();
    report->blocks = flow->blocks();
  }
  // Channels change under the flow's lock while the run goes on: read once every thread is done.
  report->edges.clear();
  for (std::size_t b = 0; final && b < graphBoxes.size() && b < boxes.size(); ++b)
    for (std::size_t p = 0; p < graphBoxes[b].inputs.size(); ++p) {
      const PinSource& source = graphBoxes[b].inputs[p];
      if (source.box < 0) continue;
      // One entry per input pin, not per channel: a routed pin with 6 channels gives a single
      // edge, with the rows of all instances and the spilled blocks of all 6.
      EdgeReport edge{source.box, source.pin, static_cast<int>(b), static_cast<int>(p), 0, 0};
      if (p < report->boxes[b].rowsInPerPin.size()) edge.rows = report->boxes[b].rowsInPerPin[p];
      if (p < boxes[b].inputChannels.size())
        for (const Channel* channel : boxes[b].inputChannels[p])
          edge.spilledBlocks += channel->spilledBlocks;
      report->edges.push_back(edge);
    }
  report->peakMemoryKiB = peakMemoryKiB();
}

Status GraphRunner::run() {
  Impl& d = *impl_;
  QElapsedTimer timer;
  timer.start();
  // Errors of this thread (an interrupt, a commit) are the run's own.
  LogScope scope(QString(), &d.runErrors);
  GlobalParameters* gp = d.graph->globals();
  // Set before prepare(), which may abort; setting it later would hide that.
  d.run()->runState.store(kRunGoing);
  report_ = RunReport();

  const QString spillBase = !d.options.tempDirectory.isEmpty() ? d.options.tempDirectory
                            : !gp->tempDirectory.isEmpty()     ? gp->tempDirectory
                                                               : QDir::tempPath();
  // Spill files have no name (host/OutputFile.h), so they go straight into the directory: a run
  // however stopped, killed included, leaves nothing there.
  const QString spillDirectory =
      d.options.spillDirectory.isEmpty() ? spillBase : d.options.spillDirectory;
  if (const QString problem = spillDirectoryProblem(spillDirectory); !problem.isEmpty()) {
    const QString message =
        QString("cannot keep spill files in '%1': %2").arg(spillDirectory, problem);
    MainUI::addLog(1, "ERROR: " + message + "\n");
    d.run()->runState.store(kRunAborted);
    return Status::error(message);
  }

  d.run()->spillDirectory = spillDirectory;
  Status prepared = d.prepare(spillDirectory);
  if (!prepared) {
    d.run()->spillDirectory.clear();
    d.run()->workerThreads = 0;
    d.run()->blockBytes = 0;
    // Filled before the instances and the flow go, since the report reads both, through raw
    // pointers in the case of the instances.
    d.fillReport(&report_, true);
    report_.seconds = timer.elapsed() / 1000.0;
    // The masters stay in the graph, so they must let go of the InstanceIO and context destroyed
    // on the next line.
    for (auto& instance : d.instances) instance->action->attach(nullptr, nullptr, nullptr);
    d.instances.clear();
    d.flow.reset();
    return prepared;
  }

  std::size_t launched = 0;
  try {
    for (; launched < d.instances.size(); ++launched) {
      Instance* raw = d.instances[launched].get();
      ThreadPool::shared().run([&d, raw] { d.runInstance(raw); });
    }
  } catch (const std::exception& e) {
    // The system is out of threads (or of memory for one): the run stops as after an error of
    // the box whose instance could not start; the instances not started end as they are.
    Instance* failed = d.instances[launched].get();
    MainUI::addLog(
        1,
        runnerMessage(d.graph->boxes()[failed->box],
                      QString("cannot start a thread: %1.").arg(QString::fromLocal8Bit(e.what()))));
    failed->action->hasError = 1;
    failed->outcome.hasError = 1;
    d.abort();
    // Consumers must learn that these instances will deliver nothing. If the launch at index 3 of
    // 5 fails, indexes 3 and 4 are finished here and counted below, so the watching loop can still
    // reach 5.
    for (std::size_t i = launched; i < d.instances.size(); ++i) d.instances[i]->io->finish();
    std::lock_guard<std::mutex> lock(d.doneMutex);
    d.finished += static_cast<int>(d.instances.size() - launched);
    d.doneChanged.notify_all();
  }

  const int total = static_cast<int>(d.instances.size());
  bool wokeMasters = false;
  qint64 lastProgress = 0;
  {
    std::unique_lock<std::mutex> lock(d.doneMutex);
    while (d.finished < total) {
      // The time-out is needed because a signal handler can only set the interrupt flag, not
      // notify a condition variable. It also sets the grain of progress calls: they come at the
      // first wake-up after the interval has passed.
      d.doneChanged.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      if (d.options.interrupt && d.options.interrupt->load() && !report_.interrupted) {
        report_.interrupted = true;
        MainUI::addLog(1, "ERROR: the run was interrupted.\n");
        d.abort();
      }
      // Repeated on each round to catch threads that began to wait after an earlier wake-up. The
      // masters' wakeAll() is called from here only once.
      if (!d.going()) {
        d.flow->wakeAll();
        if (!wokeMasters) {
          wokeMasters = true;
          for (BoxRun& box : d.boxes)
            if (box.instances.size() > 1) box.instances[0]->action->wakeAll();
        }
      }
      if (d.listener && timer.elapsed() - lastProgress >= d.options.progressIntervalMs) {
        lastProgress = timer.elapsed();
        d.fillReport(&report_, false);
        report_.seconds = timer.elapsed() / 1000.0;
        d.listener(report_);
      }
      lock.lock();
    }
  }
  bool ok = d.going();
  // The state alone is not enough: an action may set hasError in endCompute(), after
  // stepInstance() last looked at it.
  for (auto& instance : d.instances)
    if (instance->action->hasError) ok = false;

  // Output becomes visible only after a whole, successful run.
  if (ok && d.options.mustComputeFull && d.options.commitOutput) {
    ok = d.commitSinks();
  } else {
    for (auto& instance : d.instances)
      if (auto* sink = dynamic_cast<FileSink*>(instance->action)) sink->discardOutput();
  }
  // A failed commit, or an error found only in the loop above, has not changed the state yet.
  if (!ok) d.run()->runState.store(kRunAborted);

  d.fillReport(&report_, true);
  // After success every box shows 1.0, including one whose action published another value; after a
  // failure the last published value stays.
  for (BoxReport& box : report_.boxes) box.completion = ok ? 1.0f : box.completion;
  report_.ok = ok;
  report_.stoppedForErrorOf = d.stoppedForErrorOf.load();
  report_.seconds = timer.elapsed() / 1000.0;
  for (auto& instance : d.instances) instance->action->attach(nullptr, nullptr, nullptr);
  d.flow.reset();
  d.run()->spillDirectory.clear();
  d.run()->workerThreads = 0;
  d.run()->blockBytes = 0;
  if (ok) return Status::ok();
  // Logged messages end in a line break, hence the trim. The general text serves when an action
  // set hasError without logging anything.
  const QString failure = d.runErrors.first().trimmed();
  return Status::error(failure.isEmpty() ? QString("the run failed") : failure);
}
