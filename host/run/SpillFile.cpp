#include "host/run/SpillFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

SpillFile::SpillFile(QString path) : path_(std::move(path)) {}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
  if (fd_ >= 0 || QFile::exists(path_)) QFile::remove(path_);
}

Status SpillFile::append(const RowBlock& block, Place* place) {
  if (fd_ < 0) {
    fd_ =
        ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0)
      return Status::error(QString("cannot create spill file '%1': %2")
                               .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
  }
  scratch_.clear();
  block.appendRecord(&scratch_);
  std::size_t done = 0;
  while (done < scratch_.size()) {
    ssize_t n = ::pwrite(fd_, scratch_.data() + done, scratch_.size() - done,
                         static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Status::error(QString("cannot write spill file '%1': %2")
                               .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
    done += static_cast<std::size_t>(n);
  }
  place->offset = end_;
  place->size = scratch_.size();
  end_ += scratch_.size();
  return Status::ok();
}

Status SpillFile::read(const Place& place, std::shared_ptr<const RowMeta> meta,
                       std::shared_ptr<RowBlock>* block) {
  std::vector<char> record(place.size);
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::pread(fd_, record.data() + done, record.size() - done,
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
