#pragma once
// Text cleaning steps offered to the text actions. Each takes a text and returns a new one;
// a null text gives a null text, an empty text an empty (not null) one. Thread-safe.

#include <QString>

// Removes leading and trailing white space: every character for which QChar::isSpace() holds
// (tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000 and the other separators), plus the invisible U+200B (zero-width space) and
// U+FEFF (byte-order mark, often left at the start of a file's first field). Inner white
// space is kept. A text of white space only gives the empty text.
QString myTrim(const QString& text);

// Removes every character of the Unicode punctuation categories (QChar::isPunct: Pc, Pd, Ps,
// Pe, Pi, Pf, Po), outside the Basic Multilingual Plane too (judged per code point, so
// surrogate pairs are kept or dropped whole). Symbols are kept: + < = > | ~ ^ ` $ and the
// other math, currency and modifier symbols are not punctuation. Nothing is put in the
// place of a removed character.
QString removePonctuation(const QString& text);

// A deep copy that shares no storage with `text` (also not with raw data it was made from
// by QString::fromRawData), so it stays valid when that memory changes.
QString detach(const QString& text);
