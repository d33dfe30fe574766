// SmoothenRows' windows per row (MovingWindows: store the row's value, slide, read the
// window's total) for windows of 8, 64 and 1000 rows: with decay 1 the exact running sum
// slides, so a row costs the same whatever the window; with another decay every row's window
// is summed again. Baseline: a plain double running sum (add the new value, subtract the
// leaving one), which is what the sliding form costs without exactness.
//
//   build/bench_moving_windows --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "actions/aggregate/MovingWindows.h"

using kestrilo::MovingWindows;

namespace {

constexpr int kRows = 1 << 16;

const std::vector<double>& values() {
  static const std::vector<double> v = [] {
    std::mt19937 rng(8);
    std::vector<double> out(kRows);
    for (double& x : out)
      x = static_cast<double>(static_cast<int>(rng() % 200001) - 100000) / 100.0;
    return out;
  }();
  return v;
}

void windows(benchmark::State& state, double decay) {
  const auto nRows = static_cast<long long>(state.range(0));
  MovingWindows w;
  if (!w.allocate(1, nRows, 0, decay)) state.SkipWithError("no memory");
  const std::vector<double>& v = values();
  for (auto _ : state) {
    w.startPartition();
    double total = 0;
    for (double x : v) {
      *w.nextSlot() = x;
      w.push();
      const MovingWindows::Total t = w.total(0);
      total += t.sum / t.weight;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SlidingExact(benchmark::State& state) {
  windows(state, 1.0);
}
BENCHMARK(BM_SlidingExact)->Arg(8)->Arg(64)->Arg(1000);

void BM_RecomputedWithDecay(benchmark::State& state) {
  windows(state, 0.999);
}
BENCHMARK(BM_RecomputedWithDecay)->Arg(8)->Arg(64)->Arg(1000);

void BM_PlainDoubleRunningSum(benchmark::State& state) {
  const auto nRows = static_cast<std::size_t>(state.range(0));
  const std::vector<double>& v = values();
  for (auto _ : state) {
    double sum = 0, total = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      sum += v[i];
      if (i >= nRows) sum -= v[i - nRows];
      total += sum / static_cast<double>(i < nRows ? i + 1 : nRows);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainDoubleRunningSum)->Arg(8)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
