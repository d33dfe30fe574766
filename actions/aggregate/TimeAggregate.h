#pragma once
// TimeAggregate: one output row per event of pin 0 that describes the event's past: for every
// variable and every time window, counts, extremes, sums, means, deviations, first and last
// values and a trend slope over the window's events, and, for target columns, whether a
// flagged event follows within a horizon. Events are grouped into partitions (runs of equal
// colPartition values); windows never reach across a partition. The engine is
// window/TimeWindowEngine.h; this class parses the settings and lays out the output.
//
// Settings: colEventTime ("EventTime"), timeWindows (";"-separated "END" or "START-END",
// variables expanded), minTimeWindows ("0", percent of a window's length it must span),
// colPartition, colKey, colWeight, hasCounts, outputOriginalVar (1), checkSort (1), cbAction
// (0: a variable or target that is not a number stops the run), timeWindowTarget (H),
// timeWindowNoTarget (U, "0"), excludeCurrTimeFromTarget (1); <OutputVars> with one <v name=...
// op='1'.../> per variable, <Targets> a list of target columns. Pin 1 (optional): rows
// (variable, operator) that add operators.
//
// Output (the input columns are not passed through): the variables' current values
// (outputOriginalVar), per variable, window and operator one 'F' column (name + suffix +
// window tag), per window a count (hasCounts), per target a 'K' column name + "_target", the
// event time, the weight, the key and the partition value as text.
//
// Windows must start at 0 or later and end after they start; within a partition the event
// times must not decrease (checked on every event, whatever checkSort says).
//
// Parallel instances: only on colPartition, so that each instance sees whole partitions. The
// master reads pin 1 (even when its own share of pin 0 is empty) and shares its rows; every
// instance then resolves the columns on its own first row.

#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

#include "actions/aggregate/TimeAggregateFeed.h"
#include "actions/aggregate/window/TimeWindowEngine.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"

class TimeAggregate : public ActionItem {
 public:
  TimeAggregate(XMLNode node, GlobalParameters* gp);
  ~TimeAggregate() override;

  const char* getTypeName() override { return "TimeAggregate"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  struct Variable {
    QString name;
    unsigned ops = 0;  // opBit()s of kestrilo::WindowOp
  };

  // --- settings
  QString colEventTime;
  QString timeWindows;
  QString minTimeWindows;
  QString colPartition;
  QString colKey;
  QString colWeight;
  char hasCounts = 0;
  char outputOriginalVar = 1;
  char checkSort = 1;
  int cbAction = 0;
  QString timeWindowTarget;
  QString timeWindowNoTarget;
  char excludeCurrTimeFromTarget = 1;
  std::vector<Variable> outputVars;
  QStringList targets;

 private:
  struct RunState {
    std::vector<std::pair<QString, QString>> pin1;  // (variable, operator) rows of pin 1
    bool pin1Sorted = true;
    std::vector<Variable> variables;
    std::vector<int> variableColumns;
    kestrilo::WindowPlan plan;
    kestrilo::FeedColumns columns;
    kestrilo::TimeWindowEngine engine;
    kestrilo::TimeAggregateFeed feed;
    OneRow* out = nullptr;
    int keyOut = -1;
    int partitionOut = -1;
    bool describeOnly = false;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool readPin1();
  bool prepare(OneRow* first);
  bool parseWindows(std::vector<kestrilo::TimeWindow>* windows);
  bool resolveVariables(OneRow* first);
  bool resolveTargets(OneRow* first);
  void describeOutput();
  bool emitNext();
  bool fail(const QString& message);

  RunState run_;
  ParallelInstances parallel_;
};
