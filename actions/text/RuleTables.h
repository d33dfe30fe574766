#pragma once
// RuleTables: the per-column tables ReplaceStrings builds at its first step from its rules,
// and the rewriting of one row with them.
//
// Building order (it decides which table applies the text processing of a column, and which
// messages come first): processing columns, Global rules, pin 1, String rules, pin 2, RegExp
// rules, pin 3, then the processing columns no table claimed. A column has at most one table
// of each kind; a column of meta-type 'F' named anywhere is an error.
//
// Rewriting reads every value from the input row and writes, in this order, the whole-value
// tables, the substring tables, the pattern slots and the processing-only columns; the last
// kind that writes a column decides. Untouched values keep their input pointers.
//
// Lifetime: built once per run by the master (or a lone instance); a clone takes a copy and
// rebinds its pattern rules to its own slots. Not thread-safe; copies are independent.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <string>
#include <vector>

#include "actions/text/PatternRule.h"
#include "actions/text/ReplaceRule.h"
#include "actions/text/TextProcessing.h"
#include "actions/text/ValueLookup.h"
#include "host/api/MetaInfo.h"

class ActionItem;
class OneRow;
class RowBuffer;

// The rules of ReplaceStrings before their columns are resolved: the element's groups and the
// rows of the rule tables on pins 1 to 3 (each row one rule for one column).
struct GatheredRules {
  QList<ReplaceRule> element[3];  // Global, String, RegExp
  QList<ReplaceRule> pins[3];     // pins 1, 2, 3
  QString pinError[3];            // a table too narrow: reported when its turn comes
};

// The message for a rule table on `pin` (1..3) with fewer than 3 columns.
const char* narrowPinMessage(int pin);

struct RuleSettings {
  const QStringList* processingColumns;
  const TextProcessing* processing;
  char checks;
  QString sep;
};

class RuleTables {
 public:
  // Resolves the rules on the first row's description; false after an error (logged through
  // `owner`, the run aborted).
  bool build(const OneRow& first, const RuleSettings& settings, const GatheredRules& rules,
             ActionItem* owner);
  // Points every pattern rule at its own slot's working text; after build and after a copy.
  void bindPatterns();
  // The output description: rewritten columns become 'U'; the declared sort keeps only the
  // entries before the first rewritten column.
  void describe(const OneRow& first, OneRow* out) const;
  void rewrite(const OneRow& in, OneRow* out, RowBuffer* arena);

 private:
  struct ValueMapTable {
    QHash<QString, int> map;         // before text -> index in `after`
    std::vector<std::string> after;  // encoded after texts
    QSet<QString> nulls;
    ValueLookup lookup;  // map's entries, then the nulls' (-1): what rows are looked up in
    QHash<QString, QString> afterText;  // for the conflict check
    int column = -1;
    bool process = false;
    bool integer = false;
  };
  struct SubstringTable {
    QStringList before;
    QStringList after;
    int column = -1;
    bool process = false;
  };
  struct PatternSlot {
    int column = -1;
    bool process = false;
    QString working;
  };

  bool checkColumn(const OneRow& row, int column, ActionItem* owner);
  int findColumn(const OneRow& row, const QString& name, ActionItem* owner);
  bool claim(int column);
  bool addValueRule(const OneRow& row, const QString& name, const QString& before,
                    const QString& after, ActionItem* owner);
  bool addSubstringRule(const OneRow& row, const QString& name, const QString& before,
                        const QString& after, ActionItem* owner, char checks);
  bool addPatternRule(const OneRow& row, const QString& name, const ReplaceRule& rule,
                      ActionItem* owner, const QString& sep);
  QString valueText(const OneRow& in, int column, bool process);

  std::vector<ValueMapTable> valueMaps_;
  std::vector<SubstringTable> substrings_;
  std::vector<PatternSlot> slots_;
  std::vector<PatternRule> patterns_;
  std::vector<int> processingOnly_;
  QHash<int, int> claims_;  // processing column -> its own index, -1 once a table took it
  QHash<int, int> valueMapOf_, substringOf_, slotOf_;
  std::vector<char> rewritten_;  // per input column
  TextProcessing processing_;
};
