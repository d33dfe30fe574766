/*
 * Reads a CSV file into typed rows. open() finds the encoding, header, column types and declared
 * sort, then may start a pipeline of parser threads. For a record, refill() brings bytes into
 * buffer_, tokenize() splits the record at pos_ into fields_, and encode() turns these into
 * values_; the caller then moves pos_ and line_ on. next() and nextBlock() serve rows from the
 * pipeline's chunks, parsed by clones of this reader in parseChunk(). Whatever the clones cannot
 * settle goes to resumeSequential(), after which next() reads the rest record by record.
 */
#include "host/csv/CsvReader.h"

#include <QTextCodec>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "host/api/ColumnValue.h"
#include "host/csv/CsvEncoding.h"
#include "host/csv/CsvNumbers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrilo::csv {

namespace {

constexpr std::size_t kMaxSkipMessages = 10;
// Blocks of rows parsed ahead whose memory is kept for the next ones: about as many as are in
// flight between the parsers and the consumers of their pin, and at most about 8 MiB of them
// (the block size is a run option), two at least.
constexpr std::size_t kPooledBlocks = 32;
constexpr std::size_t kPooledBytes = 8u << 20;
// Bytes after the data: the sentinel and room for 16-byte loads that start before it.
constexpr std::size_t kPadding = 1 + 16;

// Bytes past the code units that the widening may overwrite.
constexpr std::size_t kWidenSlack = 32;

// ASCII bytes to little-endian UTF-16 code units; false (output unfinished) at a byte above
// 0x7F. Touches only s[0, n) and out[0, 2n).
bool widenIfAsciiExact(const char* s, std::size_t n, char* out) {
  unsigned char a = 0;
  for (std::size_t i = 0; i < n; ++i) {
    a |= static_cast<unsigned char>(s[i]);
    out[2 * i] = s[i];
    out[2 * i + 1] = 0;
  }
  return !(a & 0x80);
}

// As widenIfAsciiExact, in 16-byte steps: reads up to 15 bytes past s + n (inside the read
// buffer's padding) and writes up to kWidenSlack bytes past out + 2n.
bool widenIfAscii(const char* s, std::size_t n, char* out) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    // In the last step the load also sees bytes after the field, and their high bits must not
    // count: with 5 bytes left the mask is 0x1F. Otherwise a non-ASCII byte in the next field
    // would make this one look non-ASCII.
    if (n - i < 16) high &= (1u << (n - i)) - 1;
    if (high) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(v, zero));
  }
  return true;
#else
  return widenIfAsciiExact(s, n, out);
#endif
}

// UTF-8 to UTF-16 (room for n units); the units written, or -1 with *bad at the first byte
// of an invalid sequence (overlong forms, surrogates and values above U+10FFFF included).
int decodeUtf8(const unsigned char* s, std::size_t n, unsigned char* out, std::size_t* bad) {
  std::size_t i = 0;
  int u = 0;
  auto put = [&](unsigned v) {
    out[2 * u] = static_cast<unsigned char>(v & 0xFF);
    out[2 * u + 1] = static_cast<unsigned char>(v >> 8);
    ++u;
  };
  // The output cannot outgrow n units: sequences of one to three bytes give one unit, those of
  // four bytes give two.
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    unsigned cp;
    std::size_t len;
    // 0xC0 and 0xC1 could start nothing but overlong forms, and lead bytes above 0xF4 nothing but
    // values past U+10FFFF, so the ranges leave them out. The finer limits need the whole code
    // point and are checked after the loop.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      *bad = i;
      return -1;
    }
    if (i + len > n) {
      *bad = i;
      return -1;
    }
    for (std::size_t k = 1; k < len; ++k) {
      unsigned b = s[i + k];
      if ((b & 0xC0) != 0x80) {
        *bad = i;
        return -1;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      *bad = i;
      return -1;
    }
    if (cp >= 0x10000) {
      // A surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give 0xD83D and
      // whose lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  return u;
}

QString shown(const char* d, std::size_t n) {
  constexpr std::size_t kMax = 40;
  QString s = QString::fromUtf8(d, static_cast<int>(std::min(n, kMax)));
  if (n > kMax) s += "...";
  return s;
}

}  // namespace

CsvReader::CsvReader() : arena_(64 * 1024) {}

CsvReader::~CsvReader() {
  close();
}

void CsvReader::close() {
  // The pipeline goes first, because destroying it joins the splitter, which reads input_. The
  // decoder goes before the source it was built on.
  pipeline_.reset();
  chunk_.reset();
  input_ = nullptr;
  decoder_.reset();
  source_.reset();
  buffer_.reset();
  capacity_ = length_ = pos_ = 0;
}

Status CsvReader::fail(std::uint32_t offset, const QString& what) {
  // Line and character column of a byte of the current record, counted on demand.
  const char* base = buffer_.get() + pos_;
  std::int64_t line = line_;
  std::int64_t column = 1;
  for (std::uint32_t i = 0; i < offset && pos_ + i < length_; ++i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes do not count, so the column is in characters: in ab,é" the quote
      // is at byte offset 5, but the result is column 5, not 6.
      ++column;
    }
  }
  return Status::error(QString("%1:%2:%3: %4").arg(path_).arg(line).arg(column).arg(what));
}

QString CsvReader::invalidText() const {
  return encodingName_.isEmpty()
             ? QString("invalid UTF-8")
             : QString("a byte sequence that is not valid %1").arg(encodingName_);
}

