#pragma once
// CRC-32 of zlib (reflected polynomial 0x04C11DB7, initial and final inversion), the checksum
// of every part of a row file. Folds 64 bytes at a time with carry-less multiplication where
// the processor has it, and falls back to zlib's crc32 otherwise. Thread-safe.

#include <cstddef>
#include <cstdint>

namespace kestrilo::rowfile {

// Equal to zlib's crc32(0, data, size).
std::uint32_t crc32Of(const char* data, std::size_t size);

}  // namespace kestrilo::rowfile
