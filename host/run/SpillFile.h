#pragma once
// SpillFile: blocks of one edge that its consumer could not take yet, kept on disk in order.
//
// The file holds spill records (host/run/RowBlock.h) back to back. The producer appends, the
// consumer reads records back by the offset append gave; both may run at once (pwrite and
// pread at fixed offsets). The file has no name on disk (host/OutputFile.h: unnamed, or made
// and unlinked at once), so it goes with the object, or with the process however it ends;
// `path` names it in messages and gives its directory.
//
// Thread safety: append and read may be called from different threads; append is serialised
// by the caller (one producer per edge).

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/OutputFile.h"
#include "host/Status.h"
#include "host/run/RowBlock.h"

class SpillFile {
 public:
  explicit SpillFile(QString path);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  struct Place {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  Status append(const RowBlock& block, Place* place);
  Status read(const Place& place, std::shared_ptr<const RowMeta> meta,
              std::shared_ptr<RowBlock>* block);
  const QString& path() const { return path_; }
  std::uint64_t bytesWritten() const { return end_; }

 private:
  QString path_;
  kestrilo::OutputFile file_;
  std::uint64_t end_ = 0;
  std::vector<char> scratch_;
};
