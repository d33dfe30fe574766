// The gzip kind through ISA-L's inflate (Debian libisal), about three times zlib's speed on
// one core. It reads exactly what the zlib reader (GzipReader.cpp) reads, which stays the
// reference of the tests and the build's fallback without ISA-L:
//   - a file whose first two bytes are not the gzip magic passes unchanged (so do an empty
//     file and a file of one byte);
//   - members follow one another as one stream; after a member, anything but the magic of
//     another member ends the data (zlib ignores such trailing bytes);
//   - each member's header is checked as zlib checks it (method 8, no reserved flag, the
//     header CRC when the header has one) and its trailer (CRC-32 and length) by ISA-L;
//   - data that ends inside a member is truncated, never an end.
// The header is parsed here rather than by ISA-L so that these checks and their messages are
// zlib's; ISA-L inflates the deflate data and checks the trailer after it.

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "io/ByteStream.h"
#include "io/PlainFile.h"
#include "io/SourceReader.h"

namespace kestrilo::io {

namespace {

constexpr std::size_t kInputBuffer = 256u << 10;  // holds the longest fixed header part
constexpr std::size_t kMaxInflateOut = 1u << 30;  // ISA-L counts its output in 32 bits

// Header flags (RFC 1952).
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagsReserved = 0xE0;

const char* isalMessage(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_INCORRECT_CHECKSUM:
      return "incorrect data check or length check";
    default:
      return "invalid deflate data";
  }
}

class IsalGzipReader : public SourceReader {
 public:
  bool open(const QString& path, QString* error) {
    path_ = path;
    if (!file_.open(path, error)) {
      *error = cannotOpenMessage(path);
      return false;
    }
    input_ = std::make_unique<unsigned char[]>(kInputBuffer);
    state_ = std::make_unique<inflate_state>();
    restart();
    return true;
  }

  std::int64_t read(char* buffer, std::size_t n, QString* error) override {
    if (!failure_.isEmpty()) return fail(error, failure_);
    std::size_t got = 0;
    while (got < n) {
      if (mode_ == Mode::kEnd) break;
      if (mode_ == Mode::kDirect) {
        const std::int64_t r = readDirect(buffer + got, n - got, error);
        if (r < 0) return -1;
        got += static_cast<std::size_t>(r);
        break;  // readDirect fills the buffer unless the file ends
      }
      if (mode_ == Mode::kMemberStart) {
        if (!startMember(error)) return -1;
        continue;
      }
      const std::int64_t r = inflateSome(buffer + got, n - got, error);
      if (r < 0) return -1;
      got += static_cast<std::size_t>(r);
    }
    out_ += static_cast<std::int64_t>(got);
    return static_cast<std::int64_t>(got);
  }

  bool seek(std::int64_t position, QString* error) override {
    if (position < out_ || !failure_.isEmpty()) {
      if (!file_.seek(0, error)) return false;
      restart();
    }
    return discardBytes(position - out_, [&](char* b, std::size_t k) { return read(b, k, error); });
  }

  double progress(std::int64_t, double totalSize) const override {
    const double consumed =
        static_cast<double>(file_.position() - static_cast<std::int64_t>(held_));
    return totalSize > 0 ? consumed / totalSize : 0.0;
  }

 private:
  enum class Mode { kMemberStart, kBody, kDirect, kEnd };

  void restart() {
    mode_ = Mode::kMemberStart;
    first_ = true;
    next_ = input_.get();
    held_ = 0;
    fileEnded_ = false;
    out_ = 0;
    failure_.clear();
  }

  std::int64_t fail(QString* error, const QString& message) {
    failure_ = message;
    *error = message;
    return -1;
  }
  bool corrupted(QString* error, const char* what) {
    fail(error, gzipCorruptedMessage(path_, QString::fromLatin1(what)));
    return false;
  }
  bool truncated(QString* error) {
    fail(error, gzipTruncatedMessage(path_));
    return false;
  }

  // Keeps the bytes held and reads on after them; false on a read error.
  bool refill(QString* error) {
    if (fileEnded_) return true;
    if (next_ != input_.get() && held_ > 0) std::memmove(input_.get(), next_, held_);
    next_ = input_.get();
    const std::size_t ask = kInputBuffer - held_;
    QString message;
    const std::int64_t r = file_.read(reinterpret_cast<char*>(input_.get()) + held_, ask, &message);
    if (r < 0) {
      fail(error, message);
      return false;
    }
    if (static_cast<std::size_t>(r) < ask) fileEnded_ = true;
    held_ += static_cast<std::size_t>(r);
    return true;
  }
  // At least k bytes held unless the file ends first; false on a read error.
  bool hold(std::size_t k, QString* error) {
    while (held_ < k && !fileEnded_)
      if (!refill(error)) return false;
    return true;
  }
  void take(std::size_t k) {
    headerCrc_ = crc32(headerCrc_, next_, static_cast<uInt>(k));
    next_ += k;
    held_ -= k;
  }

