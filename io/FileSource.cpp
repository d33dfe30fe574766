/*
 * Turns a file name into a kind and a path, opens the matching reader and passes reads and seeks
 * on to it. A null reader_ is the closed state, to which open() returns first, so a failed open
 * leaves no size or progress from the previous file. Successful reads and seeks update the byte
 * count, then the published progress.
 */
#include "io/FileSource.h"

#include <QFileInfo>

#include "io/SourceReader.h"

namespace kestrilo::io {

SourceName classifySourceName(const QString& name) {
  SourceName n;
  n.path = name;
  if (name.endsWith(".rar")) {
    n.kind = SourceKind::kRar;
  } else if (name.endsWith(".gz")) {
    n.kind = SourceKind::kGzip;
  } else if (name.contains(".zip@") || name.contains(".xlsx@") || name.endsWith(".zip")) {
    n.kind = SourceKind::kZipMember;
    for (const char* marker : {".zip@", ".xlsx@"}) {
      const int at = name.indexOf(marker);
      if (at < 0) continue;
      const int split = at + static_cast<int>(qstrlen(marker)) - 1;
      n.path = name.left(split);
      n.member = name.mid(split + 1);
      break;
    }
  } else if (name.endsWith(".Z")) {
    n.kind = SourceKind::kCompress;
  }
  return n;
}

FileSource::FileSource() = default;

FileSource::~FileSource() {
  close();
}

void FileSource::close() {
  reader_.reset();
  totalSize_ = -2;
  bytesRead_ = 0;
  canSeek_ = false;
  progress_.store(0.0f, std::memory_order_relaxed);
}

bool FileSource::open(const QString& name) {
  close();
  // close() leaves the message alone, so it has to be cleared here.
  error_.clear();
  name_ = classifySourceName(name);
  if (name.isEmpty()) {
    error_ = "no file name is given";
    return false;
  }
  switch (name_.kind) {
    case SourceKind::kRar:
      reader_ = openRarReader(name_.path, &error_);
      break;
    case SourceKind::kGzip:
      reader_ = openGzipReader(name_.path, &error_);
      break;
    case SourceKind::kZipMember:
      reader_ = openZipMemberReader(name_.path, name_.member, &error_);
      break;
    case SourceKind::kCompress:
      reader_ = openCompressReader(name_.path, &error_);
      break;
    case SourceKind::kPlain:
      reader_ = openPlainReader(name_.path, &error_);
      break;
  }
  if (!reader_) return false;
  const QFileInfo info(name_.path);
  canSeek_ = info.isFile();
  const double known = reader_->knownSize();
  totalSize_ = known >= 0 ? known : canSeek_ ? static_cast<double>(info.size()) : -2;
  return true;
}

std::int64_t FileSource::read(char* buffer, std::size_t n) {
  if (!reader_) {
    // An earlier message is kept, so reading after a failed open still tells why the open failed.
    if (error_.isEmpty()) error_ = "the file is not open";
    return -1;
  }
  const std::int64_t r = reader_->read(buffer, n, &error_);
  if (r < 0) return -1;
  bytesRead_ += r;
  updateProgress();
  return r;
}

bool FileSource::seek(std::int64_t position) {
  if (!reader_) {
    if (error_.isEmpty()) error_ = "the file is not open";
    return false;
  }
  if (!reader_->seek(position, &error_)) return false;
  bytesRead_ = position;
  updateProgress();
  return true;
}

void FileSource::updateProgress() {
  const double p = reader_->progress(bytesRead_, totalSize_);
  // The clamp keeps the published fraction in range: a file that grows after its size was taken
  // could give 1.2, stored as 1.
  progress_.store(static_cast<float>(std::clamp(p, 0.0, 1.0)), std::memory_order_relaxed);
}

}  // namespace kestrilo::io
