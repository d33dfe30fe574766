#pragma once
// SmoothenRows: passes every row of pin 0 through and appends moving averages and moving sums
// of selected columns over a window of the preceding rows of its partition (a run of rows
// with equal key values; no key: the whole input).
//
// Settings: key (empty), nRows (8, the window's rows, at least 1), skip (0: rows at the start
// of each partition that are not output, but fill the window), delay (0: rows between a row
// and the newest row of its window), decay (1: weight factor from one row of the window to
// the one before it), checkSort (1: the input must declare its sort on key), allowMultithread
// (0), alwaysOutputAvg (0: averages stay null until the window is full; 1: from its first
// row); children <average> and <sum>, the columns (string lists).
//
// Output: the input's columns, then one 'F' column per average column named
// "AVG(delay-(delay+nRows-1))_" + name, then one per sum column ("SUM..."). Values are read
// with colAsDouble: the F null is skipped (a window of nulls averages to null and sums to 0),
// a value that does not convert counts as the default NaN. Sums are exact (MovingWindows.h);
// with decay 1 each row costs the same whatever nRows.
//
// Parallel instances: allowed on key (or on any column with allowMultithread); clones take
// the master's resolved columns and keep their own windows.

#include <QString>
#include <QStringList>
#include <vector>

#include "actions/aggregate/MovingWindows.h"
#include "actions/aggregate/PartitionKey.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"

class SmoothenRows : public ActionItem {
 public:
  SmoothenRows(XMLNode node, GlobalParameters* gp);
  ~SmoothenRows() override;

  const char* getTypeName() override { return "SmoothenRows"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString key;
  int nRows = 8;
  int skip = 0;
  int delay = 0;
  double decay = 1.0;
  char checkSort = 1;
  char allowMultithread = 0;
  char alwaysOutputAvg = 0;
  QStringList average;
  QStringList sum;

 private:
  using ReadValue = double (*)(const OneRow& row, int column);
  struct RunState {
    // Resolved by the master (or a lone instance), copied by clones.
    int inputColumns = 0;
    int keyIndex = -1;
    char keyType = 'U';
    std::vector<int> sources;  // average columns, then sum columns
    std::vector<ReadValue> readers;
    int averages = 0;
    // This instance's own.
    kestrilo::PartitionKey partition;
    kestrilo::MovingWindows windows;
    std::vector<double> results;  // one cell per added column
    bool averagesShown = false;   // the average columns point at their results, not at null
    bool sumsShown = false;
    long long skipLeft = 0;
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool settingsRefused();
  bool prepare(OneRow* first);
  void adoptMaster(const SmoothenRows& master);
  bool startRows();
  void startPartition();
  void showNulls();
  bool handleRow(OneRow* row);

  RunState run_;
  ParallelInstances parallel_;
};
