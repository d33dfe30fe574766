/*
 * Provides the disk steps around a commit: flushing a written file, flushing the directory that
 * holds a path, and checking a final name. Problems with the file or the name come back as a
 * Status that names the path, while the directory flush reports nothing.
 */
#include "host/FileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "io/PathProblem.h"

namespace {
QString errnoText() {
  return QString::fromLocal8Bit(std::strerror(errno));
}
}  // namespace

Status syncFile(const QString& path) {
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Status::error(QString("cannot open '%1' to sync it: %2").arg(path, errnoText()));
  const int synced = ::fsync(fd);
  // Taken before close, which may overwrite errno.
  const QString why = synced != 0 ? errnoText() : QString();
  ::close(fd);
  if (synced != 0) return Status::error(QString("cannot sync '%1': %2").arg(path, why));
  return Status::ok();
}

void syncDirectoryOf(const QString& path) {
  int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

Status checkFinalName(const QString& path) {
  QFileInfo info(path);
  // A name that does not exist yet passes; only an existing directory is refused here.
  if (info.isDir()) return Status::error(QString("%1: is a directory, not a file").arg(path));
  if (const QString problem = kestrilo::io::directoryProblem(path); !problem.isEmpty())
    return Status::error(QString("%1: %2").arg(path, problem));
  return Status::ok();
}
