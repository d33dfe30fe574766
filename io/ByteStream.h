#pragma once
// ByteStream: a sequential source of bytes that can restart at a byte position.
//
// read() delivers up to n bytes and fewer only at the end of the stream (0 there), or -1 on
// failure, with error() saying why. seek() restarts so that the next read delivers the byte at
// `position`; false on failure. A stream is used by one thread at a time.

#include <QString>
#include <cstddef>
#include <cstdint>

namespace kestrilo::io {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::int64_t read(char* buffer, std::size_t n) = 0;
  virtual bool seek(std::int64_t position) = 0;
  // Why the last failed call failed; empty while none failed.
  virtual const QString& error() const = 0;
};

}  // namespace kestrilo::io
