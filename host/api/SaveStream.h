#pragma once
// SaveStream: the 16-bit character stream that actions save their XML element into.
// Narrow literals are widened character by character (they are ASCII); QStrings are copied
// as their UTF-16 code units.

#include <QString>
#include <string>

class SaveStream {
 public:
  SaveStream& operator<<(const char* s) {
    while (*s) text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
    return *this;
  }
  SaveStream& operator<<(char c) {
    text_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return *this;
  }
  SaveStream& operator<<(const QString& s) {
    text_.append(reinterpret_cast<const char16_t*>(s.utf16()), s.size());
    return *this;
  }
  SaveStream& operator<<(int v) { return *this << QString::number(v); }
  SaveStream& operator<<(long long v) { return *this << QString::number(v); }
  SaveStream& operator<<(unsigned v) { return *this << QString::number(v); }
  SaveStream& operator<<(double v) { return *this << QString::number(v, 'g', 17); }

  QString toQString() const {
    return QString::fromUtf16(text_.data(), static_cast<int>(text_.size()));
  }
  const std::u16string& str() const { return text_; }

 private:
  std::u16string text_;
};
