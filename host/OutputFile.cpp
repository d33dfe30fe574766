/*
 * Writes an output under no name, or a hidden one, and renames it to its final name once its
 * content is synced, so that readers see the old file or the whole new one. createFor() or
 * createUnnamed() opens the descriptor the writes share; commit() runs prepare(), which runs
 * finish(), and either can be called ahead. An empty finalPath_ marks a spill file, and a set
 * tempPath_ is a name on disk that discard() must remove.
 */
#include "host/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "host/FileCalls.h"
#include "io/PathProblem.h"

namespace kestrilo {

namespace {

// Shared by every OutputFile of the process, so that two of them, on whatever threads, do not
// build the same temporary name.
std::atomic<unsigned> temporaryCounter{0};

QString errnoText(int e) {
  return QString::fromStdString(std::generic_category().message(e));
}

// Permission bits of a new file under the process's umask, read without changing it (umask(2)
// would change it for every thread for a moment).
mode_t newFileMode() {
  // Read once and kept, so a later change of the umask is not seen. A line "Umask: 0022" gives
  // 0666 & ~022 = 0644, which is also the result when /proc cannot be read.
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned m;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = static_cast<mode_t>(m);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// A hidden name beside `finalPath` that no file holds yet (checked again by O_EXCL or link).
QString temporaryNameFor(const QString& finalPath) {
  // For /data/out.csv, process 4711 and counter 0 this gives /data/.out.csv.tmp-4711-0.
  const QFileInfo info(finalPath);
  return info.absolutePath() + "/." + info.fileName() + ".tmp-" + QString::number(::getpid()) +
         "-" + QString::number(temporaryCounter.fetch_add(1));
}

bool unnamedFilesUnsupported(int e) {
  // EISDIR: a kernel without O_TMPFILE sees only O_DIRECTORY; the others: the file system.
  return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

}  // namespace

OutputFile::~OutputFile() {
  discard();
}

QString OutputFile::followLinks(const QString& path) {
  QString at = QFileInfo(path).absoluteFilePath();
  // The bound ends the walk on links that form a cycle; the path reached by then is returned.
  for (int hops = 0; hops < 40; ++hops) {
    const QFileInfo info(at);
    if (!info.isSymLink()) break;
    at = info.symLinkTarget();
  }
  return at;
}

Status OutputFile::ioError(const QString& what) const {
  // Saved before any string is built, since that could change errno. Callers must come here
  // straight after the failed call.
  const int e = errno;
  return Status::error(QString("%1: %2: %3").arg(shownName_, what, errnoText(e)));
}

Status OutputFile::openUnnamedIn(const QString& directory) {
  const QByteArray dir = QFile::encodeName(directory);
  fd_ = fileio::openFile(dir.constData(), O_TMPFILE | O_RDWR, newFileMode());
  if (fd_ >= 0) return Status::ok();
  if (!unnamedFilesUnsupported(errno)) return ioError("cannot create a file");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const QString name = temporaryNameFor(directory + "/spill");
    // O_EXCL makes sure the file is a new one; a name in use gives EEXIST, and the next turn takes
    // the next counter value. The name stays out of tempPath_, as it is unlinked at once.
    fd_ = fileio::openFile(QFile::encodeName(name).constData(), O_CREAT | O_EXCL | O_RDWR,
                           newFileMode());
    if (fd_ < 0 && errno == EEXIST) continue;
    if (fd_ < 0) return ioError("cannot create a file");
    ::unlink(QFile::encodeName(name).constData());
    return Status::ok();
  }
  return ioError("cannot create a file");
}

Status OutputFile::createFor(const QString& finalPath) {
  discard();
  // Links are resolved first, so that the temporary is made in the directory of the file really
  // replaced: a rename works only within one file system.
  finalPath_ = followLinks(finalPath);
  shownName_ = finalPath;
  if (const QString problem = io::directoryProblem(finalPath_); !problem.isEmpty())
    return Status::error(QString("%1: %2").arg(shownName_, problem));
  const QString directory = QFileInfo(finalPath_).absolutePath();
  const QByteArray dir = QFile::encodeName(directory);
  fd_ = fileio::openFile(dir.constData(), O_TMPFILE | O_RDWR, newFileMode());
  if (fd_ >= 0) return Status::ok();
  if (!unnamedFilesUnsupported(errno)) return ioError("cannot create the file");
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = temporaryNameFor(finalPath_);
    fd_ = fileio::openFile(QFile::encodeName(tempPath_).constData(), O_CREAT | O_EXCL | O_RDWR,
                           newFileMode());
    if (fd_ >= 0) return Status::ok();
    if (errno != EEXIST) break;
  }
  // After EEXIST this names a file that is not ours, which discard() would unlink.
  tempPath_.clear();
  return ioError("cannot create a temporary file beside it");
}

Status OutputFile::createUnnamed(const QString& directory) {
  discard();
  finalPath_.clear();
  shownName_ = directory;
  return openUnnamedIn(directory);
}

// Writes belong before finish(): they do not clear finished_, so a later commit() would not sync
// what they added.
Status OutputFile::write(const char* data, std::size_t n) {
  if (fd_ < 0) return Status::error(QString("%1: the file is not open").arg(shownName_));
  if (!fileio::writeAll(fd_, data, n)) return ioError("cannot write");
  return Status::ok();
}

Status OutputFile::write(const iovec* pieces, int count) {
  if (fd_ < 0) return Status::error(QString("%1: the file is not open").arg(shownName_));
  if (!fileio::writeAll(fd_, pieces, count)) return ioError("cannot write");
  return Status::ok();
}

Status OutputFile::writeAt(const char* data, std::size_t n, std::uint64_t offset) {
  if (fd_ < 0) return Status::error(QString("%1: the file is not open").arg(shownName_));
  if (!fileio::pwriteAll(fd_, data, n, static_cast<off_t>(offset))) return ioError("cannot write");
  return Status::ok();
}

Status OutputFile::finish() {
  if (finished_) return Status::ok();
  if (fd_ < 0) return Status::error(QString("%1: the file is not open").arg(shownName_));
  // A replaced file keeps its permissions.
  struct stat st;
  // The mode is set before the sync, so that the sync covers it. When stat fails, as for a new
  // output, the mode from creation stays.
  if (!finalPath_.isEmpty() && ::stat(QFile::encodeName(finalPath_).constData(), &st) == 0 &&
      ::fchmod(fd_, st.st_mode & 07777) != 0)
    return ioError("cannot set the file's permissions");
  if (fileio::syncFile(fd_) != 0) return ioError("cannot sync the file");
  finished_ = true;
  return Status::ok();
}

// A file that was created with a named temporary already has its hidden name, so the loop is
// passed over.
Status OutputFile::prepare() {
  if (Status s = finish(); !s.isOk()) return s;
  if (finalPath_.isEmpty())
    return Status::error(QString("%1: a spill file has no name to commit").arg(shownName_));
  // Linked under a hidden name, so that commit() has only the rename left (which replaces
  // atomically, where a link does not replace at all): when several files commit together,
  // every one that can fail has failed before the first is renamed.
  for (int attempt = 0; tempPath_.isEmpty(); ++attempt) {
    tempPath_ = temporaryNameFor(finalPath_);
    if (fileio::linkOpenFile(fd_, QFile::encodeName(tempPath_).constData()) == 0) break;
    const int e = errno;
    tempPath_.clear();
    // Put back for ioError(), as clearing the string may change errno.
    errno = e;
    if (e != EEXIST || attempt >= 100) return ioError("cannot link the file into its directory");
  }
  return Status::ok();
}

Status OutputFile::commit() {
  if (Status s = prepare(); !s.isOk()) return s;
  const QByteArray finalName = QFile::encodeName(finalPath_);
  if (::rename(QFile::encodeName(tempPath_).constData(), finalName.constData()) != 0) {
    // Built before discard(), whose close and unlink may change errno. The new content is then
    // dropped, and the old file stays as it was.
    const Status failed = ioError("cannot move the file into place");
    discard();
    return failed;
  }
  tempPath_.clear();
  ::close(fd_);
  fd_ = -1;
  finished_ = false;
  // The rename is durable once the directory is synced (some file systems refuse: ignored).
  const int dir = ::open(QFile::encodeName(QFileInfo(finalPath_).absolutePath()).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status::ok();
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.isEmpty()) ::unlink(QFile::encodeName(tempPath_).constData());
  tempPath_.clear();
  finished_ = false;
}

}  // namespace kestrilo
