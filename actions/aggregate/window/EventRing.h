#pragma once
// EventRing: the recent events of one partition, addressed by position.
//
// A position counts the events of the partition from 0; an event lives in slot
// position & (capacity - 1). Every slot holds one record of doubles and, per target, the
// number of flagged events up to and including it (counted modulo 2^32, so differences of two
// counts give the flagged events between them):
//   record := time weight value{variables} carried{carried}
// plus, when keys are kept, the event's key as an encoded U-value.
//
// The capacity is a power of two, starts small and doubles on demand (grow()); it follows the
// number of events the caller keeps, never the span of their times. Not thread-safe.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrilo {

class EventRing {
 public:
  EventRing() = default;
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Sets the layout and allocates `capacity` slots (rounded up to a power of two); false when
  // the memory cannot be had.
  bool configure(int variables, int carried, int targets, bool keys, std::size_t capacity);
  void release();

  std::size_t capacity() const { return mask_ + 1; }
  int recordDoubles() const { return stride_; }

  double* record(std::int64_t p) { return &records_[slot(p) * stride_]; }
  const double* record(std::int64_t p) const { return &records_[slot(p) * stride_]; }
  double time(std::int64_t p) const { return records_[slot(p) * stride_]; }
  double weight(std::int64_t p) const { return records_[slot(p) * stride_ + 1]; }
  double value(std::int64_t p, int variable) const {
    return records_[slot(p) * stride_ + 2 + variable];
  }
  double carried(std::int64_t p, int index) const {
    return records_[slot(p) * stride_ + 2 + variables_ + index];
  }
  double* carriedSlot(std::int64_t p, int index) {
    return &records_[slot(p) * stride_ + 2 + variables_ + index];
  }
  // Without targets the counts are empty: data() + 0, never dereferenced.
  std::uint32_t* flagCounts(std::int64_t p) { return flagCounts_.data() + slot(p) * targets_; }
  std::uint32_t flagCount(std::int64_t p, int target) const {
    return flagCounts_[slot(p) * targets_ + target];
  }
  std::string* key(std::int64_t p) { return keys_.empty() ? nullptr : &keys_[slot(p)]; }

  // Doubles the capacity; the events at positions oldest..newest keep their positions.
  // False when the memory cannot be had (the ring is then unchanged).
  bool grow(std::int64_t oldest, std::int64_t newest);
  // Copies the event at `from` to position `to` (a partition's first event, read ahead).
  void move(std::int64_t from, std::int64_t to);

 private:
  std::size_t slot(std::int64_t p) const { return static_cast<std::size_t>(p) & mask_; }

  int variables_ = 0;
  int targets_ = 0;
  int stride_ = 2;
  std::size_t mask_ = 0;
  std::vector<double> records_;
  std::vector<std::uint32_t> flagCounts_;
  std::vector<std::string> keys_;
};

}  // namespace kestrilo
