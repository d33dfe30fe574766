/*
 * Replaces ${name} with the variable's value and, for paths, resolves a relative result against
 * the document's directory. The text is read once from left to right and inserted values are not
 * scanned again, so a value that contains ${x} keeps it.
 */
#include "host/api/GlobalParameters.h"

#include <QDir>
#include <QFileInfo>

QString expandVariables(const QString& text, const GlobalParameters* gp, QStringList* unknown) {
  if (!text.contains('$')) return text;
  QString out;
  out.reserve(text.size());
  for (int i = 0; i < text.size();) {
    if (text[i] == '$' && i + 2 < text.size() && text[i + 1] == '$' && text[i + 2] == '{') {
      // The escape: $${home} gives the literal text ${home}.
      out += "${";
      i += 3;
      continue;
    }
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      int close = text.indexOf('}', i + 2);
      // The name needs at least one character, so ${} and an unclosed ${ are copied as plain text.
      if (close > i + 2) {
        QString name = text.mid(i + 2, close - i - 2);
        auto it = gp ? gp->variables().constFind(name) : QHash<QString, QString>::const_iterator();
        if (gp && it != gp->variables().constEnd()) {
          out += it.value();
        } else {
          // An unknown reference stays in the text as written and is reported once, however often
          // it occurs.
          out += text.mid(i, close - i + 1);
          if (unknown && !unknown->contains(name)) unknown->append(name);
        }
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

QString expandFilePath(const QString& text, const GlobalParameters* gp, QStringList* unknown) {
  QString path = expandVariables(text, gp, unknown);
  if (path.isEmpty() || QDir::isAbsolutePath(path) || !gp || gp->documentPath.isEmpty())
    return path;
  return QDir::cleanPath(QFileInfo(gp->documentPath).absoluteDir().filePath(path));
}