Status CsvReader::refill(bool* progressed) {
  *progressed = false;
  if (eof_) return Status::ok();
  // The bytes before the current record are dropped, except during type inference, when keep_ pins
  // the start of the sample. consumedBase_ grows by what is dropped, so consumedBase_ + pos_ stays
  // the input offset of the record. Pointers into buffer_ do not survive this call.
  std::size_t keep = std::min(pos_, keep_);
  if (keep > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, length_ - keep);
    length_ -= keep;
    pos_ -= keep;
    if (keep_ != SIZE_MAX) keep_ -= keep;
    consumedBase_ += static_cast<std::int64_t>(keep);
  }
  if (capacity_ - length_ < capacity_ / 2 + 1) {
    // A record (or the inference sample) fills half the buffer: double it, so that a long
    // record is re-tokenized only a logarithmic number of times.
    std::size_t grown = capacity_ * 2;
    auto next = std::make_unique<char[]>(grown + kPadding);
    std::memcpy(next.get(), buffer_.get(), length_);
    buffer_ = std::move(next);
    capacity_ = grown;
  }
  // At least one byte is free here, so a result of 0 can be taken for the end of the input. As an
  // example of the growth above, a capacity of 1000 with 500 bytes held has 500 free, under the
  // 501 wanted, and becomes 2000.
  const std::int64_t r = input_->read(buffer_.get() + length_, capacity_ - length_);
  if (r < 0) return Status::error(input_->error());
  if (r == 0) eof_ = true;
  length_ += static_cast<std::size_t>(r);
  buffer_[length_] = '\n';  // sentinel: stops the unquoted-field scan
  *progressed = true;
  return Status::ok();
}

// --- tokenizer

// The first separator, quote, CR or LF at or after p; the sentinel stops the scan.
inline const char* CsvReader::findSpecial(const char* p) const {
#if defined(__SSE2__)
  const __m128i sep = _mm_set1_epi8(options_.separator);
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8('"');
  for (;;) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, sep), _mm_cmpeq_epi8(x, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, quote)));
    const int mask = _mm_movemask_epi8(hit);
    // The lowest set bit is the earliest hit: a separator at byte 4 and a line feed at byte 9 give
    // 0x210, hence p + 4. Stray matches behind the sentinel lie in higher bits and cannot win.
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  while (!special_[static_cast<unsigned char>(*p)]) ++p;
  return p;
#endif
}

// Splits the record at pos_ into fields_ and sets recordEnd_, but leaves pos_ and line_ alone.
// That lets nextRecord() run it again from the start of the record after a kNeedMore, and lets
// fail() count from the record's first byte. Fields hold offsets rather than pointers: into the
// record, or into scratch_ for a quoted field that had doubled quotes.
CsvReader::Tok CsvReader::tokenize() {
  fields_.clear();
  scratch_.clear();
  recordNewlines_ = 0;
  char* const start = buffer_.get();
  const char* const base = start + pos_;
  const char* const end = start + length_;
  const char* p = base;
  if (p == end) return eof_ ? Tok::kEnd : Tok::kNeedMore;
  const char sep = options_.separator;
  auto malformed = [&](const char* at, QString what) {
    errorOffset_ = static_cast<std::uint32_t>(at - base);
    error_ = std::move(what);
    errorSkippable_ = true;
    resync_ = SIZE_MAX;  // skip to the end of the physical line of the error
    return Tok::kMalformed;
  };
  for (;;) {
    Field f;
    f.at = static_cast<std::uint32_t>(p - base);
    f.escaped = 0;
    if (*p == '"') {
      f.quoted = 1;
      const char* q = p + 1;
      const char* chunk = q;
      for (;;) {
        const char* close = static_cast<const char*>(std::memchr(q, '"', end - q));
        if (!close) {
          if (!eof_) return Tok::kNeedMore;
          return malformed(p, "the quote opened here is never closed");
        }
        // A quote in the last byte read may be the first half of a doubled quote, so the decision
        // waits for the next byte unless the input has ended.
        if (close + 1 == end && !eof_) return Tok::kNeedMore;
        if (close + 1 < end && close[1] == '"') {
          if (!f.escaped) {
            f.escaped = 1;
            f.begin = static_cast<std::uint32_t>(scratch_.size());
          }
          // Keeps one quote of the pair: for "a""b" this appends a" and the closing branch appends
          // b, giving a"b.
          scratch_.insert(scratch_.end(), chunk, close + 1);
          q = chunk = close + 2;
          continue;
        }
        if (f.escaped) {
          scratch_.insert(scratch_.end(), chunk, close);
          f.size = static_cast<std::uint32_t>(scratch_.size() - f.begin);
        } else {
          f.begin = static_cast<std::uint32_t>(p + 1 - base);
          f.size = static_cast<std::uint32_t>(close - (p + 1));
        }
        // Line breaks inside quotes belong to the record. Callers advance line_ by 1 +
        // recordNewlines_, so that later messages name the right line.
        for (const char* nl = p + 1;
             (nl = static_cast<const char*>(std::memchr(nl, '\n', close - nl))) != nullptr; ++nl)
          ++recordNewlines_;
        p = close + 1;
        break;
      }
      fields_.push_back(f);
      if (*p != sep && *p != '\n' && *p != '\r')
        return malformed(p, "a closing quote must be followed by the separator or a line break");
    } else {
      // An empty run is a field too. A blank line therefore gives one empty field, and a,b, at the
      // end of the input gives three, the last one ended by the sentinel.
      const char* s = p;
      p = findSpecial(p);
      if (*p == '"')
        return malformed(
            p, "a quote inside an unquoted field (quote the whole field and double its quotes)");
      f.quoted = 0;
      f.begin = static_cast<std::uint32_t>(s - base);
      f.size = static_cast<std::uint32_t>(p - s);
      fields_.push_back(f);
    }
    const char c = *p;
    if (c == sep) {
      ++p;
      continue;
    }
    if (c == '\n') {
      // This is the sentinel, not a line break of the file. Before the end of the input the field
      // may go on in the next read; at the end it closes a last line that has no break.
      if (p == end) {
        if (!eof_) return Tok::kNeedMore;
        recordEnd_ = length_;
        return Tok::kRecord;
      }
      recordEnd_ = static_cast<std::size_t>(p + 1 - start);
      return Tok::kRecord;
    }
    // c == '\r'
    if (p + 1 == end) {
      // The line feed of a CR LF pair may still be unread. At the end of the input a lone CR is
      // accepted as the end of the record.
      if (!eof_) return Tok::kNeedMore;
      recordEnd_ = length_;
      return Tok::kRecord;
    }
    if (p[1] == '\n') {
      recordEnd_ = static_cast<std::size_t>(p + 2 - start);
      return Tok::kRecord;
    }
    return malformed(p, "a carriage return that is not followed by a line feed");
  }
}

