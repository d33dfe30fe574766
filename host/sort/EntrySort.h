#pragma once
// EntrySort: sorts normalized entries (host/sort/KeyNormalizer.h) ascending by their words.
//
// `entries` holds `count` entries of `words` 64-bit words each, back to back; byte d of an
// entry is byte d of its words read big-endian, and its first `keyBytes` bytes are the key.
// With a `scratch` of as many words and a key of at most 16 bytes, the sort is a radix sort
// from the last key byte to the first (stable: entries laid out in index order stay so among
// equal keys); otherwise an in-place radix sort from the first byte, which finishes small
// buckets by insertion. Both skip bytes that every entry shares. Entries carry distinct row
// indexes, so both give the same result.
// REQUIRES: 1 <= words <= KeyNormalizer::kMaxWords; for the first form, the entries are in
// ascending index order.
// Thread safety: none needed; the entries belong to the caller.

#include <cstddef>
#include <cstdint>

namespace kestrilo::sort {

void sortEntries(std::uint64_t* entries, std::size_t count, int words, int keyBytes,
                 std::uint64_t* scratch);
// The same order by std::sort, for the benchmark and the tests.
void sortEntriesByComparison(std::uint64_t* entries, std::size_t count, int words);

}  // namespace kestrilo::sort
