#include "io/PathProblem.h"

#include <QDir>
#include <QFileInfo>

namespace kestrilo::io {

QString fileInsteadOfDirectory(const QString& path) {
  const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  // Every proper prefix ending at a separator, shortest first.
  for (int slash = absolute.indexOf('/', 1); slash > 0; slash = absolute.indexOf('/', slash + 1)) {
    const QFileInfo part(absolute.left(slash));
    if (!part.exists()) return QString();
    if (!part.isDir()) return part.filePath();
  }
  return QString();
}

QString directoryProblem(const QString& path) {
  const QString file = fileInsteadOfDirectory(path);
  if (!file.isEmpty()) return QString("'%1' is a file, not a directory").arg(file);
  const QString directory = QFileInfo(path).absolutePath();
  if (!QFileInfo(directory).isDir())
    return QString("the directory '%1' does not exist").arg(directory);
  return QString();
}

}  // namespace kestrilo::io
