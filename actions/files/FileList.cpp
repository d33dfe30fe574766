/*
 * Expands a path whose last part holds a wildcard into the matching names of its directory, and
 * returns any other path as it is, without checking that it exists.
 */
#include "actions/files/FileList.h"

#include <QDir>
#include <QFileInfo>

namespace kestrilo::files {

QStringList listFiles(const QString& fileName) {
  if (fileName.contains(".zip@") || fileName.contains(".xlsx@")) return {fileName};
  const int slash = fileName.lastIndexOf('/');
  const QString name = fileName.mid(slash + 1);
  if (!name.contains('*') && !name.contains('?') && !name.contains('[')) return {fileName};
  const QString dir = slash >= 0 ? fileName.left(slash + 1) : QString();
  QStringList paths;
  const QStringList names =
      QDir(dir.isEmpty() ? "." : dir)
          .entryList(QStringList(name), QDir::Files | QDir::Hidden, QDir::Name);
  for (const QString& n : names) paths << dir + n;
  return paths;
}

}  // namespace kestrilo::files