  // A member's header, or the end (after a member) or the plain bytes (at the start).
  bool startMember(QString* error) {
    if (!hold(2, error)) return false;
    if (held_ < 2 || next_[0] != 0x1F || next_[1] != 0x8B) {
      mode_ = first_ ? Mode::kDirect : Mode::kEnd;
      return true;
    }
    first_ = false;
    headerCrc_ = crc32(0L, Z_NULL, 0);
    if (!hold(10, error)) return false;
    if (held_ < 10) return truncated(error);
    const unsigned char method = next_[2];
    const unsigned char flags = next_[3];
    if (method != Z_DEFLATED) return corrupted(error, "unknown compression method");
    if (flags & kFlagsReserved) return corrupted(error, "unknown header flags set");
    take(10);
    if (flags & kFlagExtra) {
      if (!hold(2, error)) return false;
      if (held_ < 2) return truncated(error);
      const std::size_t length = next_[0] | (static_cast<std::size_t>(next_[1]) << 8);
      take(2);
      if (!hold(length, error)) return false;
      if (held_ < length) return truncated(error);
      take(length);
    }
    for (unsigned char flag : {kFlagName, kFlagComment}) {
      if (!(flags & flag)) continue;
      for (;;) {
        const void* zero = std::memchr(next_, 0, held_);
        if (zero) {
          take(static_cast<const unsigned char*>(zero) - next_ + 1);
          break;
        }
        take(held_);
        if (!hold(1, error)) return false;
        if (held_ == 0) return truncated(error);
      }
    }
    if (flags & kFlagHeaderCrc) {
      if (!hold(2, error)) return false;
      if (held_ < 2) return truncated(error);
      const unsigned stored = next_[0] | (static_cast<unsigned>(next_[1]) << 8);
      if (stored != (headerCrc_ & 0xFFFF)) return corrupted(error, "header crc mismatch");
      take(2);
    }
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    mode_ = Mode::kBody;
    return true;
  }

  // Inflates into out[0, n): the bytes written, -1 on failure.
  std::int64_t inflateSome(char* out, std::size_t n, QString* error) {
    inflate_state& s = *state_;
    s.next_in = next_;
    s.avail_in = static_cast<std::uint32_t>(held_);
    s.next_out = reinterpret_cast<std::uint8_t*>(out);
    s.avail_out = static_cast<std::uint32_t>(std::min(n, kMaxInflateOut));
    const std::uint32_t room = s.avail_out;
    const int code = isal_inflate(&s);
    const std::size_t consumed = static_cast<std::size_t>(s.next_in - next_);
    const std::size_t produced = room - s.avail_out;
    next_ = s.next_in;
    held_ -= consumed;
    if (code < 0) {
      corrupted(error, isalMessage(code));
      return -1;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) {
      mode_ = Mode::kMemberStart;
    } else if (s.avail_out > 0 && (held_ == 0 || (consumed == 0 && produced == 0))) {
      const std::size_t before = held_;
      if (!refill(error)) return -1;
      if (held_ == before && consumed == 0 && produced == 0) {
        truncated(error);
        return -1;
      }
    }
    return static_cast<std::int64_t>(produced);
  }

  // The plain bytes of a file that is not gzip: those held, then the file's own.
  std::int64_t readDirect(char* out, std::size_t n, QString* error) {
    const std::size_t first = std::min(n, held_);
    std::memcpy(out, next_, first);
    next_ += first;
    held_ -= first;
    if (first == n || fileEnded_) {
      if (first < n) mode_ = Mode::kEnd;
      return static_cast<std::int64_t>(first);
    }
    QString message;
    const std::int64_t r = file_.read(out + first, n - first, &message);
    if (r < 0) return fail(error, message);
    if (static_cast<std::size_t>(r) < n - first) mode_ = Mode::kEnd;
    return static_cast<std::int64_t>(first) + r;
  }

  QString path_;
  PlainFile file_;
  std::unique_ptr<unsigned char[]> input_;
  std::unique_ptr<inflate_state> state_;
  Mode mode_ = Mode::kMemberStart;
  bool first_ = true;              // no member read yet: plain bytes pass through
  unsigned char* next_ = nullptr;  // first byte held
  std::size_t held_ = 0;           // bytes read from the file and not yet used
  bool fileEnded_ = false;
  uLong headerCrc_ = 0;
  std::int64_t out_ = 0;  // uncompressed bytes delivered
  QString failure_;       // a failure repeats until a seek restarts
};

}  // namespace

std::unique_ptr<SourceReader> openIsalGzipReader(const QString& path, QString* error) {
  auto reader = std::make_unique<IsalGzipReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

}  // namespace kestrilo::io
