#pragma once
// FilterOnKey: routes every row of pin 0, unchanged, by whether its key columns hold keys of
// the key column of pin 1: output pin 0 when all do, pin 2 when none does, pin 1 when some
// do. The first step reads every pin-1 key into a KeyIndex (no payload).
//
// Settings: checkUniquePKInSlaves (1: a key twice on pin 1 stops the run), truncate (0: with
// 1 the action ends after the first row sent to pin 2), approximate (1, stored only),
// slaveKey, and the element's list of pin-0 key columns (older graphs: the attribute mainKey,
// read when the list is empty, never saved). Keys compare exactly: 'K' and 'F' by their bits,
// texts by their code units, a null text finds a null text. Without truncate, rows are read a
// run at a time and their keys looked up together (KeyIndex's many-key walk); they still go
// out in input order.
//
// Parallel instances (truncate 0): the master reads pin 1 and builds the index even when its
// own part of pin 0 is empty; clones wait for it, then only read the index. Every path of
// the master's first step releases the clones; the master destroys the index in endCompute
// only after every clone has ended.

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "actions/join/KeyIndexForms.h"
#include "actions/join/LookupRun.h"
#include "actions/join/SlaveKeyLoader.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "storage/KeyIndex.h"

class FilterOnKey : public ActionItem {
 public:
  FilterOnKey(XMLNode node, GlobalParameters* gp);
  ~FilterOnKey() override;

  const char* getTypeName() override { return "FilterOnKey"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  char checkUniquePKInSlaves = 1;
  char truncate = 0;
  char approximate = 1;
  QString slaveKey;
  QStringList keys;

 private:
  // Sends one pin-0 row on; the result is the step's.
  using RowFunction = bool (*)(FilterOnKey* self, OneRow* row);

  // Built by the master (or a lone instance), only read by its clones.
  struct SlaveKeys {
    bool empty = false;         // pin 1 had no row
    bool describeOnly = false;  // the host asked only for the output descriptions
    kestrilo::SlaveKey key;
    std::unique_ptr<kestrilo::KeyIndex> index;
  };
  struct RunState {
    bool prepared = false;  // set by initCompute, cleared by endCompute
    const SlaveKeys* slave = nullptr;
    bool mainReady = false;
    std::vector<int> keyColumns;  // pin-0 key columns, in list order
    RowFunction rowFunction = nullptr;
    StepFunction steady = nullptr;
    // Rows read ahead with their output pins, sent on one per step.
    kestrilo::LookupRun ahead;
    int pins[kestrilo::LookupRun::kRows] = {};
    int aheadNext = 0;
  };

  static bool firstStep(ActionItem* self);
  static bool finishedStep(ActionItem* self);
  template <const char* (*Find)(const kestrilo::KeyIndex&, const char*)>
  static bool singleKeyStep(ActionItem* self);
  static bool generalStep(ActionItem* self);
  static bool describeRow(FilterOnKey* self, OneRow* row);
  static bool toPinTwo(FilterOnKey* self, OneRow* row);
  template <const char* (*Find)(const kestrilo::KeyIndex&, const char*)>
  static bool singleKeyRow(FilterOnKey* self, OneRow* row);
  template <const char* (*Find)(const kestrilo::KeyIndex&, const char*)>
  static bool testRow(FilterOnKey* self, OneRow* row);
  using FindMany = void (*)(const kestrilo::KeyIndex&, const char* const*, int, const char**);
  template <FindMany findMany>
  static bool aheadStep(ActionItem* self);
  template <FindMany findMany>
  bool readAhead();
  template <const char* (*Find)(const kestrilo::KeyIndex&, const char*), FindMany findMany>
  void pickSteps(bool single);

  bool masterStart(OneRow* first);
  bool cloneStart(OneRow* first);
  bool stopMaster();
  bool loadKeys(OneRow* slaveFirst);
  bool prepareMain(OneRow* first);
  bool route(OneRow* row, int pin);

  SlaveKeys slave_;
  RunState run_;
  ParallelInstances parallel_;
};
