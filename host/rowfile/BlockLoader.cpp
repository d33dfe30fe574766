/*
 * Reads the blocks of a row file in sequence and hands each out as checked rows, or reports the
 * end or a fatal error. After start() has set the range and the column types, each load()
 * continues at pos_: frame check, read of the stored bytes, CRC, inflation when compressed, then a
 * check of the rows. With skipping on, a bad block is stepped over by its frame's size and a bad
 * frame makes resync() search for the next one, both with a warning. Position, counters and the
 * zlib stream carry over between calls, so calls must not overlap.
 */
#include "host/rowfile/BlockLoader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "host/rowfile/RowFileFormat.h"

namespace kestrilo::rowfile {

namespace {

QString errnoText(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

// Takes ownership of the descriptor, which the destructor closes.
BlockLoader::BlockLoader(int fd, QString file) : fd_(fd), file_(std::move(file)) {}

BlockLoader::~BlockLoader() {
  if (inflateLive_) inflateEnd(&z_);
  ::close(fd_);
}

// Call before the first load(); the block and row counters are not touched here. The stop flag may
// be null, otherwise it must outlive the loading, since only its address is kept.
void BlockLoader::start(std::uint64_t first, std::uint64_t endOffset, std::vector<char> types,
                        bool skip, std::uint64_t blocks, std::uint64_t rows,
                        const std::atomic<bool>* stop) {
  pos_ = first;
  end_ = endOffset;
  types_ = std::move(types);
  skip_ = skip;
  declaredBlocks_ = blocks;
  declaredRows_ = rows;
  stop_ = stop;
  minRowBytes_ = 0;
  allFixed_ = true;
  fixedBytes_.clear();
  for (char t : types_) {
    minRowBytes_ += minValueBytes(t);
    if (t == 'U') allFixed_ = false;
    // Zero marks a text column, whose length validateRows() has to read from the data itself.
    fixedBytes_.push_back(t == 'U' ? 0 : minValueBytes(t));
  }
}

// Returns 0 when all n bytes were read, an errno value on failure, or -1 when the file ends first.
// pread() may deliver fewer bytes than asked, hence the loop.
int BlockLoader::readAt(std::uint64_t offset, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (r < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return -1;
    out += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return 0;
}

void BlockLoader::load(LoadedBlock* b) {
  b->kind = LoadedBlock::kRows;
  b->warning = 0;
  b->warnings.clear();
  b->rowCount = 0;
  // Buffer growth and inflateBlock() can throw bad_alloc. Neither pos_ nor blockIndex_ has moved
  // past the block at that point, so the message names the right one.
  try {
    loadBlock(b);
  } catch (const std::bad_alloc&) {
    setFatal(b, kRowFileReadError,
             QString("ERROR: row file '%1': out of memory reading block %2 at offset %3.\n")
                 .arg(file_)
                 .arg(blockIndex_ + 1)
                 .arg(pos_));
  }
}

void BlockLoader::setFatal(LoadedBlock* b, int status, const QString& text) {
  b->kind = LoadedBlock::kFatal;
  b->fatal = status;
  b->fatalText = text;
}

void BlockLoader::warn(LoadedBlock* b, int status, const QString& text) {
  // One load() may pass several bad blocks before it finds a good one: their texts all stay, and
  // the highest status wins.
  b->warning = std::max(b->warning, status);
  b->warnings.push_back(text);
}

QString BlockLoader::where(std::uint64_t index, std::uint64_t offset) const {
  return QString("row file '%1': block %2 at offset %3").arg(file_).arg(index).arg(offset);
}

bool BlockLoader::readOrFail(LoadedBlock* b, std::uint64_t offset, char* out, std::size_t n) {
  int err = readAt(offset, out, n);
  if (err == 0) return true;
  if (err < 0)
    setFatal(b, kRowFileTruncated,
             QString("ERROR: row file '%1' ended early: it shrank while being read (offset "
                     "%2).\n")
                 .arg(file_)
                 .arg(offset));
  else
    setFatal(b, kRowFileReadError,
             QString("ERROR: row file '%1': read error at offset %2: %3.\n")
                 .arg(file_)
                 .arg(offset)
                 .arg(errnoText(err)));
  return false;
}

bool BlockLoader::frameIsSound(const char* f, std::uint64_t at, Frame* out) const {
  if (std::memcmp(f, kBlockTag, 4) != 0) return false;
  // The frame's fields are used only once its own CRC, stored behind the first 24 bytes, matches.
  if (getU32(f + 24) != crc32Of(f, 24)) return false;
  out->encoding = getU32(f + 4);
  out->rows = getU32(f + 8);
  out->rawBytes = getU32(f + 12);
  out->storedBytes = getU32(f + 16);
  out->dataCrc = getU32(f + 20);
  // Callers make sure that a whole frame fits between `at` and end_, so the subtraction cannot
  // wrap. With 100 bytes behind the frame, a stored size of 100 passes and 101 fails.
  return out->storedBytes <= end_ - at - kFrameBytes;
}

// Checks the declared sizes before memory is reserved or data read for the block; an empty result
// means no problem. Products are computed in 64 bits so that they cannot wrap.
QString BlockLoader::frameProblem(const Frame& f) const {
  const std::uint64_t columns = types_.size();
  if (f.encoding != kEncodingRaw && f.encoding != kEncodingZlib)
    return QString("unknown encoding %1").arg(f.encoding);
  if (f.rows == 0 || f.rows > kMaxRowsPerBlock) return QString("%1 rows").arg(f.rows);
  if (f.rawBytes > kMaxBlockBytes) return QString("%1 bytes of rows").arg(f.rawBytes);
  if (f.encoding == kEncodingRaw && f.storedBytes != f.rawBytes)
    return "stored and raw sizes differ";
  if (f.encoding == kEncodingZlib && f.rawBytes > std::uint64_t{f.storedBytes} * kMaxZlibRatio + 64)
    return "impossible compression ratio";
  // If a row takes at least 9 bytes, 10 rows need 90, so a frame declaring 80 is refused. When
  // rows have no minimum size, the block must be empty.
  if (std::uint64_t{f.rows} * minRowBytes_ > f.rawBytes || (minRowBytes_ == 0 && f.rawBytes))
    return QString("%1 rows cannot fill %2 bytes").arg(f.rows).arg(f.rawBytes);
  if (std::uint64_t{f.rows} * columns > kMaxValuesPerBlock) return "too many values";
  return QString();
}

QString BlockLoader::decode(LoadedBlock* b, const Frame& f) {
  // The CRC covers the bytes as stored, so it is checked before zlib sees them.
  if (crc32Of(b->stored.data.get(), f.storedBytes) != f.dataCrc) return "CRC mismatch";
  // Points into one of the block's own buffers, stored or raw, and holds only until that buffer is
  // refilled or replaced.
  b->rows = b->stored.data.get();
  if (f.encoding == kEncodingZlib) {
    QString why = inflateBlock(b, f);
    if (!why.isEmpty()) return why;
    b->rows = b->raw.data.get();
  }
  return validateRows(b->rows, f);
}

QString BlockLoader::inflateBlock(LoadedBlock* b, const Frame& f) {
  if (!inflateLive_) {
    z_ = z_stream{};
    // A failed initialisation is reported by load() as lack of memory.
    if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
    inflateLive_ = true;
  } else {
    inflateReset(&z_);
  }
  // The output grows with what zlib really produces, never to a size the frame only claims.
  std::size_t cap = std::min<std::size_t>(f.rawBytes, std::size_t{f.storedBytes} * 4 + 4096);
  // For 1000 stored bytes said to inflate to 1000000, the first capacity asked for is 8096,
  // doubled when it fills up. The minimum of 1 covers a block without row bytes.
  b->raw.reserve(std::max<std::size_t>(cap, 1));
  z_.next_in = reinterpret_cast<Bytef*>(b->stored.data.get());
  z_.avail_in = f.storedBytes;
  std::size_t produced = 0;
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(b->raw.data.get() + produced);
    z_.avail_out = static_cast<uInt>(b->raw.cap - produced);
    int rc = inflate(&z_, Z_FINISH);
    produced = b->raw.cap - z_.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that input or output space ran out; the tests below tell which.
    if (rc != Z_BUF_ERROR && rc != Z_OK) return "the compressed data is damaged";
    if (z_.avail_in == 0) return "the compressed data ends early";
    if (b->raw.cap >= f.rawBytes) return "the data inflates beyond its size";
    std::size_t next = std::min<std::size_t>(f.rawBytes, b->raw.cap * 2);
    Bytes grown;
    grown.reserve(next);
    // The output may move between calls, because zlib keeps its own window of earlier data.
    std::memcpy(grown.data.get(), b->raw.data.get(), produced);
    b->raw = std::move(grown);
  }
  if (produced != f.rawBytes || z_.avail_in != 0)
    return QString("inflates to %1 bytes instead of %2").arg(produced).arg(f.rawBytes);
  return QString();
}

// Walks the values to prove that they fill the block exactly, so that a text length cannot lead
// outside it. Without text columns one multiplication is enough.
QString BlockLoader::validateRows(const char* rows, const Frame& f) const {
  if (allFixed_) {
    if (std::uint64_t{f.rows} * minRowBytes_ != f.rawBytes) return "rows do not fill the block";
    return QString();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(rows);
  const auto* const end = p + f.rawBytes;
  const std::size_t columns = fixedBytes_.size();
  for (std::uint32_t r = 0; r < f.rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t left = static_cast<std::size_t>(end - p);
      std::size_t len = fixedBytes_[c];
      if (len == 0) {
        if (left == 0) return QString("row %1 runs past the block").arg(r + 1);
        if (p[0] & 0x80) {
          // One-byte form: 0x80 stands alone, and 0x83 gives 1 + 2 * 2 = 5 bytes, the prefix and
          // two 2-byte units.
          len = p[0] == 0x80 ? 1 : 1 + 2 * std::size_t{p[0] - 129u};
        } else {
          std::size_t prefix = 1;
          std::uint32_t n = p[0];
          // Longer form: seven bits per byte, lowest first, with the high bit set on the last one.
          // 0x48 0x81 gives n = 72 + 128 = 200, hence 2 + 2 * 199 = 400 bytes. The last byte must
          // be the fourth at the latest.
          while (prefix < left && prefix < 4 && !(p[prefix] & 0x80)) {
            n |= std::uint32_t{p[prefix]} << (7 * prefix);
            ++prefix;
          }
          if (prefix == left || prefix == 4)
            return QString("row %1 holds a damaged text length").arg(r + 1);
          n |= std::uint32_t{p[prefix] & 0x7Fu} << (7 * prefix);
          ++prefix;
          if (n == 0) return QString("row %1 holds a damaged null").arg(r + 1);
          len = prefix + 2 * std::size_t{n - 1};
        }
      }
      // Tested before p moves, so p never passes the end.
      if (len > left) return QString("row %1 runs past the block").arg(r + 1);
      p += len;
    }
  }
  if (p != end) return "rows do not fill the block";
  return QString();
}

// Returns the offset of the next sound frame, or end_ when there is none, on a stop request or on
// a read failure. The caller tells the failure by b->kind.
std::uint64_t BlockLoader::resync(LoadedBlock* b, std::uint64_t from) {
  constexpr std::size_t kChunk = 1u << 20;
  std::vector<char> buf(kChunk + kFrameBytes);
  std::uint64_t at = from;
  while (at + kFrameBytes <= end_) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return end_;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - at));
    if (!readOrFail(b, at, buf.data(), n)) return end_;
    Frame f;
    for (std::size_t i = 0; i + kFrameBytes <= n; ++i)
      if (buf[i] == kBlockTag[0] && frameIsSound(buf.data() + i, at + i, &f)) return at + i;
    // Steps back over the last kFrameBytes - 1 bytes, so a frame that straddles two chunks is
    // found whole in the second.
    at += n - kFrameBytes + 1;
  }
  return end_;
}

