// The CSV writer's field texts: writeDoubleField against the general shortest form
// (std::to_chars) and the routine before it, on the kinds of doubles the whole runs write;
// whole rows of CsvRowFormat: 15 doubles (the row aggregates), and the rows of the Split set
// (ten columns, four of them short texts, and the four pieces of one of them).
//
//   bench_csv_format --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Values: two-decimal amounts (as read from CSV), sums of ten of them added left to right and
// their means (what AggregateOnColumns writes; many need 16 or 17 digits), whole numbers, and
// random bit patterns.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/MetaInfo.h"
#include "host/api/NumberText.h"
#include "host/csv/CsvNumberText.h"
#include "host/csv/CsvRowFormat.h"

using namespace kestrilo;
using namespace kestrilo::csv;

namespace {

constexpr int kValues = 1 << 16;

double cents(std::mt19937_64& rng) {
  return static_cast<double>(static_cast<std::int64_t>(rng() % 200001) - 100000) / 100.0;
}

std::vector<double> values(int kind) {
  std::mt19937_64 rng(7 + kind);
  std::vector<double> v(kValues);
  for (double& d : v) {
    switch (kind) {
      case 0:
        d = cents(rng);
        break;
      case 1:
      case 2: {
        double s = 0;
        for (int i = 0; i < 10; ++i) s += cents(rng);
        d = kind == 1 ? s : s / 10;
        break;
      }
      case 3:
        d = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000001) - 1000000000);
        break;
      default:
        do d = std::bit_cast<double>(rng());
        while (d != d);
    }
  }
  return v;
}

// The writer's routine before the exact path (one fixed form of 15 digits, else
// std::to_chars), kept as the baseline of the same run.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                             1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

[[gnu::noinline]] int writeDoubleFieldBefore(char* out, double d) {
  const double a = d < 0 ? -d : d;
  if (!(a >= 1e-5 && a < 1e15)) return writeShortestDouble(out, d);
  // a in [10^e, 10^(e+1)), e from -5 to 14.
  int e = 0;
  if (a >= 1.0) {
    while (a >= kPow10[e + 1]) ++e;
  } else {
    e = -1;
    while (a * kPow10[-e] < 1.0) --e;
  }
  // The 15-digit decimal nearest to a: 15-digit decimals are further apart than the doubles
  // near a, so when m / 10^k reads back to a (the division is exact-rounded, as in the
  // reader) it is the only one that does, and without its trailing zeros it is the shortest
  // text of a. Otherwise a needs 16 or 17 digits: the general routine finds them.
  int k = 14 - e;
  const double t = a * kPow10[k];
  std::int64_t m = static_cast<std::int64_t>(t + 0.5);
  if (m >= 1000000000000000 || static_cast<double>(m) / kPow10[k] != a)
    return writeShortestDouble(out, d);
  int zeros = 0;  // trailing zeros of m beyond the fraction, for the scientific length
  if (m % 100000000 == 0) m /= 100000000, zeros += 8;
  if (m % 10000 == 0) m /= 10000, zeros += 4;
  if (m % 100 == 0) m /= 100, zeros += 2;
  if (m % 10 == 0) m /= 10, zeros += 1;
  // Give the zeros that were fraction digits back to k; the rest are integer digits.
  const int dropped = zeros < k ? zeros : k;
  k -= dropped;
  int integerZeros = zeros - dropped;
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  std::uint64_t v = static_cast<std::uint64_t>(m);
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const int significant = static_cast<int>(end - p);
  const int digits = significant + integerZeros;  // all digits of m * 10^integerZeros
  // The fixed form must not be longer than the scientific one, as std::to_chars decides.
  const int fixedLength = k == 0 ? digits : (digits > k ? digits + 1 : 2 + k);
  const int exponent = digits - k - 1;
  const int sciLength =
      significant + (significant > 1 ? 1 : 0) + 2 + (exponent >= 100 || exponent <= -100 ? 3 : 2);
  if (fixedLength > sciLength) return writeShortestDouble(out, d);
  char* o = out;
  if (d < 0) *o++ = '-';
  if (k == 0) {
    std::memcpy(o, p, static_cast<std::size_t>(significant));
    o += significant;
    for (int i = 0; i < integerZeros; ++i) *o++ = '0';
  } else if (digits > k) {
    std::memcpy(o, p, static_cast<std::size_t>(digits - k));
    o += digits - k;
    *o++ = '.';
    std::memcpy(o, p + digits - k, static_cast<std::size_t>(k));
    o += k;
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = digits; i < k; ++i) *o++ = '0';
    std::memcpy(o, p, static_cast<std::size_t>(digits));
    o += digits;
  }
  return static_cast<int>(o - out);
}

const char* const kKinds[] = {"cents", "sums", "means", "integers", "bits"};

template <int (*Write)(char*, double)>
void formatAll(benchmark::State& state) {
  const std::vector<double> v = values(static_cast<int>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)]);
  char buf[40];
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (double d : v) {
      bytes += static_cast<std::size_t>(Write(buf, d));
      benchmark::DoNotOptimize(buf);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kValues);
}

