#include "host/csv/CsvParallelReader.h"

#include <algorithm>
#include <cstring>

#include "host/FaultInjection.h"
#include "host/api/ThreadStart.h"
#include "host/csv/CsvChunkSplitter.h"
#include "host/csv/CsvReader.h"

namespace kestrilo::csv {

namespace {
// Bytes after a chunk's text: the sentinel and room for the parser's 16-byte loads.
constexpr std::size_t kChunkPadding = 1 + 16;
}  // namespace

CsvParallelReader::CsvParallelReader(const CsvReader& model, io::ByteStream* input,
                                     std::vector<char> buffered, std::int64_t start, int workers,
                                     std::size_t chunkBytes, std::size_t maxRecordBytes,
                                     std::shared_ptr<const CsvBlockLayout> layout)
    : input_(input),
      buffered_(std::move(buffered)),
      start_(start),
      chunkBytes_(std::max<std::size_t>(chunkBytes, 1)),
      maxRecordBytes_(maxRecordBytes),
      maxInFlight_(static_cast<std::size_t>(std::max(workers, 1)) + 2),
      layout_(std::move(layout)) {
  // One parser per thread, because a CsvReader keeps the record it is working on in its own
  // members.
  for (int i = 0; i < workers; ++i) {
    parsers_.push_back(std::make_unique<CsvReader>());
    parsers_.back()->adoptSettings(model);
  }
  // The parsers first, the splitter (which alone reads the input) last: when a thread cannot
  // start, the input is untouched and the caller can read it by itself.
  try {
    for (auto& p : parsers_)
      threads_.push_back(startThread(&CsvParallelReader::work, this, p.get()));
    threads_.push_back(startThread(&CsvParallelReader::split, this));
  } catch (...) {
    stopThreads();  // no destructor runs for an object whose constructor throws
    throw;
  }
}

CsvParallelReader::~CsvParallelReader() {
  stopThreads();
}

void CsvParallelReader::stopThreads() {
  {
    // Set under the mutex, or a thread that had just checked stop_ and was about to sleep could
    // miss the notification, and the join would hang. A worker in the middle of a chunk finishes
    // it first.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::shared_ptr<CsvChunk> CsvParallelReader::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A splitter failure counts once order_ is empty, so the chunks cut before it are still
  // delivered. After the chunk marked last or sequential nothing more is pushed, and a further
  // call would wait without end.
  changed_.wait(lock, [&] {
    return (!order_.empty() && order_.front()->done) || (order_.empty() && splitFailure_);
  });
  if (order_.empty()) std::rethrow_exception(splitFailure_);
  std::shared_ptr<CsvChunk> c = std::move(order_.front());
  order_.pop_front();
  lock.unlock();
  changed_.notify_all();
  if (c->failure) std::rethrow_exception(c->failure);
  return c;
}

void CsvParallelReader::setLayout(std::shared_ptr<const CsvBlockLayout> layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  layout_ = std::move(layout);
}

std::unique_ptr<char[]> CsvParallelReader::newText(std::size_t capacity) {
  if (capacity == chunkBytes_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spareTexts_.empty()) {
      std::unique_ptr<char[]> text = std::move(spareTexts_.back());
      spareTexts_.pop_back();
      return text;
    }
  }
  // Not cleared: the splitter writes what the parsers read, and the padding after the cut.
  return std::make_unique_for_overwrite<char[]>(capacity + kChunkPadding);
}

void CsvParallelReader::push(std::shared_ptr<CsvChunk> chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(chunk);
    // A sequential chunk arrives done and without text: it holds its place in file order but must
    // not reach a worker.
    if (!chunk->done) todo_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void CsvParallelReader::split() {
  try {
    splitChunks();
  } catch (...) {
    // Nothing is allocated to report it: take() finds it once the chunks before are taken.
    std::lock_guard<std::mutex> lock(mutex_);
    splitFailure_ = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    splitDone_ = true;
  }
  changed_.notify_all();
}

void CsvParallelReader::splitChunks() {
  std::int64_t offset = start_;
  std::vector<char> carry = std::move(buffered_);  // the start of the next chunk
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Chunks parsed but not yet taken count too, which bounds the memory held when the consumer
      // is slow: with 4 workers, at most 6 chunks are queued.
      changed_.wait(lock, [&] { return stop_ || order_.size() < maxInFlight_; });
      if (stop_) break;
    }
    checkWorkerJob();
    auto c = std::make_shared<CsvChunk>();
    c->fileOffset = offset;
    // Leaves room for at least as many new bytes as were carried over: with chunks of 1000 bytes,
    // a carry of 700 gets 1400.
    std::size_t capacity = std::max(chunkBytes_, 2 * carry.size());
    auto text = newText(capacity);
    if (!carry.empty()) std::memcpy(text.get(), carry.data(), carry.size());
    std::size_t filled = carry.size();
    carry.clear();
    bool eof = false;
    bool sequential = false;
    std::size_t cut = 0;
    for (;;) {
      while (filled < capacity && !eof) {
        const std::int64_t r = input_->read(text.get() + filled, capacity - filled);
        if (r < 0) break;  // the sequential reader meets the error and reports it
        if (r == 0) eof = true;
        filled += static_cast<std::size_t>(r);
      }
      // Short of both the end and the capacity means that a read failed. The bytes collected are
      // dropped: fileOffset still names the first of them, and the consumer seeks back there.
      if (!eof && filled < capacity) {
        sequential = true;
        break;
      }
      if (eof) {
        cut = filled;
        break;
      }
      cut = lastRecordEnd(text.get(), filled);
      if (cut > 0) break;
      if (filled >= maxRecordBytes_) {
        sequential = true;  // the sequential reader reports the overlong record
        break;
      }
      auto grown = newText(2 * capacity);
      std::memcpy(grown.get(), text.get(), filled);
      text = std::move(grown);
      capacity *= 2;
    }
    if (sequential) {
      c->sequential = true;
      c->done = true;
      push(std::move(c));
      break;
    }
    // Copied before the padding goes in, since that overwrites the first bytes after the cut. With
    // 1000 bytes filled and the cut at 940, 60 are carried and offset grows by 940, to the carry's
    // first byte.
    carry.assign(text.get() + cut, text.get() + filled);
    std::memset(text.get() + cut, 0, kChunkPadding);
    text[cut] = '\n';
    c->text = std::move(text);
    c->capacity = capacity;
    c->size = cut;
    c->last = eof && cut == filled;
    offset += static_cast<std::int64_t>(cut);
    const bool last = c->last;
    push(std::move(c));
    if (last) break;
  }
}

void CsvParallelReader::work(CsvReader* parser) {
  for (;;) {
    std::shared_ptr<CsvChunk> c;
    std::shared_ptr<const CsvBlockLayout> layout;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !todo_.empty() || splitDone_; });
      if (stop_ || todo_.empty()) return;
      c = std::move(todo_.front());
      todo_.pop_front();
      // Taken together with the chunk, so one chunk is laid out by one layout even if setLayout()
      // is called meanwhile.
      layout = layout_;
    }
    std::exception_ptr failure;
    try {
      checkWorkerJob();
      parser->parseChunk(c.get(), *layout);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c->failure = std::move(failure);
      c->done = true;
      if (c->text && c->capacity == chunkBytes_ && spareTexts_.size() < maxInFlight_)
        spareTexts_.push_back(std::move(c->text));
    }
    c->text.reset();
    changed_.notify_all();
  }
}

}  // namespace kestrilo::csv
