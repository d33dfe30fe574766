// Row files: the writer and the reader against plain write/read/memcpy of the same bytes, and
// whole graph runs (row file -> row file, running sums over row files and over CSV) against
// `cat FILE > /dev/null`. Data: 2^21 rows of (region:U, day:K, amount:F), page cache warm.
//
//   build-rowfiles/bench_row_files --benchmark_repetitions=5 --benchmark_report_aggregates_only

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/ActionLibrary.h"
#include "host/api/CItemHDReader.h"
#include "host/api/ColumnValue.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"
#include "host/boxes/EngineBoxes.h"
#include "host/boxes/ReadRows.h"
#include "host/boxes/WriteRows.h"
#include "host/graph/Graph.h"
#include "host/rowfile/RowFileWriter.h"
#include "host/run/GraphRunner.h"
#include "plugin/ActionCatalogue.h"

using namespace kestrilo;
using namespace kestrilo::rowfile;

namespace {

// Compares the row file classes and whole graph runs with bare system calls on the same data. Data
// generates the rows once in a temporary directory, as encoded values in memory, as raw and
// compressed row files and as CSV. The benchmarks read those inputs and write their output under
// other names beside them, so the inputs stay unchanged. Byte rates use either the size of the
// encoded values or that of the input file, so compare MB/s only between benchmarks with the same
// base.
constexpr int kRows = 1 << 21;

// Three consecutive entries of values and ptrs make one row: region, day, amount. ptrs points into
// values, so values must not change once ptrs is filled.
struct Data {
  QTemporaryDir dir;
  RowMeta meta;
  std::vector<std::string> values;  // kRows * 3 encoded values
  std::vector<const char*> ptrs;
  std::size_t rawBytes = 0;
  ActionLibrary library;

  Data() {
    meta.names = {"region", "day", "amount"};
    meta.metas = {MetaInfo('U', -1), MetaInfo('K', -1), MetaInfo('F', -1)};
    const char16_t* regions[] = {u"north", u"south", u"east", u"west", u"centre"};
    std::mt19937 rng(5);
    QFile csv(path("in.csv"));
    csv.open(QIODevice::WriteOnly);
    std::string text = "region,day,amount\n";
    values.reserve(3 * kRows);
    for (int r = 0; r < kRows; ++r) {
      std::u16string region = regions[rng() % 5];
      std::string u(encodedTextSize(static_cast<int>(region.size())), '\0');
      writeText(u.data(), region.data(), static_cast<int>(region.size()));
      // The day rises by one every 5000 rows, so the column is sorted and runs from 1 to 420.
      std::uint32_t day = static_cast<std::uint32_t>(r / 5000 + 1);
      double amount = static_cast<double>(rng() % 100000) / 100.0;
      values.push_back(u);
      values.emplace_back(reinterpret_cast<const char*>(&day), 4);
      values.emplace_back(reinterpret_cast<const char*>(&amount), 8);
      // 12 is the fixed part of a row: 4 bytes of day and 8 of amount.
      rawBytes += u.size() + 12;
      // 17 significant digits are enough to read back the same double, so the CSV carries the same
      // amounts as the row files.
      text += QString::fromStdU16String(region).toStdString() + "," + std::to_string(day) + "," +
              QString::number(amount, 'g', 17).toStdString() + "\n";
      // Written out whenever more than 1 MiB has gathered, which keeps the whole CSV from building
      // up in memory. The rest follows after the loop.
      if (text.size() > (1u << 20)) {
        csv.write(text.data(), static_cast<qint64>(text.size()));
        text.clear();
      }
    }
    csv.write(text.data(), static_cast<qint64>(text.size()));
    csv.close();
    // Done after the last value is in place, since short strings hold their characters inside the
    // vector's elements.
    for (const std::string& v : values) ptrs.push_back(v.data());
    writeRows(path("in.rows"), 0);
    writeRows(path("in.z.rows"), 1);
    addEngineBoxes(&library);
    // The graphs with a running sum need this action by name; the boxes for reading and writing
    // come from addEngineBoxes.
    library.addPrototype(static_cast<int>(ActionFactoryIndex::Accumulator),
                         createCatalogueAction(static_cast<int>(ActionFactoryIndex::Accumulator)));
  }
  QString path(const char* name) const { return dir.filePath(name); }
  // Writes all rows to one file, with 0 or 1 as the compression level. It makes the input files
  // and is also the timed body of BM_RowFileWrite, so opening and finishing the file count there.
  // That benchmark writes the same name on each iteration, hence kReplace.
  void writeRows(const QString& file, int level) const {
    RowFileWriter w;
    WriterOptions o;
    o.compressLevel = level;
    if (!w.open(file, meta, o, OpenMode::kReplace).isOk()) std::abort();
    for (int r = 0; r < kRows; ++r)
      if (!w.append(ptrs.data() + 3 * r).isOk()) std::abort();
    if (!w.finish().isOk()) std::abort();
  }
  std::int64_t fileSize(const char* name) const { return QFile(path(name)).size(); }
};

// Built by the first benchmark that asks and kept for the rest of the process, so the files stay
// in place for all of them.
Data& data() {
  static Data* d = new Data();
  return *d;
}

// --- writer and reader against the plain system calls

void BM_RowFileWrite(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) d.writeRows(d.path("out.rows"), static_cast<int>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.rawBytes));
}
BENCHMARK(BM_RowFileWrite)->ArgName("zlib")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same bytes as the raw row file, gathered into 1 MiB buffers and written.
void BM_PlainWrite(benchmark::State& state) {
  Data& d = data();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(QFile::encodeName(d.path("plain.out")).constData(),
                    O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::size_t used = 0;
    for (const std::string& v : d.values) {
      // Flushes when the next value doesn't fit, so a value is never split between two writes.
      // This relies on each value being far smaller than the buffer.
      if (used + v.size() > buf.size()) {
        if (::write(fd, buf.data(), used) < 0) std::abort();
        used = 0;
      }
      std::memcpy(buf.data() + used, v.data(), v.size());
      used += v.size();
    }
    // The rest that did not fill a buffer.
    if (::write(fd, buf.data(), used) < 0) std::abort();
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.rawBytes));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

