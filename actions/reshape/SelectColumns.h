#pragma once
// SelectColumns: the rows of pin 0 with a chosen set of columns. Keep mode (keep 1): the
// listed columns in list order; drop mode (keep 0): every column but the listed ones, in
// input order. Names come from the element's children (one name per child, used as written)
// and from column 0 of the rows of pin 1 (trimmed, empty ones skipped), which is read whole
// at the first row. A name listed twice takes the next column of that name
// (framework/ColumnLookup.h); in keep mode a pin-1 name already selected adds nothing.
//
// The declared sort keeps its leading entries whose column is selected once; values pass
// through as pointers.
//
// Parallel instances: always allowed. The master reads pin 1 (also when its own part of pin 0
// is empty); clones take its selection, or select from its pin-1 names on their own first row
// when the master had none.

#include <QString>
#include <QStringList>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"

class SelectColumns : public ActionItem {
 public:
  SelectColumns(XMLNode node, GlobalParameters* gp);
  ~SelectColumns() override;

  const char* getTypeName() override { return "SelectColumns"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  char fullTableRequiredToComputeMetas(int pin, bool* required) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  char keep = 1;
  QStringList columns;

 private:
  struct RunState {
    bool firstPending = true;
    QStringList pinOneNames;     // read by the master, also for clones whose rows differ
    bool selectedReady = false;  // `selected` and the description hold (master: for clones)
    std::vector<int> selected;   // per output column, the input column it shows
    OneRow* out = nullptr;
  };

  static bool step(ActionItem* self);
  bool startMaster(OneRow* first);
  bool startClone(OneRow* first);
  bool readNamesOfPinOne();
  bool select(const OneRow& first, const QStringList& pinOneNames);
  void describe(const OneRow& first);
  void emitRow(const OneRow& row);

  RunState run_;
  ParallelInstances parallel_;
};
