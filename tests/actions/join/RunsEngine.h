#pragma once
// RunsEngine: a test engine with a block interface (host/api/BlockIO.h), for the paths of the
// joins that read runs of rows and hand raw rows on (up to three output pins). Each pin's rows come
// as the first row (nextRow), then in runs of 1 to `maxRun` rows drawn at random, every run in a
// buffer of its own that is freed at the next read of the pin (a sanitizer build catches a row kept
// too long) unless the box holds the run's owner, which about half of the runs have (drawn at
// random too). Output rows, made ready one by one or handed on as raw rows, are kept as text.

#include <gtest/gtest.h>

#include <QStringList>
#include <memory>
#include <random>
#include <vector>

#include "actions/join/RangeRows.h"
#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"
#include "host/api/GlobalParameters.h"
#include "tests/harness/ActionHarness.h"
#include "tests/harness/TableText.h"

namespace joinmodel {

class RunsEngine final : public ActionIO, public BlockIO {
 public:
  RunsEngine(std::vector<const harness::Table*> pins, unsigned seed, int maxRun)
      : tables_(std::move(pins)), rng_(seed), maxRun_(maxRun) {
    for (const harness::Table* t : tables_) {
      auto pin = std::make_unique<Pin>();
      pin->row.bindMeta(&t->meta());
      for (const MetaInfo& m : t->meta().metas) pin->types.push_back(m.type);
      pins_.push_back(std::move(pin));
    }
  }

  // Rows made ready on an output pin, as text; how many came as raw rows; the description.
  const QStringList& rows(int pin = 0) const { return rows_[pin]; }
  const RowMeta& outMeta(int pin = 0) const { return out_[pin].meta(); }
  int rawRows() const { return rawRows_; }

  OneRow* nextRow(int pin) override {
    Pin& p = *pins_.at(pin);
    if (!give(p, *tables_[pin], 1)) return nullptr;
    p.row.bindColumns(p.buffer->pointers.data(), columnsOf(pin));
    return &p.row;
  }
  OneRow* currentRow(int pin) override { return pins_.at(pin)->given ? &pins_[pin]->row : nullptr; }
  OneRow* outputRow(int pin) override { return &out_[pin]; }
  void rowReady(int pin) override {
    std::vector<char*> cols(out_[pin].columns(), out_[pin].columns() + out_[pin].count());
    record(pin, cols.data(), 1);
  }
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }
  BlockIO* blockIO() override { return this; }
  // Another box's failure, as the run sees it: the run state turns to aborted once `rows`
  // rows have been made ready.
  void abortAfter(int rows) { abortAfter_ = rows; }
  void attachRun(RunContext* run) { run_ = run; }

  bool takesRawRows(int) const override { return true; }
  void rawRowsReady(int pin, std::unique_ptr<char[]> data, std::size_t, int rows) override {
    const OneRow& out = out_[pin];
    std::vector<char> types;
    for (int c = 0; c < out.count(); ++c) types.push_back(out.getMetaType(c));
    std::vector<char*> cols;
    kestrilo::RangeRows::pointRows(data.get(), rows, types.data(), out.count(), &cols);
    record(pin, cols.data(), rows);
    rawRows_ += rows;
  }
  bool givesRuns(int pin) const override { return pins_.at(pin)->given && columnsOf(pin) > 0; }
  bool nextRun(int pin, RowRun* run) override {
    Pin& p = *pins_.at(pin);
    std::uniform_int_distribution<int> length(1, maxRun_);
    if (!give(p, *tables_[pin], length(rng_))) return false;
    run->columns = p.buffer->pointers.data();
    run->rows = p.count;
    run->columnCount = columnsOf(pin);
    run->bytes = p.buffer->data.get();
    run->byteCount = p.bytes;
    run->owner.reset();
    if (std::bernoulli_distribution(0.5)(rng_)) run->owner = p.buffer;
    p.row.bindColumns(
        p.buffer->pointers.data() + static_cast<std::size_t>(p.count - 1) * run->columnCount,
        run->columnCount);
    return true;
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::vector<char*> pointers;
  };
  struct Pin {
    OneRow row;
    std::vector<char> types;
    std::shared_ptr<Buffer> buffer;  // the current run's rows
    std::size_t bytes = 0;
    int next = 0;
    int count = 0;
    bool given = false;
  };
  int columnsOf(int pin) const { return tables_[pin]->meta().columnCount(); }

  // The next `rows` rows of the table (fewer at its end) in a fresh buffer; the last one's
  // buffer is freed unless held. False at the end.
  bool give(Pin& p, const harness::Table& t, int rows) {
    p.buffer.reset();
    p.count = std::min(rows, t.rowCount() - p.next);
    if (p.count <= 0) return false;
    std::string bytes;
    for (int r = 0; r < p.count; ++r) bytes += t.values(p.next + r);
    p.bytes = bytes.size();
    p.buffer = std::make_shared<Buffer>();
    p.buffer->data.reset(new char[std::max<std::size_t>(bytes.size(), 1)]);
    std::copy(bytes.begin(), bytes.end(), p.buffer->data.get());
    kestrilo::RangeRows::pointRows(p.buffer->data.get(), p.count, p.types.data(),
                                   static_cast<int>(p.types.size()), &p.buffer->pointers);
    p.next += p.count;
    p.given = true;
    return true;
  }
  void record(int pin, char* const* cols, int rows) {
    if (run_ && abortAfter_ >= 0 && rows_[0].size() + rows_[1].size() + rows >= abortAfter_)
      run_->runState.store(kRunAborted);
    const OneRow& out = out_[pin];
    const int n = out.count();
    for (int r = 0; r < rows; ++r) {
      QStringList fields;
      for (int c = 0; c < n; ++c)
        fields << harness::formatValue(out.getMetaType(c),
                                       cols[static_cast<std::size_t>(r) * n + c]);
      rows_[pin] << fields.join(",");
    }
  }

  std::vector<const harness::Table*> tables_;
  std::vector<std::unique_ptr<Pin>> pins_;
  std::mt19937 rng_;
  int maxRun_;
  OneRow out_[3];
  QStringList rows_[3];
  int rawRows_ = 0;
  int abortAfter_ = -1;
  RunContext* run_ = nullptr;
};

// Runs `Action`, built from `xml`, over the engine through its life cycle; false (and a test
// failure) when its settings fail, the run is stopped (unless `mayStop`) or it does not end.
template <class Action>
bool runOnEngine(RunsEngine* engine, const QString& xml, bool mayStop = false) {
  GlobalParameters globals;
  XmlParseError error;
  Action action(XMLNode::parseString(xml, &error), &globals);
  ParallelContext parallel;
  action.attach(engine, globals.runContext(), &parallel);
  engine->attachRun(globals.runContext());
  if (action.initCompute()) {
    ADD_FAILURE() << "initCompute failed";
    return false;
  }
  action.resetCompute();
  long steps = 0;
  while (!action.stepFunction(&action))
    if (++steps > 10000000) {
      ADD_FAILURE() << "the action does not end";
      break;
    }
  action.endCompute();
  if (!mayStop) {
    EXPECT_EQ(globals.runState(), kRunGoing);
  }
  return globals.runState() == kRunGoing;
}

// `expected` rows in the canonical form the engine's texts take for pin `pin`.
inline QStringList canonicalRows(const RunsEngine& engine, const QStringList& expected,
                                 int pin = 0) {
  QStringList out;
  for (const QString& row : expected) out << harness::canonicalRow(engine.outMeta(pin), row);
  return out;
}

}  // namespace joinmodel
