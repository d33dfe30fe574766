// The lookup step of InMemoryJoin, FilterOnKey and MultiJoin through a minimal in-memory engine
// stand-in (pre-encoded rows on two pins, output dropped), against a pass-through of the same
// master rows and against a std::unordered_map lookup of the same keys; the slave table's
// memory per row (record blocks plus key index or hash map) next to its packed record; and
// IntervalJoin's point lookups against disjoint and overlapping intervals.
//
//   build/bench_in_memory_join --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "actions/join/FilterOnKey.h"
#include "actions/join/InMemoryJoin.h"
#include "actions/join/IntervalJoin.h"
#include "actions/join/MultiJoin.h"
#include "host/api/BlockIO.h"
#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/TextBytes.h"
#include "storage/PackedRowLayout.h"

using namespace kestrilo;

namespace {

constexpr int kSlaveRows = 1 << 20;
constexpr int kMasterRows = 1 << 20;

// Pre-encoded rows of one pin, in one buffer.
struct Table {
  RowMeta meta;
  std::vector<char> bytes;
  std::vector<char*> cols;  // rowCount × columnCount
  int columnCount = 0;
  int rowCount = 0;

  // `fill` appends one row's values to `out` and their offsets to `offsets`.
  template <class Fill>
  Table(RowMeta m, int rows, Fill fill) : meta(std::move(m)), rowCount(rows) {
    columnCount = meta.columnCount();
    std::vector<std::size_t> offsets;
    offsets.reserve(std::size_t(rows) * columnCount);
    for (int r = 0; r < rows; ++r) fill(r, &bytes, &offsets);
    cols.resize(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) cols[i] = bytes.data() + offsets[i];
  }
  char** row(int r) { return cols.data() + std::size_t(r) * columnCount; }
};

void appendK(std::vector<char>* out, std::vector<std::size_t>* offsets, std::uint32_t v) {
  offsets->push_back(out->size());
  out->resize(out->size() + 4);
  writeK(out->data() + out->size() - 4, v);
}
void appendF(std::vector<char>* out, std::vector<std::size_t>* offsets, double v) {
  offsets->push_back(out->size());
  out->resize(out->size() + 8);
  writeF(out->data() + out->size() - 8, v);
}
void appendU(std::vector<char>* out, std::vector<std::size_t>* offsets, const QString& v) {
  offsets->push_back(out->size());
  const std::size_t at = out->size();
  out->resize(at + static_cast<std::size_t>(encodedTextSize(v.size())));
  bytesFromQString(out->data() + at, v);
}

RowMeta metaOf(std::vector<QString> names, std::vector<char> types) {
  RowMeta m;
  m.names = std::move(names);
  for (char t : types) m.metas.push_back(MetaInfo(t, -1));
  return m;
}

// Slave "key:K,price:F,name:U": every key of 0..kSlaveRows-1 once, shuffled.
Table& slaveTable() {
  static Table t = [] {
    std::vector<std::uint32_t> keys(kSlaveRows);
    std::iota(keys.begin(), keys.end(), 0u);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    return Table(metaOf({"key", "price", "name"}, {'K', 'F', 'U'}), kSlaveRows,
                 [&](int r, std::vector<char>* out, std::vector<std::size_t>* offsets) {
                   appendK(out, offsets, keys[r]);
                   appendF(out, offsets, keys[r] * 0.25);
                   appendU(out, offsets, QString("item-%1").arg(keys[r]));
                 });
  }();
  return t;
}

// The same keys with numbers only, "key:K,price:F,stock:K": records of a fixed size.
Table& numericSlaveTable() {
  static Table t = [] {
    std::vector<std::uint32_t> keys(kSlaveRows);
    std::iota(keys.begin(), keys.end(), 0u);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    return Table(metaOf({"key", "price", "stock"}, {'K', 'F', 'K'}), kSlaveRows,
                 [&](int r, std::vector<char>* out, std::vector<std::size_t>* offsets) {
                   appendK(out, offsets, keys[r]);
                   appendF(out, offsets, keys[r] * 0.25);
                   appendK(out, offsets, keys[r] % 1000);
                 });
  }();
  return t;
}

// Master "id:K,key:K,qty:F": unsorted keys, one in five absent from the slave.
Table& masterTable() {
  static Table t = [] {
    std::mt19937 rng(12);
    return Table(metaOf({"id", "key", "qty"}, {'K', 'K', 'F'}), kMasterRows,
                 [&](int r, std::vector<char>* out, std::vector<std::size_t>* offsets) {
                   appendK(out, offsets, static_cast<std::uint32_t>(r));
                   appendK(out, offsets, rng() % (kSlaveRows + kSlaveRows / 4));
                   appendF(out, offsets, r % 100);
                 });
  }();
  return t;
}

// Resident bytes of the process (/proc/self/statm).
double residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// With `runs`, the master's rows also come as runs of kRunRows (BlockIO), as the runner gives
// the rest of a block: the lookup actions then read them in place instead of copying them.
class TwoPinIO final : public ActionIO, public BlockIO {
 public:
  static constexpr int kRunRows = 8192;
  TwoPinIO(Table& master, Table& slave, bool runs = true)
      : master_(master), slave_(slave), runs_(runs) {
    in_[0].bindMeta(&master.meta);
    in_[1].bindMeta(&slave.meta);
  }
  void rewindMaster() { next_[0] = 0; }
  BlockIO* blockIO() override { return runs_ ? this : nullptr; }
  bool takesRawRows(int) const override { return false; }
  void rawRowsReady(int, std::unique_ptr<char[]>, std::size_t, int) override {}
  bool givesRuns(int pin) const override { return pin == 0 && next_[0] > 0; }
  bool nextRun(int pin, RowRun* run) override {
    Table& t = pin == 0 ? master_ : slave_;
    const int first = next_[pin];
    if (first >= t.rowCount) return false;
    const int rows = std::min(kRunRows, t.rowCount - first);
    next_[pin] += rows;
    run->columns = t.row(first);
    run->rows = rows;
    run->columnCount = t.columnCount;
    run->bytes = t.row(first)[0];
    const char* end =
        next_[pin] < t.rowCount ? t.row(next_[pin])[0] : t.bytes.data() + t.bytes.size();
    run->byteCount = static_cast<std::size_t>(end - run->bytes);
    in_[pin].bindColumns(t.row(next_[pin] - 1), t.columnCount);
    return true;
  }
  OneRow* nextRow(int pin) override {
    Table& t = pin == 0 ? master_ : slave_;
    if (next_[pin] >= t.rowCount) return nullptr;
    in_[pin].bindColumns(t.row(next_[pin]++), t.columnCount);
    return &in_[pin];
  }
  OneRow* currentRow(int pin) override { return &in_[pin]; }
  OneRow* outputRow(int pin) override { return &out_[pin]; }
  void rowReady(int pin) override {
    benchmark::DoNotOptimize(out_[pin].columns()[out_[pin].count() - 1]);
    ++ready_;
  }
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }
  long ready() const { return ready_; }

