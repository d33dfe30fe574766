#pragma once
// GraphRunner: runs a loaded Graph, one thread per action instance (taken from the process's
// ThreadPool, host/run/ThreadPool.h, which keeps idle threads for the next run).
//
// run():
//  1. For every box that asks for N > 1 instances, asks canRunInParallel(partition) of the
//     master, once, before any initCompute; a "no" stops the run before any thread starts
//     (the action's own message, or the runner's), with the box's hasError set. Clones are
//     made with ActionItem::clone and share the master's ParallelContext semaphores
//     (masterAction set in theirs).
//  2. A description-only pass (mustComputeFull false) asks every box, for each connected input
//     pin, fullTableRequiredToComputeMetas; every box upstream of a pin that must be read
//     whole then runs in full (its mustComputeFull() is true), the others describe and stop.
//  3. Wires the channels: pin 0 of a parallel box is routed to its instances (one
//     PartitionRoute per box, shared by every producer instance), its other pins read into
//     the master only; every instance of a parallel producer feeds every consumer channel,
//     and the consumer merges (host/run/InstanceIO.h).
//  4. Runs every instance: initCompute, resetCompute, steps until one returns true or the
//     run stops, then hands on its last blocks (rows made ready by the last step included)
//     and calls endCompute. An exception in an action is logged as an error of the box and
//     aborts the run; so does a failed initCompute or a set hasError. endCompute is called on
//     every instance in every case (clones release the master's clonesDone there). Each
//     instance publishes its computeCompletion from its own thread (every few steps and after
//     the last); the progress display reads only what was published.
//  5. The calling thread watches: the interrupt flag (Ctrl-C) aborts the run; on an abort
//     every waiting thread is woken and every master's wakeAll() releases its clones. A
//     master whose steps are over also gets wakeAll(), so no clone waits on it for ever
//     (after RunOptions::cloneWait, when set; clones still waiting then are reported).
//     The first row of pin 0 always goes to the master: a master that sees no row on pin 0
//     means the pin had none, so its clones have none either.
//  6. File sinks (FileSink) are committed in two phases when the whole run succeeded in a
//     full pass: every sink prepares (finished and synced under its temporary name), then,
//     only when all did, every sink renames; a failure discards the others. They are
//     discarded after a failed run and after a description-only pass.
// Spill files go to RunOptions::spillDirectory, else RunOptions::tempDirectory, else the
// graph's GlobalParameters::tempDirectory, else the system's; they have no name there
// (host/OutputFile.h), so a run leaves nothing behind however it stops. Boxes that spill
// themselves (Sort) find the directory in RunContext::spillDirectory. A directory that is
// missing or not writable stops the run before it starts; a spill that cannot be written
// stops it with the reason.
//
// Errors: the first error (level 1) logged by each box, and the first of the run, are kept
// in the run's own state (ErrorRecord), whatever the log's cap drops; run() returns the
// run's first error as its failure message. The runner's own messages about a box read
// "ERROR in '<box type>': ..." and are logged under the box's id.
//
// run() returns the failure (a message) or ok; report() gives counts, descriptions, time and
// peak memory. A GraphRunner runs once.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/Status.h"
#include "host/api/MetaInfo.h"
#include "host/run/RowObserver.h"

class Graph;

