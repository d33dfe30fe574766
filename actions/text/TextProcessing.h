#pragma once
// TextProcessing: the optional cleaning steps ReplaceStrings applies to a value before its
// rules (or alone, for columns no rule names).
//
// The enabled steps run in one fixed order, whatever the order of the attributes:
//   trim (myTrim), punctuation (removePonctuation), unAccent (form D, then marks Mn/Mc and
//   U+007F..U+009F dropped), replaceNonLatin1 (code units >= U+00FF become spaces), simplify
//   (U+0000 and U+007F..U+00A0 become spaces, then QString::simplified), capitalize
//   (toUpper), lowercase (toLower), titleCase (first character and every character after
//   white space, '-' or U+007F..U+009F to title case, the others to lower case), caseFolded,
//   removeFirst (mid; a count beyond the length gives null), removeLast (chop), truncate.
// Characters are UTF-16 code units; counts of 0 or less do nothing. Lone surrogates pass
// through unchanged. A null text stays null except where a host step decides otherwise.
//
// Thread safety: processText only reads the options; instances may share one.

#include <QString>

class SaveStream;
class XMLNode;
class ActionItem;

struct TextProcessing {
  char trim = 0;
  char punctuation = 0;
  char unAccent = 0;
  char replaceNonLatin1 = 0;
  char simplify = 0;
  char capitalize = 0;
  char lowercase = 0;
  char titleCase = 0;
  char caseFolded = 0;
  int removeFirst = 0;
  int removeLast = 0;
  int truncate = 0;

  // Reads the options from the attributes of `element` (absent: off, 0); `owner` receives
  // the warning of a value that does not convert.
  void read(const XMLNode& element, ActionItem* owner);
  // " trim='1'"... for the options that are on, in the order of the element's form.
  void writeAttributes(SaveStream& out) const;
  bool anyEnabled() const;

  QString processText(const QString& text) const;
};
