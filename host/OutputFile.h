#pragma once
// OutputFile: a file the engine writes, through its file layer (host/FileCalls.h, whose calls a
// test can make fail: host/FaultInjection.h).
//
// Two kinds:
// - createFor(final): the output of a sink. The file is made without a name (O_TMPFILE) in
//   the final file's directory and linked into place only by commit(), so that a process that
//   is killed (SIGKILL included) leaves nothing behind: the kernel frees an unnamed file with
//   its last descriptor. Where the file system makes no unnamed files, a hidden temporary
//   beside the final file (".NAME.tmp-PID-N") stands in, removed by discard(). A final name
//   that is a symbolic link is followed: the file it points at is written (replaced), the
//   link stays. commit() replaces an existing file atomically (rename) and keeps its
//   permissions; a new file gets the process's default ones.
// - createUnnamed(directory): a spill file. Unnamed as above, or made and unlinked at once,
//   so that it never has a name while it holds data; it goes with its descriptor.
//
// Errors are Status values naming the file ("PATH: cannot write: No space left on device").
// Writes write every byte or fail. Not thread-safe, but writeAt may run on one thread while
// another reads the descriptor (spills).

#include <sys/uio.h>

#include <QString>
#include <cstdint>

#include "host/Status.h"

namespace kestrilo {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discard()
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status createFor(const QString& finalPath);
  Status createUnnamed(const QString& directory);

  Status write(const char* data, std::size_t n);
  Status write(const iovec* pieces, int count);
  Status writeAt(const char* data, std::size_t n, std::uint64_t offset);
  // Gives the file the permissions of the one it replaces and syncs it.
  Status finish();
  // The first phase of a commit (finish() first when not done): links the file under a hidden
  // name beside the final one, so that only a rename is left, which does not fail for want of
  // space. A process killed between prepare() and commit() leaves that hidden file.
  // REQUIRES: createFor.
  Status prepare();
  // Makes the file visible under its final name (prepare() first when not done), replacing
  // what was there, and closes it. REQUIRES: createFor.
  Status commit();
  // Closes; a named temporary is removed. Safe more than once, and after commit().
  void discard();

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // The file commit() writes (symbolic links followed).
  const QString& finalPath() const { return finalPath_; }
  // The named temporary standing in for an unnamed file, empty when the file has no name.
  const QString& temporaryPath() const { return tempPath_; }

  // `path` with its symbolic links followed (a dangling link gives what it points at).
  static QString followLinks(const QString& path);

 private:
  Status ioError(const QString& what) const;
  Status openUnnamedIn(const QString& directory);

  QString finalPath_;
  QString tempPath_;
  QString shownName_;  // the file or directory messages name
  int fd_ = -1;
  bool finished_ = false;
};

}  // namespace kestrilo