 private:
  Table& master_;
  Table& slave_;
  bool runs_;
  int next_[2] = {0, 0};
  OneRow in_[2];
  OneRow out_[3];
  long ready_ = 0;
};

// Loads the slave table with the first step, then times the steady steps over the master.
template <class Action>
void runLookup(benchmark::State& state, const char* xml, Table& slave = slaveTable(),
               bool runs = true) {
  XmlParseError error;
  Action action(XMLNode::parseString(xml, &error), nullptr);
  TwoPinIO io(masterTable(), slave, runs);
  RunContext run;
  ParallelContext parallel;
  action.attach(&io, &run, &parallel);
  action.initCompute();
  action.resetCompute();
  const double residentBefore = residentBytes();
  action.stepFunction(&action);
  const double residentAfter = residentBytes();
  for (auto _ : state) {
    io.rewindMaster();
    while (!action.stepFunction(&action)) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kMasterRows);
  if constexpr (std::is_same_v<Action, InMemoryJoin> || std::is_same_v<Action, MultiJoin>) {
    // Packed record of one slave row: everything but its key (MultiJoin keeps its key too).
    PackedRowLayout layout;
    OneRow row(&slave.meta);
    row.bindColumns(slave.row(0), slave.columnCount);
    if constexpr (std::is_same_v<Action, MultiJoin>)
      layout.initAll(row);
    else
      layout.initAllBut(row, 0);
    double packed = 0;
    for (int r = 0; r < kSlaveRows; ++r) packed += layout.packedSize(slave.row(r));
    packed /= kSlaveRows;
    const double perRow = double(action.slaveMemoryBytes()) / kSlaveRows;
    state.counters["slave_bytes_per_row"] = perRow;
    state.counters["packed_record_bytes"] = packed;
    state.counters["overhead_per_row"] = perRow - packed;
    // Pages of the blocks that were touched: the untouched tails of the last blocks are not.
    state.counters["resident_overhead_per_row"] =
        (residentAfter - residentBefore) / kSlaveRows - packed;
  }
  action.endCompute();
}

