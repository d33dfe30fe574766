#include "io/PlainFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <system_error>

#include "io/PathProblem.h"

namespace kestrilo::io {

namespace {
QString errnoText(int e) {
  return QString::fromStdString(std::generic_category().message(e));
}
}  // namespace

PlainFile::~PlainFile() {
  close();
}

bool PlainFile::open(const QString& path, QString* error) {
  close();
  path_ = path;
  fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    const QString file = e == ENOTDIR ? fileInsteadOfDirectory(path) : QString();
    *error = QString("%1: cannot open the file: %2")
                 .arg(path, file.isEmpty() ? errnoText(e)
                                           : QString("'%1' is a file, not a directory").arg(file));
    return false;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    *error = QString("%1: cannot inspect the file: %2").arg(path, errnoText(errno));
    close();
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = QString("%1: is a directory, not a file").arg(path);
    close();
    return false;
  }
  size_ = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
  if (size_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

void PlainFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = -1;
  position_ = 0;
}

int PlainFile::release() {
  int fd = fd_;
  fd_ = -1;
  close();
  return fd;
}

std::int64_t PlainFile::read(char* buffer, std::size_t n, QString* error) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, buffer + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = QString("%1: read failed: %2").arg(path_, errnoText(errno));
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  position_ += static_cast<std::int64_t>(got);
  return static_cast<std::int64_t>(got);
}

bool PlainFile::seek(std::int64_t position, QString* error) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) {
    *error =
        QString("%1: cannot seek to byte %2: %3").arg(path_).arg(position).arg(errnoText(errno));
    return false;
  }
  position_ = position;
  return true;
}

}  // namespace kestrilo::io
