#pragma once
// RegularExpressionTest: tests one column of every row of pin 0 against a regular expression
// (QRegExp::RegExp syntax, case-sensitive) that must match the whole value.
//
// `action` 0 routes the rows: matches to pin 0, the others to pin 1. Any other `action`
// keeps every row on pin 0 and appends the 'K' column `result` (1 match, 0 no match). A null
// value counts as no match (`nullIsFalse` 1) or as a match (0) without being tested; an empty
// text is tested like any other. The expression is `regexp` (variables expanded; the e-mail
// pattern when empty), or with `dynamicRE` the value of column `recol` of each row, taken as
// written (an invalid one matches nothing).
//
// A fixed expression of FastPattern's subset tests ASCII text values through PCRE2, which
// answers exactMatch as QRegExp does; other values and expressions go to QRegExp.
//
// Parallel instances: allowed on any partition; each instance holds its own expression.

#include <QRegExp>
#include <QString>
#include <cstdint>
#include <string>

#include "actions/text/FastPattern.h"
#include "host/api/ActionItem.h"

class RegularExpressionTest : public ActionItem {
 public:
  RegularExpressionTest(XMLNode node, GlobalParameters* gp);
  ~RegularExpressionTest() override;

  const char* getTypeName() override { return "RegularExpressionTest"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  static const char* const kEmailPattern;

  // --- settings
  QString column;
  QString regexp;
  char dynamicRE = 0;
  QString recol;
  int action = 0;
  QString result;
  char nullIsFalse = 1;

 private:
  struct RunState {
    int tested = -1;
    int patternColumn = -1;  // -1 without dynamicRE
    int columns = 0;
    QRegExp expression;
    FastMatch fast;  // a fixed expression of FastPattern's subset, for ASCII values
    char testedType = 'U';
    std::u16string scratch;
    QString lastPattern;
    std::uint32_t cell = 0;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool prepare(OneRow* first);
  bool matches(OneRow* row);
  bool handle(OneRow* row);

  RunState run_;
};
