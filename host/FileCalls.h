#pragma once
// The engine's write-side system calls, each through one place that a test can make fail
// (host/FaultInjection.h). Every file the engine writes (sinks, spills, sort runs) goes
// through these, mostly by way of host/OutputFile.h.
//
// Each returns as its system call does: -1 (false) with errno set on failure. The write
// calls carry on after short writes and EINTR until every byte is written or one fails.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace kestrilo::fileio {

// The fault armed for the next call: an errno value, or 0 (*shortWrite set when the call, a
// write, must write only part of its bytes). Counts the call.
int injectedFault(bool* shortWrite);

int openFile(const char* path, int flags, mode_t mode);
bool writeAll(int fd, const iovec* pieces, int count);
bool writeAll(int fd, const char* data, std::size_t n);
bool pwriteAll(int fd, const char* data, std::size_t n, off_t offset);
int syncFile(int fd);
// linkat(2) of an open unnamed file (O_TMPFILE) to `path`.
int linkOpenFile(int fd, const char* path);

}  // namespace kestrilo::fileio
