/*
 * Stores each block as one record at the end of an unnamed file and rebuilds it from the offset
 * and size that append handed out. The file is made by the first append, so there is none until a
 * block has to be spilled. Only append changes scratch_ and end_, while read works from its own
 * buffer and the Place it is given, which lets the two overlap.
 */
#include "host/run/SpillFile.h"

#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
#include <cstring>

SpillFile::SpillFile(QString path) : path_(std::move(path)) {}

SpillFile::~SpillFile() = default;

Status SpillFile::append(const RowBlock& block, Place* place) {
  if (!file_.isOpen()) {
    // No name on disk at any time: a killed run leaves no spill behind.
    Status created = file_.createUnnamed(QFileInfo(path_).absolutePath());
    if (!created.isOk())
      return Status::error(
          QString("cannot create spill file '%1': %2").arg(path_, created.message()));
  }
  scratch_.clear();
  block.appendRecord(&scratch_);
  if (Status s = file_.writeAt(scratch_.data(), scratch_.size(), end_); !s.isOk())
    return Status::error(QString("cannot write spill file '%1': %2").arg(path_, s.message()));
  // end_ moves on only after the write succeeded, so a failed append leaves `place` unset and the
  // next one writes over the same offset.
  place->offset = end_;
  place->size = scratch_.size();
  end_ += scratch_.size();
  return Status::ok();
}

Status SpillFile::read(const Place& place, std::shared_ptr<const RowMeta> meta,
                       std::shared_ptr<RowBlock>* block) {
  std::vector<char> record(place.size);
  std::size_t done = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from `done`.
  while (done < record.size()) {
    ssize_t n = ::pread(file_.descriptor(), record.data() + done, record.size() - done,
                        static_cast<off_t>(place.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Status::error(QString("cannot read spill file '%1': %2")
                               .arg(path_, n == 0 ? QString("unexpected end")
                                                  : QString::fromLocal8Bit(std::strerror(errno))));
    done += static_cast<std::size_t>(n);
  }
  std::unique_ptr<RowBlock> rebuilt =
      RowBlock::fromRecord(record.data(), record.size(), std::move(meta));
  if (!rebuilt) return Status::error(QString("spill file '%1' is corrupted").arg(path_));
  *block = std::move(rebuilt);
  return Status::ok();
}
