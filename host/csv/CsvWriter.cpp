#include "host/csv/CsvWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/TextBytes.h"
#include "host/csv/CsvEncoding.h"
#include "host/csv/CsvNumberText.h"
#include "host/csv/CsvNumbers.h"

namespace kestrilo::csv {

namespace {

bool hasUnpairedSurrogate(const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
      ++i;
    else if (text[i].isSurrogate())
      return true;
  }
  return false;
}

QString errnoText(int e) {
  return QString::fromStdString(std::generic_category().message(e));
}

// A text that starts otherwise is never a number (CsvNumbers.h).
bool mayLookLikeNumber(char first) {
  unsigned char c = static_cast<unsigned char>(first);
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'i' || c == 'n';
}

}  // namespace

CsvWriter::CsvWriter() = default;

CsvWriter::~CsvWriter() {
  discard();
}

Status CsvWriter::ioError(const char* what) {
  int e = errno;
  return Status::error(QString("%1: %2: %3").arg(path_, what, errnoText(e)));
}

Status CsvWriter::open(const QString& path, const CsvWriteOptions& options) {
  discard();
  path_ = path;
  options_ = options;
  rows_ = 0;
  used_ = 0;
  writeError_ = Status::ok();
  encoder_.reset();
  QTextCodec* codec = nullptr;
  Status known = resolveEncoding(options.encoding.isEmpty() ? "UTF-8" : options.encoding, &codec);
  if (!known.isOk()) return Status::error(QString("%1: %2").arg(path, known.message()));
  if (codec) encoder_ = std::make_unique<CsvTextEncoder>(codec);
  const char sep = options.separator;
  if (sep == '"' || sep == '\r' || sep == '\n' || static_cast<unsigned char>(sep) >= 0x80)
    return Status::error(QString("%1: the separator must be one ASCII character other than a "
                                 "quote, CR and LF")
                             .arg(path));
  std::memset(special_, 0, sizeof special_);
  special_[static_cast<unsigned char>(sep)] = special_['"'] = special_['\r'] = special_['\n'] =
      true;
  QFileInfo info(path);
  if (path.isEmpty()) return Status::error("no output file is set");
  if (info.isDir()) return Status::error(QString("%1: is a directory, not a file").arg(path));
  if (Status s = file_.createFor(path); !s.isOk()) return s;
  buffer_.resize(std::max<std::size_t>(options.bufferSize, 4096));
  return Status::ok();
}

char* CsvWriter::reserve(std::size_t n) {
  if (used_ + n > buffer_.size()) {
    flush();  // a failure is kept in writeError_ and reported by the caller
    used_ = 0;
    if (n > buffer_.size()) buffer_.resize(n);
  }
  return buffer_.data() + used_;
}

Status CsvWriter::flush() {
  if (used_ > 0 && writeError_.isOk()) writeError_ = file_.write(buffer_.data(), used_);
  used_ = 0;
  return writeError_;
}

void CsvWriter::appendName(const QString& name) {
  QByteArray bytes = name.toUtf8();
  bool quote = bytes.isEmpty() || name.startsWith(QChar(0xFEFF));
  for (char c : bytes)
    if (static_cast<unsigned char>(c) < 128 && special_[static_cast<unsigned char>(c)])
      quote = true;
  char* out = reserve(2 * bytes.size() + 2);
  std::size_t n = 0;
  if (quote) out[n++] = '"';
  for (char c : bytes) {
    out[n++] = c;
    if (c == '"') out[n++] = '"';
  }
  if (quote) out[n++] = '"';
  used_ += n;
}

int CsvWriter::putText(char* out, const char* value) const {
  int len;
  const char* units = textUnits(value, &len);
  if (len < 0) return 0;  // null: nothing between the separators
  if (len == 0) {
    out[0] = out[1] = '"';
    return 2;
  }
  // Most texts are ASCII without a character that needs quoting.
  int i = 0;
  for (; i < len; ++i) {
    char16_t c = textUnit(units, i);
    if (c >= 0x80 || special_[c]) break;
    out[i] = static_cast<char>(c);
  }
  if (i < len) return putTextSlow(out, units, len);
  if (!mayLookLikeNumber(out[0]) ||
      classifyField(out, static_cast<std::size_t>(len)) == FieldKind::kText)
    return len;
  std::memmove(out + 1, out, static_cast<std::size_t>(len));
  out[0] = '"';
  out[len + 1] = '"';
  return len + 2;
}

