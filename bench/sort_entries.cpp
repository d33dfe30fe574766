// The inner sort of the Sort box: normalized entries (host/sort/KeyNormalizer.h) of 2^20 rows
// sorted by the two radix sorts of host/sort/EntrySort.h (in place from the first byte; with a
// scratch copy from the last key byte) against std::sort of the same entries, for a 'K' key
// (one word), an 'F' key (two words) and a 'U' key under 'A' (three words, a 17-byte key: in
// place only). Items are entries.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/sort/EntrySort.h"
#include "host/sort/KeyNormalizer.h"

using namespace kestrilo;
using namespace kestrilo::sort;

namespace {

constexpr std::uint32_t kRows = 1u << 20;

std::string textValue(const std::u16string& s) {
  std::string v(static_cast<std::size_t>(encodedTextSize(static_cast<int>(s.size()))), '\0');
  writeText(v.data(), s.data(), static_cast<int>(s.size()));
  return v;
}

// Entries of kRows random keys of one meta-type: 'K' uniform 32-bit, 'F' two-decimal amounts,
// 'U' words of 3 to 10 letters.
struct Entries {
  std::vector<std::uint64_t> words;
  int perEntry = 1;
  int keyBytes = 4;
};

Entries makeEntries(char type) {
  std::mt19937_64 rng(20261222);
  KeyNormalizer keys({SortKeyColumn{0, type, type == 'U' ? 'A' : '0'}});
  Entries e;
  e.perEntry = keys.entryWords();
  e.keyBytes = keys.keyBytes();
  e.words.resize(static_cast<std::size_t>(kRows) * e.perEntry);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    std::string value;
    if (type == 'K') {
      std::uint32_t k = static_cast<std::uint32_t>(rng());
      value.assign(reinterpret_cast<const char*>(&k), 4);
    } else if (type == 'F') {
      double d = static_cast<double>(static_cast<std::int64_t>(rng() % 200000) - 100000) / 100.0;
      value.assign(reinterpret_cast<const char*>(&d), 8);
    } else {
      std::u16string s;
      for (int i = 0, n = 3 + static_cast<int>(rng() % 8); i < n; ++i)
        s.push_back(static_cast<char16_t>(u'a' + rng() % 26));
      value = textValue(s);
    }
    const char* cols[1] = {value.data()};
    keys.encode(cols, r, e.words.data() + static_cast<std::size_t>(r) * e.perEntry);
  }
  return e;
}

enum class Method { kInPlace, kWithScratch, kStdSort };

void run(benchmark::State& state, char type, Method method) {
  const Entries source = makeEntries(type);
  std::vector<std::uint64_t> work(source.words.size());
  std::vector<std::uint64_t> scratch(source.words.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), source.words.data(), work.size() * 8);
    state.ResumeTiming();
    if (method == Method::kStdSort)
      sortEntriesByComparison(work.data(), kRows, source.perEntry);
    else
      sortEntries(work.data(), kRows, source.perEntry, source.keyBytes,
                  method == Method::kWithScratch ? scratch.data() : nullptr);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RadixInPlaceK(benchmark::State& s) {
  run(s, 'K', Method::kInPlace);
}
void BM_RadixScratchK(benchmark::State& s) {
  run(s, 'K', Method::kWithScratch);
}
void BM_StdSortK(benchmark::State& s) {
  run(s, 'K', Method::kStdSort);
}
void BM_RadixInPlaceF(benchmark::State& s) {
  run(s, 'F', Method::kInPlace);
}
void BM_RadixScratchF(benchmark::State& s) {
  run(s, 'F', Method::kWithScratch);
}
void BM_StdSortF(benchmark::State& s) {
  run(s, 'F', Method::kStdSort);
}
void BM_RadixInPlaceU(benchmark::State& s) {
  run(s, 'U', Method::kInPlace);
}
void BM_StdSortU(benchmark::State& s) {
  run(s, 'U', Method::kStdSort);
}

BENCHMARK(BM_RadixInPlaceK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadixScratchK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadixInPlaceF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadixScratchF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadixInPlaceU)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortU)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