// Tokenizes, refilling until the record is complete. A failed read also returns kMalformed, with
// *io set and no error text of its own, so callers must look at *io before the token.
CsvReader::Tok CsvReader::nextRecord(Status* io) {
  for (;;) {
    Tok t = tokenize();
    if (t != Tok::kNeedMore) return t;
    // Checked after a kNeedMore, so it stops a record that is still incomplete at the limit. Its
    // end is unknown, hence it is not skippable.
    if (length_ - pos_ >= options_.maxRecordBytes) {
      errorOffset_ = 0;
      error_ = QString("a record longer than %1 bytes starts here (is a quote left open?)")
                   .arg(options_.maxRecordBytes);
      errorSkippable_ = false;
      return Tok::kMalformed;
    }
    bool progressed;
    *io = refill(&progressed);
    if (!io->isOk()) return Tok::kMalformed;
  }
}

// Moves pos_ and line_ past a bad record. When encode() refused it, resync_ is its known end, line
// breaks in quotes included. When tokenize() failed, the end is unknown, and reading resumes after
// the next line feed at or after the error, which may be several lines below the record's start.
void CsvReader::skipBad() {
  std::size_t to;
  if (resync_ != SIZE_MAX) {
    to = resync_;
  } else {
    // To the end of the physical line that holds the error.
    std::size_t from = pos_ + errorOffset_;
    for (;;) {
      const char* nl =
          static_cast<const char*>(std::memchr(buffer_.get() + from, '\n', length_ - from));
      if (nl) {
        to = static_cast<std::size_t>(nl + 1 - buffer_.get());
        break;
      }
      if (eof_) {
        to = length_;
        break;
      }
      // refill() may shift the data and pos_ with it, so the place is kept relative to pos_.
      std::size_t rel = from - pos_;
      bool progressed;
      if (!refill(&progressed).isOk()) {
        to = length_;
        break;
      }
      from = pos_ + rel;
    }
  }
  for (const char* nl = buffer_.get() + pos_;
       (nl = static_cast<const char*>(std::memchr(nl, '\n', buffer_.get() + to - nl))) != nullptr;
       ++nl)
    ++line_;
  if (to > pos_ && buffer_[to - 1] != '\n') ++line_;  // the last line, without a break
  pos_ = to;
}

// --- encoding

QString CsvReader::fieldText(const Field& f) const {
  return shown(fieldData(f), f.size);
}

QString CsvReader::columnLabel(int i) const {
  return QString("field %1 ('%2')").arg(i + 1).arg(meta_.names[i]);
}

