#pragma once
// Text encodings of CSV files other than UTF-8, by the names QTextCodec knows (windows-1252,
// ISO-8859-1, UTF-16, Shift_JIS, IBM037, ...).
//
// Reading: CsvTextDecoder turns the file's bytes into the UTF-8 that CsvReader parses. A byte
// sequence the encoding does not define becomes the byte 0xFF, never valid UTF-8, so the
// reader reports it, or skips its record, at its line and column like invalid UTF-8. Three
// ways, chosen once from the codec:
//  - single-byte encodings (every byte alone gives one character): a table of 256 entries
//    made by the codec; a byte it maps to U+FFFD is invalid;
//  - UTF-16 and UTF-32 (with or without a byte-order mark, which is dropped; without one,
//    little-endian as QTextCodec reads them): decoded here, so that an unpaired surrogate
//    or a cut last unit is invalid;
//  - other multi-byte encodings: QTextDecoder, whose U+FFFD marks an invalid sequence (also
//    where the encoding could encode U+FFFD itself), and a sequence cut by the end of the
//    file is invalid.
// Writing: CsvTextEncoder turns the UTF-8 that CsvWriter produces into the encoding; UTF-16
// and UTF-32 are written here (little-endian with a byte-order mark unless LE or BE is
// named, as QTextCodec writes them; Qt 5's own UTF-32 encoder pads its output after
// characters beyond U+FFFF). A character the encoding cannot represent is an error.

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "host/Status.h"
#include "io/ByteStream.h"

class QTextCodec;
class QTextDecoder;

namespace kestrilo::csv {

// The codec of `name`; *codec null for UTF-8 (read and written as it is).
Status resolveEncoding(const QString& name, QTextCodec** codec);

class CsvTextDecoder : public io::ByteStream {
 public:
  // REQUIRES: codec not UTF-8; raw outlives the decoder.
  CsvTextDecoder(QTextCodec* codec, io::ByteStream* raw);
  ~CsvTextDecoder() override;
  CsvTextDecoder(const CsvTextDecoder&) = delete;
  CsvTextDecoder& operator=(const CsvTextDecoder&) = delete;

  std::int64_t read(char* buffer, std::size_t n) override;
  // Restarts the raw stream at 0 and decodes forward to `position` (of the UTF-8 output).
  bool seek(std::int64_t position) override;
  const QString& error() const override { return error_; }

 private:
  enum class Way { kTable, kUtf16, kUtf32, kCodec };
  bool fillOutput();
  void reset();
  void decodeTable(const unsigned char* p, std::size_t n);
  void decodeUnits(const unsigned char* p, std::size_t n, bool atEnd);
  void decodeCodec(const char* p, std::size_t n, bool atEnd);
  void putCodePoint(char32_t c);
  void putUtf16(const QChar* units, int n);

  QTextCodec* codec_;
  io::ByteStream* raw_;
  Way way_ = Way::kCodec;
  int unitBytes_ = 2;
  bool bigEndian_ = false;
  bool detectOrder_ = false;
  std::vector<unsigned char> table_;  // kTable: per byte, a length then up to 3 UTF-8 bytes
  std::unique_ptr<QTextDecoder> decoder_;

  std::vector<unsigned char> rawBuffer_;
  std::size_t rawKept_ = 0;  // bytes of an incomplete unit carried to the next read
  bool rawEnded_ = false;
  bool started_ = false;  // the byte-order mark was looked for
  char16_t pendingHigh_ = 0;
  std::vector<char> out_;
  std::size_t outPos_ = 0;
  QString error_;
};

class CsvTextEncoder {
 public:
  // REQUIRES: codec not UTF-8.
  explicit CsvTextEncoder(QTextCodec* codec);
  ~CsvTextEncoder();
  CsvTextEncoder(const CsvTextEncoder&) = delete;
  CsvTextEncoder& operator=(const CsvTextEncoder&) = delete;

  // Appends the encoding of the UTF-8 text [p, p + n) to *out; false when a character has no
  // encoding (nothing is appended then).
  bool encode(const char* p, std::size_t n, QByteArray* out);
  // Whether `text` can be written, for naming the field in an error.
  bool canEncode(const QString& text) const;
  QString name() const;

 private:
  struct State;
  void encodeUnits(const char* p, std::size_t n, QByteArray* out);

  QTextCodec* codec_;
  std::unique_ptr<State> state_;
  bool asciiCompatible_ = false;
  int unitBytes_ = 0;  // 2 or 4 for UTF-16 and UTF-32, written here; 0 through the codec
  bool bigEndian_ = false;
  bool markPending_ = false;
};

}  // namespace kestrilo::csv
