/*
 * Converts CSV text between UTF-8 and other encodings. Reading is a pull: read drains out_, and
 * once that is empty fillOutput takes a raw chunk and passes it to the decoder chosen in the
 * constructor, which refills out_. What a chunk border cuts is carried in rawBuffer_, pendingHigh_
 * or the QTextDecoder. Writing goes through encode, which picks between its own UTF-16 and UTF-32
 * output, a plain ASCII copy and the codec. Both directions keep state between calls, so text must
 * pass through in order.
 */
#include "host/csv/CsvEncoding.h"

#include <QTextCodec>
#include <QTextDecoder>
#include <algorithm>
#include <cstring>

#include "host/api/TextCodecs.h"

namespace kestrilo::csv {

namespace {

// IANA MIBenum numbers, as QTextCodec::mibEnum returns them; 1015 and 1017 leave the byte order
// open.
constexpr int kMibUtf8 = 106;
constexpr int kMibUtf16 = 1015, kMibUtf16Be = 1013, kMibUtf16Le = 1014;
constexpr int kMibUtf32 = 1017, kMibUtf32Be = 1018, kMibUtf32Le = 1019;
constexpr std::size_t kRawBytes = 256 * 1024;
constexpr char kInvalid = '\xFF';

// Whether every byte alone decodes to one character (a single-byte code page).
bool isSingleByte(QTextCodec* codec) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const QString s = codec->toUnicode(&c, 1);
    if (s.size() != 1 || s[0].isSurrogate()) return false;
  }
  return true;
}

}  // namespace

// *codec is null after an error too, so only the Status tells an unknown name from UTF-8.
Status resolveEncoding(const QString& name, QTextCodec** codec) {
  *codec = nullptr;
  QTextCodec* c = textCodecNamed(name.toLatin1());
  if (!c)
    return Status::error(QString("unknown encoding '%1' (the 'encoding' attribute takes a name "
                                 "such as UTF-8, windows-1252, ISO-8859-1, UTF-16 or Shift_JIS)")
                             .arg(name));
  if (c->mibEnum() != kMibUtf8) *codec = c;
  return Status::ok();
}

// --- decoding

CsvTextDecoder::CsvTextDecoder(QTextCodec* codec, io::ByteStream* raw)
    : codec_(codec), raw_(raw), rawBuffer_(kRawBytes + 8) {
  switch (codec->mibEnum()) {
    case kMibUtf16:
    case kMibUtf16Le:
    case kMibUtf16Be:
      way_ = Way::kUtf16;
      unitBytes_ = 2;
      break;
    case kMibUtf32:
    case kMibUtf32Le:
    case kMibUtf32Be:
      way_ = Way::kUtf32;
      unitBytes_ = 4;
      break;
    default:
      way_ = isSingleByte(codec) ? Way::kTable : Way::kCodec;
  }
  const int mib = codec->mibEnum();
  detectOrder_ = mib == kMibUtf16 || mib == kMibUtf32;
  bigEndian_ = mib == kMibUtf16Be || mib == kMibUtf32Be;
  if (way_ == Way::kTable) {
    // Four bytes per entry suffice, as one UTF-16 unit takes at most 3 bytes in UTF-8. In
    // windows-1252 byte 0x80 is U+20AC, so the entry at 512 holds 3, E2, 82, AC.
    table_.assign(256 * 4, 0);
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const QString s = codec->toUnicode(&c, 1);
      if (s[0] == QChar::ReplacementCharacter) continue;  // length 0: invalid
      const QByteArray utf8 = s.toUtf8();
      table_[4 * b] = static_cast<unsigned char>(utf8.size());
      std::memcpy(&table_[4 * b + 1], utf8.constData(), static_cast<std::size_t>(utf8.size()));
    }
  }
  // Comes last because reset reads way_ and detectOrder_.
  reset();
}

// Defaulted here, where QTextDecoder is a complete type, as its unique_ptr needs for deletion.
CsvTextDecoder::~CsvTextDecoder() = default;

void CsvTextDecoder::reset() {
  if (way_ == Way::kCodec) decoder_.reset(codec_->makeDecoder());
  rawKept_ = 0;
  rawEnded_ = false;
  started_ = false;
  pendingHigh_ = 0;
  out_.clear();
  outPos_ = 0;
  // An order learned from a mark must not outlive a restart; an order named by the codec stays.
  if (detectOrder_) bigEndian_ = false;
}

std::int64_t CsvTextDecoder::read(char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // A refill may add nothing, for example when the chunk held just a byte-order mark, so the
    // loop tests again instead of taking empty output for the end.
    if (outPos_ == out_.size()) {
      if (rawEnded_ && rawKept_ == 0) break;
      if (!fillOutput()) return -1;
      continue;
    }
    const std::size_t k = std::min(n - got, out_.size() - outPos_);
    std::memcpy(buffer + got, out_.data() + outPos_, k);
    outPos_ += k;
    got += k;
  }
  return static_cast<std::int64_t>(got);
}