int CsvWriter::putTextSlow(char* out, const char* units, int len) const {
  // Encode after a free byte for the opening quote; decide the quoting on the way.
  char* o = out + 1;
  bool quote = false;
  int quotes = 0;
  for (int i = 0; i < len; ++i) {
    char16_t c = textUnit(units, i);
    if (c < 0x80) {
      if (special_[c]) {
        quote = true;
        quotes += c == '"';
      }
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      char16_t d = i + 1 < len ? textUnit(units, i + 1) : 0;
      if (c > 0xDBFF || d < 0xDC00 || d > 0xDFFF) return -1;
      unsigned cp = 0x10000 + ((static_cast<unsigned>(c) - 0xD800) << 10) + (d - 0xDC00);
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
    } else {
      if (c == 0xFEFF && i == 0) quote = true;  // would read back as a byte-order mark
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  std::size_t n = static_cast<std::size_t>(o - (out + 1));
  if (!quote && mayLookLikeNumber(out[1])) quote = classifyField(out + 1, n) != FieldKind::kText;
  if (!quote) {
    std::memmove(out, out + 1, n);
    return static_cast<int>(n);
  }
  out[0] = '"';
  if (quotes > 0) {
    // Double the quotes in place, from the end: the room reserved covers them.
    char* src = out + n;
    char* dst = out + n + quotes;
    while (src != dst) {
      char c = *src--;
      *dst-- = c;
      if (c == '"') *dst-- = '"';
    }
  }
  n += static_cast<std::size_t>(quotes);
  out[n + 1] = '"';
  return static_cast<int>(n + 2);
}

bool CsvWriter::encodeTail(std::size_t from) {
  encoded_.clear();
  if (!encoder_->encode(buffer_.data() + from, used_ - from, &encoded_)) return false;
  used_ = from;
  char* out = reserve(static_cast<std::size_t>(encoded_.size()));
  std::memcpy(out, encoded_.constData(), static_cast<std::size_t>(encoded_.size()));
  used_ += static_cast<std::size_t>(encoded_.size());
  return true;
}

Status CsvWriter::begin(const RowMeta& meta) {
  types_.clear();
  for (const MetaInfo& m : meta.metas) types_.push_back(m.type);
  if (!options_.header || meta.columnCount() == 0) return Status::ok();
  for (int i = 0; i < meta.columnCount(); ++i)
    if (hasUnpairedSurrogate(meta.names[i]))
      return Status::error(QString("%1: the name of column %2 holds an unpaired UTF-16 surrogate, "
                                   "which UTF-8 cannot represent")
                               .arg(path_)
                               .arg(i + 1));
  if (encoder_) {
    // The whole header in the buffer at once, to re-encode it.
    std::size_t room = 1;
    for (const QString& name : meta.names) room += 6 * static_cast<std::size_t>(name.size()) + 3;
    flush();
    if (buffer_.size() < room) buffer_.resize(room);
  }
  const std::size_t start = used_;
  for (int i = 0; i < meta.columnCount(); ++i) {
    if (i > 0) *reserve(1) = options_.separator, ++used_;
    appendName(meta.names[i]);
  }
  *reserve(1) = '\n';
  ++used_;
  if (encoder_ && !encodeTail(start)) {
    for (int i = 0; i < meta.columnCount(); ++i)
      if (!encoder_->canEncode(meta.names[i]))
        return Status::error(QString("%1: the name of column %2 ('%3') holds a character that "
                                     "the encoding %4 cannot represent")
                                 .arg(path_)
                                 .arg(i + 1)
                                 .arg(meta.names[i], encoder_->name()));
    return Status::error(QString("%1: the header cannot be written in the encoding %2")
                             .arg(path_, encoder_->name()));
  }
  return writeError_;
}

Status CsvWriter::writeRow(const char* const* values) {
  const int n = static_cast<int>(types_.size());
  // One reservation per row: numbers take at most 32 bytes, texts 3 per code unit + quotes.
  std::size_t room = static_cast<std::size_t>(n) * 33 + 1;
  for (int i = 0; i < n; ++i)
    if (types_[i] != 'K' && types_[i] != 'F')
      room += 3 * static_cast<std::size_t>(std::max(textLength(values[i]), 0));
  char* const start = reserve(room);
  char* o = start;
  for (int i = 0; i < n; ++i) {
    if (i > 0) *o++ = options_.separator;
    const char* v = values[i];
    switch (types_[i]) {
      case 'K': {
        std::uint32_t k = readK(v);
        if (k != kNullK) o += writeUnsignedField(o, k);
        break;
      }
      case 'F':
        if (!isNullF(v)) o += writeDoubleField(o, readF(v));
        break;
      default: {
        int written = putText(o, v);
        if (written < 0)
          return Status::error(QString("%1: row %2, column %3: the text holds an unpaired UTF-16 "
                                       "surrogate, which UTF-8 cannot represent")
                                   .arg(path_)
                                   .arg(rows_ + 1)
                                   .arg(i + 1));
        o += written;
      }
    }
  }
  *o++ = '\n';
  const std::size_t from = used_;
  used_ += static_cast<std::size_t>(o - start);
  if (encoder_ && !encodeTail(from)) {
    used_ = from;
    for (int i = 0; i < n; ++i)
      if (types_[i] != 'K' && types_[i] != 'F' && !isNullU(values[i]) &&
          !encoder_->canEncode(qStringFromBytes(values[i])))
        return Status::error(QString("%1: row %2, column %3: the text holds a character that the "
                                     "encoding %4 cannot represent")
                                 .arg(path_)
                                 .arg(rows_ + 1)
                                 .arg(i + 1)
                                 .arg(encoder_->name()));
    return Status::error(QString("%1: row %2 cannot be written in the encoding %3")
                             .arg(path_)
                             .arg(rows_ + 1)
                             .arg(encoder_->name()));
  }
  ++rows_;
  return writeError_;
}

Status CsvWriter::finish() {
  if (finished_) return Status::ok();
  if (!file_.isOpen()) return Status::error(QString("%1: the file is not open").arg(path_));
  Status s = flush();
  if (!s.isOk()) return s;
  if (s = file_.finish(); !s.isOk()) return s;
  finished_ = true;
  return Status::ok();
}

Status CsvWriter::prepare() {
  Status s = finish();
  if (!s.isOk()) return s;
  return file_.prepare();
}

Status CsvWriter::commit() {
  Status s = prepare();
  if (!s.isOk()) return s;
  if (s = file_.commit(); !s.isOk()) return s;
  finished_ = false;
  return Status::ok();
}

void CsvWriter::discard() {
  file_.discard();
  used_ = 0;
  finished_ = false;
}

}  // namespace kestrilo::csv