void BM_InMemoryJoinLookup(benchmark::State& state) {
  runLookup<InMemoryJoin>(state, "<InMemoryJoin mainKey='key' slaveKey='key'/>");
}
BENCHMARK(BM_InMemoryJoinLookup)->Unit(benchmark::kMillisecond);

// The master rows one by one (no runs from the engine): each run of 64 rows is copied.
void BM_InMemoryJoinLookupRowByRow(benchmark::State& state) {
  runLookup<InMemoryJoin>(state, "<InMemoryJoin mainKey='key' slaveKey='key'/>", slaveTable(),
                          false);
}
BENCHMARK(BM_InMemoryJoinLookupRowByRow)->Unit(benchmark::kMillisecond);

void BM_InMemoryJoinInnerLookup(benchmark::State& state) {
  runLookup<InMemoryJoin>(state, "<InMemoryJoin jm='1' mainKey='key' slaveKey='key'/>");
}
BENCHMARK(BM_InMemoryJoinInnerLookup)->Unit(benchmark::kMillisecond);

void BM_InMemoryJoinLookupNumbers(benchmark::State& state) {
  runLookup<InMemoryJoin>(state, "<InMemoryJoin mainKey='key' slaveKey='key'/>",
                          numericSlaveTable());
}
BENCHMARK(BM_InMemoryJoinLookupNumbers)->Unit(benchmark::kMillisecond);

void BM_MultiJoinLookup(benchmark::State& state) {
  runLookup<MultiJoin>(state, "<MultiJoin><Join mainKey='key' slaveKey='key'/></MultiJoin>");
}
BENCHMARK(BM_MultiJoinLookup)->Unit(benchmark::kMillisecond);

void BM_MultiJoinLookupNumbers(benchmark::State& state) {
  runLookup<MultiJoin>(state, "<MultiJoin><Join mainKey='key' slaveKey='key'/></MultiJoin>",
                       numericSlaveTable());
}
BENCHMARK(BM_MultiJoinLookupNumbers)->Unit(benchmark::kMillisecond);

// Intervals "lo:F,hi:F,tag:U" over the range of the master's keys: 2^17 of them, either one
// per slot of the line (disjoint, half of it covered) or at random with lengths up to six
// slots (about three cover each point).
Table intervalTable(bool overlapping) {
  constexpr int kIntervals = 1 << 17;
  constexpr double kLine = kSlaveRows + kSlaveRows / 4;
  constexpr double kSlot = kLine / kIntervals;
  std::mt19937 rng(overlapping ? 14 : 13);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return Table(metaOf({"lo", "hi", "tag"}, {'F', 'F', 'U'}), kIntervals,
               [&](int r, std::vector<char>* out, std::vector<std::size_t>* offsets) {
                 double lo, hi;
                 if (overlapping) {
                   lo = unit(rng) * kLine;
                   hi = lo + 1 + unit(rng) * 6 * kSlot;
                 } else {
                   lo = r * kSlot + unit(rng) * kSlot / 4;
                   hi = lo + kSlot / 4 + unit(rng) * kSlot / 2;
                 }
                 appendF(out, offsets, lo);
                 appendF(out, offsets, hi);
                 appendU(out, offsets, QString("t%1").arg(r));
               });
}

