// The time-window engine per event, fed from memory (no rows, no CSV): 1 000 keys of events
// about a day apart, one variable, windows of 1, 7 and 365 days. The cost per event must not
// grow with the window: each event enters and leaves every accumulator once.
//
//   build/bench_time_window_engine --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "actions/aggregate/window/TimeWindowEngine.h"

using namespace kestrilo;

namespace {

constexpr int kKeys = 1000;
constexpr int kPerKey = 1000;
constexpr double kDay = 86400.0;

struct Event {
  int key;
  double time;
  double amount;
};

// The function-local static builds the million events on the first call, before the timed loop
// starts, and later benchmarks share them. Each key's events are contiguous with strictly rising
// times, the layout MemoryFeed needs to detect partitions by comparing neighbouring keys.
const std::vector<Event>& events() {
  static const std::vector<Event> all = [] {
    std::mt19937 rng(7);
    std::vector<Event> e;
    e.reserve(kKeys * kPerKey);
    for (int k = 0; k < kKeys; ++k) {
      double t = 1.6e9;
      for (int i = 0; i < kPerKey; ++i) {
        // The step runs from 1 to 172800 seconds, so it averages about one day and is never zero.
        t += 1 + double(rng() % (2 * 86400));
        e.push_back({k, t, double(int(rng() % 200000) - 100000)});
      }
    }
    return e;
  }();
  return all;
}

class MemoryFeed final : public EventFeed {
 public:
  explicit MemoryFeed(const std::vector<Event>& e) : events_(e) {}
  // The event is consumed and written to the slot even when it opens a new partition. Its key
  // waits in pending_ until startPartition makes it current.
  Read read(const Slot& slot) override {
    if (next_ == events_.size()) return Read::kEnd;
    const Event& e = events_[next_++];
    slot.record[0] = e.time;
    slot.record[2] = e.amount;
    // Without started_, the first event would depend on the initial key_ differing from every real
    // key.
    if (started_ && e.key == key_) return Read::kEvent;
    pending_ = e.key;
    return Read::kNewPartition;
  }
  void startPartition() override {
    started_ = true;
    key_ = pending_;
  }

 private:
  const std::vector<Event>& events_;
  std::size_t next_ = 0;
  bool started_ = false;
  int key_ = -1, pending_ = -1;
};

void run(benchmark::State& state, unsigned ops) {
  WindowPlan plan;
  // The argument is in days: 7 gives an upper bound of 604800 seconds.
  plan.windows = {{0.0, double(state.range(0)) * kDay, 0.0}};
  plan.variableOps = {ops};
  const std::vector<Event>& e = events();
  double sink = 0;
  for (auto _ : state) {
    // A fresh engine and feed restart the stream at each iteration, so configuring is part of the
    // measured time.
    TimeWindowEngine engine;
    engine.configure(plan);
    MemoryFeed feed(e);
    while (engine.next(feed) == TimeWindowEngine::Step::kRow) sink += *engine.result(0, 0, kOpSum);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(e.size()));
}

void SumAndCount(benchmark::State& state) {
  run(state, opBit(kOpSum) | opBit(kOpCountNN));
}

void EveryOperator(benchmark::State& state) {
  run(state, (1u << kOpCount) - 1);
}

BENCHMARK(SumAndCount)->Arg(1)->Arg(7)->Arg(365)->Unit(benchmark::kMillisecond);
BENCHMARK(EveryOperator)->Arg(1)->Arg(7)->Arg(365)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
