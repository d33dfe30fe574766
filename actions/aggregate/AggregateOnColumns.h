#pragma once
// AggregateOnColumns: for every row of pin 0, aggregates across columns of that same row —
// sums, means, extremes, counts, deviations, products, text extremes, first and last values,
// distinct and most common values — appended after the row's own columns, one column per
// operator of every definition (OneSum.h). Definitions come from the element's children and
// from an optional definition table on pin 1 (name, column, operator; runs of equal names
// form one definition), read whole before the first output row.
//
// Settings: abortIfMissing (1: a listed column that does not exist stops the run; 0: a warning,
// and the definition reads the columns that exist), checkSort (1: pin 1 must declare a sort on
// its first column), omitSuffix (0: a definition of one operator names its column varName).
// Messages name the action 'SumOnColumns', its older name.
//
// Parallel instances: on any partition column, each output row depending on its input row
// alone. The master reads pin 1 (even when its own share of pin 0 is empty) and shares its
// definitions; every instance resolves the columns on its own first row and owns its cells.

#include <QString>
#include <QStringList>
#include <vector>

#include "actions/aggregate/OneSum.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class AggregateOnColumns : public ActionItem {
 public:
  AggregateOnColumns(XMLNode node, GlobalParameters* gp);
  ~AggregateOnColumns() override;

  const char* getTypeName() override { return "AggregateOnColumns"; }
  QStringList getAlternativeNames() override { return {"defaultactions.sumoncolumns"}; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  char fullTableRequiredToComputeMetas(int pin, bool* required) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  char abortIfMissing = 1;
  char checkSort = 1;
  char omitSuffix = 0;
  std::vector<kestrilo::OneSum> definitions;  // from the element

 private:
  struct RunState {
    std::vector<kestrilo::OneSum> xml;  // this run's copies of the element's definitions
    // Pin 1's definitions as read: the master's is only read once published (clones copy it).
    std::vector<kestrilo::OneSum> table;
    std::vector<kestrilo::OneSum> pin1;  // this instance's copy, resolved
    int inputColumns = 0;
    OneRow* out = nullptr;
    RowBuffer arena{0};
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool readPin1();
  bool resolve(OneRow* first, std::vector<kestrilo::OneSum>* list);
  bool prepare(OneRow* first);
  bool handle(OneRow* row);
  bool fail(const QString& message);

  RunState run_;
  ParallelInstances parallel_;
};
