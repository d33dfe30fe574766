#pragma once
// GraphRunner: runs a loaded Graph, one thread per action instance.
//
// run():
//  1. For every box that asks for N > 1 instances, asks canRunInParallel(partition); a "no"
//     stops the run before any thread starts (the action's own message, or the runner's).
//     Clones are made with ActionItem::clone and share the master's ParallelContext
//     semaphores (masterAction set in theirs).
//  2. Wires the channels: pin 0 of a parallel box is routed to its instances, its other
//     pins read into the master only; every instance of a parallel producer feeds every
//     consumer channel, and the consumer merges (host/run/InstanceIO.h).
//  3. Runs every instance: initCompute, resetCompute, steps until one returns true or the
//     run stops, then hands on its last blocks and calls endCompute. An exception in an
//     action is logged as an error naming the box and aborts the run; so does a failed
//     initCompute or a set hasError. endCompute is called on every instance in every case
//     (clones release the master's clonesDone there).
//  4. The calling thread watches: the interrupt flag (Ctrl-C) aborts the run; on an abort
//     every waiting thread is woken and every master's wakeAll() releases its clones. A
//     master whose steps are over also gets wakeAll(), so no clone waits on it for ever.
//     The first row of pin 0 always goes to the master: a master that sees no row on pin 0
//     means the pin had none, so its clones have none either.
//  5. File sinks (FileSink) are committed when the whole run succeeded in a full pass, and
//     discarded otherwise (also after a description-only pass).
// Spill files live in a fresh directory under RunOptions::tempDirectory (else the graph's
// GlobalParameters::tempDirectory, else the system's), removed when run() returns; boxes that
// spill themselves (Sort) find it in RunContext::spillDirectory.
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

class Graph;

struct RunOptions {
  bool mustComputeFull = true;
  std::size_t blockBytes = 256 * 1024;
  int blocksPerEdge = 4;  // blocks an edge may hold in memory before its producer waits
  QString tempDirectory;
  const std::atomic<bool>* interrupt = nullptr;  // set from a signal handler
  int progressIntervalMs = 250;
  // Engine boxes hand row-file blocks on whole (InstanceIO's block path); false: row by row.
  bool blockPath = true;
};

struct BoxReport {
  QString id;
  QString type;
  int instances = 1;
  std::uint64_t rowsIn = 0;
  std::uint64_t rowsOut = 0;
  float completion = -1.0f;  // sources: computeCompletion of the master
  bool source = false;
  // Per output pin, the description its first row fixed; null when it made no row.
  std::vector<std::shared_ptr<const RowMeta>> outputs;
};

struct RunReport {
  bool ok = false;
  bool interrupted = false;
  double seconds = 0.0;
  long peakMemoryKiB = 0;
  std::uint64_t spilledBlocks = 0;
  std::uint64_t blocks = 0;  // handed on to edges
  std::vector<BoxReport> boxes;
};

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
