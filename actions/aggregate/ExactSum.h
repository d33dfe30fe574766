#pragma once
// ExactSum: an exact sum of finite doubles that values can also be taken out of, read as the
// double nearest to the exact sum (ties to even). The moving sums and averages use it so that
// a window slides by one addition and one subtraction per row, whatever its length, and still
// gives the exactly rounded sum of the values inside it: no rounding error builds up, and
// nothing of a large value that has left the window stays behind.
//
// Representation: the sum as a fixed-point integer in units of 2^-1074 (the smallest
// subnormal), in 32-bit chunks held in signed 64-bit words, so that an addition touches three
// words and carries are settled only when the sum is read (or every 2^30 additions).
//   value = sum over i of chunk[i] * 2^(32 i - 1074)
// A finite double is m * 2^(p - 1074) with a 53-bit integer m and 0 <= p <= 2045, so every
// double lands on bits 0 to 2098; 68 chunks leave room for 2^31 additions of the largest.
//
// Reading costs one pass over the chunks that values have touched since clear(): a few for
// values of similar magnitude, 68 at most.
//
// Thread safety: none; one owner.

#include <cstdint>

namespace kestrilo {

class ExactSum {
 public:
  ExactSum() = default;

  void clear();
  // REQUIRES: x is finite (neither infinite nor NaN).
  void add(double x) { accumulate(x, false); }
  void subtract(double x) { accumulate(x, true); }
  // The double nearest to the exact sum; +0.0 for a zero sum; +-infinity when the exact sum
  // is beyond the largest double's rounding range.
  double value();

 private:
  static constexpr int kChunks = 68;
  void accumulate(double x, bool negate);
  void settleCarries();

  std::int64_t chunk_[kChunks] = {};
  int low_ = kChunks;  // lowest chunk touched
  int high_ = 0;       // one past the highest chunk a carry may reach
  int pending_ = 0;    // additions since the carries were last settled
};

}  // namespace kestrilo
