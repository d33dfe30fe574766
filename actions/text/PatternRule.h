#pragma once
// PatternRule: one compiled regular-expression rule of ReplaceStrings, rewriting the working
// text of its column's slot in place.
//
// Option 0..23 = 12c + 6m + 3f + s: s picks the syntax (0 QRegExp::RegExp2, 1 RegExp,
// 2 W3CXmlSchema11), f = 1 replaces the first match only, m = 1 matches minimally, c = 1 is
// case-sensitive (else insensitive). Searches anchor the caret at the start of the text.
//
// Without captures the after text replaces each match as it stands. With captures it is split
// at `sep` into one replacement per capture (cut or padded with null texts to the capture
// count, with a warning when the counts differ); in each, "\\" gives one backslash and "\d"
// (d <= captures) the text of capture d (0: the whole match). Only the captured parts of a
// match are replaced; a capture that did not take part ends the rewriting of the value.
// Captures that start before the end of the previous one replace nothing of what was
// already copied. Patterns of FastPattern's search subset (RegExp2 syntax, greedy) run on
// ASCII texts through it; every other text goes to QRegExp.
//
// Thread safety: a rule is used by one instance; clones take copies.

#include <QRegExp>
#include <QString>
#include <QStringList>
#include <vector>

#include "actions/text/FastPattern.h"
#include "actions/text/ReplaceRule.h"

class ActionItem;

class PatternRule {
 public:
  // Compiles `rule` for the slot at position `slot`. On an invalid pattern or an option
  // outside 0..23 returns false and sets *error (a complete message naming `column`). The
  // capture-count warning is logged through `owner` (when not null).
  bool compile(const ReplaceRule& rule, const QString& sep, int slot, const QString& column,
               ActionItem* owner, QString* error);

  int slot() const { return slot_; }
  int captureCount() const { return captures_; }
  void bind(QString* working) { working_ = working; }
  // Rewrites the bound working text (a null one is left as it is).
  void apply() { rewrite(*working_); }
  void rewrite(QString& text);
  // Whether ASCII texts are matched by FastPattern (the same answers, faster).
  bool hasFastPath() const { return static_cast<bool>(fast_); }
  // Drops the fast path: every text goes to QRegExp (for tests that compare the two).
  void dropFastPath() { fast_ = FastMatch(); }

 private:
  template <class Matcher>
  void rewriteWith(QString& text, Matcher& m);
  template <class Matcher>
  void appendExpanded(int replacement, const QString& text, const Matcher& m);

  QRegExp expression_;
  FastMatch fast_;
  int mode_ = 0;  // bit 0: first match only; bit 1: the expression has captures
  QString plain_;
  QStringList replacements_;
  std::vector<std::vector<int>> references_;
  int captures_ = 0;
  int slot_ = -1;
  QString* working_ = nullptr;
  QString scratch_;
};
