#pragma once
// ReplaceRule: one rule of ReplaceStrings as its element stores it, and the element form of a
// list of rules.
//
// Element form of one kind (Global, String or RegExp), rules in list order, consecutive rules
// with equal vars lists sharing one group:
//   <Group><vars><i>col</i>...</vars>
//   <replacements>
//   <r [option='N']><s>before</s>
//   <d>after</d>
//   </r>
//   ...</replacements></Group>
// Reading accepts any tag for the groups and for the rules. A rule's after text written empty
// reads back as null (no text), which whole-value rules take as "becomes null".

#include <QList>
#include <QString>
#include <QStringList>

class SaveStream;
class XMLNode;

struct ReplaceRule {
  QStringList vars;  // the columns the rule applies to
  QString before;
  QString after;   // may be null
  int option = 0;  // pattern rules only: 0..23
};

// The rules of a kind's element (every child a group); an empty node gives none.
QList<ReplaceRule> readRuleGroups(const XMLNode& kind);
void writeRuleGroups(SaveStream& out, const QList<ReplaceRule>& rules);
