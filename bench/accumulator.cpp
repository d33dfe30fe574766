// Accumulator per row, through an engine stand-in that hands out pre-encoded rows and drops
// the output, against a pass-through of the same rows (the cost of the engine stand-in and
// the pointer copy alone) and against grouping by colForHash texts.
//
//   build/bench_accumulator --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "actions/aggregate/Accumulator.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

constexpr int kRows = 1 << 16;
constexpr int kGroupRows = 32;

// Rows "customer:U,day:K,amount:F", grouped by customer.
struct Rows {
  RowMeta meta;
  std::vector<std::string> values;
  // Raw pointers into the strings of values, so those strings must neither move nor change once a
  // row is added.
  std::vector<std::vector<char*>> cols;

  Rows() {
    meta.names = {"customer", "day", "amount"};
    meta.metas = {MetaInfo('U', -1), MetaInfo('K', -1), MetaInfo('F', -1)};
    std::mt19937 rng(5);
    // Reserving up front prevents a reallocation, which could move the characters that cols
    // already points to.
    values.reserve(kRows);
    for (int r = 0; r < kRows; ++r) {
      // Groups are runs of adjacent rows: rows 0 to 31 get customer-000000, row 32 starts
      // customer-000001, and the 65536 rows make 2048 groups.
      QString customer = QString("customer-%1").arg(r / kGroupRows, 6, 10, QChar('0'));
      // The extra 12 bytes hold the day (4) and the amount (8), written right behind the text.
      std::string v(static_cast<std::size_t>(encodedTextSize(customer.size())) + 12, '\0');
      int at = bytesFromQString(v.data(), customer);
      writeK(v.data() + at, static_cast<std::uint32_t>(r % 365));
      writeF(v.data() + at + 4, static_cast<double>(rng() % 10000) / 100.0);
      values.push_back(std::move(v));
      char* base = values.back().data();
      cols.push_back({base, base + at, base + at + 4});
    }
  }
};

// Built on the first call and then shared, so the benchmarks run over identical data.
const Rows& rows() {
  static Rows r;
  return r;
}

class FeedIO final : public ActionIO {
 public:
  explicit FeedIO(const Rows& rows) : rows_(rows), in_(&rows.meta) {}
  void rewind() { next_ = 0; }
  OneRow* nextRow(int) override {
    if (next_ >= rows_.cols.size()) return nullptr;
    // Rebinds the one input row, so a row returned earlier shows the new values after the next
    // call.
    in_.bindColumns(const_cast<char**>(rows_.cols[next_++].data()), 3);
    return &in_;
  }
  OneRow* currentRow(int) override { return &in_; }
  OneRow* outputRow(int) override { return &out_; }
  // Loads a byte through the last output column, so the optimizer cannot discard the work of
  // producing it.
  void rowReady(int) override { benchmark::DoNotOptimize(out_.colPtr(out_.count() - 1)[0]); }
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }

 private:
  const Rows& rows_;
  std::size_t next_ = 0;
  OneRow in_;
  OneRow out_;
};

void runAccumulator(benchmark::State& state, const char* xml) {
  XmlParseError error;
  Accumulator action(XMLNode::parseString(xml, &error), nullptr);
  FeedIO io(rows());
  RunContext run;
  ParallelContext parallel;
  action.attach(&io, &run, &parallel);
  // Parsing and attaching stay outside the timing; initCompute, resetCompute and endCompute are
  // inside it, spread over 65536 rows. Rewinding first is essential, or later iterations would
  // find no input.
  for (auto _ : state) {
    io.rewind();
    action.initCompute();
    action.resetCompute();
    while (!action.stepFunction(&action)) {
    }
    action.endCompute();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_AccumulatorPlain(benchmark::State& state) {
  runAccumulator(state, "<Accumulator colAcc='amount'/>");
}
BENCHMARK(BM_AccumulatorPlain);

void BM_AccumulatorPartitioned(benchmark::State& state) {
  // Differs from the plain run only by colPartition, so the gap between the two is the price of
  // partitioning.
  runAccumulator(state, "<Accumulator colAcc='amount' colPartition='customer'/>");
}
BENCHMARK(BM_AccumulatorPartitioned);

// Baseline: read, copy the pointers, make ready; nothing added.
void BM_PassThrough(benchmark::State& state) {
  FeedIO io(rows());
  OneRow* out = io.outputRow(0);
  for (auto _ : state) {
    io.rewind();
    OneRow* first = io.nextRow(0);
    // Done for the first row alone; later rows replace just the three input pointers and leave the
    // fourth column as it is.
    out->copyFrom(*first);
    out->setNumberOfColumns(4);
    io.rowReady(0);
    while (OneRow* row = io.nextRow(0)) {
      std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * 3);
      io.rowReady(0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PassThrough);

// The same partitioned sum, groups told apart by their colForHash texts.
void BM_PartitionedByColForHash(benchmark::State& state) {
  FeedIO io(rows());
  OneRow* out = io.outputRow(0);
  double sum = 0.0;
  for (auto _ : state) {
    io.rewind();
    OneRow* first = io.nextRow(0);
    out->copyFrom(*first);
    out->setNumberOfColumns(4);
    // Points the fourth column at sum itself, once per iteration. Later additions show in the
    // output row without another setCol, and the memcpy below covers only columns 0 to 2.
    out->setCol(3, reinterpret_cast<const char*>(&sum));
    QString group;
    // Needed because a null QString equals an empty one: if the first key were empty, comparing
    // with group alone would miss the start and keep the sum of the previous iteration.
    bool started = false;
    for (OneRow* row = first; row; row = io.nextRow(0)) {
      std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * 3);
      QString key = row->colForHash(0);
      // Compares with the preceding row's key only, which suffices because equal customers are
      // adjacent.
      if (!started || key != group) {
        group = key;
        // Gives group its own characters, as it outlives the row its key came from.
        group.detach();
        sum = 0.0;
        started = true;
      }
      // A null amount adds nothing, yet the row is still delivered with the sum so far.
      if (!isNullF(row->colPtr(2))) sum += readF(row->colPtr(2));
      io.rowReady(0);
    }
  }
  // Counts rows, not groups, so the rates of all four benchmarks compare directly.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PartitionedByColForHash);

}  // namespace

BENCHMARK_MAIN();
