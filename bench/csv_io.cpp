// Throughput of the CSV reader and writer against plain scans of the same bytes.
//
//   bench_csv_io --benchmark_counters_tabular=true
//
// Rows: an integer key, a double and a short text (the shape of the whole-run benchmarks).
// Baselines: read() of the file plus memchr for its line breaks (reader), write() of a
// buffer of the same size (writer).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/csv/CsvReader.h"
#include "host/csv/CsvWriter.h"

using namespace kestrilo;
using namespace kestrilo::csv;

namespace {

// The data set, the expected count in readAll and the rows/s counter all use this number, so
// changing it here keeps them in step.
constexpr int kRows = 1000000;

struct Data {
  std::string csv;
  QString path;
  // Row i occupies entries 3*i to 3*i+2 in the column order of meta; BM_WriteCsv relies on that
  // layout.
  std::vector<std::string> values;  // 3 encoded values per row
  RowMeta meta;
};

// Built on the first call and never freed, so references into it stay valid until the process
// ends. Each benchmark calls it before its timing loop, which keeps generation and the file write
// out of the measured time. The fixed seed repeats the same rows on every run.
const Data& data() {
  static Data* d = [] {
    auto* d = new Data;
    std::mt19937_64 rng(42);
    static const char16_t* words[] = {u"alpha", u"beta",    u"gamma", u"delta",
                                      u"x",     u"epsilon", u"zeta",  u"eta"};
    d->csv = "id,amount,label\n";
    char buf[64];
    for (int i = 0; i < kRows; ++i) {
      std::uint32_t id = static_cast<std::uint32_t>(i);
      // Gives 0 to 9999.99 in steps of a hundredth: a draw of 123456 becomes 1234.56.
      double amount = static_cast<double>(rng() % 1000000) / 100.0;
      const char16_t* w = words[rng() % 8];
      std::u16string word(w);
      d->csv += std::to_string(id);
      d->csv += ',';
      // The returned length bounds the append, so nothing depends on buf being terminated.
      d->csv.append(buf, static_cast<std::size_t>(writeShortestDouble(buf, amount)));
      d->csv += ',';
      // Narrowing each UTF-16 unit to one byte is right only while the words are ASCII.
      for (char16_t c : word) d->csv += static_cast<char>(c);
      d->csv += '\n';
      // The writers fill raw memory, so each string needs its full size beforehand: 4 bytes for K,
      // 8 for F.
      std::string k(4, '\0'), f(8, '\0');
      writeK(k.data(), id);
      writeF(f.data(), amount);
      std::string u(static_cast<std::size_t>(encodedTextSize(static_cast<int>(word.size()))), '\0');
      writeText(u.data(), word.data(), static_cast<int>(word.size()));
      d->values.push_back(k);
      d->values.push_back(f);
      d->values.push_back(u);
    }
    d->path = QDir::tempPath() + "/kestrilo_bench_csv_io.csv";
    QFile out(d->path);
    out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    out.write(d->csv.data(), static_cast<qint64>(d->csv.size()));
    out.close();
    d->meta.resize(3);
    d->meta.names = {"id", "amount", "label"};
    d->meta.metas = {MetaInfo('K', -1), MetaInfo('F', -1), MetaInfo('U', -1)};
    return d;
  }();
  return *d;
}

// Takes the bytes of one iteration and scales them by the iteration count. Every benchmark passes
// the CSV text size, so readers, writers and baselines compare on the same basis.
void setCounters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                benchmark::Counter::kIsRate);
}

void BM_ReadMemchrBaseline(benchmark::State& state) {
  const Data& d = data();
  std::vector<char> buffer(4u << 20);
  QByteArray name = QFile::encodeName(d.path);
  for (auto _ : state) {
    int fd = ::open(name.constData(), O_RDONLY);
    std::size_t lines = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      const char* p = buffer.data();
      const char* end = p + n;
      // The scan stops at the n bytes just read, because a short read leaves older data behind
      // them. Stepping past a break in the last byte makes the length zero, and memchr then
      // returns null.
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  setCounters(state, d.csv.size());
}
BENCHMARK(BM_ReadMemchrBaseline)->Unit(benchmark::kMillisecond);

// With declare set, the column types are given up front; otherwise the options keep their
// defaults. Opening the reader is part of the timed work.
void readAll(benchmark::State& state, bool declare) {
  const Data& d = data();
  CsvReadOptions o;
  if (declare) parseColumnList("id:K,amount:F,label:U", &o.columns);
  for (auto _ : state) {
    CsvReader reader;
    Status s = reader.open(d.path, o);
    if (!s.isOk()) state.SkipWithError(s.message().toUtf8().constData());
    bool got;
    std::size_t rows = 0;
    // A failing next() also ends this loop; if that happens before the last row, the count check
    // below reports it.
    while (reader.next(&got).isOk() && got) {
      benchmark::DoNotOptimize(reader.values()[2]);
      ++rows;
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  setCounters(state, d.csv.size());
}

void BM_ReadCsvDeclared(benchmark::State& state) {
  readAll(state, true);
}
BENCHMARK(BM_ReadCsvDeclared)->Unit(benchmark::kMillisecond);

void BM_ReadCsvInferred(benchmark::State& state) {
  readAll(state, false);
}
BENCHMARK(BM_ReadCsvInferred)->Unit(benchmark::kMillisecond);

// Writes the finished CSV text with no formatting and no sync, whereas BM_WriteCsv also times
// finish().
void BM_WriteBaseline(benchmark::State& state) {
  const Data& d = data();
  QByteArray name = QFile::encodeName(d.path + ".out");
  for (auto _ : state) {
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::size_t chunk = 1u << 20;
    for (std::size_t off = 0; off < d.csv.size(); off += chunk) {
      // The last chunk may be shorter: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      std::size_t n = std::min(chunk, d.csv.size() - off);
      if (::write(fd, d.csv.data() + off, n) != static_cast<ssize_t>(n))
        state.SkipWithError("write");
    }
    ::close(fd);
  }
  ::unlink(name.constData());
  setCounters(state, d.csv.size());
}
BENCHMARK(BM_WriteBaseline)->Unit(benchmark::kMillisecond);

// The values were encoded in data(), so the loop times the writer and not the encoding. The row
// array only borrows pointers into that shared data.
void BM_WriteCsv(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    CsvWriter w;
    w.open(d.path + ".out", {});
    w.begin(d.meta);
    const char* row[3];
    for (int i = 0; i < kRows; ++i) {
      // Row 2, for example, takes entries 6, 7 and 8.
      row[0] = d.values[3 * i].data();
      row[1] = d.values[3 * i + 1].data();
      row[2] = d.values[3 * i + 2].data();
      w.writeRow(row);
    }
    Status s = w.finish();  // flushed and synced, then thrown away
    if (!s.isOk()) state.SkipWithError(s.message().toUtf8().constData());
    w.discard();
  }
  setCounters(state, d.csv.size());
}
BENCHMARK(BM_WriteCsv)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
