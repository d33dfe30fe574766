/*
 * Hands out memory by moving cur_ through a list of chunks. Growing adds a chunk instead of
 * copying, so memory already handed out stays where it is. reset() goes back to the first chunk
 * and keeps them all for reuse, while deepReset() frees them; both end the use of earlier
 * pointers.
 */
#include "host/api/RowBuffer.h"

#include <algorithm>

RowBuffer::RowBuffer(std::size_t size) : firstSize_(size) {
  deepReset(size);
}

RowBuffer::~RowBuffer() = default;

char* RowBuffer::allocSlow(std::size_t n) {
  // Only the part handed out is counted; the unused tail of the chunk being left is not.
  if (!chunks_.empty())
    usedBefore_ += static_cast<std::size_t>(cur_ - chunks_[current_].data.get());
  // Reuse the next kept chunk when it is large enough, else add one that at least doubles.
  while (current_ + 1 < chunks_.size()) {
    ++current_;
    Chunk& c = chunks_[current_];
    if (c.size >= n) {
      cur_ = c.data.get() + n;
      end_ = c.data.get() + c.size;
      return c.data.get();
    }
  }
  std::size_t last = chunks_.empty() ? firstSize_ : chunks_.back().size;
  // After a chunk of 256 bytes, n = 100 adds one of 512 and n = 1000 one of 1000.
  std::size_t size = std::max<std::size_t>({n, last * 2, 256});
  // Not zero-filled: callers write every byte they ask for.
  chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(size), size});
  current_ = chunks_.size() - 1;
  cur_ = chunks_.back().data.get() + n;
  end_ = chunks_.back().data.get() + size;
  return chunks_.back().data.get();
}

void RowBuffer::reset() {
  current_ = 0;
  usedBefore_ = 0;
  if (chunks_.empty()) {
    cur_ = end_ = nullptr;
  } else {
    cur_ = chunks_[0].data.get();
    end_ = cur_ + chunks_[0].size;
  }
}

void RowBuffer::deepReset(std::size_t size) {
  chunks_.clear();
  firstSize_ = size;
  if (size > 0) chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(size), size});
  reset();
}

std::size_t RowBuffer::used() const {
  if (chunks_.empty()) return 0;
  return usedBefore_ + static_cast<std::size_t>(cur_ - chunks_[current_].data.get());
}

std::size_t RowBuffer::reserved() const {
  std::size_t total = 0;
  for (const Chunk& c : chunks_) total += c.size;
  return total;
}
