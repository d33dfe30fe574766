/*
 * Hashes text keys and fills the open-addressing table that leads from a key to the reference of
 * its row. Staged entries wait in staged_ until build() sizes the table once, places them in order
 * and, on success, frees them. build() and the lookups must keep the same home slot and probing
 * order, or stored keys are no longer found.
 */
#include "actions/join/SlaveHashMap.h"

#include <algorithm>
#include <utility>

#include "storage/BigBlockAllocator.h"

namespace kestrilo {

std::uint32_t hashText(const char* units, int count) {
  const std::size_t bytes = 2 * static_cast<std::size_t>(count);
  // Mixing in the length keeps a text apart from the same text followed by zero units, whose
  // zero-padded tail would be equal.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (bytes * 0xC2B2AE3D27D4EB4Full);
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, units + i, 8);
    h = (h ^ (w * 0x87C37B91114253D5ull)) * 0x4CF5AD432745937Full;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, units + i, bytes - i);
  h = (h ^ (tail * 0x87C37B91114253D5ull)) * 0x4CF5AD432745937Full;
  const std::uint32_t hash = mixHash64(h);
  return hash == kNullTextHash ? hash + 1 : hash;
}

SlaveHashMap::~SlaveHashMap() {
  bigFree(slots_);
}

// Emptying the source keeps two destructors from freeing one table.
SlaveHashMap::SlaveHashMap(SlaveHashMap&& other) noexcept
    : staged_(std::move(other.staged_)),
      slots_(std::exchange(other.slots_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      memoryBytes_(std::exchange(other.memoryBytes_, 0)) {}

SlaveHashMap::Build SlaveHashMap::build(bool forbidDuplicates, SameKey sameKey, const void* context,
                                        std::uint64_t* duplicateRow, std::uint32_t* duplicateRef) {
  const std::uint64_t n = staged_.size();
  // At least one slot stays empty, which is what ends the probe for an absent key: 20 staged keys
  // get 30 slots, 2 get 8.
  capacity_ = std::max<std::uint64_t>(8, n + n / 2);
  const std::uint64_t bytes = capacity_ * sizeof(Slot);
  if (bytes > UINT32_MAX) return Build::kNoMemory;
  slots_ = static_cast<Slot*>(bigAlloc(static_cast<std::uint32_t>(bytes)));
  if (!slots_) {
    capacity_ = 0;
    return Build::kNoMemory;
  }
  memoryBytes_ = bigBlockFootprint(static_cast<std::uint32_t>(bytes));
  for (std::uint64_t row = 0; row < n; ++row) {
    const auto word = static_cast<std::uint32_t>(staged_[row]);
    const auto ref = static_cast<std::uint32_t>(staged_[row] >> 32);
    if (ref == 0) continue;  // a key nothing can find
    std::uint64_t i = home(sameKey ? word : hashInt(word));
    for (;;) {
      Slot& s = slots_[i];
      if (s.ref == 0) {
        s = Slot{word, ref};
        break;
      }
      if (s.word == word && (!sameKey || sameKey(context, s.ref, ref))) {
        if (forbidDuplicates) {
          *duplicateRow = row;
          *duplicateRef = ref;
          return Build::kDuplicate;
        }
        s.ref = ref;
        break;
      }
      if (++i == capacity_) i = 0;
    }
  }
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<std::uint64_t>().swap(staged_);
  return Build::kOk;
}

}  // namespace kestrilo
