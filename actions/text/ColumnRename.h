#pragma once
// ColumnRename: renames columns of pin 0 and passes its rows on unchanged.
//
// Renames, in this order: the before/after rows of the table on pin 1, the element's before
// and after lists, the quick rename (prefix + name with `search` replaced by `replace` +
// suffix, for each column of the QuickRename list), then `caseMode` on every name (1 upper,
// 2 lower, 3 capitalised words). With `mode` 1 a before text is looked up among the input's
// names after variable expansion, or is a position ">#N" (0 <= N < columns; anything else is
// an error); with `mode` 0 it is looked up as written among the names renamed so far. A
// column that is not found is an error, or, with `addMissingColumns`, added after the input
// columns as a 'U' column of nulls (in the order the renames name them).
//
// The default of `mode` follows the graph document's version (the root's `version`
// attribute): 0 for documents older than 3.87, 1 for newer ones, for documents that state no
// version, and for boxes built without a document.
//
// Parallel instances: allowed on any partition. The master reads pin 1 (also when its own
// part of pin 0 is empty) and names the output; clones take its description.

#include <QString>
#include <QStringList>
#include <QVector>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"

class ColumnRename : public ActionItem {
 public:
  ColumnRename(XMLNode node, GlobalParameters* gp);
  ~ColumnRename() override;

  const char* getTypeName() override { return "ColumnRename"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  char fullTableRequiredToComputeMetas(int pin, bool* required) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // The default of `mode` for a box of a document of version `documentVersion` (0: none
  // stated).
  static char defaultMode(const GlobalParameters* gp);

  // --- settings
  QVector<QString> before;
  QVector<QString> after;
  char addMissingColumns = 1;
  int caseMode = 0;
  char mode = 1;
  QString prefix;
  QString suffix;
  QString search;
  QString replace;
  QVector<QString> quickList;

 private:
  struct RunState {
    bool firstPending = true;
    bool gathered = false;
    QVector<QString> pinBefore, pinAfter;  // the rename table of pin 1, read by clones
    QStringList added;                     // names of the columns of nulls
    int columns = 0;
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool gatherPin1();
  bool prepare(OneRow* first, const RunState& table);
  bool renameOne(OneRow* first, const QString& from, const QString& to);
  QString cased(const QString& name) const;
  bool forward(OneRow* row);

  RunState run_;
  ParallelInstances parallel_;
};
