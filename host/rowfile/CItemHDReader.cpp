#include "host/rowfile/CItemHDReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "host/ColumnValue.h"
#include "host/MainUI.h"
#include "host/rowfile/RowFileFormat.h"

namespace kestrilo::rowfile {

namespace {

// A byte buffer that grows without zero-filling what it is about to overwrite.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  char* reserve(std::size_t n) {
    if (n > cap) {
      data = std::make_unique_for_overwrite<char[]>(n);
      cap = n;
    }
    return data.get();
  }
};

struct Frame {
  std::uint32_t encoding, rows, rawBytes, storedBytes, dataCrc;
};

QString errnoText(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

struct LoadedBlock {
  enum Kind { kRows, kEnd, kFatal };
  Kind kind = kRows;
  Bytes stored;
  Bytes raw;
  char* rows = nullptr;  // the block's rows, in stored or raw
  std::uint32_t rowCount = 0;
  std::uint64_t endOffset = 0;  // file offset just after the block
  int warning = 0;
  int fatal = 0;
  std::vector<QString> warnings;
  QString fatalText;
};

// Reads blocks in file order. Used by one thread at a time (the caller or the read-ahead).
class BlockLoader {
 public:
  BlockLoader(int fd, QString file) : fd_(fd), file_(std::move(file)) {}
  ~BlockLoader() {
    if (inflateLive_) inflateEnd(&z_);
    ::close(fd_);
  }
  BlockLoader(const BlockLoader&) = delete;
  BlockLoader& operator=(const BlockLoader&) = delete;

  void start(std::uint64_t first, std::uint64_t endOffset, std::vector<char> types, bool skip,
             std::uint64_t blocks, std::uint64_t rows, const std::atomic<bool>* stop) {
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
      fixedBytes_.push_back(t == 'U' ? 0 : minValueBytes(t));
    }
  }

  // Reads exactly n bytes at `offset`: 0 on success, else errno, or -1 when the file ends.
  int readAt(std::uint64_t offset, char* out, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (r < 0) {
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

  void load(LoadedBlock* b) {
    b->kind = LoadedBlock::kRows;
    b->warning = 0;
    b->warnings.clear();
    b->rowCount = 0;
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

 private:
  void setFatal(LoadedBlock* b, int status, const QString& text) {
    b->kind = LoadedBlock::kFatal;
    b->fatal = status;
    b->fatalText = text;
  }
  void warn(LoadedBlock* b, int status, const QString& text) {
    b->warning = std::max(b->warning, status);
    b->warnings.push_back(text);
  }
  QString where(std::uint64_t index, std::uint64_t offset) const {
    return QString("row file '%1': block %2 at offset %3").arg(file_).arg(index).arg(offset);
  }
  // Sets the fatal status for a failed read; true when the read succeeded.
  bool readOrFail(LoadedBlock* b, std::uint64_t offset, char* out, std::size_t n) {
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

  // The frame at pos_ can be trusted to locate the next block.
  bool frameIsSound(const char* f, std::uint64_t at, Frame* out) const {
    if (std::memcmp(f, kBlockTag, 4) != 0) return false;
    if (getU32(f + 24) != crc32Of(f, 24)) return false;
    out->encoding = getU32(f + 4);
    out->rows = getU32(f + 8);
    out->rawBytes = getU32(f + 12);
    out->storedBytes = getU32(f + 16);
    out->dataCrc = getU32(f + 20);
    return out->storedBytes <= end_ - at - kFrameBytes;
  }

  // Checks what a sound frame claims before anything is allocated for it.
  QString frameProblem(const Frame& f) const {
    const std::uint64_t columns = types_.size();
    if (f.encoding != kEncodingRaw && f.encoding != kEncodingZlib)
      return QString("unknown encoding %1").arg(f.encoding);
    if (f.rows == 0 || f.rows > kMaxRowsPerBlock) return QString("%1 rows").arg(f.rows);
    if (f.rawBytes > kMaxBlockBytes) return QString("%1 bytes of rows").arg(f.rawBytes);
    if (f.encoding == kEncodingRaw && f.storedBytes != f.rawBytes)
      return "stored and raw sizes differ";
    if (f.encoding == kEncodingZlib &&
        f.rawBytes > std::uint64_t{f.storedBytes} * kMaxZlibRatio + 64)
      return "impossible compression ratio";
    if (std::uint64_t{f.rows} * minRowBytes_ > f.rawBytes || (minRowBytes_ == 0 && f.rawBytes))
      return QString("%1 rows cannot fill %2 bytes").arg(f.rows).arg(f.rawBytes);
    if (std::uint64_t{f.rows} * columns > kMaxValuesPerBlock) return "too many values";
    return QString();
  }

  // Checks and inflates the stored bytes of a block; an empty result means success.
  QString decode(LoadedBlock* b, const Frame& f) {
    if (crc32Of(b->stored.data.get(), f.storedBytes) != f.dataCrc) return "CRC mismatch";
    b->rows = b->stored.data.get();
    if (f.encoding == kEncodingZlib) {
      QString why = inflateBlock(b, f);
      if (!why.isEmpty()) return why;
      b->rows = b->raw.data.get();
    }
    return validateRows(b->rows, f);
  }

  QString inflateBlock(LoadedBlock* b, const Frame& f) {
    if (!inflateLive_) {
      z_ = z_stream{};
      if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
      inflateLive_ = true;
    } else {
      inflateReset(&z_);
    }
    // The output grows with what zlib really produces, never to a size the frame only claims.
    std::size_t cap = std::min<std::size_t>(f.rawBytes, std::size_t{f.storedBytes} * 4 + 4096);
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
      if (rc != Z_BUF_ERROR && rc != Z_OK) return "the compressed data is damaged";
      if (z_.avail_in == 0) return "the compressed data ends early";
      if (b->raw.cap >= f.rawBytes) return "the data inflates beyond its size";
      std::size_t next = std::min<std::size_t>(f.rawBytes, b->raw.cap * 2);
      Bytes grown;
      grown.reserve(next);
      std::memcpy(grown.data.get(), b->raw.data.get(), produced);
      b->raw = std::move(grown);
    }
    if (produced != f.rawBytes || z_.avail_in != 0)
      return QString("inflates to %1 bytes instead of %2").arg(produced).arg(f.rawBytes);
    return QString();
  }

  // Checks that the block holds exactly its rows, every text inside its bounds.
  QString validateRows(const char* rows, const Frame& f) const {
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
            len = p[0] == 0x80 ? 1 : 1 + 2 * std::size_t{p[0] - 129u};
          } else {
            std::size_t prefix = 1;
            std::uint32_t n = p[0];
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
        if (len > left) return QString("row %1 runs past the block").arg(r + 1);
        p += len;
      }
    }
    if (p != end) return "rows do not fill the block";
    return QString();
  }

  // The next offset at or after `from` where a sound frame starts, else end_.
  std::uint64_t resync(LoadedBlock* b, std::uint64_t from) {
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
      at += n - kFrameBytes + 1;
    }
    return end_;
  }

  void loadBlock(LoadedBlock* b) {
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
      bool sound = end_ - at >= kFrameBytes;
      if (sound) {
        if (!readOrFail(b, at, raw, kFrameBytes)) return;
        sound = frameIsSound(raw, at, &f);
      }
      if (!sound) {
        if (!skip_) {
          setFatal(
              b, kRowFileCorruptBlock,
              QString("ERROR: %1 is corrupted: its frame is damaged.\n").arg(where(index, at)));
          return;
        }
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
        continue;
      }
      b->rowCount = f.rows;
      b->endOffset = pos_;
      return;
    }
  }

  int fd_;
  QString file_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  std::vector<char> types_;
  bool skip_ = false;
  bool allFixed_ = true;
  std::vector<std::uint32_t> fixedBytes_;  // per column; 0 for texts
  std::uint64_t minRowBytes_ = 0;
  std::uint64_t declaredBlocks_ = 0;
  std::uint64_t declaredRows_ = 0;
  std::uint64_t blockIndex_ = 0;
  std::uint64_t rowsSeen_ = 0;
  bool resynced_ = false;
  bool skipped_ = false;
  const std::atomic<bool>* stop_ = nullptr;
  z_stream z_{};
  bool inflateLive_ = false;
};

}  // namespace kestrilo::rowfile

