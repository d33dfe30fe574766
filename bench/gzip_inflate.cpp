// Inflate throughput of the gzip readers of the file input layer: ISA-L's (the default) against
// zlib's (the fallback), on one core, reading a gzip -6 file of CSV rows in 4 MiB reads from the
// page cache.
//
//   bench_gzip_inflate --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <random>
#include <string>
#include <vector>

#include "io/SourceReader.h"

namespace {

constexpr int kRows = 1000000;

struct Data {
  QString path;
  // Size before compression; readAll requires each pass to return exactly this many bytes.
  std::size_t plainBytes = 0;
  std::size_t gzipBytes = 0;
};

// CSV rows of the shape of the gzcsv whole-run set, compressed at level 6.
const Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    std::mt19937 rng(20261226);
    std::string csv = "id,amount,label,code\n";
    static const char* const kLabels[] = {"quaoi", "iumbmhqg", "emncaq", "geo", "oqo", "kestrel"};
    for (int i = 0; i < kRows; ++i) {
      // The whole part runs from -100000 to 99999 and the fraction is not zero-padded: draws of
      // 100007 and 5 give "7.5".
      csv += std::to_string(i) + ',' + std::to_string(static_cast<int>(rng() % 200000) - 100000) +
             '.' + std::to_string(rng() % 100) + ',' + kLabels[rng() % 6] + ",c" +
             std::to_string(rng() % 1000000000) + '\n';
    }
    out->plainBytes = csv.size();
    // compressBound allows for the zlib wrapper; the extra 64 bytes cover the larger gzip header
    // and trailer, so one deflate call with Z_FINISH has room to complete.
    std::vector<char> gz(compressBound(static_cast<uLong>(csv.size())) + 64);
    z_stream z{};
    // 15 selects a 32 KiB window, and adding 16 asks for a gzip wrapper instead of a zlib one.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(csv.data());
    z.avail_in = static_cast<uInt>(csv.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    deflate(&z, Z_FINISH);
    out->gzipBytes = z.total_out;
    deflateEnd(&z);
    out->path = QDir::temp().filePath("kestrilo_bench_gzip_inflate.csv.gz");
    QFile f(out->path);
    // A failed open or short write aborts, so no reader is timed on a partial file.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(gz.data(), static_cast<qint64>(out->gzipBytes)) !=
            static_cast<qint64>(out->gzipBytes))
      std::abort();
    return out;
  }();
  return *d;
}

using Opener = std::unique_ptr<kestrilo::io::SourceReader> (*)(const QString&, QString*);

// Both readers run through this same loop and differ only in the opener passed in. A new reader is
// opened in each iteration, so its setup is timed, while the buffer is allocated once outside.
void readAll(benchmark::State& state, Opener open) {
  const Data& d = data();
  std::vector<char> buffer(4u << 20);
  for (auto _ : state) {
    QString error;
    auto reader = open(d.path, &error);
    std::size_t total = 0;
    std::int64_t r;
    // r keeps the last result after the loop: zero means the end of the data, a negative value a
    // failure.
    while ((r = reader->read(buffer.data(), buffer.size(), &error)) > 0)
      total += static_cast<std::size_t>(r);
    if (r < 0 || total != d.plainBytes) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(total);
  }
  // Throughput counts inflated bytes, not the compressed bytes read from the file. The ratio is
  // plain size over gzip size, so 30 MB packed into 15 MB shows as 2.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.plainBytes));
  state.counters["ratio"] = static_cast<double>(d.plainBytes) / static_cast<double>(d.gzipBytes);
}

void BM_ZlibGzipReader(benchmark::State& state) {
  readAll(state, &kestrilo::io::openZlibGzipReader);
}
BENCHMARK(BM_ZlibGzipReader)->Unit(benchmark::kMillisecond);

#if KESTRILO_HAVE_ISAL
// Built only when KESTRILO_HAVE_ISAL is non-zero; without it, the zlib benchmark runs alone.
void BM_IsalGzipReader(benchmark::State& state) {
  readAll(state, &kestrilo::io::openIsalGzipReader);
}
BENCHMARK(BM_IsalGzipReader)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
