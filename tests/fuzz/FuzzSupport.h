#pragma once
// What the fuzz targets share: a reader of option bytes at the front of an input, scratch
// files for the parsers that read from a path, and the end of one input.

#include <QString>
#include <cstddef>
#include <cstdint>

namespace kestrilo_fuzz {

// Takes option bytes from the front of an input; past its end every byte reads as 0.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
  // What is left after the option bytes.
  const std::uint8_t* rest() const { return data_ + used_; }
  std::size_t restSize() const { return size_ - used_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// Writes the bytes to `name` in this process's scratch directory (made on first use, under
// $TMPDIR, removed at exit) and returns its path.
QString scratchFile(const QString& name, const std::uint8_t* data, std::size_t size);
// The scratch directory itself.
QString scratchDirectory();

// A broken property: prints `what` and ends the process (libFuzzer keeps the input).
[[noreturn]] void fuzzFailure(const QString& what);

// Drops what the engine logged for the input, so that memory stays flat over a long run.
void endOfInput();

}  // namespace kestrilo_fuzz