void BM_RowFileRead(benchmark::State& state) {
  Data& d = data();
  // The first argument is the number of buffers and the second chooses the compressed file.
  const QString file = d.path(state.range(1) ? "in.z.rows" : "in.rows");
  std::uint64_t sum = 0;
  for (auto _ : state) {
    CItemHDReader reader;
    // init returns true on failure.
    if (reader.init(nullptr, file, -1, static_cast<int>(state.range(0)), false, false))
      std::abort();
    while (OneRow* row = reader.readFromHD()) sum += readK(row->colPtr(1));
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.rawBytes));
}
// Rates use wall time, because by default the library counts the CPU time of the main thread,
// which would leave out work done on other threads.
BENCHMARK(BM_RowFileRead)
    ->ArgNames({"buffers", "zlib"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// read() of the raw row file in 1 MiB chunks.
void BM_PlainRead(benchmark::State& state) {
  Data& d = data();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open(QFile::encodeName(d.path("in.rows")).constData(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) benchmark::DoNotOptimize(buf.data());
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * d.fileSize("in.rows"));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  Data& d = data();
  // Filling both vectors touches their pages before the loop, so the copy isn't charged for
  // first-use page faults.
  std::vector<char> src(d.rawBytes, 'x'), dst(d.rawBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.rawBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// --- whole graph runs

void runGraph(benchmark::State& state, const QString& xml, const char* input) {
  Data& d = data();
  for (auto _ : state) {
    // Graph and runner are made anew in each iteration, so parsing the XML and setting up the run
    // are part of the measured time.
    Graph graph;
    // Gives ${DIR} in the graph texts its value, the temporary directory.
    QList<QPair<QString, QString>> vars = {{"DIR", d.dir.path()}};
    Status s = graph.loadText(xml, QString(), d.library, vars);
    if (!s.isOk()) {
      // Reports the error in place of a result. The function must then leave the loop itself,
      // since SkipWithError doesn't end it.
      state.SkipWithError(s.message().toStdString().c_str());
      return;
    }
    GraphRunner runner(&graph, RunOptions());
    s = runner.run();
    if (!s.isOk()) {
      state.SkipWithError(s.message().toStdString().c_str());
      return;
    }
  }
  LogSink::instance().clear();
  state.SetItemsProcessed(state.iterations() * kRows);
  // The input file's size, whatever the graph writes.
  state.SetBytesProcessed(state.iterations() * d.fileSize(input));
}

void BM_GraphRowsToRows(benchmark::State& state) {
  runGraph(state,
           "<Graph><ReadRows id='in' file='${DIR}/in.rows'/>"
           "<WriteRows id='out' in='in' file='${DIR}/copy.rows'/></Graph>",
           "in.rows");
}
BENCHMARK(BM_GraphRowsToRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shared by the row file graph and the CSV graph, so both must call their reader 'in' and let
// their writer take its rows from 'sum'.
const char kSum[] =
    "<Accumulator id='sum' in='in' colAcc='amount' colPartition='region' "
    "outColName='running_total'/>";

void BM_GraphRowsSumRows(benchmark::State& state) {
  runGraph(state,
           QString("<Graph><ReadRows id='in' file='${DIR}/in.rows'/>") + kSum +
               "<WriteRows id='out' in='sum' file='${DIR}/sum.rows'/></Graph>",
           "in.rows");
}
BENCHMARK(BM_GraphRowsSumRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphCsvSumCsv(benchmark::State& state) {
  runGraph(state,
           QString("<Graph><ReadCSV id='in' file='${DIR}/in.csv' "
                   "columns='region:U,day:K,amount:F'/>") +
               kSum + "<WriteCSV id='out' in='sum' file='${DIR}/sum.csv'/></Graph>",
           "in.csv");
}
BENCHMARK(BM_GraphCsvSumCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `cat FILE > /dev/null` does: 128 KiB reads, each written to /dev/null.
void BM_CatToDevNull(benchmark::State& state) {
  Data& d = data();
  std::vector<char> buf(128 << 10);
  // Opened once outside the loop, so only opening the input is timed.
  int null = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    int fd = ::open(QFile::encodeName(d.path("in.rows")).constData(), O_RDONLY);
    ssize_t n;
    // Writes just the n bytes that were read, as the last chunk is usually shorter than the
    // buffer. A result of 0 is the end of the file.
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      if (::write(null, buf.data(), static_cast<std::size_t>(n)) < 0) std::abort();
    ::close(fd);
  }
  ::close(null);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * d.fileSize("in.rows"));
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// What `cat FILE > COPY` does: the least a file-to-file run must pay.
void BM_CatToFile(benchmark::State& state) {
  Data& d = data();
  std::vector<char> buf(128 << 10);
  for (auto _ : state) {
    // Both files are opened and closed inside the loop, as a separate cat process would do each
    // time.
    int fd = ::open(QFile::encodeName(d.path("in.rows")).constData(), O_RDONLY);
    int out = ::open(QFile::encodeName(d.path("cat.out")).constData(), O_WRONLY | O_CREAT | O_TRUNC,
                     0644);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      if (::write(out, buf.data(), static_cast<std::size_t>(n)) < 0) std::abort();
    ::close(fd);
    ::close(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * d.fileSize("in.rows"));
}
BENCHMARK(BM_CatToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// ReadRows feeding WriteRows directly, one thread, no runner: the boxes' own cost.
class Pipe : public ActionIO {
 public:
  ActionItem* source = nullptr;
  // Steps the source until it has announced a row through rowReady. A step may return false
  // without a row, and then another follows; a true result ends the input and becomes nullptr.
  // ready_ is cleared first, or the flag from the previous row would hand that row out again. The
  // row returned is overwritten by the next call.
  OneRow* nextRow(int) override {
    ready_ = false;
    while (!ready_)
      if (source->stepFunction(source)) return nullptr;
    return &row_;
  }
  OneRow* currentRow(int) override { return &row_; }
  // The same object that nextRow returns, so the writer sees what the reader filled in without a
  // copy between them.
  OneRow* outputRow(int) override { return &row_; }
  void rowReady(int) override { ready_ = true; }
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }

 private:
  OneRow row_;
  bool ready_ = false;
};

void BM_BoxesRowsToRows(benchmark::State& state) {
  Data& d = data();
  GlobalParameters gp;
  gp.setVariable("DIR", d.dir.path());
  XmlParseError error;
  for (auto _ : state) {
    ReadRows reader(XMLNode::parseString("<ReadRows file='${DIR}/in.rows'/>", &error), &gp);
    WriteRows writer(XMLNode::parseString("<WriteRows file='${DIR}/boxes.rows'/>", &error), &gp);
    RunContext run;
    ParallelContext parallel;
    Pipe pipe;
    // Has to be set before the first step, because nextRow calls through this pointer.
    pipe.source = &reader;
    // Both boxes share one pipe: the reader delivers into it and the writer draws from it.
    reader.attach(&pipe, &run, &parallel);
    writer.attach(&pipe, &run, &parallel);
    // Both must initialise before either is reset or stepped; true means failure.
    if (reader.initCompute() || writer.initCompute()) std::abort();
    reader.resetCompute();
    writer.resetCompute();
    // Only the writer is stepped here. Its requests for rows drive the reader through
    // Pipe::nextRow, and the loop ends when its step returns true.
    while (!writer.stepFunction(&writer)) {
    }
    reader.endCompute();
    writer.endCompute();
    // A true step result alone doesn't tell the end of the data from an error, so the run state is
    // checked as well. The output is committed only if the run is still in order, after both boxes
    // have ended.
    if (run.runState.load() != kRunGoing || !writer.commitOutput(nullptr)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * d.fileSize("in.rows"));
}
BENCHMARK(BM_BoxesRowsToRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
