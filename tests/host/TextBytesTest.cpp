/*
 * Encodes QStrings as a length prefix followed by two bytes per UTF-16 unit and reads them back.
 * The prefix stores the number of units plus one, which keeps null apart from empty: null is the
 * single byte 0x80 and empty the single byte 0x81. Values are written either through a RowBuffer
 * or into a buffer of the caller's that has to be large enough beforehand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/RowBuffer.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

// Units run from 0x41 to 0x3040, so no surrogates occur. 7919 shares no factor with 0x3000, so a
// unit repeats only after 12288 places, and reducing i first keeps the product below 98 million,
// well within an int.
QString sampleText(int length) {
  QString s;
  s.reserve(length);
  for (int i = 0; i < length; ++i)
    s.append(QChar(static_cast<char16_t>(0x41 + (i % 0x3000) * 7919 % 0x3000)));
  return s;
}

TEST(TextBytesTest, RoundTripAcrossPrefixBoundaries) {
  // One prefix byte holds stored numbers up to 126, two up to 126 * 128 + 127 = 16255, three up to
  // 2080767. The stored number is length + 1, so 125, 16254 and 2080766 are the last lengths of
  // their prefix size.
  struct {
    int length;
    int prefix;
  } cases[] = {{0, 1},     {1, 1},     {125, 1},   {126, 2},   {127, 2},     {130, 2},
               {16254, 2}, {16255, 3}, {16256, 3}, {16383, 3}, {2080766, 3}, {2080767, 4}};
  RowBuffer arena;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    QString text = sampleText(c.length);
    char* v = bytesFromQString(&arena, text);
    int p = 0;
    EXPECT_EQ(decodeTextPrefix(v, &p), static_cast<std::uint32_t>(c.length + 1));
    EXPECT_EQ(p, c.prefix);
    EXPECT_EQ(encodedTextLength(v), c.prefix + 2 * c.length);
    QString back = qStringFromBytes(v);
    EXPECT_FALSE(back.isNull());
    EXPECT_EQ(back, text);
    arena.reset();
  }
}

TEST(TextBytesTest, PrefixOfA130UnitText) {
  RowBuffer arena;
  char* v = bytesFromQString(&arena, QString(130, QChar('x')));
  // The stored number is 131 = 1 * 128 + 3. The low seven bits come first with the top bit clear,
  // 0x03; the last byte has its top bit set, 0x80 | 1 = 0x81.
  EXPECT_EQ(static_cast<unsigned char>(v[0]), 0x03);
  EXPECT_EQ(static_cast<unsigned char>(v[1]), 0x81);
}

TEST(TextBytesTest, NullAndEmpty) {
  RowBuffer arena;
  char* null = bytesFromQString(&arena, QString());
  EXPECT_EQ(static_cast<unsigned char>(null[0]), 0x80);
  EXPECT_TRUE(qStringFromBytes(null).isNull());
  char* empty = bytesFromQString(&arena, QString(""));
  EXPECT_EQ(static_cast<unsigned char>(empty[0]), 0x81);
  QString e = qStringFromBytes(empty);
  EXPECT_TRUE(e.isEmpty());
  EXPECT_FALSE(e.isNull());

  char out[4] = {};
  EXPECT_EQ(bytesFromQString(out, QString()), 1);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x80);
  EXPECT_EQ(bytesFromQString(out, QString("")), 1);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x81);
}

TEST(TextBytesTest, KeepsSurrogatesAndNulUnits) {
  // The length is given because the NUL inside would end the text early. The seven units are a,
  // NUL, b, the two halves of the emoji, a lone high surrogate and z.
  QString text = QString::fromUtf16(u"a\0b\U0001F600\xD800z", 7);
  RowBuffer arena;
  QString back = qStringFromBytes(bytesFromQString(&arena, text));
  EXPECT_EQ(back.size(), 7);
  EXPECT_EQ(back, text);
}

TEST(TextBytesTest, EncodesIntoExactBuffer) {
  QString text = sampleText(200);
  // Exactly the announced size: writing one byte more fails under ASan.
  auto out = std::make_unique<char[]>(encodedTextSize(text.size()));
  // 201 needs a two-byte prefix, so the size is 2 + 2 * 200 = 402 bytes, and the call returns the
  // number it wrote.
  EXPECT_EQ(bytesFromQString(out.get(), text), encodedTextSize(text.size()));
  EXPECT_EQ(qStringFromBytes(out.get()), text);
}

TEST(TextBytesTest, BytesFromBytesCopiesExactlyTheValue) {
  RowBuffer arena;
  QString text = sampleText(300);
  char* v = bytesFromQString(&arena, text);
  int len = encodedTextLength(v);
  // The source sits at the very end of its heap block: reading past it fails under ASan.
  std::vector<char> tight(v, v + len);
  char* copy = bytesFrombytes(&arena, tight.data());
  EXPECT_NE(copy, tight.data());
  EXPECT_EQ(std::memcmp(copy, v, len), 0);
  // A null value is this one byte and nothing more, so the copy may not look for units behind it.
  std::vector<char> null(1, static_cast<char>(0x80));
  char* nullCopy = bytesFrombytes(&arena, null.data());
  EXPECT_TRUE(isNullU(nullCopy));
}

TEST(TextBytesTest, LargeText) {
  RowBuffer arena(64);
  QString text = sampleText(3000000);
  char* v = bytesFromQString(&arena, text);
  int p = 0;
  // The whole value takes 4 + 2 * 3000000 = 6000004 bytes, against the 64 handed to the RowBuffer.
  EXPECT_EQ(decodeTextPrefix(v, &p), 3000001u);
  EXPECT_EQ(p, 4);
  EXPECT_EQ(qStringFromBytes(v), text);
}

}  // namespace
