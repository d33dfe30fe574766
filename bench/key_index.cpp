// KeyIndex against std::unordered_map and absl::flat_hash_map holding the same keys and 8-byte
// payloads: load time (appends and build, against inserts into a reserved map), lookups per
// second (20% misses) and bytes of memory per key.
//
//   build-storage/bench_key_index --benchmark_counters_tabular=true
// Sizes: KESTRILO_BENCH_KEYS (default 10000000) keys, a fifth as many lookups.

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/api/ColumnValue.h"
#include "storage/KeyIndex.h"

using namespace kestrilo;

namespace {

// Times the same keys and probes through KeyIndex and through hash maps, one templated benchmark
// body per question. A key set makes its keys and probes once and hides the per-type calls behind
// append, build, find and mapKey, so the bodies don't depend on the key type. loadIndex and
// loadMap turn a key set into a filled container, with the key's position as the payload. An index
// has to be appended to, then built, and only then searched. The lookup benchmarks do their
// loading before the timed loop.
constexpr std::uint32_t kBlockSize = 3145728;

// Read from the environment once and then fixed, so that all key sets have the same size. Text
// without a leading number gives 0. Below 5 keys the integer division n / 5 leaves no probes.
std::size_t keyCount() {
  static const std::size_t n = [] {
    const char* s = std::getenv("KESTRILO_BENCH_KEYS");
    return s ? std::strtoull(s, nullptr, 10) : 10000000ull;
  }();
  return n;
}

// Bijective mixers: distinct inputs give distinct, random-looking keys.
std::uint32_t mix32(std::uint32_t h) {
  // Each step can be undone: a right shift xored in keeps the top bits, and multiplying by an odd
  // constant is invertible modulo 2^32. So no two inputs share an output, and IntKeys can make
  // sure misses by mixing numbers it did not use for keys.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  return h ^ (h >> 16);
}
std::uint64_t mix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  return k ^ (k >> 33);
}

// Bytes handed out by malloc: uordblks covers the arenas and hblkhd the blocks that were mapped
// separately. Large hash tables usually get their own mapping, so uordblks alone would miss most
// of a map. Callers take the difference of two readings.
std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// --- key sets: keys in appending order, probes with one miss in five

struct IntKeys {
  std::vector<std::uint32_t> keys, probes;
  // Dense keys are 0 to n - 1 in shuffled order; the others are the same numbers passed through
  // mix32. With n = 100 there are 20 probes, and those at j = 4, 9, 14 and 19 ask for 104, 109,
  // 114 and 119 (mixed if not dense), which are not among the keys. This holds while n + j fits in
  // 32 bits.
  explicit IntKeys(bool dense) {
    const std::size_t n = keyCount();
    std::mt19937_64 rng(42);
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = dense ? i : mix32(i);
    // Without the shuffle the dense keys would be appended in ascending order, and the load would
    // measure sorted input.
    if (dense) std::shuffle(keys.begin(), keys.end(), rng);
    for (std::size_t j = 0; j < n / 5; ++j) {
      probes.push_back(j % 5 == 4 ? (dense ? n + j : mix32(n + j)) : keys[rng() % n]);
    }
  }
  using MapKey = std::uint32_t;
  MapKey mapKey(std::uint32_t k) const { return k; }
  // Returns the place for the key's payload; loadIndex writes 8 bytes there.
  char* append(KeyIndex* index, std::size_t i) const { return index->appendInt(keys[i]); }
  bool build(KeyIndex* index) const { return index->buildInt(); }
  const char* find(const KeyIndex& index, std::uint32_t k) const { return index.findInt(k); }
  // Integer keys lie in the map's own nodes or slots, which heapInUse already counts, so nothing
  // is added.
  std::size_t extraBytes() const { return 0; }
};

