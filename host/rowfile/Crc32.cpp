#include "host/rowfile/Crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrilo::rowfile {

namespace {

std::uint32_t zlibCrc(std::uint32_t crc, const char* data, std::size_t size) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

#if defined(__x86_64__)
#define KESTRILO_CLMUL __attribute__((target("pclmul,sse4.1")))

KESTRILO_CLMUL inline __m128i load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times x^(distance) folded onto the next 16 bytes; k holds the two folding constants.
KESTRILO_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Carry-less multiplication folding of the reflected CRC-32 polynomial 0x04C11DB7.
// REQUIRES: size >= 64.
KESTRILO_CLMUL std::uint32_t foldedCrc(const char* data, std::size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);  // x^(512+-32) mod P
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);  // x^(128+-32) mod P
  __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(-1));
  __m128i x1 = load(data + 16), x2 = load(data + 32), x3 = load(data + 48);
  data += 64;
  size -= 64;
  while (size >= 64) {
    x0 = fold(x0, k1k2, load(data));
    x1 = fold(x1, k1k2, load(data + 16));
    x2 = fold(x2, k1k2, load(data + 32));
    x3 = fold(x3, k1k2, load(data + 48));
    data += 64;
    size -= 64;
  }
  x0 = fold(x0, k3k4, x1);
  x0 = fold(x0, k3k4, x2);
  x0 = fold(x0, k3k4, x3);
  while (size >= 16) {
    x0 = fold(x0, k3k4, load(data));
    data += 16;
    size -= 16;
  }
  alignas(16) char folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), x0);
  // The folded 16 bytes leave the same remainder as everything before them.
  return zlibCrc(zlibCrc(0xFFFFFFFFu, folded, 16), data, size);
}

const bool kHasClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif

}  // namespace

std::uint32_t crc32Of(const char* data, std::size_t size) {
#if defined(__x86_64__)
  if (size >= 64 && kHasClmul) return foldedCrc(data, size);
#endif
  return zlibCrc(0, data, size);
}

}  // namespace kestrilo::rowfile
