#pragma once
// The boxes around the action under test in the harness's graphs: a source that makes the
// rows of a Table ready, a sink that records what reaches it, and the recorder of what the
// action makes ready.
//
//   TableSource   no input pin, one output pin described as the table; one row per step. In a
//                 description-only pass it stops after the first row, as the engine's sources
//                 do, unless the engine runs it in full (a pin read whole).
//   RecordingSink one input pin, no output pin; reads its pin to the end in every pass and
//                 keeps each row's encoded values and text in a PinOutput.
//   OutputRecorder the runner's observer of one instance of the action under test: every row
//                 it makes ready, in its PinOutputs, as made ready (even when the run stops
//                 before the rows travel on).
//
// All keep pointers to the Table or PinOutputs given, which must outlive the run.

#include "host/api/ActionItem.h"
#include "host/run/RowObserver.h"
#include "tests/harness/ActionHarness.h"

namespace harness {

class TableSource : public ActionItem {
 public:
  explicit TableSource(const Table* table);
  const char* getTypeName() override { return "TableSource"; }
  void save(SaveStream&, QString) override {}
  bool initCompute() override;
  bool endCompute() override { return false; }
  void resetCompute() override;
  float computeCompletion() override;
  ActionItem* newInstance(XMLNode, GlobalParameters*, void*) override { return nullptr; }

 private:
  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);

  const Table* table_;
  int next_ = 0;
  std::vector<char*> pointers_;
};

// Appends a row to `out`; the first one gives its description. A null column pointer is the
// null of its meta-type, as the engine takes it.
void recordRow(const OneRow& row, PinOutput* out);

class OutputRecorder : public RowObserver {
 public:
  explicit OutputRecorder(std::vector<PinOutput>* pins) : pins_(pins) {}
  void rowMadeReady(int pin, const OneRow& row) override;

 private:
  std::vector<PinOutput>* pins_;
};

class RecordingSink : public ActionItem {
 public:
  explicit RecordingSink(PinOutput* out);
  const char* getTypeName() override { return "RecordingSink"; }
  void save(SaveStream&, QString) override {}
  bool initCompute() override;
  bool endCompute() override { return false; }
  void resetCompute() override;
  ActionItem* newInstance(XMLNode, GlobalParameters*, void*) override { return nullptr; }

 private:
  static bool step(ActionItem* action);

  PinOutput* out_;
};

}  // namespace harness