// Points values_ at the encoded form of each field. With direct_ set (parser threads) the values
// are packed one after another there, and directEnd_ marks their end. Otherwise numbers go to
// cells_, 8 bytes a column, and texts to arena_, both reused by the next call, so a row lasts
// until then. On false the error members describe the field, and pos_ still stands at the record.
bool CsvReader::encode() {
  const int n = columnCount();
  auto bad = [&](std::uint32_t at, QString what) {
    errorOffset_ = at;
    error_ = std::move(what);
    errorSkippable_ = true;
    resync_ = recordEnd_;
    return false;
  };
  if (static_cast<int>(fields_.size()) != n) {
    std::uint32_t at;
    if (static_cast<int>(fields_.size()) > n) {
      at = fields_[n].at;
    } else {
      // With too few fields the error points at the end of the record's text, before its CR LF;
      // with too many, at the first surplus field.
      std::size_t e = recordEnd_;
      if (e > pos_ && buffer_[e - 1] == '\n') --e;
      if (e > pos_ && buffer_[e - 1] == '\r') --e;
      at = static_cast<std::uint32_t>(e - pos_);
    }
    return bad(at, QString("expected %1 fields, found %2").arg(n).arg(fields_.size()));
  }
  arena_.reset();
  char* at = direct_;
  // A null: copied in place, else the shared value.
  auto putNull = [&](int i, const char* value, std::size_t size) {
    if (at) {
      std::memcpy(at, value, size);
      values_[i] = at;
      at += size;
    } else {
      values_[i] = value;
    }
  };
  for (int i = 0; i < n; ++i) {
    const Field& f = fields_[i];
    const char type = meta_.metas[i].type;
    // Quotes tell an empty text from a null: "" in a 'U' column is a text of length 0. In a 'K' or
    // 'F' column it is an error, since the parsers refuse an empty field.
    const bool null = !f.quoted && f.size == 0;
    const char* d = fieldData(f);
    auto advice = [&]() {
      return inferred_[i] ? QString(
                                "; the type '%1' was inferred from the first rows, declare "
                                "the column types with the 'columns' attribute")
                                .arg(QChar(type))
                          : QString();
    };
    if (type == 'K') {
      if (null) {
        putNull(i, kNullKValue, 4);
        continue;
      }
      std::uint32_t v;
      KParse r = parseKField(d, f.size, &v);
      if (r == KParse::kOk) {
        char* cell = at ? at : cells_.data() + 8 * i;
        writeK(cell, v);
        values_[i] = cell;
        if (at) at += 4;
        continue;
      }
      if (r == KParse::kOutOfRange)
        return bad(f.at, QString("%1: '%2' is out of range for 'K' (0 to 4294967294; only an "
                                 "empty field is null)%3")
                             .arg(columnLabel(i), fieldText(f), advice()));
      return bad(f.at, QString("%1: '%2' is not a whole number from 0 to 4294967294%3")
                           .arg(columnLabel(i), fieldText(f), advice()));
    }
    if (type == 'F') {
      if (null) {
        putNull(i, kNullFValue, 8);
        continue;
      }
      double v;
      FParse r = parseFField(d, f.size, &v);
      if (r == FParse::kOk) {
        char* cell = at ? at : cells_.data() + 8 * i;
        writeF(cell, v);
        values_[i] = cell;
        if (at) at += 8;
        continue;
      }
      if (r == FParse::kOutOfRange)
        return bad(f.at, QString("%1: '%2' is out of the range of a double%3")
                             .arg(columnLabel(i), fieldText(f), advice()));
      return bad(f.at,
                 QString("%1: '%2' is not a number%3").arg(columnLabel(i), fieldText(f), advice()));
    }
    if (null) {
      putNull(i, kNullUValue, 1);
      continue;
    }
    if (f.size > kMaxTextUnits)
      return bad(
          f.at,
          QString("%1: a text longer than %2 characters").arg(columnLabel(i)).arg(kMaxTextUnits));
    // The text is written before its length is known, behind a prefix sized for the largest case,
    // one unit per byte. For ASCII that is exact and nothing has to move.
    const int pmax = textPrefixSize(f.size + 1);
    char* out = at ? at : arena_.alloc(pmax + 2 * static_cast<std::size_t>(f.size) + kWidenSlack);
    std::size_t length = pmax + 2 * static_cast<std::size_t>(f.size);
    // An unescaped text that came with doubled quotes lies in scratch_, which lacks the read
    // buffer's padding, so the version that loads 16 bytes at a time could read past its end.
    if (f.escaped ? widenIfAsciiExact(d, f.size, out + pmax)
                  : widenIfAscii(d, f.size, out + pmax)) {
      writeTextPrefix(out, f.size + 1);
    } else {
      std::size_t badAt = 0;
      int units = decodeUtf8(reinterpret_cast<const unsigned char*>(d), f.size,
                             reinterpret_cast<unsigned char*>(out + pmax), &badAt);
      if (units < 0) {
        // Offsets in scratch_ no longer match the record, because one quote of each pair is gone;
        // such an error points at the start of the field.
        std::uint32_t at = f.escaped ? f.at : f.begin + static_cast<std::uint32_t>(badAt);
        return bad(at, QString("%1: %2").arg(columnLabel(i), invalidText()));
      }
      // Fewer units than bytes may need a shorter prefix, and the text is then moved down to
      // follow it directly. For é, 2 bytes but 1 unit, the prefix holds 2 where 3 was allowed for.
      int p = textPrefixSize(static_cast<std::uint32_t>(units) + 1);
      if (p < pmax) std::memmove(out + p, out + pmax, 2 * static_cast<std::size_t>(units));
      writeTextPrefix(out, static_cast<std::uint32_t>(units) + 1);
      length = p + 2 * static_cast<std::size_t>(units);
    }
    values_[i] = out;
    if (at) at += length;
  }
  directEnd_ = at;
  return true;
}

// --- opening

Status CsvReader::readHeader(std::vector<QString>* names) {
  Status io;
  Tok t = nextRecord(&io);
  if (!io.isOk()) return io;
  if (t == Tok::kEnd) return Status::ok();
  if (t == Tok::kMalformed) return fail(errorOffset_, error_);
  const std::vector<CsvColumn>& declared = options_.columns;
  if (!declared.empty() && declared.size() != fields_.size())
    return fail(0, QString("the header has %1 columns but the 'columns' attribute declares %2")
                       .arg(fields_.size())
                       .arg(declared.size()));
  // Decoded just to find invalid bytes; the units are thrown away. QString::fromUtf8 would put
  // replacement characters in the name instead of failing.
  std::vector<unsigned char> units;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    units.resize(2 * static_cast<std::size_t>(f.size) + 2);
    std::size_t bad = 0;
    if (decodeUtf8(reinterpret_cast<const unsigned char*>(fieldData(f)), f.size, units.data(),
                   &bad) < 0)
      return fail(f.escaped ? f.at : f.begin + static_cast<std::uint32_t>(bad),
                  QString("the header's column %1: %2").arg(i + 1).arg(invalidText()));
    QString name = QString::fromUtf8(fieldData(f), static_cast<int>(f.size));
    if (!declared.empty() && declared[i].name != name)
      return fail(f.at, QString("the header names column %1 '%2' but the 'columns' attribute "
                                "names it '%3'")
                            .arg(i + 1)
                            .arg(name, declared[i].name));
    names->push_back(name);
  }
  line_ += 1 + recordNewlines_;
  pos_ = recordEnd_;
  return Status::ok();
}

