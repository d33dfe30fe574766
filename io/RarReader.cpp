// The RAR kind: the first member of the archive, unpacked by a worker thread into a ring
// that read() drains.
//
// Flow control: the worker's callback waits while more than kAhead bytes are unread (or the
// next piece would not fit), so at most kAhead plus one piece (RarDecoder::kMaxPiece) sit in
// the ring. Stop protocol: close sets `cancelled` and wakes the worker, whose callback then
// answers -1 so that processFile returns; the worker closes the archive, marks itself
// finished, and close joins it before the ring is freed.
//
// Invariants, under mutex_: unread_ <= kRingBytes; the unread bytes are
// [readOffset_, readOffset_ + unread_) modulo kRingBytes. Only the worker writes after them,
// only the reader consumes them, so each copies outside the lock.

#include <QFile>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io/ByteStream.h"
#include "io/RarDecoder.h"
#include "io/SourceReader.h"

namespace kestrilo::io {

namespace {

constexpr std::size_t kRingBytes = 5u << 20;
constexpr std::size_t kAhead = 1u << 20;
static_assert(kAhead + RarDecoder::kMaxPiece <= kRingBytes);

class RarReader : public SourceReader {
 public:
  ~RarReader() override { stop(); }

  bool open(const QString& path, QString* error) {
    path_ = path;
    return start(error);
  }

  std::int64_t read(char* buffer, std::size_t n, QString* error) override {
    std::size_t got = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (got < n) {
      dataAvailable_.wait(lock, [&] { return unread_ > 0 || finished_; });
      if (unread_ == 0) {
        // The worker has finished; a failure makes the whole read fail, so that no caller
        // takes the bytes before a damaged part for a short last piece.
        if (workerError_.isEmpty()) break;
        *error = QString("%1: %2").arg(path_, workerError_);
        return -1;
      }
      const std::size_t take = std::min(n - got, unread_);
      const std::size_t offset = readOffset_;
      lock.unlock();
      const std::size_t first = std::min(take, kRingBytes - offset);
      std::copy_n(ring_.get() + offset, first, buffer + got);
      std::copy_n(ring_.get(), take - first, buffer + got + first);
      lock.lock();
      readOffset_ = (offset + take) % kRingBytes;
      unread_ -= take;
      got += take;
      if (unread_ <= kAhead) spaceAvailable_.notify_one();
    }
    return static_cast<std::int64_t>(got);
  }

  bool seek(std::int64_t position, QString* error) override {
    stop();
    if (!start(error)) return false;
    return discardBytes(position,
                        [&](char* buffer, std::size_t size) { return read(buffer, size, error); });
  }

  double progress(std::int64_t bytesRead, double) const override {
    if (unpackedSize_ == 0) return 1.0;
    return static_cast<double>(bytesRead) / static_cast<double>(unpackedSize_);
  }

 private:
  bool start(QString* error) {
    if (!ring_) ring_ = std::make_unique<char[]>(kRingBytes);
    unread_ = readOffset_ = 0;
    finished_ = cancelled_ = false;
    workerError_.clear();
    QString reason;
    RarHeader header;
    if (!decoder_.openArchive(QFile::encodeName(path_), &reason)) {
      // The library's own messages stand alone; the archive's name the file.
      *error = reason.startsWith("ERROR:") ? reason : QString("%1: %2").arg(path_, reason);
      return false;
    }
    decoder_.setCallback(&RarReader::onData, this);
    if (!decoder_.readHeader(&header, &reason)) {
      decoder_.closeArchive();
      *error = QString("%1: %2").arg(path_, reason);
      return false;
    }
    unpackedSize_ = (std::uint64_t{header.unpackedSizeHigh} << 32) | header.unpackedSizeLow;
    worker_ = std::thread(&RarReader::work, this);
    return true;
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    spaceAvailable_.notify_one();
    worker_.join();
  }

  void work() {
    QString error;
    const RarDecoder::Outcome outcome = decoder_.processFile(&error);
    decoder_.closeArchive();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (outcome == RarDecoder::Outcome::kFailed) workerError_ = error;
      finished_ = true;
    }
    dataAvailable_.notify_one();
  }

  static int onData(void* user, const char* data, std::size_t size) {
    auto* self = static_cast<RarReader*>(user);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->spaceAvailable_.wait(lock, [&] {
      return self->cancelled_ || (self->unread_ <= kAhead && self->unread_ + size <= kRingBytes);
    });
    if (self->cancelled_) return -1;
    const std::size_t at = (self->readOffset_ + self->unread_) % kRingBytes;
    lock.unlock();
    const std::size_t first = std::min(size, kRingBytes - at);
    std::copy_n(data, first, self->ring_.get() + at);
    std::copy_n(data + first, size - first, self->ring_.get());
    lock.lock();
    self->unread_ += size;
    lock.unlock();
    self->dataAvailable_.notify_one();
    return 1;
  }

  QString path_;
  RarDecoder decoder_;
  std::unique_ptr<char[]> ring_;
  std::uint64_t unpackedSize_ = 0;

  std::mutex mutex_;
  std::condition_variable dataAvailable_;
  std::condition_variable spaceAvailable_;
  std::size_t unread_ = 0;
  std::size_t readOffset_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
  QString workerError_;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<SourceReader> openRarReader(const QString& path, QString* error) {
  auto reader = std::make_unique<RarReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

}  // namespace kestrilo::io
