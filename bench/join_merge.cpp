// Join's merge step loop through an engine stand-in that hands out pre-encoded sorted rows on
// two pins and drops the output, against a baseline that only reads the same rows of both
// pins and makes one row ready per master row. Items are input rows (both pins).
//
//   build/bench_join_merge --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <QString>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "actions/join/Join.h"
#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

constexpr int kRows = 1 << 16;

// Rows "k:K,label:U,amount:F" sorted on k ('0'); `copies` rows per key, keys stepping by
// `step` from `start`.
struct Rows {
  RowMeta meta;
  std::vector<std::string> values;
  std::vector<std::vector<char*>> cols;

  Rows(int start, int step, int copies, unsigned seed) {
    meta.names = {"k", "label", "amount"};
    meta.metas = {MetaInfo('K', -1), MetaInfo('U', -1), MetaInfo('F', -1)};
    meta.sorts = {SortInfos(0, '0')};
    std::mt19937 rng(seed);
    values.reserve(kRows);
    for (int r = 0; r < kRows; ++r) {
      const QString label = QString("label-%1").arg(rng() % 100000);
      std::string v(4 + static_cast<std::size_t>(encodedTextSize(label.size())) + 8, '\0');
      writeK(v.data(), static_cast<std::uint32_t>(start + (r / copies) * step));
      const int at = 4 + bytesFromQString(v.data() + 4, label);
      writeF(v.data() + at, static_cast<double>(rng() % 10000) / 100.0);
      values.push_back(std::move(v));
      char* base = values.back().data();
      cols.push_back({base, base + 4, base + at});
    }
  }
};

// Master keys 0, 0, 1, 1, ...; slave keys every other one (half the master keys meet none).
const Rows& masterRows() {
  static Rows r(0, 1, 2, 5);
  return r;
}
const Rows& slaveRows(int copies) {
  static Rows one(0, 2, 1, 6);
  static Rows two(0, 2, 2, 7);
  return copies == 1 ? one : two;
}

class FeedIO final : public ActionIO {
 public:
  FeedIO(const Rows& master, const Rows& slave) : pins_{&master, &slave} {
    for (int p = 0; p < 2; ++p) in_[p].bindMeta(&pins_[p]->meta);
  }
  void rewind() { next_[0] = next_[1] = 0; }
  OneRow* nextRow(int pin) override {
    if (pin < 0 || pin > 1 || next_[pin] >= pins_[pin]->cols.size()) return nullptr;
    in_[pin].bindColumns(const_cast<char**>(pins_[pin]->cols[next_[pin]++].data()), 3);
    return &in_[pin];
  }
  OneRow* currentRow(int pin) override { return &in_[pin]; }
  OneRow* outputRow(int) override { return &out_; }
  void rowReady(int) override { benchmark::DoNotOptimize(out_.colPtr(out_.count() - 1)[0]); }
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }
  std::size_t rowsRead() const { return next_[0] + next_[1]; }

 private:
  const Rows* pins_[2];
  std::size_t next_[2] = {0, 0};
  OneRow in_[2];
  OneRow out_;
};

void runJoin(benchmark::State& state, int mode, int slaveCopies) {
  const QString xml = QString(
                          "<Join joinMode='%1' keyA='k'><SlaveKeys><i>k</i></SlaveKeys>"
                          "<Prefixes><i/><i>s_</i></Prefixes></Join>")
                          .arg(mode);
  XmlParseError error;
  Join action(XMLNode::parseString(xml, &error), nullptr);
  FeedIO io(masterRows(), slaveRows(slaveCopies));
  RunContext run;
  ParallelContext parallel;
  action.attach(&io, &run, &parallel);
  std::size_t rows = 0;
  for (auto _ : state) {
    io.rewind();
    action.initCompute();
    action.resetCompute();
    while (!action.stepFunction(&action)) {
    }
    action.endCompute();
    rows += io.rowsRead();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}

void BM_JoinMode0(benchmark::State& state) {
  runJoin(state, 0, 1);
}
BENCHMARK(BM_JoinMode0);
void BM_JoinMode1(benchmark::State& state) {
  runJoin(state, 1, 1);
}
BENCHMARK(BM_JoinMode1);
void BM_JoinMode2(benchmark::State& state) {
  runJoin(state, 2, 1);
}
BENCHMARK(BM_JoinMode2);
// Two slave rows per matching key: each such master row comes out twice from packed copies.
void BM_JoinMode6(benchmark::State& state) {
  runJoin(state, 6, 2);
}
BENCHMARK(BM_JoinMode6);

// Baseline: both pins read to their end, each key read, one output row of pointers per
// master row.
void BM_ReadBothPins(benchmark::State& state) {
  FeedIO io(masterRows(), slaveRows(1));
  OneRow* out = io.outputRow(0);
  out->setNumberOfColumns(5);
  std::size_t rows = 0;
  for (auto _ : state) {
    io.rewind();
    while (OneRow* row = io.nextRow(0)) {
      benchmark::DoNotOptimize(readK(row->colPtr(0)));
      std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * 3);
      io.rowReady(0);
    }
    while (OneRow* row = io.nextRow(1)) benchmark::DoNotOptimize(readK(row->colPtr(0)));
    rows += io.rowsRead();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_ReadBothPins);

}  // namespace

BENCHMARK_MAIN();
