// FlowControl alone, on threads of the test: every block handed over arrives once, in its
// channel's order, with the wait slice set to an hour, so that a wake-up the hand-over loses
// hangs the case (and the watchdog fails it) instead of costing a slice.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "host/run/FlowControl.h"

namespace {

constexpr int kRunGoing = 2;
constexpr int kRunStopped = 5;

using Blocks = std::vector<std::shared_ptr<RowBlock>>;

Blocks makeBlocks(int count) {
  Blocks blocks;
  for (int i = 0; i < count; ++i) blocks.push_back(std::make_shared<RowBlock>(64, 1, nullptr));
  return blocks;
}

// A thread that reads `channels` until they all end, checking each channel's blocks against
// `expected` in order; `forward`, when set, gets every block read.
void consume(FlowControl* flow, int node, std::vector<Channel*> channels,
             std::vector<const Blocks*> expected, Channel* forward, bool* inOrder) {
  std::vector<std::size_t> next(channels.size(), 0);
  int start = 0;
  for (;;) {
    std::shared_ptr<RowBlock> block;
    int from = -1;
    const FlowControl::Pop got =
        flow->pop(node, channels.data(), static_cast<int>(channels.size()), start, &block, &from);
    if (got != FlowControl::Pop::kBlock) break;
    start = (from + 1) % static_cast<int>(channels.size());
    const Blocks& want = *expected[from];
    if (next[from] >= want.size() || want[next[from]] != block) *inOrder = false;
    ++next[from];
    if (forward && !flow->push(forward, block)) break;
  }
  for (std::size_t i = 0; i < channels.size(); ++i)
    if (next[i] != expected[i]->size()) *inOrder = false;
  if (forward) flow->producerFinished(node);
  flow->consumerFinished(node);
}

void produce(FlowControl* flow, int node, Channel* channel, const Blocks* blocks) {
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    if (!flow->push(channel, (*blocks)[i])) break;
    // Now and then the producer lets the consumer catch up, so that both sides sleep often.
    if (i % 64 == 0) std::this_thread::yield();
  }
  flow->producerFinished(node);
}

struct Case {
  const char* name;
  int producers;
  bool relay;  // producers -> relay -> consumer, else producers -> consumer
  int blocksPerEdge;
  int blocks;  // per producer
};

TEST(RunnerFlowTest, HandOverLosesNoWakeUp) {
  const Case cases[] = {
      {"one producer, edges of 1", 1, false, 1, 20000},
      {"three producers into one pin, edges of 1", 3, false, 1, 8000},
      {"a relay between, edges of 1", 1, true, 1, 20000},
      {"two producers and a relay, edges of 4", 2, true, 4, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir spillDir;
    std::atomic<int> runState{kRunGoing};
    FlowControl flow(&runState, c.blocksPerEdge, spillDir.path(), std::chrono::hours(1));
    std::vector<int> producers;
    for (int p = 0; p < c.producers; ++p) producers.push_back(flow.addInstance("producer"));
    const int relay = c.relay ? flow.addInstance("relay") : -1;
    const int consumer = flow.addInstance("consumer");

    std::vector<Blocks> blocks;
    std::vector<Channel*> in;
    std::vector<const Blocks*> inExpected;
    for (int p = 0; p < c.producers; ++p) blocks.push_back(makeBlocks(c.blocks));
    for (int p = 0; p < c.producers; ++p) {
      in.push_back(flow.connect(producers[p], c.relay ? relay : consumer));
      inExpected.push_back(&blocks[p]);
    }
    // Through a relay the consumer sees the producers' blocks interleaved: only the count and
    // the order of each producer's blocks within them are checked, at the relay.
    Channel* relayed = c.relay ? flow.connect(relay, consumer) : nullptr;

    bool relayInOrder = true;
    bool consumerInOrder = true;
    std::vector<std::thread> threads;
    for (int p = 0; p < c.producers; ++p)
      threads.emplace_back(produce, &flow, producers[p], in[p], &blocks[p]);
    std::atomic<int> relayedCount{0};
    if (c.relay) {
      threads.emplace_back(consume, &flow, relay, in, inExpected, relayed, &relayInOrder);
      threads.emplace_back([&] {
        for (;;) {
          std::shared_ptr<RowBlock> block;
          int from = -1;
          if (flow.pop(consumer, &relayed, 1, 0, &block, &from) != FlowControl::Pop::kBlock) break;
          ++relayedCount;
        }
        flow.consumerFinished(consumer);
      });
    } else {
      threads.emplace_back(consume, &flow, consumer, in, inExpected, nullptr, &consumerInOrder);
    }

    auto joined = std::async(std::launch::async, [&] {
      for (std::thread& t : threads) t.join();
    });
    const bool ended = joined.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) {
      runState.store(kRunStopped);
      flow.wakeAll();
      joined.wait();
    }
    EXPECT_TRUE(ended) << "a wait was never woken";
    EXPECT_TRUE(relayInOrder);
    EXPECT_TRUE(consumerInOrder);
    if (c.relay) EXPECT_EQ(relayedCount.load(), c.producers * c.blocks);
    // Nothing here closes a cycle of waits: no block may spill.
    EXPECT_EQ(flow.spilledBlocks(), 0u);
    EXPECT_EQ(flow.blocks(),
              static_cast<std::uint64_t>(c.producers * c.blocks * (c.relay ? 2 : 1)));
  }
}

}  // namespace
