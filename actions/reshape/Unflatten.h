#pragma once
// Unflatten: turns a wide table back into a long one. Sets of equally many columns of pin 0
// (the element's `sets`, then those of the table on pin 1) each give one output row per input
// row: the set's columns under common names (newNames, or the first set's column names), the
// set's name (addSetName, in the column setColumnName) and the `common` columns.
//
// Pin 1, read whole at the first row: two columns (set name, one column name; consecutive
// rows of one name form a set), or one column (each name a set of the column of that name).
// skipNulls: for sets of one column, no row when its value is null (but the description-only
// pass makes its one row ready whatever the first set holds).
//
// Parallel instances: always allowed; the master reads pin 1 (also without rows of its own)
// and clones copy its sets.

#include <QString>
#include <QStringList>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class Unflatten : public ActionItem {
 public:
  Unflatten(XMLNode node, GlobalParameters* gp);
  ~Unflatten() override;

  const char* getTypeName() override { return "Unflatten"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  char fullTableRequiredToComputeMetas(int pin, bool* required) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  struct Set {
    QString name;
    QStringList columns;
    std::vector<int> positions;         // on pin 0
    const char* encodedName = nullptr;  // the set-name column's value
  };

  // --- settings
  char addSetName = 1;
  QString setColumnName;
  QString newNames;
  char skipNulls = 0;
  char checkSort = 1;
  QStringList common;
  std::vector<Set> sets;  // from the element

 private:
  struct RunState {
    bool firstPending = true;
    std::vector<Set> sets;      // the element's, then pin 1's
    bool setsReady = false;     // `sets` resolved (in a master: for its clones to copy)
    std::vector<int> common;    // positions on pin 0
    std::size_t next = 0;       // the set the next output row comes from
    int width = 0;              // columns per set
    bool skipNullSets = false;  // skipNulls with sets of one column
    char setType = 'U';         // with skipNullSets, the meta-type of the set column
    OneRow* out = nullptr;
    OneRow* row = nullptr;  // the input row whose sets are being emitted
    RowBuffer names{256};   // the encoded set names
  };

  static bool firstStep(ActionItem* self);
  static bool emitStep(ActionItem* self);
  bool startMaster(OneRow* first);
  bool startClone(OneRow* first);
  bool readSets();
  bool checkSets();
  bool resolve(const OneRow& first);
  void emitNext(OneRow* row, bool skippable = true);

  RunState run_;
  ParallelInstances parallel_;
};
