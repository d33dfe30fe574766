#pragma once
// RowBuffer: a bump arena for values that live for a row or for a run.
//
// alloc(n) returns n bytes that stay valid until reset() or deepReset(). reset() keeps the
// memory for reuse; deepReset(size) frees it and starts again with a first chunk of `size`
// bytes (0 frees everything). Blocks are not aligned and not zero-filled; alloc(0) may
// return null. A request larger than the free space gets a chunk of its own size or more.
// Not thread-safe: one owner at a time.

#include <cstddef>
#include <memory>
#include <vector>

class RowBuffer {
 public:
  explicit RowBuffer(std::size_t size = 4096);
  ~RowBuffer();
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  char* alloc(std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - cur_)) {
      char* p = cur_;
      cur_ += n;
      return p;
    }
    return allocSlow(n);
  }
  void reset();
  void deepReset(std::size_t size);
  // Bytes handed out since the last reset (the unused tails of chunks not counted).
  std::size_t used() const;
  // Bytes held in chunks, used or not.
  std::size_t reserved() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };
  char* allocSlow(std::size_t n);

  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;     // index of the chunk cur_ points into
  std::size_t usedBefore_ = 0;  // bytes handed out from the chunks before current_
  std::size_t firstSize_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};
