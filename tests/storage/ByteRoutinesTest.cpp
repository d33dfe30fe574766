/*
 * Checks copyBytes and equalPrefixLength over dense ranges of lengths, using random bytes from
 * fixed seeds so that a failure repeats. Copies are checked for stray writes on both sides, and
 * prefix lengths for a difference at each position.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "storage/ByteRoutines.h"

namespace kestrilo {
namespace {

std::string randomBytes(std::mt19937* rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>((*rng)() & 0xFF);
  return s;
}

// Every length through the table, the block routine and their seams.
TEST(CopyBytes, CopiesExactlyNBytesAtAnyLengthAndOffset) {
  std::mt19937 rng(7);
  for (std::uint32_t n = 0; n <= 300; ++n) {
    for (std::uint32_t offset : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " offset=" << offset);
      const std::string src = randomBytes(&rng, n + offset);
      // The filler before the offset and the 8 bytes after the copy reveal a write outside the n
      // bytes.
      std::string dest(n + offset + 8, '\x5A');
      copyBytes(dest.data() + offset, src.data() + offset, n);
      EXPECT_EQ(dest.substr(0, offset), std::string(offset, '\x5A'));
      EXPECT_EQ(dest.substr(offset, n), src.substr(offset, n));
      EXPECT_EQ(dest.substr(offset + n), std::string(8, '\x5A'));
    }
  }
}

TEST(EqualPrefixLength, FindsTheFirstDifferingByteAtEveryPosition) {
  std::mt19937 rng(11);
  for (std::uint32_t n = 0; n <= 140; ++n) {
    // The extra byte lets the comparison start one past the buffer's beginning.
    const std::string a = randomBytes(&rng, n + 1);
    SCOPED_TRACE(testing::Message() << "n=" << n);
    EXPECT_EQ(equalPrefixLength(a.data() + 1, a.data() + 1, n), n);
    for (std::uint32_t diff = 0; diff < n; ++diff) {
      // Flips the lowest bit, the highest bit and then all bits, so a difference in a single bit
      // must be noticed.
      for (unsigned char flip : {0x01, 0x80, 0xFF}) {
        std::string b = a;
        b[1 + diff] = static_cast<char>(b[1 + diff] ^ flip);
        EXPECT_EQ(equalPrefixLength(a.data() + 1, b.data() + 1, n), diff) << "diff=" << diff;
        EXPECT_EQ(equalPrefixLength(b.data() + 1, a.data() + 1, n), diff) << "diff=" << diff;
      }
    }
  }
}

TEST(EqualPrefixLength, LaterDifferencesDoNotHideAnEarlierOne) {
  std::string a(100, 'x');
  std::string b = a;
  b[40] = 'y';
  b[41] = 'z';
  b[99] = 'q';
  EXPECT_EQ(equalPrefixLength(a.data(), b.data(), 100), 40u);
  // With length 40 the range ends just before the first difference, so the whole length counts as
  // equal.
  EXPECT_EQ(equalPrefixLength(a.data(), b.data(), 40), 40u);
}

}  // namespace
}  // namespace kestrilo
