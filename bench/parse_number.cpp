// parseNumber against strtod and QString::toDouble on the same texts.
//
// The texts are a fixed-seed mix of integers, decimals and exponent forms. parseNumber reads
// pre-built UTF-16 buffers, strtod pre-built NUL-terminated bytes, toDouble pre-built QStrings.

#include <benchmark/benchmark.h>

#include <QString>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "framework/NumberParsing.h"

namespace {

// Runs three number parsers over the same 4096 texts, each stored beforehand in the form its
// parser reads, so that no conversion is timed. inputs() builds the texts once from a fixed seed
// and fills the three vectors in step, so index i is the same number in each. Every benchmark
// passes over its whole vector per iteration and hands both the value and the success indicator to
// DoNotOptimize.
struct Inputs {
  std::vector<std::string> ascii;
  std::vector<std::u16string> units;
  std::vector<QString> qstrings;
};

// Exactly n digits, with leading and trailing zeros kept, so a fraction such as "0500" can occur.
std::string digits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937 rng(1234);
    for (int i = 0; i < 4096; ++i) {
      std::string s;
      // About one text in four is negative; "-0" is possible.
      if (rng() % 4 == 0) s += '-';
      switch (rng() % 3) {
        case 0:  // integer
          s += std::to_string(rng() % 1000000);
          break;
        case 1:  // decimal
          s += std::to_string(rng() % 10000) + "." + digits(rng, 1 + rng() % 8);
          break;
        default:  // exponent form
          // One digit, a fraction of 1 to 6 digits and an exponent from -39 to 39, such as
          // 3.0412e-17. These values stay well inside the range of a double.
          s += std::to_string(rng() % 10) + "." + digits(rng, 1 + rng() % 6) + "e" +
               (rng() % 2 ? "-" : "") + std::to_string(rng() % 40);
          break;
      }
      r.ascii.push_back(s);
      // Widens each ASCII character to one 16-bit unit.
      r.units.emplace_back(s.begin(), s.end());
      r.qstrings.push_back(QString::fromStdString(s));
    }
    return r;
  }();
  return in;
}

void BM_parseNumber(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    for (const std::u16string& s : in.units) {
      bool ok;
      double d =
          parseNumber(reinterpret_cast<const char*>(s.data()), &ok, static_cast<int>(s.size()));
      benchmark::DoNotOptimize(d);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.units.size()));
}
BENCHMARK(BM_parseNumber);

void BM_strtod(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    for (const std::string& s : in.ascii) {
      char* end;
      // strtod gets no length and stops at the first character that doesn't fit, here the NUL. end
      // takes the place of the ok flag.
      double d = std::strtod(s.c_str(), &end);
      benchmark::DoNotOptimize(d);
      benchmark::DoNotOptimize(end);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.ascii.size()));
}
BENCHMARK(BM_strtod);

void BM_QStringToDouble(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    for (const QString& s : in.qstrings) {
      bool ok;
      double d = s.toDouble(&ok);
      benchmark::DoNotOptimize(d);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.qstrings.size()));
}
BENCHMARK(BM_QStringToDouble);

}  // namespace

BENCHMARK_MAIN();