struct DoubleKeys {
  std::vector<double> keys, probes;
  DoubleKeys() {
    const std::size_t n = keyCount();
    std::mt19937_64 rng(43);
    // Takes the mixed 64 bits as a double, so the keys spread over the whole range of exponents
    // and both signs. mix64 is bijective, so n + j gives a bit pattern that no key has.
    auto make = [](std::uint64_t i) {
      double d;
      std::uint64_t bits = mix64(i);
      std::memcpy(&d, &bits, 8);
      return d;
    };
    for (std::size_t i = 0; i < n; ++i) keys.push_back(make(i));
    for (std::size_t j = 0; j < n / 5; ++j) {
      probes.push_back(j % 5 == 4 ? make(n + j) : keys[rng() % n]);
    }
  }
  using MapKey = std::uint64_t;  // the bits: -0.0 and NaNs stay apart, as in the index
  // Hashing the bits instead of the double avoids operator==, under which 0.0 equals -0.0 and a
  // NaN does not even equal itself.
  MapKey mapKey(double d) const {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
  }
  char* append(KeyIndex* index, std::size_t i) const { return index->appendDouble(keys[i]); }
  bool build(KeyIndex* index) const { return index->buildDouble(); }
  const char* find(const KeyIndex& index, double k) const { return index.findDouble(k); }
  std::size_t extraBytes() const { return 0; }
};

// 'U' keys of 8 to 24 characters; the maps hold views into one arena of the encoded values,
// which counts in their memory.
struct TextKeys {
  std::vector<char> arena;
  std::vector<const char*> keys, probes;
  TextKeys() {
    const std::size_t n = keyCount();
    std::mt19937_64 rng(44);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Offsets instead of pointers, because arena grows with each add() and may move. The pointers
    // in keys and probes are taken only after the last add().
    std::vector<std::size_t> offsets;
    auto add = [&] {
      std::u16string t(8 + rng() % 17, u'a');
      // 62 is the number of characters without the terminating NUL: 26 + 26 + 10.
      for (char16_t& u : t) u = static_cast<char16_t>(alphabet[rng() % 62]);
      offsets.push_back(arena.size());
      arena.resize(arena.size() + encodedTextSize(static_cast<int>(t.size())));
      writeText(arena.data() + offsets.back(), t.data(), static_cast<int>(t.size()));
    };
    for (std::size_t i = 0; i < n; ++i) add();
    // Noted before the missing probes go into the same arena, so that their bytes are not charged
    // to the maps' memory per key.
    const std::size_t keyBytes = arena.size();
    std::vector<std::size_t> probeOffsets;
    for (std::size_t j = 0; j < n / 5; ++j) {
      if (j % 5 == 4) {
        // A fresh random text serves as the miss. Unlike with the numeric sets this rests on
        // chance, but even the shortest texts have 62^8, about 2 * 10^14, possible values.
        add();
        probeOffsets.push_back(offsets.back());
      } else {
        // The first n offsets belong to the keys and later ones to misses, so the modulus n picks
        // a key that is present.
        probeOffsets.push_back(offsets[rng() % n]);
      }
    }
    for (std::size_t i = 0; i < n; ++i) keys.push_back(arena.data() + offsets[i]);
    for (std::size_t o : probeOffsets) probes.push_back(arena.data() + o);
    arenaKeyBytes = keyBytes;
  }
  std::size_t arenaKeyBytes = 0;
  using MapKey = std::string_view;
  // The view points into the arena and owns nothing, so a map of these keys must not outlive the
  // key set. The sets from keySet live until the program ends.
  MapKey mapKey(const char* v) const {
    return std::string_view(v, static_cast<std::size_t>(encodedTextLength(v)));
  }
  char* append(KeyIndex* index, std::size_t i) const { return index->appendText(keys[i]); }
  bool build(KeyIndex* index) const { return index->buildText(); }
  const char* find(const KeyIndex& index, const char* k) const { return index.findText(k); }
  std::size_t extraBytes() const { return arenaKeyBytes; }
};

// One set per type, built on the first call and shared by the benchmarks of that type. The bodies
// call this before their timed loop, so making the keys is not measured.
template <typename Keys>
const Keys& keySet();
template <>
const IntKeys& keySet<IntKeys>() {
  static const IntKeys k(false);
  return k;
}
// A type of its own, because keySet picks the set by type alone. It inherits MapKey and the calls
// of IntKeys, and it also matches the IntKeys overload of findMany.
struct DenseIntKeys : IntKeys {
  DenseIntKeys() : IntKeys(true) {}
};
template <>
const DenseIntKeys& keySet<DenseIntKeys>() {
  static const DenseIntKeys k;
  return k;
}
template <>
const DoubleKeys& keySet<DoubleKeys>() {
  static const DoubleKeys k;
  return k;
}
template <>
const TextKeys& keySet<TextKeys>() {
  static const TextKeys k;
  return k;
}

// --- loading

