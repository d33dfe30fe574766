#pragma once
// Test-only boxes that probe what the runner promises an action (beside RunnerTestBoxes.h).
//
//   KeySum       col='key': adds column "sum", the running sum of "n" over the rows of each value
//                of col that this instance saw; may run in parallel exactly on col. Its rows
//                are right only when every row of a value reaches one instance, in order.
//   CountAtEnd   reads pin 0 whole and makes one row ready, (count of rows), with the step that
//                returns true; in parallel, each instance makes its own.
//   WholePin1    two pins; asks for the whole of pin 1 in a description-only pass
//                (fullTableRequiredToComputeMetas) and describes its output as pin 0's columns
//                plus "rows1", the number of pin-1 rows it read, made ready with pin 0's first
//                row. In a full run it passes pin 0 on the same way.
//   AskProbe     parallel='…' probe: answers canRunInParallel from its setting allow='0|1' and
//                records, per box id, how often it was asked and whether any instance had run
//                initCompute by then; passes pin 0 through.
//   Flood        warns warnings='N' times, then stops the run with "ERROR: flooded.".

#include <unordered_map>

#include "tests/host/RunnerTestBoxes.h"

namespace runner_test {

class KeySum : public TestBox<KeySum> {
 public:
  KeySum(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    col_ = xmltoa(node_.getAttribute("col"), "key");
  }
  const char* getTypeName() override { return "KeySum"; }
  char canRunInParallel(QString partitionColumn, bool* canRun) override {
    *canRun = partitionColumn == col_;
    return 0;
  }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<KeySum*>(a);
    self->sums_.clear();
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    self->key_ = in->getIndexOfColumn(self->col_);
    self->n_ = in->getIndexOfColumn("n");
    if (self->key_ < 0 || self->n_ < 0) return self->abortRun("ERROR: KeySum: no column.\n");
    self->describeWithColumn(*in, "sum");
    self->stepFunction = &KeySum::step;
    return self->emitRow(in);
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<KeySum*>(a);
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    return self->emitRow(in);
  }
  bool emitRow(OneRow* in) {
    std::uint32_t& sum = sums_[in->colAsKey(key_)];
    sum += in->colAsKey(n_);
    kestrilo::writeK(cell_, sum);
    emitWithColumn(*in, cell_);
    return false;
  }

 private:
  QString col_;
  int key_ = -1, n_ = -1;
  std::unordered_map<std::uint32_t, std::uint32_t> sums_;
  char cell_[4];
};

class CountAtEnd : public TestBox<CountAtEnd> {
 public:
  using TestBox::TestBox;
  const char* getTypeName() override { return "CountAtEnd"; }
  char canRunInParallel(QString, bool* canRun) override {
    *canRun = true;
    return 0;
  }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<CountAtEnd*>(a);
    self->count_ = 0;
    OneRow* out = self->getOutputRowForOutputPin(0);
    out->setNumberOfColumns(1);
    out->setColName(0, "count");
    out->setMetaType(0, MetaInfo('K', -1));
    self->stepFunction = &CountAtEnd::step;
    return step(a);
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<CountAtEnd*>(a);
    if (self->getNextRowFromInPin(0)) {
      ++self->count_;
      return false;
    }
    kestrilo::writeK(self->cell_, self->count_);
    self->getOutputRowForOutputPin(0)->setCol(0, self->cell_);
    self->setRowReadyForOutput(0);
    return true;
  }

 private:
  std::uint32_t count_ = 0;
  char cell_[4];
};

class WholePin1 : public TestBox<WholePin1> {
 public:
  WholePin1(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    inputPinCount = 2;
  }
  const char* getTypeName() override { return "WholePin1"; }
  char fullTableRequiredToComputeMetas(int pin, bool* required) override {
    *required = pin == 1;
    return 0;
  }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<WholePin1*>(a);
    std::uint32_t rows = 0;
    while (self->getNextRowFromInPin(1)) ++rows;
    kestrilo::writeK(self->cell_, rows);
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    self->describeWithColumn(*in, "rows1");
    self->stepFunction = &WholePin1::step;
    self->emitWithColumn(*in, self->cell_);
    return !self->mustComputeFull();
  }
  static bool step(ActionItem* a) {
    auto* self = static_cast<WholePin1*>(a);
    OneRow* in = self->getNextRowFromInPin(0);
    if (!in) return true;
    self->emitWithColumn(*in, self->cell_);
    return false;
  }

 private:
  char cell_[4];
};

struct AskRecord {
  int asked = 0;
  bool initBeforeAsk = false;
};
inline std::map<QString, AskRecord>& askRecords() {
  static std::map<QString, AskRecord> r;
  return r;
}
inline std::atomic<int>& initComputes() {
  static std::atomic<int> n{0};
  return n;
}

class AskProbe : public TestBox<AskProbe> {
 public:
  AskProbe(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    allow_ = setting("allow", 1);
  }
  const char* getTypeName() override { return "AskProbe"; }
  char canRunInParallel(QString, bool* canRun) override {
    std::lock_guard<std::mutex> lock(recordMutex());
    AskRecord& r = askRecords()[boxId];
    ++r.asked;
    r.initBeforeAsk = r.initBeforeAsk || initComputes().load() > 0;
    *canRun = allow_ != 0;
    return 0;
  }
  bool initCompute() override {
    ++initComputes();
    return false;
  }
  static bool firstStep(ActionItem* a) {
    a->stepFunction = &Pass::step;
    return Pass::step(a);
  }

 private:
  int allow_;
};

class Flood : public TestBox<Flood> {
 public:
  Flood(XMLNode node, GlobalParameters* gp) : TestBox(std::move(node), gp) {
    inputPinCount = 0;
    warnings_ = setting("warnings", 10);
  }
  const char* getTypeName() override { return "Flood"; }
  static bool firstStep(ActionItem* a) {
    auto* self = static_cast<Flood*>(a);
    for (int i = 0; i < self->warnings_; ++i) logWarning(self, "WARNING: a warning.\n");
    return self->abortRun("ERROR: flooded.\n");
  }

 private:
  int warnings_;
};

inline void addContractBoxes(ActionLibrary* library) {
  library->addPrototype(-1, new KeySum(XMLNode(), nullptr));
  library->addPrototype(-1, new CountAtEnd(XMLNode(), nullptr));
  library->addPrototype(-1, new WholePin1(XMLNode(), nullptr));
  library->addPrototype(-1, new AskProbe(XMLNode(), nullptr));
  library->addPrototype(-1, new Flood(XMLNode(), nullptr));
}

}  // namespace runner_test
