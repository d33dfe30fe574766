#pragma once
// The files a file setting names: a path, or a path whose last part is a wildcard pattern
// (* ? [...], QRegExp's wildcard syntax) that lists the matching regular files of its
// directory in name order. A zip member name (ARCHIVE.zip@MEMBER) is taken as written.

#include <QStringList>

namespace kestrilo::files {

// The paths, each its directory followed by the name; an empty list when a pattern matches
// nothing.
QStringList listFiles(const QString& fileName);

}  // namespace kestrilo::files
