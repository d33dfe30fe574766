#pragma once
// How a log entry reads where a person or a script sees it (the command line's stderr).
//
// Every line carries its level word: ERROR (level 1), WARNING (level 2), INFO (other levels).
// A text that starts with its own level's word (in any case: "ERROR in 'Join': ...",
// "Error in 'flatten' ...") keeps it; any other gets it in front ("ERROR: Cannot find column
// ..."), so that a search for ERROR finds every error. A quoted value ('...' or "...") of more
// than kMaxQuotedLength characters is cut to its first kKeptQuotedLength characters, followed
// by "..." and its length, so that one huge value does not bury the message.

#include <QString>

struct LogEntry;

inline constexpr int kMaxQuotedLength = 200;
inline constexpr int kKeptQuotedLength = 120;

// "ERROR", "WARNING" or "INFO".
const char* logLevelWord(int level);
// The text with every quoted value longer than kMaxQuotedLength cut (a quote that never
// closes runs to the end of the text).
QString cutLongQuotedValues(const QString& text);
// The text with its level word and its long quoted values cut.
QString readableLogText(int level, const QString& text);
// The entry as the command line prints it: "BOX: " (when the entry has a box), the readable
// text, a line break at the end.
QString logLine(const LogEntry& entry);
