#pragma once
// ValueLookup: a read-only map from texts to small integers, for the whole-value rules of
// ReplaceStrings: filled once from a rule table, then looked up per row straight on a value's
// UTF-16 code units, with no QString made. Keys compare as QString does: the null and the
// empty text are one key.
//
// Open addressing over a power-of-two table at most half full; keys kept back to back.
// Copies are independent.

#include <QString>
#include <cstdint>
#include <vector>

class ValueLookup {
 public:
  static constexpr int kAbsent = -2;

  // Adds `key` with `result` (-1 or more) unless the key is there already; then keeps the
  // first result.
  void add(const QString& key, int result);
  // The result of the text of `length` code units at `units` (any alignment), kAbsent when
  // it is no key.
  int find(const char* units, int length) const;
  int size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;  // of the key in keys_, in code units
    int length = -1;           // -1: empty slot
    int result = kAbsent;
  };
  static std::uint64_t hashOf(const char* units, int length);
  void grow();

  std::vector<Slot> slots_;
  std::vector<char16_t> keys_;
  int count_ = 0;
};
