/*
 * Storage for a ring whose slots are found by masking a position with a power of two less one.
 * configure() sizes the parallel arrays, grow() rehouses the live positions under a wider mask and
 * move() relocates one event. Pointers into the ring taken before grow() are invalid after it
 * succeeds.
 */
#include "actions/aggregate/window/EventRing.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace kestrilo {

bool EventRing::configure(int variables, int carried, int targets, bool keys,
                          std::size_t capacity) {
  variables_ = variables;
  targets_ = targets;
  stride_ = 2 + variables + carried;
  // At least 2 slots, so an event and its predecessor never share one; a request for 5 gives 8
  // slots and mask 7.
  std::size_t slots = std::bit_ceil(capacity < 2 ? std::size_t(2) : capacity);
  try {
    records_.assign(slots * stride_, 0.0);
    flagCounts_.assign(slots * targets_, 0);
    keys_.clear();
    if (keys) keys_.resize(slots);
  } catch (const std::bad_alloc&) {
    release();
    return false;
  }
  mask_ = slots - 1;
  return true;
}

void EventRing::release() {
  std::vector<double>().swap(records_);
  std::vector<std::uint32_t>().swap(flagCounts_);
  std::vector<std::string>().swap(keys_);
  mask_ = 0;
}

bool EventRing::grow(std::int64_t oldest, std::int64_t newest) {
  std::size_t slots = 2 * capacity();
  std::size_t mask = slots - 1;
  std::vector<double> records;
  std::vector<std::uint32_t> counts;
  std::vector<std::string> keys;
  try {
    records.resize(slots * stride_);
    counts.resize(slots * targets_);
    if (!keys_.empty()) keys.resize(slots);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Slots are recomputed, not copied in place: going from 4 slots to 8, positions 3..6 leave slots
  // 3, 0, 1, 2 for 3, 4, 5, 6.
  for (std::int64_t p = oldest; p <= newest; ++p) {
    std::size_t from = slot(p), to = static_cast<std::size_t>(p) & mask;
    std::copy_n(&records_[from * stride_], stride_, &records[to * stride_]);
    std::copy_n(flagCounts_.data() + from * targets_, targets_, counts.data() + to * targets_);
    if (!keys.empty()) keys[to] = std::move(keys_[from]);
  }
  records_.swap(records);
  flagCounts_.swap(counts);
  keys_.swap(keys);
  mask_ = mask;
  return true;
}

void EventRing::move(std::int64_t from, std::int64_t to) {
  if (slot(from) == slot(to)) return;
  std::copy_n(record(from), stride_, record(to));
  std::copy_n(flagCounts(from), targets_, flagCounts(to));
  if (!keys_.empty()) keys_[slot(to)].swap(keys_[slot(from)]);
}

}  // namespace kestrilo
