#pragma once
// ByteStream: a sequential source of bytes that can restart at a byte position.
//
// read() delivers up to n bytes and fewer only at the end of the stream (0 there), or -1 on
// failure, with error() saying why. seek() restarts so that the next read delivers the byte at
// `position`; false on failure. A stream is used by one thread at a time.

#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrilo::io {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::int64_t read(char* buffer, std::size_t n) = 0;
  virtual bool seek(std::int64_t position) = 0;
  // Why the last failed call failed; empty while none failed.
  virtual const QString& error() const = 0;
};

// Reads and drops `n` bytes with `read(buffer, size)` (a read of the forms above: bytes
// delivered, 0 at the end, -1 on failure): how the streams that cannot seek directly restart
// and decompress forward. False when a read fails; the end of the data ends the skip.
template <class Read>
bool discardBytes(std::int64_t n, Read&& read) {
  std::vector<char> scratch(64 * 1024);
  while (n > 0) {
    const std::size_t ask = static_cast<std::size_t>(
        std::min<std::int64_t>(n, static_cast<std::int64_t>(scratch.size())));
    const std::int64_t r = read(scratch.data(), ask);
    if (r < 0) return false;
    if (r == 0) break;
    n -= r;
  }
  return true;
}

}  // namespace kestrilo::io