// The keys of the master table "id:K,key:K,qty:F" taken as the points.
void runIntervalLookup(benchmark::State& state, bool overlapping) {
  static Table disjoint = intervalTable(false), overlap = intervalTable(true);
  runLookup<IntervalJoin>(state,
                          "<IntervalJoin mainLowKey='key' slaveLowKey='lo' slaveHighKey='hi'/>",
                          overlapping ? overlap : disjoint);
}
void BM_IntervalJoinPointsDisjoint(benchmark::State& state) {
  runIntervalLookup(state, false);
}
BENCHMARK(BM_IntervalJoinPointsDisjoint)->Unit(benchmark::kMillisecond);
void BM_IntervalJoinPointsOverlapping(benchmark::State& state) {
  runIntervalLookup(state, true);
}
BENCHMARK(BM_IntervalJoinPointsOverlapping)->Unit(benchmark::kMillisecond);

void BM_FilterOnKeyLookup(benchmark::State& state) {
  runLookup<FilterOnKey>(state, "<FilterOnKey slaveKey='key'><i>key</i></FilterOnKey>");
}
BENCHMARK(BM_FilterOnKeyLookup)->Unit(benchmark::kMillisecond);

void BM_FilterOnKeyLookupRowByRow(benchmark::State& state) {
  runLookup<FilterOnKey>(state, "<FilterOnKey slaveKey='key'><i>key</i></FilterOnKey>",
                         slaveTable(), false);
}
BENCHMARK(BM_FilterOnKeyLookupRowByRow)->Unit(benchmark::kMillisecond);

// The whole first step: the slave table packed and indexed, per slave row.
void BM_InMemoryJoinLoad(benchmark::State& state) {
  XmlParseError error;
  InMemoryJoin action(XMLNode::parseString("<InMemoryJoin mainKey='key' slaveKey='key'/>", &error),
                      nullptr);
  for (auto _ : state) {
    TwoPinIO io(masterTable(), slaveTable());
    RunContext run;
    ParallelContext parallel;
    action.attach(&io, &run, &parallel);
    action.initCompute();
    action.resetCompute();
    action.stepFunction(&action);
    state.PauseTiming();
    action.endCompute();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSlaveRows);
}
BENCHMARK(BM_InMemoryJoinLoad)->Unit(benchmark::kMillisecond);

// Baseline: read the master rows, copy their pointers, make ready.
void BM_PassThrough(benchmark::State& state) {
  TwoPinIO io(masterTable(), slaveTable());
  OneRow* out = io.outputRow(0);
  out->setNumberOfColumns(5);
  for (auto _ : state) {
    io.rewindMaster();
    while (OneRow* row = io.nextRow(0)) {
      std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * 3);
      io.rowReady(0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMasterRows);
}
BENCHMARK(BM_PassThrough)->Unit(benchmark::kMillisecond);

// Baseline: the same left join through std::unordered_map from key to the slave row's
// pointers (the slave rows left where they are, nothing packed).
void BM_UnorderedMapLookup(benchmark::State& state) {
  Table& slave = slaveTable();
  std::unordered_map<std::uint32_t, char**> map;
  map.reserve(kSlaveRows);
  for (int r = 0; r < kSlaveRows; ++r) map.emplace(readK(slave.row(r)[0]), slave.row(r));
  TwoPinIO io(masterTable(), slave);
  OneRow* out = io.outputRow(0);
  out->setNumberOfColumns(5);
  char* nulls[2] = {const_cast<char*>(nullValueFor('F')), const_cast<char*>(nullValueFor('U'))};
  for (auto _ : state) {
    io.rewindMaster();
    while (OneRow* row = io.nextRow(0)) {
      char** cols = out->getAllColForWrite();
      std::memcpy(cols, row->columns(), sizeof(char*) * 3);
      auto it = map.find(readK(row->colPtr(1)));
      if (it != map.end()) {
        cols[3] = it->second[1];
        cols[4] = it->second[2];
      } else {
        cols[3] = nulls[0];
        cols[4] = nulls[1];
      }
      io.rowReady(0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMasterRows);
}
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
