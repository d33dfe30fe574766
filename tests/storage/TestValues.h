#pragma once
// Encoded values and rows for the storage tests: every value lives as long as its Values.

#include <QString>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"

namespace kestrilo::test {

class Values {
 public:
  const char* k(std::uint32_t x) {
    std::string& s = store(std::string(4, '\0'));
    std::memcpy(s.data(), &x, 4);
    return s.data();
  }
  const char* fBits(std::uint64_t bits) {
    std::string& s = store(std::string(8, '\0'));
    std::memcpy(s.data(), &bits, 8);
    return s.data();
  }
  const char* f(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return fBits(bits);
  }
  // A text encoded with the pack's prefix rule.
  const char* u(const std::u16string& text) {
    std::string& s = store(std::string(encodedTextSize(static_cast<int>(text.size())), '\0'));
    writeText(s.data(), text.data(), static_cast<int>(text.size()));
    return s.data();
  }
  const char* u(const char* ascii) {
    std::u16string t;
    for (const char* c = ascii; *c; ++c) t.push_back(static_cast<char16_t>(*c));
    return u(t);
  }
  // A text whose prefix uses `prefixBytes` bytes, longer than the writer would use.
  const char* uWide(const std::u16string& text, int prefixBytes) {
    std::uint32_t n = static_cast<std::uint32_t>(text.size()) + 1;
    std::string& s = store(std::string(prefixBytes + 2 * text.size(), '\0'));
    for (int i = 0; i < prefixBytes; ++i) {
      s[i] = static_cast<char>(n & 0x7F);
      n >>= 7;
    }
    s[prefixBytes - 1] = static_cast<char>(s[prefixBytes - 1] | 0x80);
    std::memcpy(s.data() + prefixBytes, text.data(), 2 * text.size());
    return s.data();
  }
  const char* nullU() { return store(std::string(1, '\x80')).data(); }
  const char* raw(std::string bytes) { return store(std::move(bytes)).data(); }

 private:
  std::string& store(std::string s) {
    values_.push_back(std::move(s));
    return values_.back();
  }
  std::deque<std::string> values_;
};

// A row with the given meta-types ("UKFK"), columns named c0, c1, ... and null values.
inline void describeRow(OneRow* row, const std::string& metas) {
  row->setNumberOfColumns(static_cast<int>(metas.size()));
  for (std::size_t i = 0; i < metas.size(); ++i) {
    row->setMetaType(static_cast<int>(i), MetaInfo(metas[i], -1));
    row->setColName(static_cast<int>(i), QStringLiteral("c%1").arg(i));
    row->setNull(static_cast<int>(i));
  }
}

inline std::string bytes(const char* p, std::size_t n) {
  return std::string(p, n);
}

}  // namespace kestrilo::test
