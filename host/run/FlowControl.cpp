/*
 * Moves row blocks between threads through queues guarded by one mutex, and looks for a wait cycle
 * whenever a thread is about to sleep. push and pop run the same kind of loop: test for a stop,
 * try to make progress, record the wait in the thread's own Node, call breakCycles, then sleep on
 * that Node's condition variable. Progress on a channel goes through settle and wake, so the other
 * side's recorded wait is gone before its thread runs again. Spill appends, spill reads and
 * logging happen with the mutex released; the private helpers that touch nodes expect it held.
 */
#include "host/run/FlowControl.h"

#include <QDir>
#include <algorithm>
#include <chrono>

#include "host/api/MainUI.h"

// A limit below 1 is raised to 1, since with 0 every push would find its channel full.
FlowControl::FlowControl(std::atomic<int>* runState, int blocksPerEdge, QString spillDirectory,
                         std::chrono::milliseconds waitSlice)
    : runState_(runState),
      blocksPerEdge_(blocksPerEdge < 1 ? 1 : blocksPerEdge),
      waitSlice_(waitSlice),
      spillDirectory_(std::move(spillDirectory)) {}

FlowControl::~FlowControl() = default;

// The returned index is the instance's id in every other call, where it is used without a range
// check.
int FlowControl::addInstance(const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.emplace_back().name = name;
  return static_cast<int>(nodes_.size()) - 1;
}

Channel* FlowControl::connect(int producer, int consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto channel = std::make_unique<Channel>();
  channel->producer = producer;
  channel->consumer = consumer;
  channels_.push_back(std::move(channel));
  return channels_.back().get();
}

void FlowControl::setMasterWait(int clone, int master) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_[clone].master = master;
}

void FlowControl::clearMasterWait(int clone) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_[clone].master = -1;
}

// Nobody needs waking here: removing an edge can break a cycle but never close one.
void FlowControl::clearMasterWaitsOn(int master) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Node& node : nodes_)
    if (node.master == master) node.master = -1;
}

// In `parent`, -2 marks an unvisited node and -1 the root. Example: 0 waits on 2, 2 on 1, and 1 on
// 0. The search from 0 reaches 1 through 2, sees the edge back to 0, and walks the parents 1, 2,
// 0, which reversed gives the path 0, 2, 1.
bool FlowControl::findCycle(int self, std::vector<int>* path) const {
  // Depth-first search from self's waits back to self; the graph has a few dozen nodes.
  std::vector<int> parent(nodes_.size(), -2);
  std::vector<int> stack;
  auto edges = [this](int v, std::vector<int>* out) {
    out->clear();
    const Node& n = nodes_[v];
    if (n.wait != Wait::kNone) *out = n.targets;
    if (n.master >= 0) out->push_back(n.master);
  };
  std::vector<int> next;
  parent[self] = -1;
  stack.push_back(self);
  while (!stack.empty()) {
    int v = stack.back();
    stack.pop_back();
    edges(v, &next);
    for (int w : next) {
      if (w == self) {
        path->clear();
        for (int u = v; u != -1; u = parent[u]) path->push_back(u);
        std::reverse(path->begin(), path->end());  // self first
        return true;
      }
      if (parent[w] != -2) continue;
      parent[w] = v;
      stack.push_back(w);
    }
  }
  return false;
}

// Each round clears one producer's wait, so the loop ends even when several cycles run through
// `self`. A consumer gets false, as its own wait is never kOutput.
bool FlowControl::breakCycles(int self) {
  std::vector<int> path;
  while (findCycle(self, &path)) {
    if (nodes_[self].wait == Wait::kOutput) return true;
    int victim = -1;
    for (int v : path)
      if (nodes_[v].wait == Wait::kOutput) {
        victim = v;
        break;
      }
    // A cycle of only input and master waits has no producer that could spill its way out, for
    // example a clone waiting for its master while the master waits for the clone's blocks.
    if (victim < 0) {
      abortLocked(
          QString("ERROR: the run is stuck: '%1' waits on itself.\n").arg(nodes_[self].name));
      return false;
    }
    Node& n = nodes_[victim];
    setWait(&n, Wait::kNone);
    n.spillNow = true;
    wake(victim);
  }
  return false;
}

void FlowControl::setWait(Node* node, Wait wait) {
  node->wait = wait;
  if (wait == Wait::kNone) {
    node->targets.clear();
    node->channels.clear();
  }
}

// Clears only a wait that lists this channel; a side waiting on another channel keeps its wait.
// Waking the thread is left to the caller.
void FlowControl::settle(const Channel* channel) {
  for (int side : {channel->consumer, channel->producer}) {
    Node& n = nodes_[side];
    if (n.wait == Wait::kNone) continue;
    if (std::find(n.channels.begin(), n.channels.end(), channel) != n.channels.end())
      setWait(&n, Wait::kNone);
  }
}

void FlowControl::abortLocked(const QString& message) {
  pendingErrors_.push_back(message);
  // Any value but 2 makes stopped() true. It is stored before the wake-up, so the woken threads
  // leave their loops.
  runState_->store(5);
  wakeEveryone();
}

void FlowControl::wakeEveryone() {
  for (Node& node : nodes_) node.changed.notify_one();
}

// Returns with the lock released when there was something to log, and still held otherwise. The
// swap under the lock makes each message come out once.
void FlowControl::logPending(std::unique_lock<std::mutex>& lock) {
  if (pendingErrors_.empty()) return;
  std::vector<QString> errors;
  errors.swap(pendingErrors_);
  lock.unlock();
  for (const QString& error : errors) MainUI::addLog(1, error);
}

