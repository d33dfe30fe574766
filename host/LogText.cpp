/*
 * Turns a log entry into the text to show. logLine has readableLogText shorten long quoted values
 * and add the level word where it is lacking, then ends the text with a line break and puts the
 * box name in front.
 */
#include "host/LogText.h"

#include "host/api/MainUI.h"

namespace {

bool startsWithWord(const QString& text, int from, const QString& word) {
  if (text.size() - from < word.size()) return false;
  if (QStringView(text).mid(from, word.size()).compare(word, Qt::CaseInsensitive) != 0)
    return false;
  const int after = from + word.size();
  // The word must end here: INFORMATION does not count as INFO, while "INFO:" does.
  return after == text.size() || !text[after].isLetter();
}

}  // namespace

QString cutLongQuotedValues(const QString& text) {
  QString out;
  int copied = 0;
  for (int i = 0; i < text.size(); ++i) {
    const QChar quote = text[i];
    if (quote != '\'' && quote != '"') continue;
    // An apostrophe inside a word (don't) opens nothing, nor closes anything (O'Brien).
    if (i > 0 && text[i - 1].isLetterOrNumber()) continue;
    int close = text.indexOf(quote, i + 1);
    // A quote followed by a letter or digit does not close the value, so 'O'Brien' runs to its
    // last quote.
    while (close >= 0 && close + 1 < text.size() && text[close + 1].isLetterOrNumber())
      close = text.indexOf(quote, close + 1);
    const int end = close < 0 ? text.size() : close;
    const int length = end - (i + 1);
    if (length > kMaxQuotedLength) {
      if (out.isNull()) out.reserve(text.size() < 4096 ? text.size() : 4096);
      // copied is how far the input has been carried over. For a 300-character value opened at
      // index 10, this appends up to index 130, then the note, and copying resumes at the closing
      // quote, index 311.
      out += QStringView(text).mid(copied, i + 1 + kKeptQuotedLength - copied);
      out += QString("... (%1 characters)").arg(length);
      copied = end;
    }
    if (close < 0) break;
    i = close;
  }
  // end lies beyond the opening quote, so copied is still 0 only when nothing was cut.
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

const char* logLevelWord(int level) {
  return level == 1 ? "ERROR" : level == 2 ? "WARNING" : "INFO";
}

QString readableLogText(int level, const QString& text) {
  QString cut = cutLongQuotedValues(text);
  int first = 0;
  while (first < cut.size() && cut[first].isSpace() && cut[first] != '\n') ++first;
  const QString word = QString::fromLatin1(logLevelWord(level));
  if (startsWithWord(cut, first, word)) return cut;
  // Leading blanks are dropped, but a leading line break ended the skip above and is kept.
  return word + ": " + cut.mid(first);
}

QString logLine(const LogEntry& entry) {
  QString text = readableLogText(entry.level, entry.text);
  if (!text.endsWith('\n')) text += '\n';
  if (!entry.box.isEmpty()) text = entry.box + ": " + text;
  return text;
}