void BlockLoader::loadBlock(LoadedBlock* b) {
  for (;;) {
    if (pos_ == end_) {
      // A skipped block's row count is not trusted; a resync loses the block count too.
      if (!resynced_ &&
          (blockIndex_ != declaredBlocks_ || (!skipped_ && rowsSeen_ != declaredRows_))) {
        setFatal(b, kRowFileCorruptBlock,
                 QString("ERROR: row file '%1': the end marker declares %2 blocks of %3 rows "
                         "but the file holds %4 blocks of %5 rows.\n")
                     .arg(file_)
                     .arg(declaredBlocks_)
                     .arg(declaredRows_)
                     .arg(blockIndex_)
                     .arg(rowsSeen_));
        return;
      }
      b->kind = LoadedBlock::kEnd;
      b->endOffset = end_;
      return;
    }
    const std::uint64_t at = pos_;
    const std::uint64_t index = blockIndex_ + 1;
    char raw[kFrameBytes];
    Frame f{};
    // Too few bytes for a frame before end_ are treated like a damaged frame.
    bool sound = end_ - at >= kFrameBytes;
    if (sound) {
      if (!readOrFail(b, at, raw, kFrameBytes)) return;
      sound = frameIsSound(raw, at, &f);
    }
    if (!sound) {
      if (!skip_) {
        setFatal(b, kRowFileCorruptBlock,
                 QString("ERROR: %1 is corrupted: its frame is damaged.\n").arg(where(index, at)));
        return;
      }
      // Starts one byte further on, as the frame at this offset has already failed.
      std::uint64_t next = resync(b, at + 1);
      if (b->kind == LoadedBlock::kFatal) return;
      warn(b, kRowFileResynced,
           QString("WARNING: %1 has a damaged frame; reading resumed at offset %2, %3 bytes "
                   "skipped.\n")
               .arg(where(index, at))
               .arg(next)
               .arg(next - at));
      resynced_ = true;
      ++blockIndex_;
      pos_ = next;
      continue;
    }
    QString why = frameProblem(f);
    if (why.isEmpty()) {
      b->stored.reserve(std::max<std::size_t>(f.storedBytes, 1));
      if (!readOrFail(b, at + kFrameBytes, b->stored.data.get(), f.storedBytes)) return;
      why = decode(b, f);
    }
    // Moves on before the verdict is looked at, so a skipped block is stepped over. The stored
    // size can be relied on for this because the frame's CRC matched.
    pos_ = at + kFrameBytes + f.storedBytes;
    ++blockIndex_;
    rowsSeen_ += f.rows;
    if (!why.isEmpty()) {
      if (!skip_) {
        setFatal(b, kRowFileCorruptBlock,
                 QString("ERROR: %1 is corrupted: %2.\n").arg(where(index, at), why));
        return;
      }
      skipped_ = true;
      warn(b, kRowFileSkippedBlock,
           QString("WARNING: %1 is corrupted (%2); its %3 rows were skipped.\n")
               .arg(where(index, at), why)
               .arg(f.rows));
      // Goes on to the next block within the same call, so the warnings arrive together with the
      // next good block, the end or a fatal error.
      continue;
    }
    b->rowCount = f.rows;
    b->rawBytes = f.rawBytes;
    b->endOffset = pos_;
    return;
  }
}

}  // namespace kestrilo::rowfile
