/*
 * Keeps totals over a moving window of nRows rows that ends delay rows before the newest one. The
 * caller takes nextSlot, fills it with one value per column, calls push and then asks total for
 * each column; startPartition empties the window between partitions. All columns share one ring of
 * rows. With a decay of exactly 1, enter and leave update the sums as rows come and go; with
 * another decay, each total is recomputed from the ring.
 */
#include "actions/aggregate/MovingWindows.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <new>

#include "host/api/ColumnValue.h"

namespace kestrilo {
namespace {

constexpr std::uint64_t kExponentBits = 0x7FF0000000000000ull;
constexpr std::uint64_t kQuietBit = 0x0008000000000000ull;

enum class Kind { kNull, kFinite, kPlusInf, kMinusInf, kNaN };

// The null test comes first because the null is itself a bit pattern of a double and must not be
// sorted by its exponent. An exponent of all ones means NaN when any mantissa bit is set,
// otherwise an infinity.
Kind kindOf(std::uint64_t bits) {
  if (bits == kNullFBits) return Kind::kNull;
  if ((bits & kExponentBits) != kExponentBits) return Kind::kFinite;
  if ((bits & ~(kExponentBits | (1ull << 63))) != 0) return Kind::kNaN;
  return (bits >> 63) ? Kind::kMinusInf : Kind::kPlusInf;
}

// A computed term is never skipped as null: a product that comes out with the null's bits
// (a NaN, quieted) is a NaN like any other.
Kind specialOrFinite(std::uint64_t bits) {
  const Kind kind = kindOf(bits);
  return kind == Kind::kNull ? Kind::kNaN : kind;
}

// The result of adding the infinite and NaN terms, newest first, to any finite sum.
class SpecialTerms {
 public:
  // The order of calls matters: the first NaN met wins and keeps its bits. Two opposite infinities
  // make a default NaN, after which an older NaN changes nothing.
  void add(std::uint64_t bits, Kind kind) {
    if (state_ == Kind::kNaN) return;  // NaN + anything keeps the first NaN
    if (kind == Kind::kNaN) {
      state_ = Kind::kNaN;
      bits_ = bits | kQuietBit;
    } else if (state_ == Kind::kFinite) {
      state_ = kind;
    } else if (state_ != kind) {
      state_ = Kind::kNaN;  // +inf + -inf
      bits_ = kDefaultNaNBits;
    }
  }
  bool any() const { return state_ != Kind::kFinite; }
  // Meaningful only when any() is true; with no special term it would return minus infinity.
  double value() const {
    if (state_ == Kind::kNaN) return std::bit_cast<double>(bits_);
    return state_ == Kind::kPlusInf ? std::numeric_limits<double>::infinity()
                                    : -std::numeric_limits<double>::infinity();
  }

