/*
 * Holds sameValue and identityKey to the equality that colForHash gives: two encoded values are
 * the same exactly when their hash texts agree. The helpers build raw encoded values, and hashText
 * passes one through a one-column row. The null text and a text of one NUL character are compared
 * apart, because there the hash texts agree although the values differ.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "framework/ValueIdentity.h"
#include "host/api/MetaInfo.h"
#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

std::string kValue(std::uint32_t v) {
  std::string s(4, '\0');
  writeK(s.data(), v);
  return s;
}
// Takes raw bits so that a NaN payload or the sign of zero can be given exactly, as in
// 0x8000000000000000 for minus zero.
std::string fBits(std::uint64_t bits) {
  std::string s(8, '\0');
  writeF(s.data(), std::bit_cast<double>(bits));
  return s;
}
std::string uText(const QString& text) {
  RowBuffer arena;
  const char* v = bytesFromQString(&arena, text);
  // Copied out before the arena is destroyed; the explicit length keeps zero bytes inside the
  // text.
  return std::string(v, encodedTextLength(v));
}
// A text with a 2-byte prefix where one byte would do: the same value.
std::string uWidePrefix(const QString& text) {
  std::string s(2 + 2 * text.size(), '\0');
  // The prefix holds the length plus one, low seven bits first: "a" gives n = 2 and the bytes 02
  // 80, the empty text 01 80. Two bytes suffice up to n = 16383.
  const std::uint32_t n = static_cast<std::uint32_t>(text.size()) + 1;
  s[0] = static_cast<char>(n & 0x7F);
  s[1] = static_cast<char>(0x80 | (n >> 7));
  std::memcpy(s.data() + 2, text.utf16(), 2 * text.size());
  return s;
}

// colForHash of a one-column row holding `value`.
QString hashText(char type, const std::string& value) {
  RowMeta meta;
  meta.names = {"v"};
  meta.metas = {MetaInfo(type, -1)};
  OneRow row(&meta);
  std::vector<char*> cols{const_cast<char*>(value.data())};
  row.bindColumns(cols.data(), 1);
  return row.colForHash(0);
}

TEST(ValueIdentityTest, SameValueExactlyWhenHashTextsAgree) {
  struct Case {
    char type;
    std::vector<std::string> values;
  } cases[] = {
      {'K', {kValue(0), kValue(1), kValue(4294967295u), kValue(4294967294u)}},
      {'F',
       {fBits(0), fBits(0x8000000000000000ull), fBits(kNullFBits), fBits(kDefaultNaNBits),
        fBits(0x7FF0000000000001ull), fBits(0x3FF0000000000000ull), fBits(0x7FF0000000000000ull)}},
      {'U',
       {uText(QString()), uText(""), uText("a"), uWidePrefix("a"), uText("ab"), uText("A"),
        uText(QString(130, 'z')), uWidePrefix("")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Both orders of a pair are tried, and each value against itself, so the eight texts give 64
    // comparisons.
    for (const std::string& a : c.values)
      for (const std::string& b : c.values) {
        const bool same = sameValue(c.type, a.data(), b.data());
        EXPECT_EQ(same, hashText(c.type, a) == hashText(c.type, b))
            << hashText(c.type, a).toStdString() << " / " << hashText(c.type, b).toStdString();
        std::string ka, kb;
        identityKey(c.type, a.data(), &ka);
        identityKey(c.type, b.data(), &kb);
        EXPECT_EQ(ka == kb, same);
      }
  }
}

TEST(ValueIdentityTest, OneNulCharacterIsNotTheNull) {
  const std::string nul = uText(QString(QChar(0)));
  const std::string null = uText(QString());
  EXPECT_EQ(hashText('U', nul), hashText('U', null));  // colForHash cannot tell them apart
  EXPECT_FALSE(sameValue('U', nul.data(), null.data()));
}

}  // namespace
