#pragma once
// FingerprintAction: what ActionCRC and ActionMD5 share: the settings that choose the
// columns, the first step (selection by the master, copied by clones), the appended column
// and the per-row loop. A subclass gives its messages and writes the fingerprint of a row.
//
// Output: every input column unchanged, plus one column named `name` (the engine's default
// meta-type of a new column, 'U'), pointing at a value the instance rewrites per row.
//
// Parallel instances: allowed on any partition. The master reads pin 1 (also when its own
// part of pin 0 is empty) and selects; clones wait for it and copy the selection.

#include <QString>
#include <QStringList>
#include <vector>

#include "actions/text/FingerprintColumns.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class FingerprintAction : public ActionItem {
 public:
  FingerprintAction(XMLNode node, GlobalParameters* gp, const char* defaultName);
  ~FingerprintAction() override;

  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;

  // --- settings
  QStringList columns;
  char minusMode = 1;
  char noError = 0;
  QString name;

 protected:
  // Before the selection, in every instance; true after an error (logged).
  virtual bool prepareInstance() { return false; }
  virtual SelectionMessages messages() const = 0;
  // Points output column `column` of `out` at this row's fingerprint.
  virtual void fingerprint(const OneRow& row, OneRow* out, int column) = 0;
  // Saves the common attributes (after saveAI) in their element order.
  void saveSelection(SaveStream& out, const char* defaultName);
  // Ends the element: the column list and the closing tag.
  void saveColumns(SaveStream& out, const char* tag);

  DigestRecord record_;
  RowBuffer arena_{4096};

 private:
  struct RunState {
    bool gathered = false;
    QStringList pinNames;
    std::vector<int> selection;  // the master's, read by clones
    bool selected = false;
    int inputColumns = 0;
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool select(OneRow* first, const QStringList& pinNames);
  void startRows(OneRow* first, const std::vector<int>& selection);
  bool forward(OneRow* row);

  RunState run_;
  ParallelInstances parallel_;
};
