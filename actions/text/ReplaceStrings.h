#pragma once
// ReplaceStrings: rewrites text columns of the rows of pin 0 by rules kept per column, and
// cleans the values of its processing columns (TextProcessing).
//
// Rules: whole-value (Global group and the rows of pin 1: a value equal to before becomes
// after, or null when after is null), substring (String group and pin 2: every occurrence,
// pair after pair, case-sensitive; `checks` refuses a repeated before text with another
// after text) and pattern (RegExp group and pin 3: PatternRule, in order). Rule tables on
// pins 1 and 2 hold column, before, after; pin 3 column, pattern, replacement and an optional
// option number. Pins 1 to 3 are read whole at the first step.
//
// Output: the columns of pin 0; every column a rule or the processing names is 'U'; the
// declared sort keeps its entries before the first rewritten column. A whole-value rule that
// does not match leaves a text value's pointer as it came.
//
// Parallel instances: allowed on any partition. The master reads pins 1 to 3 (also when its
// own part of pin 0 is empty) and builds the tables; clones copy them, or build their own
// from the master's rules when the master had no row to resolve names on.

#include <QList>
#include <QString>
#include <QStringList>

#include "actions/text/ReplaceRule.h"
#include "actions/text/RuleTables.h"
#include "actions/text/TextProcessing.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class ReplaceStrings : public ActionItem {
 public:
  ReplaceStrings(XMLNode node, GlobalParameters* gp);
  ~ReplaceStrings() override;

  const char* getTypeName() override { return "ReplaceStrings"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QList<ReplaceRule> globalRules;
  QList<ReplaceRule> stringRules;
  QList<ReplaceRule> regExpRules;
  char checks = 1;
  QString sep = ",";
  QStringList processingColumns;
  TextProcessing processing;

 private:
  struct RunState {
    bool firstPending = true;
    bool tablesBuilt = false;  // `shared` resolved (the master had a first row)
    GatheredRules gathered;    // the master's rules, read by clones
    RuleTables shared;         // the master's tables, never changed once published
    RuleTables tables;         // this instance's working copy
    OneRow* out = nullptr;
    int columns = 0;
    RowBuffer arena{4096};
  };

  static bool step(ActionItem* self);
  bool firstRow(OneRow* row);
  bool cloneFirstRow(OneRow* row);
  bool gather();
  bool resolve(OneRow* row, const GatheredRules& rules);
  bool forward(OneRow* row);

  RunState run_;
  ParallelInstances parallel_;
};
