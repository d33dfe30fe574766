/*
 * Finds a text's number by hashing its code units and walking the slots from the hashed position
 * until the key or an empty slot turns up. add copies new keys into one shared array and grow
 * enlarges the slot table before it passes half full. There is no removal, so an empty slot proves
 * that a key is absent.
 */
#include "actions/text/ValueLookup.h"

#include <cstring>

namespace {

std::uint64_t mix(std::uint64_t h) {
  // Brings the high bits down: multiplication carries only upwards, while the slot index uses the
  // low bits.
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

// Eight bytes (four code units) at a time, then the rest in one word.
std::uint64_t ValueLookup::hashOf(const char* units, int length) {
  const std::size_t bytes = 2 * static_cast<std::size_t>(length);
  // Seeding with the size separates texts that differ only by trailing zero units.
  std::uint64_t h = 0x9E3779B97F4A7C15ull * (bytes + 1);
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, units + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  if (i < bytes) {
    std::uint64_t w = 0;
    std::memcpy(&w, units + i, bytes - i);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  }
  return mix(h);
}

void ValueLookup::add(const QString& key, int result) {
  const char* units = reinterpret_cast<const char*>(key.utf16());
  const int length = key.size();
  if (find(units, length) != kAbsent) return;
  // Keeps an empty slot available, without which the probing loops would not end. With 16 slots,
  // the ninth key gives 18 > 16 and doubles the table.
  if (2 * (count_ + 1) > static_cast<int>(slots_.size())) grow();
  const std::uint64_t hash = hashOf(units, length);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].length >= 0) i = (i + 1) & mask;
  Slot& slot = slots_[i];
  slot.hash = hash;
  slot.offset = static_cast<std::uint32_t>(keys_.size());
  slot.length = length;
  slot.result = result;
  keys_.insert(keys_.end(), key.utf16(), key.utf16() + length);
  ++count_;
}

int ValueLookup::find(const char* units, int length) const {
  if (slots_.empty()) return kAbsent;
  const std::uint64_t hash = hashOf(units, length);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.length < 0) return kAbsent;
    // An empty key skips memcmp, as keys_ may still have no storage.
    if (slot.hash == hash && slot.length == length &&
        (length == 0 ||
         std::memcmp(keys_.data() + slot.offset, units, 2 * static_cast<std::size_t>(length)) == 0))
      return slot.result;
  }
}

void ValueLookup::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot());
  const std::size_t mask = slots_.size() - 1;
  // Positions depend on the mask, so keys are placed anew from their stored hashes; keys_ and the
  // offsets into it stay as they are.
  for (const Slot& slot : old) {
    if (slot.length < 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].length >= 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}
