/*
 * Finds the last cut between CSV records by tracking quote parity, 16 bytes at a time with SSE2,
 * then byte by byte over the rest with the same state.
 */
#include "host/csv/CsvChunkSplitter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrilo::csv {

std::size_t lastRecordEnd(const char* p, std::size_t n) {
  bool inQuotes = false;
  std::size_t last = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)));
    unsigned l = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf)));
    // The highest set bit of l is the last line feed: with bits 2 and 8 set, clz gives 23 and last
    // becomes i + 9.
    if (!q) {
      // No quote: the state holds for the whole block.
      if (!inQuotes && l) last = i + 32 - static_cast<std::size_t>(__builtin_clz(l));
      continue;
    }
    unsigned both = q | l;
    while (both) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(both));
      if (q & (1u << bit))
        inQuotes = !inQuotes;
      else if (!inQuotes)
        last = i + bit + 1;
      // Clears the lowest set bit, so quotes and line feeds are handled in text order.
      both &= both - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"')
      inQuotes = !inQuotes;
    else if (p[i] == '\n' && !inQuotes)
      last = i + 1;
  }
  return last;
}

}  // namespace kestrilo::csv