bool CsvTextDecoder::seek(std::int64_t position) {
  // Output offsets have no fixed ratio to raw offsets, so a seek costs a decode from the start,
  // whichever way it goes.
  if (!raw_->seek(0)) {
    error_ = raw_->error();
    return false;
  }
  reset();
  return io::discardBytes(position,
                          [&](char* buffer, std::size_t size) { return read(buffer, size); });
}

bool CsvTextDecoder::fillOutput() {
  out_.clear();
  outPos_ = 0;
  // New bytes land right behind the carried ones, so a unit split between two reads, up to 3 bytes
  // of it for UTF-32, is seen whole.
  const std::int64_t r =
      raw_->read(reinterpret_cast<char*>(rawBuffer_.data()) + rawKept_, kRawBytes - rawKept_);
  if (r < 0) {
    error_ = raw_->error();
    return false;
  }
  // The decoder is still called after a read of 0: with atEnd set it reports a sequence the end
  // cut off.
  if (r == 0) rawEnded_ = true;
  std::size_t n = rawKept_ + static_cast<std::size_t>(r);
  rawKept_ = 0;
  const unsigned char* p = rawBuffer_.data();
  switch (way_) {
    case Way::kTable:
      decodeTable(p, n);
      break;
    case Way::kCodec:
      decodeCodec(reinterpret_cast<const char*>(p), n, rawEnded_);
      break;
    default:
      decodeUnits(p, n, rawEnded_);
  }
  return true;
}

void CsvTextDecoder::decodeTable(const unsigned char* p, std::size_t n) {
  // Sized for the worst case of 3 bytes per input byte, so the loop can write through a bare
  // pointer; the surplus is cut off afterwards.
  out_.resize(3 * n);
  char* o = out_.data();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* e = &table_[4 * p[i]];
    if (e[0] == 0) {
      *o++ = kInvalid;
    } else if (e[0] == 1) {
      *o++ = static_cast<char>(e[1]);
    } else {
      std::memcpy(o, e + 1, e[0]);
      o += e[0];
    }
  }
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

// Callers keep surrogates and values above 0x10FFFF out. U+20AC takes the third branch and gives
// E2 82 AC.
void CsvTextDecoder::putCodePoint(char32_t c) {
  if (c < 0x80) {
    out_.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out_.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out_.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out_.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void CsvTextDecoder::decodeUnits(const unsigned char* p, std::size_t n, bool atEnd) {
  std::size_t i = 0;
  // Waits for a whole unit, since the first read may bring a single byte and a split mark would be
  // missed. started_ then makes later mark characters ordinary text.
  if (!started_ && (n >= static_cast<std::size_t>(unitBytes_) || atEnd)) {
    started_ = true;
    if (detectOrder_ && unitBytes_ == 2 && n >= 2) {
      if (p[0] == 0xFF && p[1] == 0xFE) i = 2;
      if (p[0] == 0xFE && p[1] == 0xFF) i = 2, bigEndian_ = true;
    }
    if (detectOrder_ && unitBytes_ == 4 && n >= 4) {
      if (p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) i = 4;
      if (p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) i = 4, bigEndian_ = true;
    }
  }
  out_.reserve(out_.size() + 2 * n);
  for (; i + unitBytes_ <= n; i += unitBytes_) {
    char32_t u = 0;
    // Puts the unit together from its lowest byte up: big-endian 20 AC takes AC at shift 0 and 20
    // at shift 8, giving 0x20AC.
    for (int k = 0; k < unitBytes_; ++k)
      u |= static_cast<char32_t>(p[i + (bigEndian_ ? unitBytes_ - 1 - k : k)]) << (8 * k);
    // The high half may come from an earlier chunk. D83D then DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. If no low half follows, the high one becomes 0xFF and u is still decoded
    // below.
    if (pendingHigh_) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        putCodePoint(0x10000 + ((static_cast<char32_t>(pendingHigh_) - 0xD800) << 10) +
                     (u - 0xDC00));
        pendingHigh_ = 0;
        continue;
      }
      out_.push_back(kInvalid);
      pendingHigh_ = 0;
    }
    // Only UTF-16 pairs surrogates; in UTF-32 they fall to the invalid branch.
    if (unitBytes_ == 2 && u >= 0xD800 && u <= 0xDBFF) {
      pendingHigh_ = static_cast<char16_t>(u);
    } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      out_.push_back(kInvalid);
    } else {
      putCodePoint(u);
    }
  }
  if (atEnd) {
    if (pendingHigh_ || i < n) out_.push_back(kInvalid);  // a cut pair or a cut last unit
    pendingHigh_ = 0;
    return;
  }
  rawKept_ = n - i;
  // Source and target share rawBuffer_ and may overlap, hence memmove.
  std::memmove(rawBuffer_.data(), p + i, rawKept_);
}

