#include "actions/files/FixedWidthPipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace kestrilo::files {

namespace {
constexpr std::size_t kPieceBytes = 256u << 10;
constexpr std::size_t kBatchBytes = 1u << 20;  // least bytes of a buffer's reads
constexpr std::size_t kMaxAhead = 12;          // pieces read and not yet taken by the action
}  // namespace

FixedWidthPipeline::FixedWidthPipeline(io::FileSource* source,
                                       const FixedWidthRecordDecoder& decoder, int recordLength,
                                       std::size_t bufferBytes, std::vector<unsigned char> held,
                                       std::int64_t offset, bool ended, int workers)
    : source_(source),
      decoder_(decoder),
      recordLength_(static_cast<std::size_t>(recordLength)),
      bufferBytes_(bufferBytes),
      held_(std::move(held)),
      offset_(offset),
      ended_(ended) {
  try {
    threads_.reserve(1 + static_cast<std::size_t>(std::max(workers, 1)));
    threads_.emplace_back(&FixedWidthPipeline::read, this);
    for (int i = 0; i < std::max(workers, 1); ++i)
      threads_.emplace_back(&FixedWidthPipeline::work, this);
  } catch (...) {
    stopThreads();  // no destructor runs for an object whose constructor throws
    throw;
  }
}

FixedWidthPipeline::~FixedWidthPipeline() {
  stopThreads();
}

void FixedWidthPipeline::stopThreads() {
  {
    // Set under the lock, so that no thread can test its condition, miss the change and then sleep
    // through the notification. The joins still wait for a read or a decode in progress.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// The returned piece is valid until the following call, which recycles it. Nothing is queued after
// the piece marked end or a failure of the reader, so calling again then would wait forever.
const FixedWidthPiece& FixedWidthPipeline::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (current_) pool_.push_back(std::move(current_));
  changed_.wait(lock, [&] { return !order_.empty() && order_.front()->decoded; });
  current_ = std::move(order_.front());
  order_.pop_front();
  lock.unlock();
  // Taking a piece makes room in order_, which the reader may be waiting for.
  changed_.notify_all();
  return *current_;
}

std::unique_ptr<FixedWidthPiece> FixedWidthPipeline::freshPiece() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounds the memory read ahead. Only the reader thread adds to order_, so the room found here is
  // still there when it pushes. Null means the pipeline is stopping.
  changed_.wait(lock, [&] { return stop_ || order_.size() < kMaxAhead; });
  if (stop_) return nullptr;
  std::unique_ptr<FixedWidthPiece> p;
  if (!pool_.empty()) {
    p = std::move(pool_.back());
    pool_.pop_back();
  } else {
    p = std::make_unique<FixedWidthPiece>();
  }
  // The value storage and cols are not released, so a recycled piece can decode without allocating
  // again.
  p->rows = 0;
  p->problems = RecordProblems();
  p->problemRow = -1;
  p->end = p->failed = p->decoded = false;
  p->error.clear();
  p->input.reset();
  p->begin = p->bytes = 0;
  return p;
}

std::shared_ptr<std::vector<unsigned char>> FixedWidthPipeline::freshBuffer() {
  // A buffer no piece holds any more: only this list owns it. Workers let go of their
  // buffers under the lock, so that their reads come before the next writes.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& b : buffers_)
    if (b.use_count() == 1) return b;
  // With records of 300 bytes, 3495 whole ones fit in kBatchBytes and one more is added: 1048800
  // bytes, or the buffer setting if that is larger.
  buffers_.push_back(std::make_shared<std::vector<unsigned char>>(
      std::max(bufferBytes_, kBatchBytes / recordLength_ * recordLength_ + recordLength_)));
  return buffers_.back();
}

void FixedWidthPipeline::push(std::unique_ptr<FixedWidthPiece> piece) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The plain pointer stays good because order_ owns the piece and next does not take it before
    // it is decoded. Pieces that arrive decoded carry only an end or an error and skip the
    // workers.
    if (!piece->decoded) todo_.push_back(piece.get());
    order_.push_back(std::move(piece));
  }
  changed_.notify_all();
}

void FixedWidthPipeline::read() {
  try {
    readPieces();
  } catch (const std::bad_alloc&) {
    fail(QString("cannot allocate the buffers to read ahead (the 'bufferSize' setting gives %1 "
                 "bytes)")
             .arg(bufferBytes_));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readDone_ = true;
  }
  changed_.notify_all();
}

void FixedWidthPipeline::fail(const QString& error) {
  auto piece = freshPiece();
  if (!piece) return;
  piece->failed = true;
  piece->error = error;
  piece->decoded = true;
  push(std::move(piece));
}