using namespace kestrilo::rowfile;

CItemHDReader::CItemHDReader(PinOutMetaData* meta) : meta_(meta) {
  if (!meta_) {
    ownMeta_ = std::make_unique<PinOutMetaData>();
    meta_ = ownMeta_.get();
  }
  row_.bindMeta(meta_);
}

CItemHDReader::~CItemHDReader() {
  closeHD();
}

int CItemHDReader::fail(int status, const QString& text) {
  loader_.reset();
  status_ = status;
  message_ = text;
  MainUI::addLog(1, text);
  return status;
}

int CItemHDReader::init(GlobalParameters*, QString file, int, int buffers, bool,
                        bool skipCorruptedBlocks) {
  closeHD();
  file_ = file;
  status_ = kRowFileOk;
  message_.clear();
  rowsRead_ = 0;
  atEnd_ = false;
  current_ = -1;
  nextRow_ = 0;
  consumed_.store(0, std::memory_order_relaxed);
  static_cast<RowMeta&>(*meta_) = RowMeta();

  int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(kRowFileCannotOpen,
                QString("ERROR: cannot open row file '%1': %2.\n").arg(file, errnoText(errno)));
  loader_ = std::make_unique<BlockLoader>(fd, file);
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return fail(kRowFileCannotOpen,
                QString("ERROR: cannot open row file '%1': %2.\n").arg(file, errnoText(errno)));
  if (S_ISDIR(st.st_mode))
    return fail(kRowFileCannotOpen,
                QString("ERROR: cannot open row file '%1': it is a directory.\n").arg(file));
  if (!S_ISREG(st.st_mode))
    return fail(kRowFileCannotOpen,
                QString("ERROR: cannot open row file '%1': it is not a regular file.\n").arg(file));
  fileSize_ = static_cast<std::uint64_t>(st.st_size);

  auto readError = [&](int err, std::uint64_t offset) {
    return fail(kRowFileReadError, QString("ERROR: row file '%1': read error at offset %2: %3.\n")
                                       .arg(file)
                                       .arg(offset)
                                       .arg(errnoText(err)));
  };
  auto truncated = [&](const QString& why) {
    return fail(kRowFileTruncated,
                QString("ERROR: row file '%1' is truncated: %2.\n").arg(file, why));
  };
  auto badHeader = [&](const QString& why) {
    return fail(kRowFileBadHeader,
                QString("ERROR: row file '%1' has a damaged header: %2.\n").arg(file, why));
  };

  // --- header
  char fixed[kFixedHeaderBytes];
  std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_, sizeof fixed));
  if (int err = loader_->readAt(0, fixed, have); err > 0) return readError(err, 0);
  if (have < 8) {
    if (have > 0 && std::memcmp(fixed, kMagic, have) == 0)
      return truncated(QString("only %1 bytes").arg(fileSize_));
    return fail(kRowFileBadHeader, QString("ERROR: '%1' is not a row file.\n").arg(file));
  }
  if (std::memcmp(fixed, kMagic, 8) != 0)
    return fail(kRowFileBadHeader, QString("ERROR: '%1' is not a row file.\n").arg(file));
  if (have < kFixedHeaderBytes) return truncated(QString("only %1 bytes").arg(fileSize_));
  const std::uint32_t version = getU32(fixed + 8);
  const std::uint32_t headerBytes = getU32(fixed + 16);
  const std::uint32_t columns = getU32(fixed + 20);
  if (headerBytes < kFixedHeaderBytes + 8 || headerBytes > kMaxHeaderBytes)
    return badHeader(QString("it claims %1 bytes").arg(headerBytes));
  if (headerBytes > fileSize_)
    return truncated(
        QString("the header needs %1 bytes, the file has %2").arg(headerBytes).arg(fileSize_));
  std::vector<char> header(headerBytes);
  if (int err = loader_->readAt(0, header.data(), headerBytes); err != 0)
    return err > 0 ? readError(err, 0) : truncated("it shrank while being read");
  if (getU32(header.data() + headerBytes - 4) != crc32Of(header.data(), headerBytes - 4))
    return badHeader("CRC mismatch");
  if (version != kVersion)
    return fail(kRowFileBadHeader,
                QString("ERROR: row file '%1' has format version %2; this engine reads version "
                        "%3.\n")
                    .arg(file)
                    .arg(version)
                    .arg(kVersion));
  if (getU32(fixed + 12) != 0) return badHeader("unknown flags");
  if (columns > kMaxColumns) return badHeader(QString("%1 columns").arg(columns));

  const char* p = header.data() + kFixedHeaderBytes;
  const char* const end = header.data() + headerBytes - 4;
  RowMeta meta;
  std::vector<char> types(columns);
  meta.names.reserve(columns);
  meta.metas.reserve(columns);
  for (std::uint32_t c = 0; c < columns; ++c) {
    if (end - p < 5) return badHeader(QString("column %1 is cut short").arg(c + 1));
    char t = p[0];
    std::uint32_t units = getU32(p + 1);
    p += 5;
    if (t != 'K' && t != 'F' && t != 'U')
      return badHeader(QString("column %1 has an unknown meta-type").arg(c + 1));
    if (units > static_cast<std::uint64_t>(end - p) / 2)
      return badHeader(QString("the name of column %1 is cut short").arg(c + 1));
    meta.names.push_back(
        QString::fromUtf16(reinterpret_cast<const char16_t*>(p), static_cast<int>(units)));
    if (units == 0) meta.names.back() = QString("");
    p += 2 * std::size_t{units};
    meta.metas.emplace_back(t, -1);
    types[c] = t;
  }
  if (end - p < 4) return badHeader("the sort is cut short");
  std::uint32_t sorts = getU32(p);
  p += 4;
  if (sorts > static_cast<std::uint64_t>(end - p) / 5) return badHeader("the sort is cut short");
  for (std::uint32_t s = 0; s < sorts; ++s) {
    std::uint32_t column = getU32(p);
    char type = p[4];
    p += 5;
    if (column >= columns || std::strchr("09AZID", type) == nullptr || type == '\0')
      return badHeader(QString("sort entry %1 is invalid").arg(s + 1));
    meta.sorts.emplace_back(static_cast<int>(column), type);
  }
  if (p != end) return badHeader("it holds unknown bytes");

  // --- end marker
  if (fileSize_ < std::uint64_t{headerBytes} + kEndBytes)
    return truncated("the end marker is missing");
  const std::uint64_t endOffset = fileSize_ - kEndBytes;
  char tail[kEndBytes];
  if (int err = loader_->readAt(endOffset, tail, kEndBytes); err != 0)
    return err > 0 ? readError(err, endOffset) : truncated("it shrank while being read");
  if (std::memcmp(tail, kEndTag, 4) != 0) return truncated("the end marker is missing");
  if (getU32(tail + 32) != crc32Of(tail, 32) || getU32(tail + 4) != 0 ||
      getU64(tail + 24) != endOffset)
    return truncated("the end marker is damaged or misplaced");
  declaredBlocks_ = getU64(tail + 8);
  declaredRows_ = getU64(tail + 16);
  if (declaredBlocks_ > (endOffset - headerBytes) / kFrameBytes ||
      declaredRows_ > declaredBlocks_ * kMaxRowsPerBlock)
    return truncated("the end marker's counts do not fit the file");

  static_cast<RowMeta&>(*meta_) = std::move(meta);
  columns_ = static_cast<int>(columns);
  cols_.assign(columns, nullptr);
  fixedBytes_.clear();
  for (char t : types) fixedBytes_.push_back(t == 'U' ? 0 : minValueBytes(t));
  row_.bindMeta(meta_);
  row_.bindColumns(cols_.data(), columns_);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (auto& slot : slots_) slot = std::make_unique<LoadedBlock>();
  stop_ = false;
  loader_->start(headerBytes, endOffset, std::move(types), skipCorruptedBlocks, declaredBlocks_,
                 declaredRows_, &stop_);
  consumed_.store(headerBytes, std::memory_order_relaxed);
  if (buffers == 2) {
    threaded_ = true;
    free_[0] = free_[1] = true;
    ready_.clear();
    thread_ = std::thread(&CItemHDReader::producerLoop, this);
  }
  return kRowFileOk;
}

