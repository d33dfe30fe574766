/*
 * Copies and compares byte ranges by cutting them into fixed-size blocks and handing the remainder
 * to a routine compiled for exactly that length. The remainder picks the routine from a table of
 * function pointers, so a short value costs one indirect call. The table sizes equal the block
 * sizes, 64 for copying and 32 for comparing, so a remainder is always a valid table index.
 */
#include "storage/ByteRoutines.h"

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace kestrilo {
namespace {

using CopyRoutine = void (*)(char*, const char*);
using CompareRoutine = std::uint32_t (*)(const char*, const char*);

// Fixed-size memcpy compiles to straight-line moves for each length.
template <std::size_t N>
void copyFixed(char* dest, const char* src) {
  // The zero-length entry does nothing, so copyBytes needs no test for an empty remainder.
  if constexpr (N > 0) std::memcpy(dest, src, N);
}

template <std::size_t... N>
constexpr std::array<CopyRoutine, sizeof...(N)> makeCopyTable(std::index_sequence<N...>) {
  return {&copyFixed<N>...};
}

constexpr auto kCopyTable = makeCopyTable(std::make_index_sequence<64>());

// First differing byte of two little-endian words that differ.
inline std::uint32_t firstDifference(std::uint32_t x, std::uint32_t y) {
  // The lowest differing bit lies in the first differing byte: x ^ y = 0x00050000 has 16 trailing
  // zeros, giving byte 2.
  return static_cast<std::uint32_t>(std::countr_zero(x ^ y)) / 8;
}

template <std::size_t N>
std::uint32_t compareFixed(const char* a, const char* b) {
  std::size_t i = 0;
  for (; i + 4 <= N; i += 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (x != y) return static_cast<std::uint32_t>(i) + firstDifference(x, y);
  }
  for (; i < N; ++i) {
    if (a[i] != b[i]) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(N);
}

template <std::size_t... N>
constexpr std::array<CompareRoutine, sizeof...(N)> makeCompareTable(std::index_sequence<N...>) {
  return {&compareFixed<N>...};
}

constexpr auto kCompareTable = makeCompareTable(std::make_index_sequence<32>());

}  // namespace

void copyBytes(char* dest, const char* src, std::uint32_t n) {
  if (n < 64) {
    kCopyTable[n](dest, src);
    return;
  }
  // With n = 150 this copies two blocks and leaves 22 bytes to the table.
  std::uint32_t blocks = n / 64;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    std::memcpy(dest, src, 64);
    dest += 64;
    src += 64;
  }
  kCopyTable[n % 64](dest, src);
}

std::uint32_t equalPrefixLength(const char* a, const char* b, std::uint32_t n) {
  if (n < 32) return kCompareTable[n](a, b);
  std::uint32_t done = 0;
  for (std::uint32_t blocks = n / 32; blocks > 0; --blocks) {
    __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + done));
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + done));
    __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + done + 16));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + done + 16));
    auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0)));
    auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1)));
    // Bit k is set when byte k matches, so the run of low ones is the matching length: 0xFFFBFFFF
    // gives 18.
    std::uint32_t equal = low | (high << 16);
    if (equal != 0xFFFFFFFFu) return done + static_cast<std::uint32_t>(std::countr_one(equal));
    done += 32;
  }
  return done + kCompareTable[n % 32](a + done, b + done);
}

}  // namespace kestrilo
