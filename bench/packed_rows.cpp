// Packing and unpacking typical rows (4 'K', 2 'F', 3 short 'U' columns) against copying the
// same bytes with memcpy.
//
//   build-storage/bench_packed_rows --benchmark_repetitions=5 --benchmark_report_aggregates_only

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "storage/PackedRowLayout.h"

using namespace kestrilo;

namespace {

// Measures PackedRowLayout on a fixed set of random rows and sets it against two memcpy baselines.
// Rows owns the encoded values and binds a OneRow to each group of nine; rows() builds it once,
// before any timed loop. Each benchmark writes the records one after another into a single output
// buffer, with pack returning where the next record starts. One iteration handles all rows, so the
// item rates are rows per second.
constexpr int kRows = 4096;
const char kMetas[] = "KUFKUKFUK";  // the columns interleaved, as a pin would have them
// Less the terminating NUL: nine columns.
constexpr int kColumns = sizeof(kMetas) - 1;

// The rows hold pointers into values, cols and meta of the same object, so it has to stay where it
// was built and must not be changed afterwards.
struct Rows {
  std::vector<std::string> values;  // owned encodings
  std::vector<std::vector<char*>> cols;
  std::vector<std::vector<int>> lengths;
  std::vector<OneRow> rows;
  RowMeta meta;
  std::size_t totalBytes = 0;

  Rows() : rows(kRows) {
    std::mt19937 rng(17);
    for (int c = 0; c < kColumns; ++c) {
      meta.names.push_back(QStringLiteral("c%1").arg(c));
      meta.metas.emplace_back(kMetas[c], -1);
    }
    // Exactly as many strings as will be added, so the vector never reallocates. Short strings
    // keep their characters inside the string object, so moving them would leave the pointers in
    // cols dangling.
    values.reserve(kRows * kColumns);
    cols.resize(kRows);
    lengths.resize(kRows);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        std::string v;
        if (kMetas[c] == 'K') {
          v.resize(4);
          std::uint32_t x = rng();
          std::memcpy(v.data(), &x, 4);
        } else if (kMetas[c] == 'F') {
          v.resize(8);
          double d = rng() / 7.0;
          std::memcpy(v.data(), &d, 8);
        } else {
          // 3 to 12 lowercase letters.
          std::u16string t(3 + rng() % 10, u'a');
          for (char16_t& u : t) u = static_cast<char16_t>(u'a' + rng() % 26);
          v.resize(encodedTextSize(static_cast<int>(t.size())));
          writeText(v.data(), t.data(), static_cast<int>(t.size()));
        }
        values.push_back(std::move(v));
        // Taken from the stored string and not from v, since moving a short string copies its
        // characters to a new place.
        cols[r].push_back(values.back().data());
        lengths[r].push_back(static_cast<int>(values.back().size()));
        totalBytes += values.back().size();
      }
      rows[r].bindMeta(&meta);
      // Bound only after the row's nine pointers are in, because cols[r] may move its array while
      // it grows.
      rows[r].bindColumns(cols[r].data(), kColumns);
    }
  }
};

const Rows& rows() {
  static const Rows r;
  return r;
}

void BM_PackUnpack(benchmark::State& state) {
  const Rows& data = rows();
  PackedRowLayout layout;
  // Set up from the first row and used for all of them, which works because the rows share one
  // RowMeta.
  layout.initAll(data.rows[0]);
  // Sized from the plain encodings plus 64 spare bytes; the packed records of all rows together
  // have to fit in that.
  std::vector<char> out(data.totalBytes + 64);
  char* unpacked[kColumns];
  for (auto _ : state) {
    char* at = out.data();
    for (const OneRow& row : data.rows) {
      // pack moves at on to the next record, so the start of this one is kept for unpack.
      char* record = at;
      at = layout.pack(row, at);
      layout.unpack(unpacked, record);
      benchmark::DoNotOptimize(unpacked);
    }
    // Makes the compiler treat the bytes in out as read, so it can't drop the stores.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * data.totalBytes);
}
BENCHMARK(BM_PackUnpack);

void BM_PackOnly(benchmark::State& state) {
  const Rows& data = rows();
  PackedRowLayout layout;
  layout.initAll(data.rows[0]);
  std::vector<char> out(data.totalBytes + 64);
  for (auto _ : state) {
    char* at = out.data();
    for (const OneRow& row : data.rows) at = layout.pack(row, at);
    benchmark::DoNotOptimize(at);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PackOnly);

// Baseline: the same bytes from the same places, with lengths known in advance.
void BM_MemcpyColumns(benchmark::State& state) {
  const Rows& data = rows();
  std::vector<char> out(data.totalBytes + 64);
  for (auto _ : state) {
    char* at = out.data();
    for (int r = 0; r < kRows; ++r) {
      const std::vector<char*>& cols = data.cols[r];
      const std::vector<int>& lengths = data.lengths[r];
      for (int c = 0; c < kColumns; ++c) {
        // The length comes from a table made in advance, so unlike pack this loop need not find
        // out how long a text is.
        std::memcpy(at, cols[c], lengths[c]);
        at += lengths[c];
      }
    }
    benchmark::DoNotOptimize(at);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * data.totalBytes);
}
BENCHMARK(BM_MemcpyColumns);

// Lower bound: each row's bytes already contiguous, one memcpy per row.
void BM_MemcpyRecords(benchmark::State& state) {
  const Rows& data = rows();
  PackedRowLayout layout;
  layout.initAll(data.rows[0]);
  std::vector<char> packed(data.totalBytes + 64);
  std::vector<int> sizes;
  char* at = packed.data();
  for (const OneRow& row : data.rows) {
    // The timed loop steps through packed by these sizes, so packedSize has to agree with how far
    // pack advances.
    sizes.push_back(layout.packedSize(row));
    at = layout.pack(row, at);
  }
  std::vector<char> out(data.totalBytes + 64);
  for (auto _ : state) {
    const char* from = packed.data();
    char* to = out.data();
    for (int size : sizes) {
      // The size varies from row to row, so this remains a copy of run-time length and can't
      // become a few fixed moves.
      std::memcpy(to, from, size);
      from += size;
      to += size;
    }
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_MemcpyRecords);

}  // namespace

BENCHMARK_MAIN();