// Guesses the column types from the first rows, then rewinds pos_ and line_ so that those rows are
// read again as data. keep_ holds the sample in the buffer meanwhile; since refill() shifts pos_
// and keep_ together, pos_ - keep_ remains the number of bytes sampled.
Status CsvReader::inferTypes(std::vector<char>* types, int* columns) {
  enum : unsigned char { kSawInteger = 1, kSawNumber = 2, kSawText = 4 };
  const std::int64_t startLine = line_;
  keep_ = pos_;
  std::vector<unsigned char> seen(std::max(*columns, 0), 0);
  for (int rows = 0; rows < options_.inferRows && pos_ - keep_ < options_.inferBytes; ++rows) {
    Status io;
    Tok t = nextRecord(&io);
    if (!io.isOk()) return io;
    if (t == Tok::kEnd) break;
    if (t == Tok::kMalformed) {
      if (!errorSkippable_) break;  // the read itself reports it
      // Skipped here whatever skipBadLines says: the read after the rewind meets the record again
      // and reports or counts it.
      skipBad();
      continue;
    }
    // Without a header the first well-formed record sets the number of columns. Later records of
    // another width do not vote.
    if (*columns < 0) {
      *columns = static_cast<int>(fields_.size());
      seen.assign(*columns, 0);
    }
    if (static_cast<int>(fields_.size()) == *columns) {
      for (int i = 0; i < *columns; ++i) {
        const Field& f = fields_[i];
        // Quotes force text, so "12" in one sampled row makes the whole column 'U'. An empty
        // unquoted field does not vote.
        if (f.quoted) {
          seen[i] |= kSawText;
        } else if (f.size > 0) {
          FieldKind k = classifyField(fieldData(f), f.size);
          seen[i] |= k == FieldKind::kInteger  ? kSawInteger
                     : k == FieldKind::kNumber ? kSawNumber
                                               : kSawText;
        }
      }
    }
    line_ += 1 + recordNewlines_;
    pos_ = recordEnd_;
  }
  pos_ = keep_;
  line_ = startLine;
  keep_ = SIZE_MAX;
  if (*columns < 0) *columns = 0;
  types->clear();
  // The widest kind seen wins. The fields 1, 2.5 and an empty one give 1 | 2 = 3, hence 'F'; a
  // further n/a gives 7, hence 'U'. A column with no votes becomes 'U'.
  for (unsigned char s : seen)
    types->push_back((s & kSawText) ? 'U' : (s & kSawNumber) ? 'F' : (s & kSawInteger) ? 'K' : 'U');
  return Status::ok();
}

