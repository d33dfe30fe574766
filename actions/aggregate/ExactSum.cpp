#include "actions/aggregate/ExactSum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kestrilo {
namespace {

constexpr int kSettleEvery = 1 << 30;  // additions before a chunk could leave 63 bits
constexpr int kUnitExponent = -1074;   // the value of bit 0

// d * 2^e, exact while the result is normal (infinity past the largest double).
double scaled(double d, int e) {
  if (e >= -1022 && e <= 1023)
    return d * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
  return std::ldexp(d, e);
}

}  // namespace

void ExactSum::clear() {
  if (low_ < high_)
    std::memset(chunk_ + low_, 0, sizeof(std::int64_t) * static_cast<std::size_t>(high_ - low_));
  low_ = kChunks;
  high_ = 0;
  pending_ = 0;
}

void ExactSum::accumulate(double x, bool negate) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const bool negative = ((bits >> 63) != 0) != negate;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int position = 0;
  if (exponent != 0) {
    mantissa |= std::uint64_t{1} << 52;
    position = exponent - 1;
  } else if (mantissa == 0) {
    return;  // +0.0 and -0.0 add nothing
  }
  const int c = position >> 5;
  const auto shifted = static_cast<unsigned __int128>(mantissa) << (position & 31);
  const auto w0 = static_cast<std::int64_t>(static_cast<std::uint64_t>(shifted) & 0xFFFFFFFFu);
  const auto w1 =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(shifted >> 32) & 0xFFFFFFFFu);
  const auto w2 = static_cast<std::int64_t>(static_cast<std::uint64_t>(shifted >> 64));
  if (negative) {
    chunk_[c] -= w0;
    chunk_[c + 1] -= w1;
    chunk_[c + 2] -= w2;
  } else {
    chunk_[c] += w0;
    chunk_[c + 1] += w1;
    chunk_[c + 2] += w2;
  }
  low_ = std::min(low_, c);
  high_ = std::max(high_, c + 4);  // c + 3 takes the carries out of c + 2
  if (++pending_ >= kSettleEvery) settleCarries();
}

// Every chunk but the top one into [0, 2^32); the top one keeps the sign.
void ExactSum::settleCarries() {
  for (int i = low_; i < high_ - 1; ++i) {
    const std::int64_t carry = chunk_[i] >> 32;
    chunk_[i] -= carry * (std::int64_t{1} << 32);
    chunk_[i + 1] += carry;
  }
  pending_ = 0;
}

double ExactSum::value() {
  if (low_ >= high_) return 0.0;
  settleCarries();
  const bool negative = chunk_[high_ - 1] < 0;
  std::int64_t negated[kChunks];
  const std::int64_t* t = chunk_;
  if (negative) {
    for (int i = low_; i < high_; ++i) negated[i] = -chunk_[i];
    for (int i = low_; i < high_ - 1; ++i) {
      const std::int64_t carry = negated[i] >> 32;
      negated[i] -= carry * (std::int64_t{1} << 32);
      negated[i + 1] += carry;
    }
    t = negated;
  }
  int h = high_ - 1;
  while (h >= low_ && t[h] == 0) --h;
  if (h < low_) return 0.0;
  auto at = [&](int i) { return i >= low_ ? static_cast<std::uint64_t>(t[i]) : 0u; };
  double magnitude;
  if (h <= 1) {
    // Below 2^-1010: the 64-bit count of units converts with one rounding, and the scaling
    // is exact (subnormal results are multiples of the unit, so they are representable).
    const std::uint64_t units = (at(1) << 32) | at(0);
    magnitude = std::ldexp(static_cast<double>(units), kUnitExponent);
  } else {
    // The top 96 bits, and whether any bit below them is set.
    auto top = (static_cast<unsigned __int128>(at(h)) << 64) |
               (static_cast<unsigned __int128>(at(h - 1)) << 32) | at(h - 2);
    bool sticky = false;
    for (int i = low_; i < h - 2 && !sticky; ++i) sticky = t[i] != 0;
    const int lead = std::countl_zero(static_cast<std::uint64_t>(top >> 64));
    top <<= lead;
    auto word = static_cast<std::uint64_t>(top >> 64);
    if (static_cast<std::uint64_t>(top) != 0 || sticky) word |= 1;  // below the rounding bit
    // The conversion rounds the 64 bits to 53, ties to even; the scaling is exact (the
    // result is normal) or overflows to infinity.
    magnitude = scaled(static_cast<double>(word), 64 - lead + 32 * (h - 2) + kUnitExponent);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace kestrilo
