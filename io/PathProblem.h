#pragma once
// Why a path cannot be opened, in words the system's error codes lack: ENOTDIR says only "Not a
// directory", not which part of the path is a file. Used by the file layer, the engine's sinks
// and the graph loader; actions may include it like io/FileSource.h.

#include <QString>

namespace kestrilo::io {

// The first of `path`'s parent directories (from the root down) that exists but is not a
// directory (a regular file, say), empty when there is none.
QString fileInsteadOfDirectory(const QString& path);

// Why no file can be made at `path`: "'DIR' is a file, not a directory", "the directory 'DIR'
// does not exist", or empty when its directory is there.
QString directoryProblem(const QString& path);

}  // namespace kestrilo::io