Status CsvReader::open(const QString& path, const CsvReadOptions& options) {
  close();
  options_ = options;
  path_ = path;
  meta_ = RowMeta();
  inferred_.clear();
  skipped_ = 0;
  skipMessages_.clear();
  failed_ = false;
  eof_ = false;
  line_ = 1;
  rowLine_ = 0;
  rowsRead_ = 0;
  consumedBase_ = 0;
  keep_ = SIZE_MAX;
  const char sep = options_.separator;
  if (sep == '"' || sep == '\r' || sep == '\n' || static_cast<unsigned char>(sep) >= 0x80)
    return Status::error(QString("%1: the separator must be one ASCII character other than a "
                                 "quote, CR and LF")
                             .arg(path));
  // An early return below leaves the reader refusing next() instead of serving a half-described
  // file.
  failed_ = true;  // until the file is open and described
  stopped_ = Status::ok();
  QTextCodec* codec = nullptr;
  Status known = resolveEncoding(options_.encoding.isEmpty() ? "UTF-8" : options_.encoding, &codec);
  if (!known.isOk()) return Status::error(QString("%1: %2").arg(path, known.message()));
  source_ = std::make_unique<io::FileSource>();
  if (!source_->open(path)) return Status::error(source_->error());
  input_ = source_.get();
  encodingName_.clear();
  if (codec) {
    decoder_ = std::make_unique<CsvTextDecoder>(codec, source_.get());
    input_ = decoder_.get();
    encodingName_ = QString::fromLatin1(codec->name());
  }
  // Known just for a plain, seekable file read without a decoder; otherwise the size on disk is
  // not the number of bytes the parser will see, and -1 says so.
  fileSize_ = source_->kind() == io::SourceKind::kPlain && source_->canSeek() && !decoder_
                  ? static_cast<std::int64_t>(source_->totalSize())
                  : -1;

  capacity_ = std::max<std::size_t>(options_.bufferSize, 1);
  buffer_ = std::make_unique<char[]>(capacity_ + kPadding);
  length_ = pos_ = 0;
  buffer_[0] = '\n';
  std::memset(special_, 0, sizeof special_);
  special_[static_cast<unsigned char>(sep)] = 1;
  special_['\n'] = special_['\r'] = special_['"'] = 1;

  // A read may return fewer bytes than asked for, so this loops until a byte order mark could be
  // recognized or the input has ended.
  while (length_ < 3 && !eof_) {
    bool progressed;
    Status s = refill(&progressed);
    if (!s.isOk()) return s;
  }
  if (length_ >= 3 && std::memcmp(buffer_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;

  std::vector<QString> names;
  if (options_.header) {
    Status s = readHeader(&names);
    if (!s.isOk()) return s;
  }
  std::vector<char> types;
  const std::vector<CsvColumn>& declared = options_.columns;
  if (!declared.empty()) {
    names.clear();
    for (const CsvColumn& c : declared) {
      names.push_back(c.name);
      types.push_back(c.type);
    }
    inferred_.assign(names.size(), 0);
  } else {
    int columns = options_.header ? static_cast<int>(names.size()) : -1;
    Status s = inferTypes(&types, &columns);
    if (!s.isOk()) return s;
    if (!options_.header)
      for (int i = 0; i < columns; ++i) names.push_back(QString("C%1").arg(i));
    inferred_.assign(names.size(), 1);
  }
  meta_.resize(static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    meta_.names[i] = names[i];
    meta_.metas[i] = MetaInfo(types[i], -1);
  }
  for (const CsvSortKey& k : options_.sort) {
    int column = meta_.indexOf(k.name);
    if (column < 0)
      return Status::error(
          QString("%1: the declared sort names the column '%2', which the file does not have")
              .arg(path, k.name));
    meta_.sorts.push_back(SortInfos(column, k.order));
  }
  Status s = sortCheck_.init(meta_.metas, meta_.sorts);
  if (!s.isOk()) return Status::error(QString("%1: declared sort: %2").arg(path, s.message()));
  values_.assign(names.size(), nullptr);
  cells_.assign(8 * names.size(), 0);
  fields_.reserve(names.size() + 1);
  failed_ = false;
  // Last, because the parser threads' clones copy the metadata and the sizes of values_ and cells_
  // from this reader.
  startParallel();
  return Status::ok();
}

// --- parallel mode

void CsvReader::adoptSettings(const CsvReader& model) {
  // Copies what tokenize() and encode() need, but no input and no buffer: a clone gets its text
  // from parseChunk(). The sort check is not copied either, since order across chunks can be
  // judged only by the consumer, who sees the rows in sequence.
  options_ = model.options_;
  path_ = model.path_;
  meta_ = model.meta_;
  inferred_ = model.inferred_;
  std::memcpy(special_, model.special_, sizeof special_);
  values_.assign(model.values_.size(), nullptr);
  cells_.assign(model.cells_.size(), 0);
  fields_.reserve(model.values_.size() + 1);
}

// Parses a chunk into blocks on a worker thread, borrowing its text as buffer_ and giving it back
// at the end for reuse. Lines count from 0, because the number of lines in the earlier chunks is
// not known here; the consumer adds chunkLine_. With eof_ set, tokenize() cannot ask for more
// data, so no input is touched.
void CsvReader::parseChunk(CsvChunk* c, const CsvBlockLayout& layout) {
  buffer_ = std::move(c->text);
  length_ = c->size;
  pos_ = 0;
  eof_ = true;  // the chunk ends with whole records
  line_ = 0;
  const int n = columnCount();
  std::shared_ptr<RowBlock> block;
  auto close = [&] {
    if (!block) return;
    // The row count of the finished block serves as the estimate for the next one.
    blockRowsHint_ = static_cast<std::size_t>(block->rowCount());
    PreparedBlock prepared;
    prepared.block = std::move(block);
    if (!layout.cuts.empty()) cutBlock(layout.types.data(), layout.cuts, &prepared);
    c->blocks.push_back(std::move(prepared));
  };
  for (;;) {
    Tok t = tokenize();
    if (t == Tok::kEnd) break;
    const std::size_t recordBytes = recordEnd_ - pos_;
    // Every value takes at most 8 bytes and two per byte of its field; the widening may
    // write kWidenSlack bytes past the last.
    const std::size_t most = 8 * static_cast<std::size_t>(n) + 2 * recordBytes + kWidenSlack;
    // A bound taken before encoding lets encode() write without checking for space: 3 columns and
    // a record of 20 bytes give 24 + 40 + 32 = 96. A malformed or overlong record leaves direct_
    // null, which ends the chunk below.
    direct_ = nullptr;
    if (t == Tok::kRecord && recordBytes < options_.maxRecordBytes) {
      direct_ = block ? block->rowSpace(most) : nullptr;
      if (!direct_) {
        close();
        block = layout.pool->makeFor(RowBlock::capacityFor(most, n), n, layout.meta,
                                     std::max<std::size_t>(blockRowsHint_, 1));
        direct_ = block->rowSpace(most);
      }
    }
    // Stops at the first record that fails, without a message: the consumer reads it again from
    // stopOffset and builds the error with the true line number. The row was not committed, so the
    // block holds complete rows only.
    if (!direct_ || !encode()) {
      c->stopped = true;
      c->stopOffset = static_cast<std::uint32_t>(pos_);
      c->stopLine = line_;
      break;
    }
    block->commitRow(const_cast<char* const*>(values_.data()),
                     static_cast<std::size_t>(directEnd_ - direct_));
    c->rowStart.push_back(static_cast<std::uint32_t>(pos_));
    c->rowLine.push_back(line_);
    line_ += 1 + recordNewlines_;
    pos_ = recordEnd_;
  }
  direct_ = directEnd_ = nullptr;
  // A block begun for a record that then failed has no rows; dropping it keeps empty blocks out of
  // the chunk.
  if (block && block->empty()) block.reset();
  close();
  c->lines = line_;
  c->text = std::move(buffer_);  // for the next chunk
  length_ = pos_ = 0;
}

void CsvReader::startParallel() {
  // 0 means one worker per hardware thread, from 1 to 4. A result of 1, also the outcome when the
  // number of hardware threads is unknown, leaves the read sequential.
  int workers = options_.threads;
  if (workers == 0)
    workers = std::min(4, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
  // The fallback to the sequential read restarts the input at a record: it must seek.
  if (workers <= 1 || !input_ || !source_->canSeek()) return;
  const std::int64_t start = consumedBase_ + static_cast<std::int64_t>(pos_);
  // What fits in one chunk gives the workers nothing to share. When the size is unknown, having
  // reached the end of the input already is the sign of a small file.
  if (fileSize_ >= 0 ? fileSize_ - start <= static_cast<std::int64_t>(options_.chunkBytes) : eof_)
    return;
  // Row offsets within a chunk are 32-bit.
  if (options_.chunkBytes > (256u << 20)) return;
  chunkLine_ = line_;
  chunkRow_ = chunkBlock_ = 0;
  blockRow_ = 0;
  auto layout = std::make_shared<CsvBlockLayout>();
  layout->blockBytes = std::max<std::size_t>(options_.blockBytes, 1);
  // The number of pooled blocks follows from their size: blocks of 256 KiB give 32, of 1 MiB give
  // 8, and of 16 MiB give 0, raised to 2.
  layout->pool = std::make_shared<RowBlockPool>(
      layout->blockBytes,
      std::clamp<std::size_t>(kPooledBytes / layout->blockBytes, 2, kPooledBlocks));
  for (const MetaInfo& m : meta_.metas) layout->types += m.type;
  layout_ = layout;
  // The bytes already read go first; the pipeline reads on from where they end.
  std::vector<char> buffered(buffer_.get() + pos_, buffer_.get() + length_);
  // The pipeline gets a copy of the buffered bytes, so after a failed start buffer_, pos_ and
  // length_ still hold them for the sequential read.
  try {
    pipeline_ =
        std::make_unique<CsvParallelReader>(*this, input_, std::move(buffered), start, workers,
                                            options_.chunkBytes, options_.maxRecordBytes, layout_);
  } catch (const std::system_error&) {
    // No thread to parse on (the system is out of them): the input, untouched, is read here.
  }
}

// Ends the parallel mode for good and continues at a record's start with an empty buffer. The
// pipeline must go first: its splitter reads input_, and a seek beside it would mix up both
// positions. Offset and line come by value, as callers compute them from the chunk that is
// released here. If the seek fails, failed_ makes next() return the error.
void CsvReader::resumeSequential(std::int64_t offset, std::int64_t line) {
  pipeline_.reset();
  chunk_.reset();
  if (!input_->seek(offset)) {
    failed_ = true;
    stopped_ = Status::error(input_->error());
  }
  length_ = pos_ = 0;
  consumedBase_ = offset;
  eof_ = false;
  keep_ = SIZE_MAX;
  line_ = line;
  buffer_[0] = '\n';
}

void CsvReader::setBlockLayout(std::shared_ptr<const RowMeta> meta, std::vector<RoutedCut> cuts) {
  if (!layout_) return;
  // A new object instead of a change in place, since workers may be reading the old layout without
  // a lock.
  auto layout = std::make_shared<CsvBlockLayout>(*layout_);
  layout->meta = std::move(meta);
  layout->cuts = std::move(cuts);
  layout_ = layout;
  if (pipeline_) pipeline_->setLayout(layout_);
}

void CsvReader::completeBlock(PreparedBlock* prepared) const {
  // The block may have been parsed before setBlockLayout() was called; what the older layout
  // lacked is added here, on the consumer's thread.
  if (!prepared->block->meta()) prepared->block->setMeta(layout_->meta);
  if (prepared->parts.empty() && !layout_->cuts.empty())
    cutBlock(layout_->types.data(), layout_->cuts, prepared);
}

// Moves the consumer's place on by some rows of one block. blockRows is passed in because
// nextBlock() may have given the block away by now. consumedBase_ then points at the next row, the
// record that stopped the chunk, or the chunk's end, and pos_ is 0 so that their sum stays the
// read position.
void CsvReader::stepChunkRows(std::size_t rows, int blockRows) {
  chunkRow_ += rows;
  blockRow_ += static_cast<int>(rows);
  if (blockRow_ == blockRows) {
    ++chunkBlock_;
    blockRow_ = 0;
  }
  const CsvChunk& c = *chunk_;
  const std::size_t consumed = chunkRow_ < c.rowStart.size() ? c.rowStart[chunkRow_]
                               : c.stopped                   ? c.stopOffset
                                                             : c.size;
  consumedBase_ = c.fileOffset + static_cast<std::int64_t>(consumed);
  pos_ = 0;
}

bool CsvReader::takeChunk() {
  chunk_ = pipeline_->take();
  chunkRow_ = chunkBlock_ = 0;
  blockRow_ = 0;
  if (!chunk_->sequential) return true;
  resumeSequential(chunk_->fileOffset, chunkLine_);
  return false;
}

// True means that the call is answered: with a row, or with *gotRow still false at the end of the
// file. False means that the pipeline is gone and next() must go on sequentially, or report the
// failed seek.
bool CsvReader::nextFromChunks(bool* gotRow) {
  const int n = columnCount();
  for (;;) {
    CsvChunk* c = chunk_.get();
    if (c && chunkRow_ < c->rowStart.size()) {
      const std::size_t r = chunkRow_;
      char* const* row = c->blocks[chunkBlock_].block->row(blockRow_);
      for (int i = 0; i < n; ++i) values_[i] = row[i];
      if (sortCheck_.active() && sortCheck_.check(values_.data()) >= 0) {
        // The sequential read reports the broken sort with its place.
        resumeSequential(c->fileOffset + c->rowStart[r], chunkLine_ + c->rowLine[r]);
        return false;
      }
      rowLine_ = chunkLine_ + c->rowLine[r];
      ++rowsRead_;
      stepChunkRows(1, c->blocks[chunkBlock_].block->rowCount());
      *gotRow = true;
      return true;
    }
    if (c) {
      // Tested before last, because a chunk that reaches the end of the file may also have stopped
      // early, and its remaining records are still to be read.
      if (c->stopped) {
        resumeSequential(c->fileOffset + c->stopOffset, chunkLine_ + c->stopLine);
        return false;
      }
      // The chunk stays in place, so further calls end here again and do not wait in take() for a
      // chunk that will not come.
      if (c->last) return true;  // the end of the file
      chunkLine_ += c->lines;
    }
    if (!takeChunk()) return false;
  }
}

// Hands out many rows at once. False does not mean the end: it tells the caller to use next(),
// which deals with the end of the file, stopped chunks, broken sorts and the sequential read. Both
// can be mixed, as they share chunkRow_, chunkBlock_ and blockRow_.
bool CsvReader::nextBlock(PreparedBlock* out) {
  const int n = columnCount();
  if (!pipeline_ || failed_ || n == 0) return false;
  CsvChunk* c = chunk_.get();
  if (!c || chunkRow_ >= c->rowStart.size()) {
    // The next chunk, as nextFromChunks would take it.
    if (c && (c->stopped || c->last)) return false;
    if (c) chunkLine_ += c->lines;
    if (!takeChunk()) return false;
    c = chunk_.get();
    if (c->rowStart.empty()) return false;
  }
  PreparedBlock& filled = c->blocks[chunkBlock_];
  RowBlock& block = *filled.block;
  const int first = blockRow_;
  int end = block.rowCount();
  if (sortCheck_.active()) {
    // Rows up to the first that breaks the sort; next() reports that one from the
    // sequential read.
    for (int r = first; r < end; ++r) {
      char* const* row = block.row(r);
      for (int i = 0; i < n; ++i) values_[i] = row[i];
      if (sortCheck_.check(values_.data()) >= 0) {
        end = r;
        break;
      }
    }
    if (end == first) return false;
  }
  const auto rows = static_cast<std::size_t>(end - first);
  // Read before the block is given away, for stepChunkRows().
  const int blockRows = block.rowCount();
  if (first == 0 && end == blockRows) {
    *out = std::move(filled);  // the whole block, as the parser laid it out
  } else {
    // Part of it (the rows before went one by one, or a row after breaks the sort): a copy.
    std::shared_ptr<RowBlock> part =
        layout_->pool->makeFor(block.capacity(), n, block.meta(), rows);
    // The copy gets the capacity of the block its rows come from. Its parts start out empty, so
    // completeBlock() cuts it anew; the original's parts would cover rows that are not in it.
    for (int r = first; r < end; ++r) part->tryAppendRow(block.row(r), layout_->types.data());
    *out = PreparedBlock();
    out->block = std::move(part);
  }
  completeBlock(out);
  rowLine_ = chunkLine_ + c->rowLine[chunkRow_ + rows - 1];
  rowsRead_ += static_cast<std::int64_t>(rows);
  stepChunkRows(rows, blockRows);
  return true;
}

// --- reading

Status CsvReader::next(bool* gotRow) {
  *gotRow = false;
  auto stopped = [&] {
    return stopped_.isOk() ? Status::error(QString("%1: the reader has stopped").arg(path_))
                           : stopped_;
  };
  if (failed_ || !input_) return stopped();
  if (pipeline_ && nextFromChunks(gotRow)) return Status::ok();
  // Giving up the pipeline includes a seek, which may have failed.
  if (failed_) return stopped();
  for (;;) {
    Status io;
    Tok t = nextRecord(&io);
    if (!io.isOk()) {
      failed_ = true;
      return io;
    }
    if (t == Tok::kEnd) return Status::ok();
    if (t == Tok::kRecord && encode()) {
      int broken = sortCheck_.active() ? sortCheck_.check(values_.data()) : -1;
      if (broken >= 0) {
        failed_ = true;
        const SortInfos& s = meta_.sorts[broken];
        return fail(fields_[s.column].at,
                    QString("the row breaks the declared sort: '%1' in column '%2' comes before "
                            "the previous row's value in the order '%3'")
                        .arg(fieldText(fields_[s.column]), meta_.names[s.column])
                        .arg(QChar(s.sortType)));
      }
      rowLine_ = line_;
      line_ += 1 + recordNewlines_;
      pos_ = recordEnd_;
      ++rowsRead_;
      *gotRow = true;
      return Status::ok();
    }
    // Built before skipBad(), since the line and column are counted from pos_ and line_, which
    // that call moves.
    Status bad = fail(errorOffset_, error_);
    // An overlong record ends the read even when bad lines are skipped. A broken sort does too,
    // and has already returned above.
    if (!options_.skipBadLines || !errorSkippable_) {
      failed_ = true;
      return bad;
    }
    // The count covers all skipped records; only the first 10 messages are kept.
    ++skipped_;
    if (skipMessages_.size() < kMaxSkipMessages) skipMessages_.push_back(bad.message());
    skipBad();
  }
}

}  // namespace kestrilo::csv
