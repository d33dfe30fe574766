#pragma once
// Accumulator: passes every row of pin 0 through and appends a running sum of one column,
// restarted at each change of an optional partition column.
//
// Settings: colAcc (column to add), outColName ("sum"), startVal ("0", variables expanded at
// the first step), colPartition (empty: one sum over the whole input). The appended column
// is 'F'; its pointer aims at the instance's running sum, so each row shows the sum reached
// after adding it. Null values and texts that are not numbers add nothing.
//
// Parallel instances: allowed when the engine partitions on colPartition; each instance keeps
// its own sum over the whole partitions it sees. Clones take the master's resolved columns.
//
// Where the engine offers it (host/api/BlockIO.h), the rows after the first are read a run at
// a time and handed on with only the sums written (appendedRunReady): the same rows and
// values as row by row.

#include <QString>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"

class Accumulator : public ActionItem {
 public:
  Accumulator(XMLNode node, GlobalParameters* gp);
  ~Accumulator() override;

  const char* getTypeName() override { return "Accumulator"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString colAcc;
  QString outColName;
  QString startVal;
  QString colPartition;

 private:
  using AddValue = void (*)(double* sum, const char* value);
  struct RunState {
    int accIndex = -1;
    int partitionIndex = -1;  // -1: one sum over the whole input
    int inputColumns = 0;
    char partitionType = 'U';
    double startValue = 0.0;
    double sum = 0.0;
    AddValue add = nullptr;
    OneRow* out = nullptr;      // the engine's output row of pin 0, the same for the whole run
    BlockIO* blocks = nullptr;  // set when the rows go a run at a time
    std::vector<char> group;    // encoded partition value of the current group
  };

  static bool firstStep(ActionItem* self);
  static bool plainStep(ActionItem* self);
  static bool partitionedStep(ActionItem* self);
  static bool runStep(ActionItem* self);
  // After the first row: the run path when the engine offers it.
  void chooseRunPath();
  bool prepare(OneRow* first);
  void adoptMaster(const Accumulator& master);
  bool handlePlain(OneRow* row);
  bool handlePartitioned(OneRow* row);

  RunState run_;
  ParallelInstances parallel_;
};