void BM_WriteDoubleField(benchmark::State& state) {
  formatAll<writeDoubleField>(state);
}
BENCHMARK(BM_WriteDoubleField)->DenseRange(0, 4);

void BM_WriteDoubleFieldBefore(benchmark::State& state) {
  formatAll<writeDoubleFieldBefore>(state);
}
BENCHMARK(BM_WriteDoubleFieldBefore)->DenseRange(0, 4);

void BM_WriteShortestDouble(benchmark::State& state) {
  formatAll<writeShortestDouble>(state);
}
BENCHMARK(BM_WriteShortestDouble)->DenseRange(0, 4);

// The output row of the rowagg set: an id and the minimum, maximum, sum and mean of ten
// amounts, three times over (15 doubles).
void BM_AppendAggregateRow(benchmark::State& state) {
  constexpr int kRows = 4096;
  RowMeta meta;
  meta.resize(16);
  meta.names[0] = "id";
  meta.metas[0] = MetaInfo('K', -1);
  for (int i = 1; i < 16; ++i) {
    meta.names[i] = QString("c%1").arg(i);
    meta.metas[i] = MetaInfo('F', -1);
  }
  CsvRowFormat format;
  format.init(',', "bench.csv");
  format.setTypes(meta);
  const std::vector<double> amounts = values(0), sums = values(1), means = values(2);
  std::vector<char> cells(static_cast<std::size_t>(kRows) * 16 * 8);
  std::vector<const char*> rows(static_cast<std::size_t>(kRows) * 16);
  for (int r = 0; r < kRows; ++r) {
    char* cell = cells.data() + static_cast<std::size_t>(r) * 16 * 8;
    writeK(cell, static_cast<std::uint32_t>(r));
    rows[static_cast<std::size_t>(r) * 16] = cell;
    for (int c = 1; c < 16; ++c) {
      const int i = (r * 5 + c) % kValues;
      const double d = c % 4 == 1 || c % 4 == 2 ? amounts[i] : c % 4 == 3 ? sums[i] : means[i];
      writeF(cell + 8 * c, d);
      rows[static_cast<std::size_t>(r) * 16 + c] = cell + 8 * c;
    }
  }
  CsvBytes out;
  for (auto _ : state) {
    out.used = 0;
    for (int r = 0; r < kRows; ++r)
      benchmark::DoNotOptimize(
          format.appendRow(rows.data() + static_cast<std::size_t>(r) * 16, r + 1, &out));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.used));
}
BENCHMARK(BM_AppendAggregateRow);

// The output row of the columns set's Split: id, a1, a2 (F), n1 (K), t1, t2, addr (U), a3
// (F), n2 (K), t3 (U), then the four pieces of addr: words of 3 to 10 lowercase letters.
void BM_AppendSplitRow(benchmark::State& state) {
  constexpr int kRows = 4096;
  constexpr int kColumns = 14;
  const char types[kColumns + 1] = "KFFKUUUFKUUUUU";
  RowMeta meta;
  meta.resize(kColumns);
  for (int i = 0; i < kColumns; ++i) {
    meta.names[i] = QString("c%1").arg(i);
    meta.metas[i] = MetaInfo(types[i], -1);
  }
  CsvRowFormat format;
  format.init(',', "bench.csv");
  format.setTypes(meta);
  std::mt19937_64 rng(5);
  auto word = [&] {
    std::u16string w;
    for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n)
      w += static_cast<char16_t>('a' + rng() % 26);
    return w;
  };
  std::vector<std::string> cells;
  cells.reserve(static_cast<std::size_t>(kRows) * kColumns);
  for (int r = 0; r < kRows; ++r) {
    const std::u16string pieces[4] = {word(), word(), word(), word()};
    const std::u16string addr = pieces[0] + u";" + pieces[1] + u";" + pieces[2] + u";" + pieces[3];
    int piece = 0;
    for (int c = 0; c < kColumns; ++c) {
      std::string v;
      if (types[c] == 'K') {
        v.resize(4);
        writeK(v.data(), static_cast<std::uint32_t>(rng() % 1000000));
      } else if (types[c] == 'F') {
        v.resize(8);
        writeF(v.data(),
               static_cast<double>(static_cast<std::int64_t>(rng() % 200001) - 100000) / 100);
      } else {
        const std::u16string t = c == 6 ? addr : c >= 10 ? pieces[piece++] : word();
        v.resize(static_cast<std::size_t>(encodedTextSize(static_cast<int>(t.size()))));
        writeText(v.data(), t.data(), static_cast<int>(t.size()));
      }
      cells.push_back(std::move(v));
    }
  }
  std::vector<const char*> rows;
  for (const std::string& v : cells) rows.push_back(v.data());
  CsvBytes out;
  for (auto _ : state) {
    out.used = 0;
    for (int r = 0; r < kRows; ++r)
      benchmark::DoNotOptimize(
          format.appendRow(rows.data() + static_cast<std::size_t>(r) * kColumns, r + 1, &out));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.used));
}
BENCHMARK(BM_AppendSplitRow);

}  // namespace

BENCHMARK_MAIN();
