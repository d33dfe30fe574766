#pragma once
// FlowControl: the edges of a run (channels of blocks between instances) and the rule that
// keeps the run from deadlocking.
//
// A channel carries blocks from one producer instance to one consumer instance's input pin,
// in order. At most `blocksPerEdge` of its blocks are held in memory; a producer that finds
// the channel full waits for the consumer, unless waiting would close a cycle in the
// wait-for graph of the run's instances. Then it spills the block to the channel's spill
// file instead, and the consumer reads it back in its turn.
//
// Wait-for graph: a producer waiting on a full channel waits for that channel's consumer; a
// consumer waiting for a block waits for the producers of every open channel of the pin it
// reads; a clone waits for its master until its first read (it may sit on the master's
// metaReady semaphore, which this class cannot see). The graph of boxes is acyclic, so every
// cycle holds at least one producer wait, and breaking that wait (a spill) makes progress.
// Every new wait is checked before the thread sleeps, so the wait-for graph stays acyclic:
// the run never deadlocks, for any acyclic graph of boxes. A wait is withdrawn as soon as
// what it waits for happens (a block arrives, room is made, a channel ends), so a thread
// that has not woken yet never counts as waiting: a plain chain never spills.
//
// Thread safety: every call takes the one lock of the run (at block granularity, never per
// row). Waits also wake when runState leaves kRunGoing, after wakeAll(). Errors are logged
// after the lock is let go, so that a slow log never stalls the other threads.

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host/run/RowBlock.h"
#include "host/run/SpillFile.h"

struct Channel {
  int producer = -1;
  int consumer = -1;
  struct Entry {
    std::shared_ptr<RowBlock> block;  // null when spilled
    std::shared_ptr<const RowMeta> meta;
    SpillFile::Place place;
  };
  std::deque<Entry> queue;
  int inMemory = 0;
  bool producerDone = false;
  bool consumerGone = false;
  std::unique_ptr<SpillFile> spill;
  std::uint64_t spilledBlocks = 0;
};

class FlowControl {
 public:
  // `spillDirectory` must exist for the life of the object. Waits also end after `waitSlice`,
  // so that a stop is noticed even without a wake-up (a test sets it long: a lost wake-up
  // then hangs instead of costing a slice).
  static constexpr std::chrono::milliseconds kWaitSlice{100};
  FlowControl(std::atomic<int>* runState, int blocksPerEdge, QString spillDirectory,
              std::chrono::milliseconds waitSlice = kWaitSlice);
  ~FlowControl();
  FlowControl(const FlowControl&) = delete;
  FlowControl& operator=(const FlowControl&) = delete;

  // --- set-up, before any thread starts
  int addInstance(const QString& name);
  Channel* connect(int producer, int consumer);
  // The clone counts as waiting for its master until its first read.
  void setMasterWait(int clone, int master);

  // --- producer side
  // Hands a block on. Blocks while the channel is full and waiting is safe; spills
  // otherwise. A channel whose consumer has finished drops the block. False when the run
  // stopped (or a spill failed, which stops it).
  bool push(Channel* channel, std::shared_ptr<RowBlock> block);
  // Ends every channel the instance produces.
  void producerFinished(int instance);

  // --- consumer side
  enum class Pop { kBlock, kEnd, kStopped };
  // The next block of one of the `count` channels, trying them from `start` on; *from gets
  // the index of the channel it came from. kEnd when all have ended.
  Pop pop(int consumer, Channel* const* channels, int count, int start,
          std::shared_ptr<RowBlock>* block, int* from);
  // Called at the consumer's first read: it no longer waits on its master.
  void clearMasterWait(int clone);
  // Called when a master's steps are over: its clones no longer wait on it.
  void clearMasterWaitsOn(int master);
  // Drops every channel the instance reads; their producers stop waiting on it.
  void consumerFinished(int instance);

  // Wakes every waiting thread so that it re-reads runState.
  void wakeAll();
  std::uint64_t spilledBlocks() const;
  // Blocks handed on to channels (kept or spilled).
  std::uint64_t blocks() const;

 private:
  enum class Wait { kNone, kInput, kOutput };
  struct Node {
    QString name;
    Wait wait = Wait::kNone;
    std::vector<int> targets;
    std::vector<const Channel*> channels;  // what the wait is for
    int master = -1;
    bool spillNow = false;
    // The instance's thread sleeps on its own: a change wakes only the side it concerns.
    std::condition_variable changed;
  };
  bool stopped() const { return runState_->load(std::memory_order_relaxed) != 2; }
  // Breaks every cycle through `self`; true when `self` itself must spill.
  bool breakCycles(int self);
  bool findCycle(int self, std::vector<int>* path) const;
  // Stops the run; the message is logged by logPending once the lock is let go.
  void abortLocked(const QString& message);
  void logPending(std::unique_lock<std::mutex>& lock);
  // A change on `channel` ends the wait of whichever side waits for it; that thread re-checks
  // when it wakes, so no stale wait can make a cycle that is not there.
  void settle(const Channel* channel);
  void setWait(Node* node, Wait wait);
  void wake(int node) { nodes_[node].changed.notify_one(); }
  void wakeEveryone();

  std::atomic<int>* runState_;
  int blocksPerEdge_;
  std::chrono::milliseconds waitSlice_;
  QString spillDirectory_;
  mutable std::mutex mutex_;
  std::deque<Node> nodes_;  // never moved: each holds its condition variable
  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<QString> pendingErrors_;
  std::uint64_t spilled_ = 0;
  std::uint64_t blocks_ = 0;
};