 private:
  Kind state_ = Kind::kFinite;  // kFinite: no special term yet
  std::uint64_t bits_ = 0;
};

}  // namespace

bool MovingWindows::allocate(int columns, long long nRows, long long delay, double decay) {
  release();
  columns_ = columns;
  nRows_ = nRows;
  delay_ = delay;
  // The delayed rows need room besides the window: nRows 3 and delay 2 take 5 slots.
  slots_ = nRows + delay;
  decay_ = decay;
  sliding_ = decay == 1.0;
  const auto perSlot = static_cast<unsigned long long>(columns > 0 ? columns : 1);
  // Dividing the limit avoids the overflow that multiplying the sizes could cause. A column count
  // of 0 counts as 1, so the divisor is never zero.
  if (static_cast<unsigned long long>(slots_) >
      std::numeric_limits<std::size_t>::max() / sizeof(double) / perSlot)
    return false;
  // Not value-initialised: only the slots a partition reaches are ever touched.
  ring_.reset(new (std::nothrow) double[static_cast<std::size_t>(slots_) * perSlot]);
  if (!ring_) return false;
  try {
    columnsState_.resize(columns);
  } catch (const std::bad_alloc&) {
    return false;
  }
  startPartition();
  return true;
}

void MovingWindows::release() {
  ring_.reset();
  columnsState_.clear();
  columnsState_.shrink_to_fit();
}

// The ring keeps its old values, since rows_ = 0 already marks them as unused. Row number -1 lies
// before every window, so no special value from the last partition counts.
void MovingWindows::startPartition() {
  rows_ = 0;
  slot_ = 0;
  for (Sliding& s : columnsState_) {
    s.finite.clear();
    s.nulls = 0;
    s.lastNaN = s.lastPlusInf = s.lastMinusInf = -1;
  }
}

// Must be called before the caller writes the new row, because the values that leave are still in
// this slot. With 5 slots, row 5 reuses the slot of row 0.
double* MovingWindows::nextSlot() {
  double* slot = ring_.get() + slot_ * columns_;
  // The row this slot held, nRows + delay rows back, leaves the window now.
  if (sliding_ && rows_ >= slots_)
    for (int c = 0; c < columns_; ++c) leave(c, slot[c]);
  return slot;
}

void MovingWindows::push() {
  if (sliding_ && rows_ >= delay_) {
    // The row that enters is delay rows older than the one just filled. With 5 slots, delay 2 and
    // slot 1, this gives -1, which wraps to slot 4. A delay of 0 lets the new row enter at once.
    long long entering = slot_ - delay_;
    if (entering < 0) entering += slots_;
    const double* values = ring_.get() + entering * columns_;
    for (int c = 0; c < columns_; ++c) enter(c, values[c], rows_ - delay_);
  }
  ++rows_;
  if (++slot_ == slots_) slot_ = 0;
}

// Only finite values reach the exact sum, which requires them. NaNs and infinities are kept as the
// row number of their latest occurrence.
void MovingWindows::enter(int c, double value, long long row) {
  Sliding& s = columnsState_[c];
  const auto bits = std::bit_cast<std::uint64_t>(value);
  switch (kindOf(bits)) {
    case Kind::kFinite:
      s.finite.add(value);
      break;
    case Kind::kNull:
      ++s.nulls;
      break;
    case Kind::kNaN:
      s.lastNaN = row;
      s.nanBits = bits;
      break;
    case Kind::kPlusInf:
      s.lastPlusInf = row;
      break;
    case Kind::kMinusInf:
      s.lastMinusInf = row;
      break;
  }
}

void MovingWindows::leave(int c, double value) {
  Sliding& s = columnsState_[c];
  const Kind kind = kindOf(std::bit_cast<std::uint64_t>(value));
  // The value subtracted must be the very one that was added, so a slot may not be changed after
  // push.
  if (kind == Kind::kFinite) {
    s.finite.subtract(value);
  } else if (kind == Kind::kNull) {
    --s.nulls;
  }
  // A NaN or an infinity leaves by its row number falling out of the window.
}

MovingWindows::Total MovingWindows::total(int c) {
  if (!windowHasRows()) return Total{};
  return sliding_ ? slidingTotal(c) : recomputedTotal(c);
}

MovingWindows::Total MovingWindows::slidingTotal(int c) {
  Sliding& s = columnsState_[c];
  // With nRows 3 and delay 2, after 8 rows the newest row of the window is 5 and the oldest 3.
  // After 4 rows they are 1 and 0, a window still filling up.
  const long long newest = rows_ - 1 - delay_;
  const long long oldest = newest - nRows_ + 1 > 0 ? newest - nRows_ + 1 : 0;
  const long long present = newest - oldest + 1 - s.nulls;
  Total t;
  t.allNull = present == 0;
  // Every weight is 1 here, so the total weight is the number of non-null rows.
  t.weight = static_cast<double>(present);
  const bool nan = s.lastNaN >= oldest;
  const bool plus = s.lastPlusInf >= oldest;
  const bool minus = s.lastMinusInf >= oldest;
  // Gives what adding from newest to oldest would give. Opposite infinities become a NaN at the
  // older of the two, which wins only if it is newer than the last NaN: infinities at rows 7 and 6
  // beat a NaN at row 5, but not one at row 6 when the second infinity is at row 5.
  if (plus && minus && (!nan || std::min(s.lastPlusInf, s.lastMinusInf) > s.lastNaN)) {
    t.sum = std::bit_cast<double>(kDefaultNaNBits);
  } else if (nan) {
    t.sum = std::bit_cast<double>(s.nanBits | kQuietBit);
  } else if (plus || minus) {
    t.sum =
        plus ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  } else {
    t.sum = s.finite.value();
  }
  return t;
}

MovingWindows::Total MovingWindows::recomputedTotal(int c) {
  const long long newest = rows_ - 1 - delay_;
  const long long count = newest + 1 < nRows_ ? newest + 1 : nRows_;
  long long slot = slot_ - 1 - delay_;
  if (slot < 0) slot += slots_;
  // The scratch sums are shared by all columns and calls, so they must be emptied first.
  scratch_.clear();
  scratchWeight_.clear();
  SpecialTerms sumSpecials;
  SpecialTerms weightSpecials;
  Total t;
  // The newest row weighs 1 and each older one decay times less or more. With decay 0.5 and values
  // 8, 4, 2 from newest to oldest, the sum is 8 + 2 + 0.5 = 10.5 and the weight 1.75.
  double weight = 1.0;
  for (long long j = 0; j < count; ++j) {
    const double value = ring_[slot * columns_ + c];
    if (std::bit_cast<std::uint64_t>(value) != kNullFBits) {
      t.allNull = false;
      const double term = weight * value;
      const auto termBits = std::bit_cast<std::uint64_t>(term);
      // The product is classified again because finite factors can overflow to infinity, and the
      // exact sum takes finite terms only.
      const Kind termKind = specialOrFinite(termBits);
      if (termKind == Kind::kFinite) {
        scratch_.add(term);
      } else {
        sumSpecials.add(termBits, termKind);
      }
      const auto weightBits = std::bit_cast<std::uint64_t>(weight);
      const Kind weightKind = specialOrFinite(weightBits);
      if (weightKind == Kind::kFinite) {
        scratchWeight_.add(weight);
      } else {
        weightSpecials.add(weightBits, weightKind);
      }
    }
    // The weight changes for null rows too, so it depends on a row's age and not on how many
    // values were present.
    weight *= decay_;
    if (--slot < 0) slot = slots_ - 1;
  }
  // One infinite or NaN term decides the result whatever the finite terms add up to.
  t.sum = sumSpecials.any() ? sumSpecials.value() : scratch_.value();
  t.weight = weightSpecials.any() ? weightSpecials.value() : scratchWeight_.value();
  return t;
}

}  // namespace kestrilo
