#pragma once
// parseNumber: the conversion of UTF-16 text to a double that the actions and the engine's
// sort checks share. Its results, including the failure values 4294967294.0 (nothing but
// blanks) and 4294967295.0 (not a number), are fixed: callers rely on them.

#include <QString>

// `units` is the address of the first code unit (it need not be aligned: code units are read
// with memcpy); `count` the number of code units.
double parseNumber(const char* units, bool* ok, int count);
// A null QString gives 4294967295.0 with *ok false.
double parseNumber(const QString& text, bool* ok);
