#pragma once
// Shared state of a run and of the parallel instances of one box.
//
// runState is 2 while the run goes on; any instance writes 5 to abort the whole run, and
// every step loop that reads many rows checks it after each row. Instances of one box meet
// only through the two semaphores of their ParallelContext: clones acquire one permit of the
// master's metaReady before their first row; the master acquires cloneCount permits of its
// clonesDone before it frees data the clones share.

#include <QString>
#include <atomic>
#include <cstddef>

#include "host/api/Semaphore.h"

class ActionItem;

inline constexpr int kRunGoing = 2;
inline constexpr int kRunAborted = 5;

struct RunContext {
  std::atomic<int> runState{kRunGoing};
  // The run's own directory for spill files, set before any box starts and removed with
  // everything in it when the run ends; empty when no runner made one.
  QString spillDirectory;
  // Threads a box may start beside its own to spread its own work (a reader's parsers, a
  // writer's formatters), set before any box starts from the cores and the run's instances;
  // 0 when no runner set it (the box then keeps to its own thread, or its own setting).
  int workerThreads = 0;
  // Bytes of the engine's blocks, for a box that hands on rows in pieces of its own (at most
  // about that size); 0 when no runner set it.
  std::size_t blockBytes = 0;
};

struct ParallelContext {
  int cloneCount = 0;
  Semaphore metaReady;
  Semaphore clonesDone;
  ActionItem* masterAction = nullptr;  // null in the master and in an instance that runs alone
};
