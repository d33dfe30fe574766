/*
 * Writes the MD5 digest of some bytes as Base64 text in UTF-16 units, using the URL alphabet, with
 * no padding and no terminator.
 */
#include "host/api/Md5Digest.h"

#include <QCryptographicHash>
#include <cstring>

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `out` may be unaligned: units are stored byte-wise.
void put(char16_t* out, int i, unsigned v) {
  char16_t c = static_cast<char16_t>(kAlphabet[v & 63]);
  std::memcpy(reinterpret_cast<char*>(out) + 2 * i, &c, 2);
}
}  // namespace

int writeBase64Url(const unsigned char* b, int count, char16_t* out) {
  int o = 0;
  int i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes; put masks off the bits above them.
    // The bytes 4D 61 6E become TWFu.
    unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    put(out, o++, v >> 18);
    put(out, o++, v >> 12);
    put(out, o++, v >> 6);
    put(out, o++, v);
  }
  // One byte left over gives two characters and two bytes give three, the missing low bits being
  // zero.
  if (count - i == 1) {
    unsigned v = b[i] << 16;
    put(out, o++, v >> 18);
    put(out, o++, v >> 12);
  } else if (count - i == 2) {
    unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    put(out, o++, v >> 18);
    put(out, o++, v >> 12);
    put(out, o++, v >> 6);
  }
  return o;
}

void compute_MD5(const char* bytes, int length, char16_t* out) {
  // One hasher per thread: the fingerprint actions call this once per row.
  thread_local QCryptographicHash hash(QCryptographicHash::Md5);
  hash.reset();
  if (length > 0) hash.addData(bytes, length);
  QByteArray digest = hash.result();
  // 16 bytes are five groups of three and one byte over, so 5 * 4 + 2 = 22 units are written, and
  // out must have room for them.
  writeBase64Url(reinterpret_cast<const unsigned char*>(digest.constData()), 16, out);
}