void CsvTextDecoder::putUtf16(const QChar* units, int n) {
  for (int i = 0; i < n; ++i) {
    const char16_t u = units[i].unicode();
    if (u == 0xFFFD) {
      out_.push_back(kInvalid);
    } else if (QChar::isHighSurrogate(u) && i + 1 < n && units[i + 1].isLowSurrogate()) {
      putCodePoint(QChar::surrogateToUcs4(u, units[i + 1].unicode()));
      ++i;
    } else if (QChar::isSurrogate(u)) {
      out_.push_back(kInvalid);
    } else {
      putCodePoint(u);
    }
  }
}

void CsvTextDecoder::decodeCodec(const char* p, std::size_t n, bool atEnd) {
  const QString text = decoder_->toUnicode(p, static_cast<int>(n));
  putUtf16(text.constData(), text.size());
  if (atEnd) {
    // A sequence cut by the end waits in the decoder: a line feed shows it.
    const QString rest = decoder_->toUnicode("\n", 1);
    if (rest != "\n") out_.push_back(kInvalid);
    // The probing line feed went through the old decoder's state, so a fresh one replaces it.
    decoder_.reset(codec_->makeDecoder());
  }
}

// --- encoding

struct CsvTextEncoder::State {
  // Kept out of the header because a nested type of QTextCodec cannot be forward-declared.
  QTextCodec::ConverterState converter;
};

CsvTextEncoder::CsvTextEncoder(QTextCodec* codec)
    : codec_(codec), state_(std::make_unique<State>()) {
  const int mib = codec->mibEnum();
  if (mib == kMibUtf16 || mib == kMibUtf16Le || mib == kMibUtf16Be) unitBytes_ = 2;
  if (mib == kMibUtf32 || mib == kMibUtf32Le || mib == kMibUtf32Be) unitBytes_ = 4;
  bigEndian_ = mib == kMibUtf16Be || mib == kMibUtf32Be;
  markPending_ = mib == kMibUtf16 || mib == kMibUtf32;
  // ASCII text may pass unchanged through a single-byte code page that keeps ASCII.
  asciiCompatible_ = isSingleByte(codec);
  // A single-byte page may still move ASCII: IBM037 encodes 'A' as 0xC1, so its text has to go
  // through the codec.
  for (int c = 0; asciiCompatible_ && c < 0x80; ++c) {
    const QChar ch(static_cast<char16_t>(c));
    asciiCompatible_ = codec->fromUnicode(&ch, 1) == QByteArray(1, static_cast<char>(c));
  }
}

CsvTextEncoder::~CsvTextEncoder() = default;

QString CsvTextEncoder::name() const {
  return QString::fromLatin1(codec_->name());
}

bool CsvTextEncoder::canEncode(const QString& text) const {
  // A state of its own, so that asking does not disturb the one encode carries along.
  QTextCodec::ConverterState probe;
  codec_->fromUnicode(text.constData(), text.size(), &probe);
  return probe.invalidChars == 0;
}

void CsvTextEncoder::encodeUnits(const char* p, std::size_t n, QByteArray* out) {
  auto put = [&](char32_t u) {
    for (int k = 0; k < unitBytes_; ++k)
      out->append(static_cast<char>((u >> (8 * (bigEndian_ ? unitBytes_ - 1 - k : k))) & 0xFF));
  };
  // The mark goes out once, ahead of the first text; little-endian UTF-16 gives FF FE.
  if (markPending_) {
    put(0xFEFF);
    markPending_ = false;
  }
  const QString text = QString::fromUtf8(p, static_cast<int>(n));
  for (int i = 0; i < text.size(); ++i) {
    const char16_t u = text[i].unicode();
    // UTF-32 needs the pair joined into one unit, while UTF-16 writes both halves as they stand.
    if (unitBytes_ == 4 && QChar::isHighSurrogate(u) && i + 1 < text.size()) {
      put(QChar::surrogateToUcs4(u, text[i + 1].unicode()));
      ++i;
    } else {
      put(u);
    }
  }
}

bool CsvTextEncoder::encode(const char* p, std::size_t n, QByteArray* out) {
  if (unitBytes_) {
    encodeUnits(p, n, out);  // the writer's UTF-8 holds no unpaired surrogate
    return true;
  }
  if (asciiCompatible_) {
    bool ascii = true;
    for (std::size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(p[i]) < 0x80;
    if (ascii) {
      out->append(p, static_cast<int>(n));
      return true;
    }
  }
  const QString text = QString::fromUtf8(p, static_cast<int>(n));
  // The state lives across calls, so failure shows as a change of the count during this call, and
  // the bytes are appended only after that test.
  const int invalid = state_->converter.invalidChars;
  const QByteArray bytes = codec_->fromUnicode(text.constData(), text.size(), &state_->converter);
  if (state_->converter.invalidChars != invalid) return false;
  out->append(bytes);
  return true;
}

}  // namespace kestrilo::csv