bool FlowControl::push(Channel* channel, std::shared_ptr<RowBlock> block) {
  std::unique_lock<std::mutex> lock(mutex_);
  Node& self = nodes_[channel->producer];
  bool spill = false;
  for (;;) {
    if (stopped()) break;
    if (channel->consumerGone) break;
    if (channel->inMemory < blocksPerEdge_) {
      // Taken before `block` is moved into the entry, after which it could no longer be asked.
      std::shared_ptr<const RowMeta> meta = block->meta();
      channel->queue.push_back(Channel::Entry{std::move(block), std::move(meta), {}});
      ++channel->inMemory;
      ++blocks_;
      setWait(&self, Wait::kNone);
      settle(channel);
      wake(channel->consumer);
      break;
    }
    // Tested after the room check, so a victim whose channel has drained meanwhile keeps its block
    // in memory.
    if (self.spillNow) {
      spill = true;
      break;
    }
    // The wait must be recorded before breakCycles, which finds only cycles made of recorded
    // edges.
    self.wait = Wait::kOutput;
    self.targets.assign(1, channel->consumer);
    self.channels.assign(1, channel);
    if (breakCycles(channel->producer)) {
      spill = true;
      break;
    }
    if (stopped()) break;
    self.changed.wait_for(lock, waitSlice_);
  }
  setWait(&self, Wait::kNone);
  // One request covers one block; the next push decides afresh.
  self.spillNow = false;
  if (!spill) {
    const bool going = !stopped();
    logPending(lock);
    return going;
  }

  // Created at the first spill. The channel's address in the name keeps apart two channels that
  // join the same pair of instances.
  if (!channel->spill)
    channel->spill = std::make_unique<SpillFile>(
        QDir(spillDirectory_)
            .filePath(QString("edge-%1-%2-%3.spill")
                          .arg(channel->producer)
                          .arg(channel->consumer)
                          .arg(reinterpret_cast<quintptr>(channel), 0, 16)));
  // Only this thread appends to the channel, so the order holds across the unlock.
  lock.unlock();
  SpillFile::Place place;
  Status written = channel->spill->append(*block, &place);
  lock.lock();
  if (!written) {
    abortLocked("ERROR: " + written.message() + "\n");
    logPending(lock);
    return false;
  }
  // Queued only once written, so the consumer cannot read it too early. inMemory stays as it is:
  // with a limit of 2, two blocks in memory and one spilled count as 2, and popping the first
  // leaves room for a block queued behind the spilled one.
  channel->queue.push_back(Channel::Entry{nullptr, block->meta(), place});
  ++channel->spilledBlocks;
  ++spilled_;
  ++blocks_;
  settle(channel);
  wake(channel->consumer);
  const bool going = !stopped();
  logPending(lock);
  return going;
}

void FlowControl::producerFinished(int instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& channel : channels_)
    if (channel->producer == instance) {
      // Blocks still queued are delivered, because pop looks at the queue before this flag.
      channel->producerDone = true;
      settle(channel.get());
      wake(channel->consumer);
    }
}

FlowControl::Pop FlowControl::pop(int consumer, Channel* const* channels, int count, int start,
                                  std::shared_ptr<RowBlock>* block, int* from) {
  std::unique_lock<std::mutex> lock(mutex_);
  Node& self = nodes_[consumer];
  for (;;) {
    if (stopped()) {
      setWait(&self, Wait::kNone);
      return Pop::kStopped;
    }
    bool open = false;
    for (int k = 0; k < count; ++k) {
      // With `count` 3 and `start` 2 the order is 2, 0, 1. With `count` 0 the loop is skipped and
      // the result is kEnd.
      int i = (start + k) % count;
      Channel* channel = channels[i];
      if (!channel->queue.empty()) {
        Channel::Entry entry = std::move(channel->queue.front());
        channel->queue.pop_front();
        setWait(&self, Wait::kNone);
        // A spilled entry frees no room, but a producer woken by it just finds the channel full
        // and records its wait again.
        settle(channel);
        wake(channel->producer);
        *from = i;
        if (entry.block) {
          --channel->inMemory;
          *block = std::move(entry.block);
          return Pop::kBlock;
        }
        // The consumer is the only reader of the channel; the file outlives the read.
        SpillFile* file = channel->spill.get();
        lock.unlock();
        Status read = file->read(entry.place, entry.meta, block);
        if (read) return Pop::kBlock;
        lock.lock();
        abortLocked("ERROR: " + read.message() + "\n");
        logPending(lock);
        return Pop::kStopped;
      }
      if (!channel->producerDone) open = true;
    }
    if (!open) {
      setWait(&self, Wait::kNone);
      return Pop::kEnd;
    }
    self.wait = Wait::kInput;
    self.targets.clear();
    self.channels.clear();
    // Every open channel is listed, so a block or an end on any one of them cancels the whole
    // wait.
    for (int k = 0; k < count; ++k)
      if (!channels[k]->producerDone) {
        self.targets.push_back(channels[k]->producer);
        self.channels.push_back(channels[k]);
      }
    breakCycles(consumer);
    // breakCycles may have stopped the run. logPending releases the lock, so it is taken again and
    // everything re-checked from the top.
    if (!pendingErrors_.empty()) {
      logPending(lock);
      lock.lock();
      continue;
    }
    self.changed.wait_for(lock, waitSlice_);
  }
}

void FlowControl::consumerFinished(int instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& channel : channels_)
    if (channel->consumer == instance) {
      // From here on push drops blocks for this channel instead of waiting for room.
      channel->consumerGone = true;
      channel->queue.clear();
      channel->inMemory = 0;
      settle(channel.get());
      wake(channel->producer);
    }
}

void FlowControl::wakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeEveryone();
}

std::uint64_t FlowControl::spilledBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spilled_;
}

std::uint64_t FlowControl::blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}