template <typename Keys>
std::unique_ptr<KeyIndex> loadIndex(const Keys& keys) {
  auto index = std::make_unique<KeyIndex>(kBlockSize, 8, KeyIndex::kKeepFirst);
  for (std::size_t i = 0; i < keys.keys.size(); ++i) {
    std::uint64_t payload = i;
    std::memcpy(keys.append(index.get(), i), &payload, 8);
  }
  // A true result from build means failure; figures from a half-made index would be worthless, so
  // the run ends.
  if (keys.build(index.get())) std::abort();
  return index;
}

template <typename Map, typename Keys>
std::unique_ptr<Map> loadMap(const Keys& keys) {
  auto map = std::make_unique<Map>();
  // Room for all keys up front, so the load time contains no rehashing.
  map->reserve(keys.keys.size());
  for (std::size_t i = 0; i < keys.keys.size(); ++i) map->emplace(keys.mapKey(keys.keys[i]), i);
  return map;
}

template <typename Keys>
void BM_LoadKeyIndex(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  for (auto _ : state) {
    auto index = loadIndex(keys);
    // The memory reading and the freeing of the index stay out of the load time.
    state.PauseTiming();
    state.counters["bytes_per_key"] = double(index->memoryBytes()) / keys.keys.size();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.keys.size());
}

template <typename Map, typename Keys>
void BM_LoadMap(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    auto map = loadMap<Map>(keys);
    state.PauseTiming();
    state.counters["bytes_per_key"] =
        double(heapInUse() - before + keys.extraBytes()) / keys.keys.size();
    // Freed while the clock is stopped, and before the next iteration reads heapInUse, so each
    // difference covers one map only.
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * keys.keys.size());
}

// --- lookups

template <typename Keys>
void BM_FindKeyIndex(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  auto index = loadIndex(keys);
  std::size_t found = 0;
  for (auto _ : state) {
    // One iteration is a pass over all probes. Counting the hits keeps the compiler from dropping
    // the lookups and gives hit_rate as a check: 20 probes contain 4 misses, so 16 / 20 = 0.8 is
    // expected.
    for (const auto& probe : keys.probes) found += keys.find(*index, probe) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.counters["hit_rate"] = double(found) / (state.iterations() * keys.probes.size());
  state.SetItemsProcessed(state.iterations() * keys.probes.size());
}

template <typename Map, typename Keys>
void BM_FindMap(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  auto map = loadMap<Map>(keys);
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& probe : keys.probes) found += map->find(keys.mapKey(probe)) != map->end();
  }
  benchmark::DoNotOptimize(found);
  state.counters["hit_rate"] = double(found) / (state.iterations() * keys.probes.size());
  state.SetItemsProcessed(state.iterations() * keys.probes.size());
}

// The probes 64 at a time through the many-key walk (findIntMany and its kin).
inline const char* probeValue(const char* v) {
  return v;
}
// A number's value is its own bytes, so the result is the address of the argument. The argument
// has to be an element that stays in place, such as one in the probes vector, not a temporary.
// Text probes already are pointers to their values and take the overload above.
template <typename T>
const char* probeValue(const T& v) {
  return reinterpret_cast<const char*>(&v);
}
// The unnamed key set argument only selects the overload, and with it the typed call on the index.
inline void findMany(const KeyIndex& index, const IntKeys&, const char* const* keys, int n,
                     const char** out) {
  index.findIntMany(keys, n, out);
}
inline void findMany(const KeyIndex& index, const DoubleKeys&, const char* const* keys, int n,
                     const char** out) {
  index.findDoubleMany(keys, n, out);
}
inline void findMany(const KeyIndex& index, const TextKeys&, const char* const* keys, int n,
                     const char** out) {
  index.findTextMany(keys, n, out);
}

template <typename Keys>
void BM_FindKeyIndexMany(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  auto index = loadIndex(keys);
  std::vector<const char*> values;
  // The reference matters: with a copy of the probe, the stored address would point to a loop
  // variable that is gone.
  for (const auto& probe : keys.probes) values.push_back(probeValue(probe));
  constexpr int kRun = 64;
  const char* out[kRun];
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < values.size(); i += kRun) {
      // The last run may be shorter: 100 probes make runs of 64 and 36.
      const int n = static_cast<int>(std::min<std::size_t>(kRun, values.size() - i));
      findMany(*index, keys, values.data() + i, n, out);
      for (int j = 0; j < n; ++j) found += out[j] != nullptr;
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["hit_rate"] = double(found) / (state.iterations() * keys.probes.size());
  state.SetItemsProcessed(state.iterations() * keys.probes.size());
}