void FixedWidthPipeline::readPieces() {
  const std::size_t r = recordLength_;
  // Whole records only: 100-byte records give 2621 per piece, 262100 bytes. A record longer than
  // kPieceBytes gets a piece of its own.
  const std::size_t perPiece = std::max<std::size_t>(1, kPieceBytes / r) * r;
  auto buffer = freshBuffer();
  if (!held_.empty()) std::memcpy(buffer->data(), held_.data(), held_.size());
  std::size_t length = held_.size();  // from a record start
  std::int64_t offset = offset_;
  bool ended = ended_;
  float progress = source_->progress();
  for (;;) {
    // The sequential path's reads: a buffer's worth less the cut record kept, while another
    // one fits (several when the buffer setting is small).
    bool failed = false;
    QString error;
    while (!ended) {
      // With a buffer of 1000, records of 100 and 1050 bytes present, 950 are asked for, which
      // ends at 2000. bufferBytes_ must be at least one record, so that the amount stays positive
      // and a read of 0 means the end.
      const std::size_t ask = bufferBytes_ - length % r;
      if (length + ask > buffer->size()) break;
      const std::int64_t got = source_->read(reinterpret_cast<char*>(buffer->data()) + length, ask);
      if (got < 0) {
        failed = true;
        error = source_->error();
        break;
      }
      if (got == 0) ended = true;
      length += static_cast<std::size_t>(got);
      progress = source_->progress();
    }
    // The whole records in pieces, and the cut one at the end.
    const std::size_t whole = ended ? length : length / r * r;
    bool pushed = false;
    for (std::size_t position = 0; position < whole;) {
      auto piece = freshPiece();
      if (!piece) return;
      piece->bytes = std::min(perPiece, whole - position);
      piece->input = buffer;
      piece->begin = position;
      piece->offset = offset + static_cast<std::int64_t>(position);
      piece->progress = progress;
      position += piece->bytes;
      piece->end = ended && position == whole;
      push(std::move(piece));
      pushed = true;
    }
    // A failure needs a piece of its own after the good records, and so does an end that came with
    // no bytes left to carry the mark.
    if (failed || (ended && !pushed)) {
      auto piece = freshPiece();
      if (!piece) return;
      piece->failed = failed;
      piece->error = error;
      piece->end = !failed;
      piece->progress = progress;
      piece->decoded = true;
      push(std::move(piece));
    }
    if (failed || ended) return;
    // The cut record moves to another buffer because workers may still be decoding from this one.
    auto next = freshBuffer();
    std::memcpy(next->data(), buffer->data() + whole, length - whole);
    length -= whole;
    offset += static_cast<std::int64_t>(whole);
    buffer = std::move(next);
  }
}

void FixedWidthPipeline::work() {
  for (;;) {
    FixedWidthPiece* piece;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !todo_.empty() || readDone_; });
      if (stop_ || todo_.empty()) return;
      piece = todo_.front();
      todo_.pop_front();
    }
    try {
      decode(piece);
    } catch (const std::bad_alloc&) {
      piece->rows = 0;
      piece->failed = true;
      piece->error = QString("cannot allocate %1 bytes to decode records into")
                         .arg(piece->bytes / recordLength_ * decoder_.maxValueBytes());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      piece->input.reset();
      // Set last, under the lock: from here on next may hand the piece to the action, and the
      // worker must not touch it again.
      piece->decoded = true;
    }
    changed_.notify_all();
  }
}

void FixedWidthPipeline::decode(FixedWidthPiece* piece) const {
  const std::size_t r = recordLength_;
  const int columns = decoder_.columns();
  // Rounds up for a short last record: 250 bytes in records of 100 make 3 rows, the third with 50
  // bytes available.
  const std::size_t rows = (piece->bytes + r - 1) / r;
  const std::size_t need = std::max<std::size_t>(rows * decoder_.maxValueBytes(), 1);
  if (piece->valueCapacity < need) {
    piece->values.reset(new char[need]);  // not zeroed: every value is written before use
    piece->valueCapacity = need;
  }
  piece->cols.resize(rows * static_cast<std::size_t>(columns));
  const unsigned char* record = piece->input->data() + piece->begin;
  char* out = piece->values.get();
  std::size_t left = piece->bytes;
  for (std::size_t row = 0; row < rows; ++row, record += r) {
    const int available = static_cast<int>(std::min(left, r));
    left -= static_cast<std::size_t>(available);
    const int before = piece->problems.count;
    // The decoder returns how far to advance, so the values of successive rows follow each other
    // without gaps, within the room reserved for the largest case.
    out += decoder_.decode(record, available, out, piece->cols.data() + row * columns,
                           &piece->problems);
    // Holds for one row at most, so problemRow is the first row of the piece with a problem.
    if (before == 0 && piece->problems.count > 0) piece->problemRow = static_cast<int>(row);
  }
  piece->rows = static_cast<int>(rows);
}

}  // namespace kestrilo::files