void CItemHDReader::producerLoop() {
  for (;;) {
    int s;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_.load() || free_[0] || free_[1]; });
      if (stop_.load()) return;
      s = free_[0] ? 0 : 1;
      free_[s] = false;
    }
    loader_->load(slots_[s].get());
    const bool last = slots_[s]->kind != LoadedBlock::kRows;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(s);
    }
    cv_.notify_all();
    if (last) return;
  }
}

void CItemHDReader::report(const LoadedBlock& block) {
  for (const QString& text : block.warnings) {
    MainUI::addLog(2, text);
    message_ = text;
  }
  status_ = std::max(status_, block.warning);
  if (block.kind == LoadedBlock::kFatal) {
    MainUI::addLog(1, block.fatalText);
    message_ = block.fatalText;
    status_ = block.fatal;
  }
}

bool CItemHDReader::nextBlock() {
  int s = 0;
  if (!threaded_) {
    loader_->load(slots_[0].get());
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_ >= 0) {
      free_[current_] = true;
      current_ = -1;
      cv_.notify_all();
    }
    cv_.wait(lock, [this] { return !ready_.empty(); });
    s = ready_.front();
    ready_.pop_front();
  }
  current_ = s;
  nextRow_ = 0;
  const LoadedBlock& b = *slots_[s];
  cursor_ = b.rows;
  report(b);
  if (b.kind == LoadedBlock::kEnd) {
    atEnd_ = true;
    consumed_.store(fileSize_, std::memory_order_relaxed);
    return false;
  }
  if (b.kind == LoadedBlock::kFatal) return false;
  consumed_.store(b.endOffset, std::memory_order_relaxed);
  return true;
}

OneRow* CItemHDReader::readFromHD() {
  if (!loader_ || atEnd_ || isFatalRowFileStatus(status_)) return nullptr;
  while (current_ < 0 || nextRow_ >= slots_[current_]->rowCount)
    if (!nextBlock()) return nullptr;
  // The block was validated: every length below stays inside it.
  char* p = cursor_;
  char** cols = cols_.data();
  for (int c = 0; c < columns_; ++c) {
    cols[c] = p;
    std::size_t len = fixedBytes_[c];
    if (len == 0) {
      const auto b0 = static_cast<unsigned char>(*p);
      len = b0 == 0x80  ? 1
            : b0 & 0x80 ? 1 + 2 * std::size_t{b0 - 129u}
                        : static_cast<std::size_t>(kestrilo::encodedTextLength(p));
    }
    p += len;
  }
  cursor_ = p;
  ++nextRow_;
  ++rowsRead_;
  return &row_;
}

void CItemHDReader::closeHD() {
  if (threaded_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    threaded_ = false;
  }
  ready_.clear();
  free_[0] = free_[1] = true;
  loader_.reset();
  for (auto& slot : slots_) slot.reset();
  current_ = -1;
  nextRow_ = 0;
  row_.bindColumns(nullptr, 0);
}