// Latency: each lookup waits for the one before it (its probe index depends on the result).
template <typename Keys>
void BM_FindKeyIndexChained(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  auto index = loadIndex(keys);
  std::size_t j = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < keys.probes.size(); ++i) {
      const char* p = keys.find(*index, keys.probes[j]);
      // Bit 63 of a user-space address is 0 on the usual 64-bit Linux platforms, and so it is for
      // null. j therefore just advances by one and wraps at the end, but the processor can't know
      // the next probe before p has arrived. Without that term it could overlap the lookups, and
      // this would measure throughput again.
      j = (j + 1 + (reinterpret_cast<std::uintptr_t>(p) >> 63)) % keys.probes.size();
    }
  }
  benchmark::DoNotOptimize(j);
  state.SetItemsProcessed(state.iterations() * keys.probes.size());
}

template <typename Map, typename Keys>
void BM_FindMapChained(benchmark::State& state) {
  const Keys& keys = keySet<Keys>();
  auto map = loadMap<Map>(keys);
  std::size_t j = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < keys.probes.size(); ++i) {
      auto it = map->find(keys.mapKey(keys.probes[j]));
      // A miss becomes 0, like the null pointer from the index, because end() must not be
      // dereferenced. A hit uses the address of the payload, so both chained benchmarks carry the
      // same kind of dependency.
      const std::uintptr_t p = it == map->end() ? 0 : reinterpret_cast<std::uintptr_t>(&it->second);
      j = (j + 1 + (p >> 63)) % keys.probes.size();
    }
  }
  benchmark::DoNotOptimize(j);
  state.SetItemsProcessed(state.iterations() * keys.probes.size());
}

template <typename K>
using StdMap = std::unordered_map<K, std::uint64_t>;
template <typename K>
using AbslMap = absl::flat_hash_map<K, std::uint64_t>;

// Registers the whole comparison for one key set. Loads are fixed at two iterations, while the
// library chooses the count for lookups. The last line has no semicolon; the place of use supplies
// it.
#define KEY_INDEX_BENCHMARKS(Keys)                                                            \
  BENCHMARK_TEMPLATE(BM_LoadKeyIndex, Keys)->Unit(benchmark::kMillisecond)->Iterations(2);    \
  BENCHMARK_TEMPLATE(BM_LoadMap, StdMap<Keys::MapKey>, Keys)                                  \
      ->Unit(benchmark::kMillisecond)                                                         \
      ->Iterations(2);                                                                        \
  BENCHMARK_TEMPLATE(BM_LoadMap, AbslMap<Keys::MapKey>, Keys)                                 \
      ->Unit(benchmark::kMillisecond)                                                         \
      ->Iterations(2);                                                                        \
  BENCHMARK_TEMPLATE(BM_FindKeyIndex, Keys)->Unit(benchmark::kMillisecond);                   \
  BENCHMARK_TEMPLATE(BM_FindKeyIndexMany, Keys)->Unit(benchmark::kMillisecond);               \
  BENCHMARK_TEMPLATE(BM_FindMap, StdMap<Keys::MapKey>, Keys)->Unit(benchmark::kMillisecond);  \
  BENCHMARK_TEMPLATE(BM_FindMap, AbslMap<Keys::MapKey>, Keys)->Unit(benchmark::kMillisecond); \
  BENCHMARK_TEMPLATE(BM_FindKeyIndexChained, Keys)->Unit(benchmark::kMillisecond);            \
  BENCHMARK_TEMPLATE(BM_FindMapChained, StdMap<Keys::MapKey>, Keys)                           \
      ->Unit(benchmark::kMillisecond);                                                        \
  BENCHMARK_TEMPLATE(BM_FindMapChained, AbslMap<Keys::MapKey>, Keys)->Unit(benchmark::kMillisecond)

KEY_INDEX_BENCHMARKS(IntKeys);
KEY_INDEX_BENCHMARKS(DenseIntKeys);
KEY_INDEX_BENCHMARKS(DoubleKeys);
KEY_INDEX_BENCHMARKS(TextKeys);

}  // namespace

BENCHMARK_MAIN();
