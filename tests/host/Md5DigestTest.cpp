/*
 * Checks compute_MD5, which writes a digest as base64url text in UTF-16 units, and the encoder
 * writeBase64Url beneath it. Expected values come from known digests or from Qt's own hash and
 * base64 code, so the two implementations must agree. The rest covers the edges: null and negative
 * lengths, an unaligned target, and writing no more than the promised number of units.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <cstring>
#include <random>
#include <vector>

#include "host/api/Md5Digest.h"

namespace {

// The output has no terminator, so its length is passed to fromUtf16. An MD5 digest is 16 bytes,
// or 128 bits; at 6 bits a character that takes 22 characters.
QString digestText(const QByteArray& bytes) {
  char16_t out[kMd5TextUnits];
  compute_MD5(bytes.constData(), bytes.size(), out);
  return QString::fromUtf16(out, kMd5TextUnits);
}

// The RFC 1321 test suite, with its digests converted to base64url by Qt as the reference.
TEST(Md5DigestTest, Rfc1321Suite) {
  struct {
    const char* input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    QByteArray digest = QByteArray::fromHex(c.hex);
    // With padding the text would be 24 characters ending in "=="; leaving that out gives the 22
    // checked below.
    QString expected = QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    ASSERT_EQ(expected.size(), 22);
    EXPECT_EQ(digestText(QByteArray(c.input)), expected);
  }
  EXPECT_EQ(digestText(QByteArray()), "1B2M2Y8AsgTpgAmY7PhCfg");
}

TEST(Md5DigestTest, NullAndNegativeLengthDigestNothing) {
  char16_t out[kMd5TextUnits];
  compute_MD5(nullptr, 0, out);
  EXPECT_EQ(QString::fromUtf16(out, 22), "1B2M2Y8AsgTpgAmY7PhCfg");
  // A negative length counts as empty input, so the result is the empty digest and not that of
  // "abc".
  compute_MD5("abc", -3, out);
  EXPECT_EQ(QString::fromUtf16(out, 22), "1B2M2Y8AsgTpgAmY7PhCfg");
}

TEST(Md5DigestTest, WritesExactly22UnitsAtAnUnalignedPlace) {
  // One guard byte, 44 bytes of digest text and one more guard byte. Starting at offset 1 puts the
  // char16_t target on an odd address.
  std::vector<char> buf(1 + 2 * kMd5TextUnits + 1, '\x5A');
  // The explicit length keeps the leading zero byte from ending the input. The 12 bytes are the
  // literal's 11 characters and its terminating zero.
  QByteArray input("\x00\xFF binary \x80", 12);
  compute_MD5(input.constData(), input.size(), reinterpret_cast<char16_t*>(buf.data() + 1));
  EXPECT_EQ(buf.front(), '\x5A');
  EXPECT_EQ(buf.back(), '\x5A');
  std::vector<char16_t> units(kMd5TextUnits);
  // Copied bytewise into an aligned vector before it is read as char16_t.
  std::memcpy(units.data(), buf.data() + 1, 2 * kMd5TextUnits);
  EXPECT_EQ(QString::fromUtf16(units.data(), kMd5TextUnits), digestText(input));
}

TEST(Md5DigestTest, RandomInputsAgainstQt) {
  std::mt19937 rng(21);
  for (int n = 0; n < 300; ++n) {
    // Lengths 0 to 199 cover inputs of no block up to several 64-byte MD5 blocks, with padding
    // that fits the last block or spills into another. The fixed seed makes a failing n
    // repeatable.
    QByteArray input(static_cast<int>(rng() % 200), Qt::Uninitialized);
    for (char& c : input) c = static_cast<char>(rng());
    QByteArray expected =
        QCryptographicHash::hash(input, QCryptographicHash::Md5)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    ASSERT_EQ(digestText(input), QString::fromLatin1(expected)) << n;
  }
}

TEST(Md5DigestTest, Base64UrlOfEveryTailLength) {
  std::mt19937 rng(22);
  for (int count = 0; count <= 40; ++count) {
    SCOPED_TRACE(count);
    QByteArray bytes(count, Qt::Uninitialized);
    for (char& c : bytes) c = static_cast<char>(rng());
    if (count > 0) bytes[0] = '\xFB';  // gives '-' and '_'
    // Unpadded base64 needs count * 4 / 3 characters rounded up, so at least three '#' units
    // remain behind the text. For 40 bytes the buffer has 57 units and 54 are written; out[54]
    // must still be '#'.
    std::vector<char16_t> out(count * 4 / 3 + 4, u'#');
    int written = writeBase64Url(reinterpret_cast<const unsigned char*>(bytes.constData()), count,
                                 out.data());
    QByteArray expected =
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    ASSERT_EQ(written, expected.size());
    EXPECT_EQ(QString::fromUtf16(out.data(), written), QString::fromLatin1(expected));
    EXPECT_EQ(out[written], u'#');
  }
}

}  // namespace
