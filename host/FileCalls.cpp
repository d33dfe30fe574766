/*
 * Wraps the open, write, sync and link system calls, each asking injectedFault first and turning
 * an injected error into errno and a failure result. The write loops ask again on every round, so
 * a write resumed after a short write or EINTR counts as a further call.
 */
#include "host/FileCalls.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace kestrilo::fileio {

namespace {
// A short write injected: at most half the bytes (one at least) of the first piece.
ssize_t shortened(int fd, const iovec* pieces, int count) {
  // Empty pieces are passed over, as writing one would make no progress.
  for (int i = 0; i < count; ++i)
    if (pieces[i].iov_len > 0)
      return ::write(fd, pieces[i].iov_base, std::max<std::size_t>(1, pieces[i].iov_len / 2));
  return 0;
}
}  // namespace

int openFile(const char* path, int flags, mode_t mode) {
  bool shortWrite = false;
  if (int e = injectedFault(&shortWrite); e != 0) {
    errno = e;
    return -1;
  }
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool writeAll(int fd, const iovec* pieces, int count) {
  // The caller's pieces are const, so progress is kept in a copy whose bases and lengths move on
  // as bytes go out.
  std::vector<iovec> left(pieces, pieces + count);
  std::size_t first = 0;
  while (first < left.size()) {
    // A writev of empty pieces alone returns 0, which would leave this loop turning for ever.
    if (left[first].iov_len == 0) {
      ++first;
      continue;
    }
    bool shortWrite = false;
    ssize_t w;
    if (int e = injectedFault(&shortWrite); e != 0) {
      errno = e;
      return false;
    }
    // writev refuses more than IOV_MAX pieces, so a longer list goes out over several rounds.
    w = shortWrite
            ? shortened(fd, left.data() + first, static_cast<int>(left.size() - first))
            : ::writev(fd, left.data() + first,
                       static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto done = static_cast<std::size_t>(w);
    // Spreads the written bytes over the pieces: with pieces of 10 and 20 bytes and 15 written,
    // the first is finished and the second keeps 15, its base moved on by 5.
    while (done > 0 && first < left.size()) {
      const std::size_t take = std::min(done, left[first].iov_len);
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + take;
      left[first].iov_len -= take;
      done -= take;
      if (left[first].iov_len == 0) ++first;
    }
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  iovec piece{const_cast<char*>(data), n};
  return writeAll(fd, &piece, 1);
}

bool pwriteAll(int fd, const char* data, std::size_t n, off_t offset) {
  while (n > 0) {
    bool shortWrite = false;
    if (int e = injectedFault(&shortWrite); e != 0) {
      errno = e;
      return false;
    }
    // At least one byte is asked for, so an injected short write still advances: of 5 bytes, 2 go
    // out and 3 are left for the next round.
    const ssize_t w = ::pwrite(fd, data, shortWrite ? std::max<std::size_t>(1, n / 2) : n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return true;
}

int syncFile(int fd) {
  bool shortWrite = false;
  if (int e = injectedFault(&shortWrite); e != 0) {
    errno = e;
    return -1;
  }
  return ::fsync(fd);
}

int linkOpenFile(int fd, const char* path) {
  bool shortWrite = false;
  if (int e = injectedFault(&shortWrite); e != 0) {
    errno = e;
    return -1;
  }
  char procPath[64];
  // This name is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat link the file
  // and not the symbolic link.
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, procPath, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc, the descriptor itself (which needs CAP_DAC_READ_SEARCH).
  if (errno == ENOENT) return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
  return -1;
}

}  // namespace kestrilo::fileio
