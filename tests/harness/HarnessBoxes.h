#pragma once
// The boxes around the action under test in the harness's graphs: a source that makes the
// rows of a Table ready, and a sink that records what reaches it.
//
//   TableSource   no input pin, one output pin described as the table; one row per step. In a
//                 description-only pass it stops after the first row, as the engine's sources
//                 do, unless the engine runs it in full (a pin read whole).
//   RecordingSink one input pin, no output pin; reads its pin to the end in every pass and
//                 keeps each row's encoded values and text in a PinOutput.
//
// Both keep pointers to the Table or PinOutput given, which must outlive the run.

#include "host/api/ActionItem.h"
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