struct RunOptions {
  bool mustComputeFull = true;
  std::size_t blockBytes = 256 * 1024;
  int blocksPerEdge = 4;  // blocks an edge may hold in memory before its producer waits
  QString tempDirectory;
  // An existing directory the run's spill files go to instead of a fresh one, neither made nor
  // removed by the run: for a caller that runs many small graphs (the action test harness).
  QString spillDirectory;
  const std::atomic<bool>* interrupt = nullptr;  // set from a signal handler
  int progressIntervalMs = 250;
  // Engine boxes hand row-file blocks on whole (InstanceIO's block path); false: row by row.
  bool blockPath = true;
  // Worker threads a box may start beside its own (RunContext::workerThreads); 0: from the
  // cores the run's instances leave (defaultWorkerThreads).
  int workerThreads = 0;
  // Every input row copied to memory of its own, freed at the next read of its pin (for tests:
  // a sanitizer build catches an action that keeps a row past its life).
  bool privateInputRows = false;
  // An instance that makes this many step calls without ending stops the run with an error
  // (a guard for tests); 0: no limit.
  std::uint64_t stepLimit = 0;
  // How long a master whose steps are over waits for its clones to get past their first step
  // before the runner releases them itself; 0: at once. Clones still waiting on the master's
  // metaReady then are reported (BoxReport::clonesLeftWaiting).
  int cloneWaitMs = 0;
  // Asked once per instance (box id, instance index, 0 the master) before the run: an
  // observer of the rows it makes ready, or null (host/run/RowObserver.h; for tests).
  std::function<RowObserver*(const QString& box, int instance)> observerFor;
  // False: file sinks are discarded even after a successful full pass (a preview of a pin).
  bool commitOutput = true;
};

// One instance of a box, once the run is over (steps also while it runs).
struct InstanceReport {
  std::uint64_t steps = 0;  // step calls
  bool initFailed = false;  // initCompute returned true
  bool capped = false;      // stopped at RunOptions::stepLimit
  char hasError = 0;
  char hasWarning = 0;
  std::uint64_t rowsIn = 0;
  std::uint64_t rowsOut = 0;
  // From its initCompute to its endCompute: wall time, and the CPU time of its thread.
  double wallSeconds = 0.0;
  double cpuSeconds = 0.0;
};

struct BoxReport {
  QString id;
  QString type;
  int instances = 1;
  std::uint64_t rowsIn = 0;
  std::uint64_t rowsOut = 0;
  float completion = -1.0f;  // sources: the master's published computeCompletion
  bool source = false;
  // Per output pin, the description its first row fixed; null when it made no row.
  std::vector<std::shared_ptr<const RowMeta>> outputs;
  std::vector<std::uint64_t> rowsInPerPin;   // by input pin, all instances
  std::vector<std::uint64_t> rowsOutPerPin;  // by output pin, all instances
  std::vector<InstanceReport> perInstance;   // [0] the master
  // The master's steps ended, without an error, while clones still waited on its metaReady.
  bool clonesLeftWaiting = false;
};

// One wired input pin once the run is over: the rows its consumer read and the blocks that
// went to disk on the way.
struct EdgeReport {
  int fromBox = -1;
  int fromPin = 0;
  int toBox = -1;
  int toPin = 0;
  std::uint64_t rows = 0;
  std::uint64_t spilledBlocks = 0;
};

struct RunReport {
  bool ok = false;
  bool interrupted = false;
  double seconds = 0.0;
  long peakMemoryKiB = 0;
  std::uint64_t spilledBlocks = 0;
  std::uint64_t blocks = 0;  // handed on to edges
  std::vector<BoxReport> boxes;
  std::vector<EdgeReport> edges;  // by consumer box, then input pin; filled at the end
  // The box whose action failed (initCompute true, or hasError set) without stopping the run
  // itself, when the runner's stop for it was the run's first; -1 otherwise.
  int stoppedForErrorOf = -1;
};

// The worker threads a box may start in a run of `instances` instances on `cores` cores: what
// the instances leave, but at least a third of the cores and never fewer than 2 (the
// instances of a parallel box mostly wait for the rows the source's parsers make: with 15 of
// them on 15 cores, 2 parsers bounded a filter from CSV, 4 ran it in 0.75 of the time), at
// most 4 (eight parsers and eight formatters were slower on 15 cores and took 50 % more
// memory).
int defaultWorkerThreads(int cores, int instances);

class GraphRunner {
 public:
  GraphRunner(Graph* graph, RunOptions options);
  ~GraphRunner();
  GraphRunner(const GraphRunner&) = delete;
  GraphRunner& operator=(const GraphRunner&) = delete;

  // Called on the calling thread every progressIntervalMs while the run goes on.
  void setProgressListener(std::function<void(const RunReport&)> listener);
  Status run();
  const RunReport& report() const { return report_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RunReport report_;
};
