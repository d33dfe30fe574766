/*
 * Checks the byte encoding of column values: the length prefix of texts, the text units behind it,
 * and the null patterns of the K, F and U types. Decoding is tested against fixed bytes first,
 * then writer and decoder are run against each other at the size boundaries and on random lengths.
 * The remaining tests cover whole texts, NaNs next to the null, and the total length by type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "host/api/ColumnValue.h"

using namespace kestrilo;

namespace {

// A prefix holds seven bits per byte, lowest first, and the high bit marks its last byte: 0x03
// 0x81 is 3 + 1 * 128 = 131.
TEST(ColumnValueTest, DecodesEveryPrefixLength) {
  struct {
    std::vector<unsigned char> bytes;
    std::uint32_t n;
    int prefix;
  } cases[] = {
      {{0x80}, 0, 1},
      {{0x81}, 1, 1},
      {{0xFE}, 126, 1},
      {{0xFF}, 127, 1},
      {{0x00, 0x81}, 128, 2},
      {{0x03, 0x81}, 131, 2},
      {{0x7F, 0xFE}, 16255, 2},
      {{0x7F, 0xFF}, 16383, 2},
      {{0x00, 0x00, 0x81}, 16384, 3},
      {{0x7F, 0x7F, 0xFF}, 2097151, 3},
      {{0x00, 0x00, 0x00, 0x81}, 2097152, 4},
      {{0x7F, 0x7F, 0x7F, 0xFF}, (1u << 28) - 1, 4},
      // Longer than needed: other writers may pad, every reader must accept it.
      {{0x05, 0x80}, 5, 2},
      {{0x05, 0x00, 0x80}, 5, 3},
      {{0x00, 0x00, 0x00, 0x80}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // Exactly the prefix bytes on the heap: a read past them fails under ASan.
    std::vector<char> v(c.bytes.begin(), c.bytes.end());
    int p = 0;
    EXPECT_EQ(decodeTextPrefix(v.data(), &p), c.n);
    EXPECT_EQ(p, c.prefix);
  }
}

// The writer moves to a longer prefix slightly early: 127 would fit one byte as 0xFF but takes
// two. The same happens at 16256 and 2080768, where the last byte would again be 0xFF.
TEST(ColumnValueTest, WriterPrefixBoundaries) {
  struct {
    std::uint32_t n;
    int size;
  } cases[] = {
      {0, 1},       {1, 1},
      {126, 1},     {127, 2},
      {128, 2},     {131, 2},
      {16255, 2},   {16256, 3},
      {16383, 3},   {16384, 3},
      {2080767, 3}, {2080768, 4},
      {2097152, 4}, {(1u << 28) - 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(textPrefixSize(c.n), c.size);
    char buf[4] = {};
    ASSERT_EQ(writeTextPrefix(buf, c.n), c.size);
    // A high bit set before the last byte would end the decoding too soon.
    for (int i = 0; i < c.size - 1; ++i) EXPECT_EQ(buf[i] & 0x80, 0) << i;
    EXPECT_NE(buf[c.size - 1] & 0x80, 0);
    int p = 0;
    EXPECT_EQ(decodeTextPrefix(buf, &p), c.n);
    EXPECT_EQ(p, c.size);
  }
}

TEST(ColumnValueTest, WriterRoundTripsRandomLengths) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> dist(0, (1u << 28) - 1);
  for (int k = 0; k < 20000; ++k) {
    // The shift by 0 to 27 bits spreads the lengths over all prefix sizes; without it nearly all
    // of them would take four bytes.
    std::uint32_t n = dist(rng) >> (rng() % 28);
    char buf[4];
    int size = writeTextPrefix(buf, n);
    int p = 0;
    ASSERT_EQ(decodeTextPrefix(buf, &p), n);
    ASSERT_EQ(p, size);
  }
}

// The prefix stores the length plus one, so 0 is left for null and 1 is the empty text. In the
// third value 0x83 means 3, so two units follow: 1 + 2 * 2 = 5 bytes.
TEST(ColumnValueTest, TextLengthsAndNull) {
  const char null[] = {'\x80'};
  const char empty[] = {'\x81'};
  EXPECT_TRUE(isNullU(null));
  EXPECT_FALSE(isNullU(empty));
  EXPECT_EQ(textLength(null), -1);
  EXPECT_EQ(textLength(empty), 0);
  EXPECT_EQ(encodedTextLength(null), 1);
  EXPECT_EQ(encodedTextLength(empty), 1);
  const char two[] = {'\x83', 'a', 0, 'b', 0};
  EXPECT_EQ(textLength(two), 2);
  EXPECT_EQ(encodedTextLength(two), 5);
  int len = 0;
  const char* units = textUnits(two, &len);
  EXPECT_EQ(units, two + 1);
  EXPECT_EQ(textUnit(units, 1), u'b');
}

TEST(ColumnValueTest, WriteTextAtOddAddress) {
  const char16_t text[] = u"h\u00e9\U0001F600";
  // The last character needs a surrogate pair, so three characters make four units.
  int count = 4;
  // One spare byte in front lets the value start at an odd address.
  std::vector<char> buf(1 + encodedTextSize(count));
  int written = writeText(buf.data() + 1, text, count);
  EXPECT_EQ(written, encodedTextSize(count));
  EXPECT_EQ(encodedTextLength(buf.data() + 1), written);
  int len = 0;
  const char* units = textUnits(buf.data() + 1, &len);
  ASSERT_EQ(len, count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(textUnit(units, i), text[i]) << i;
}

TEST(ColumnValueTest, NullBitPatterns) {
  EXPECT_EQ(readK(kNullKValue), 4294967295u);
  EXPECT_EQ(readFBits(kNullFValue), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(isNullF(kNullFValue));
  EXPECT_TRUE(std::isnan(nullF()));
  EXPECT_TRUE(std::isnan(defaultNaN()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(defaultNaN()), 0xFFF8000000000000ull);

  // The null is one exact pattern: NaNs that differ from it in a single bit, at either end, are
  // ordinary values.
  struct {
    std::uint64_t bits;
    bool null;
  } cases[] = {
      {0xFFFFFFFFFFFFFFFFull, true},  {0xFFF8000000000000ull, false},
      {0x7FF8000000000000ull, false}, {0x7FFFFFFFFFFFFFFFull, false},
      {0xFFFFFFFFFFFFFFFEull, false}, {0x0000000000000000ull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    char v[8];
    std::memcpy(v, &c.bits, 8);
    EXPECT_EQ(isNullF(v), c.null);
  }
  EXPECT_EQ(nullValueFor('K'), kNullKValue);
  EXPECT_EQ(nullValueFor('F'), kNullFValue);
  EXPECT_EQ(nullValueFor('U'), kNullUValue);
  EXPECT_TRUE(isNullU(kNullUValue));
}

TEST(ColumnValueTest, EncodedLengthByMetaType) {
  // K and F lengths follow from the type alone, whatever the bytes are.
  const char k[4] = {1, 2, 3, 4};
  EXPECT_EQ(encodedLength('K', k), 4);
  EXPECT_EQ(encodedLength('F', kNullFValue), 8);
  // Just the prefix is present, so the length must be computed without touching the units.
  const char u[] = {'\x03', '\x81'};  // n = 131: 130 units follow
  EXPECT_EQ(encodedLength('U', u), 2 + 260);
}

}  // namespace
