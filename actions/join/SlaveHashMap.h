#pragma once
// SlaveHashMap: the map from the keys of one key column of a slave pin to the rows that hold
// them (MultiJoin). Keys are staged while the pin is read, then the map is filled once with
// its size known, then only read: open addressing, linear probing, no per-key allocation.
//
// Slot grammar (one table from bigAlloc, zero-filled, capacity 1.5 x staged keys, at least 8):
//   slot := word:u32 ref:u32    ; ref 0: empty, else the row's SlaveRecordStore reference
//   word := the key ('K') | hashDouble / hashText of the key ('F', 'U')
// The home slot of a key is its hash scaled to the capacity (hashInt of the key for 'K').
// For 'F' and 'U' a slot whose word matches is confirmed by comparing the row's own key.
//
// Equalities (the map's and the lookups' alike): 'K' keys as unsigned integers; 'F' keys as
// doubles, so 0.0 equals -0.0 and a NaN (the null double included) equals nothing: such keys
// are staged without a row and never found; texts by their code units, the null text equal
// only to itself.
//
// Memory: 8 bytes per staged key while the pin is read, 12 bytes per key once built.
// Thread safety: stage and build on one thread; after build, any number of readers.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrilo {

inline std::uint32_t hashInt(std::uint32_t key) {
  return static_cast<std::uint32_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32);
}
inline std::uint32_t mixHash64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h >> 32);
}
// REQUIRES: d is not a NaN. -0.0 hashes as 0.0.
inline std::uint32_t hashDouble(double d) {
  if (d == 0.0) d = 0.0;
  return mixHash64(std::bit_cast<std::uint64_t>(d));
}
// The UTF-16 code units of a text as they lie in memory (little-endian); `units` may be
// unaligned. The null text has its own hash.
std::uint32_t hashText(const char* units, int count);
inline constexpr std::uint32_t kNullTextHash = 0x6E756C6Cu;

class SlaveHashMap {
 public:
  SlaveHashMap() = default;
  ~SlaveHashMap();
  SlaveHashMap(const SlaveHashMap&) = delete;
  SlaveHashMap& operator=(const SlaveHashMap&) = delete;
  SlaveHashMap(SlaveHashMap&& other) noexcept;

  // Stages the key of the next row: `word` as in the slot grammar, `ref` 0 for a key that is
  // never found (a NaN). Rows are numbered from 0 in staging order.
  void stage(std::uint32_t word, std::uint32_t ref) {
    staged_.push_back(std::uint64_t{word} | (std::uint64_t{ref} << 32));
  }
  std::uint64_t stagedCount() const { return staged_.size(); }

  enum class Build { kOk, kDuplicate, kNoMemory };
  // Fills the table in staging order. `sameKey(refA, refB)` tells whether two rows whose
  // words match hold equal keys ('K' maps pass null: equal words are equal keys). A key met
  // again replaces the earlier row, or, with `forbidDuplicates`, ends the build with
  // kDuplicate, *duplicateRow set to the staging number of the row that repeats it and
  // *duplicateRef to its ref.
  using SameKey = bool (*)(const void* context, std::uint32_t refA, std::uint32_t refB);
  Build build(bool forbidDuplicates, SameKey sameKey, const void* context,
              std::uint64_t* duplicateRow, std::uint32_t* duplicateRef);

  // --- lookups; REQUIRES: a successful build. The ref, or 0 when the key is absent.
  std::uint32_t findInt(std::uint32_t key) const {
    std::uint64_t i = home(hashInt(key));
    for (;;) {
      const Slot s = slots_[i];
      if (s.ref == 0) return 0;
      if (s.word == key) return s.ref;
      if (++i == capacity_) i = 0;
    }
  }
  // `same(ref)` confirms that the row holds the key being looked up.
  template <class Same>
  std::uint32_t findHashed(std::uint32_t hash, Same same) const {
    std::uint64_t i = home(hash);
    for (;;) {
      const Slot s = slots_[i];
      if (s.ref == 0) return 0;
      if (s.word == hash && same(s.ref)) return s.ref;
      if (++i == capacity_) i = 0;
    }
  }

  // Bytes the table takes from the system (staged keys not counted).
  std::uint64_t memoryBytes() const { return memoryBytes_; }

 private:
  struct Slot {
    std::uint32_t word;
    std::uint32_t ref;
  };
  std::uint64_t home(std::uint32_t hash) const { return (std::uint64_t{hash} * capacity_) >> 32; }

  std::vector<std::uint64_t> staged_;
  Slot* slots_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::uint64_t memoryBytes_ = 0;
};

}  // namespace kestrilo
