/*
 * Writes rows into a row file: header first, then blocks of rows, then an end marker with the
 * totals. Rows gather in block_ until it reaches its target size or row limit, and flushBlock
 * passes it on. With compression and several threads, workers pack the blocks and the caller's
 * thread writes them in order; otherwise one write-behind thread takes a block at a time. The
 * first failure is kept in failed_ and returned by later calls. A file is complete only after
 * finish; close alone writes no end marker.
 */
#include "host/rowfile/RowFileWriter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "host/FileCalls.h"
#include "host/api/ColumnValue.h"
#include "host/api/ThreadStart.h"
#include "host/rowfile/RowFileFormat.h"

namespace kestrilo::rowfile {

namespace {

constexpr std::uint32_t kMinBlockBytes = 4096;
constexpr std::uint32_t kMaxTargetBlockBytes = 256u << 20;

bool isSortType(char c) {
  // strchr also finds the terminating zero of its string, so a zero type needs its own test.
  return std::strchr("09AZID", c) != nullptr && c != '\0';
}

void appendU32(std::vector<char>* out, std::uint32_t v) {
  char b[4];
  putU32(b, v);
  out->insert(out->end(), b, b + 4);
}

}  // namespace

// Ends the stream only if deflateInit succeeded. zlib's state points back to its z_stream, so
// these objects are held by unique_ptr and stay in place when the vector of them grows.
struct DeflateState {
  z_stream stream{};
  bool live = false;
  ~DeflateState() {
    if (live) deflateEnd(&stream);
  }
};

RowFileWriter::RowFileWriter() = default;

RowFileWriter::~RowFileWriter() {
  close();
}

// Makes the failure stick: append, appendRaw and finish return it until the next open. It belongs
// to the caller's thread; code that also runs on workers uses ioError.
Status RowFileWriter::fail(const QString& what) {
  failed_ = Status::error(QString("cannot write row file '%1': %2").arg(path_, what));
  return failed_;
}

Status RowFileWriter::open(const QString& path, const RowMeta& meta, const WriterOptions& options,
                           OpenMode mode) {
  close();
  path_ = path;
  failed_ = Status::ok();
  options_ = options;
  // kCreateNew refuses a path that already exists; the other mode empties the file.
  const int flags = O_RDWR | O_CREAT | (mode == OpenMode::kCreateNew ? O_EXCL : O_TRUNC);
  fd_ = fileio::openFile(QFile::encodeName(path).constData(), flags, 0666);
  if (fd_ < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  ownsFile_ = true;
  return start(meta);
}

Status RowFileWriter::open(OutputFile* file, const QString& name, const RowMeta& meta,
                           const WriterOptions& options) {
  close();
  path_ = name;
  failed_ = Status::ok();
  options_ = options;
  if (!file->isOpen()) return fail("the file is not open");
  fd_ = file->descriptor();
  // The descriptor stays the caller's: neither finish nor close closes it. Offsets are counted
  // from 0, so the file must be empty and positioned at its start, or the offset in the end marker
  // will not match.
  ownsFile_ = false;
  return start(meta);
}

Status RowFileWriter::start(const RowMeta& meta) {
  // Out-of-range options are moved to the nearest limit and not refused: a block size of 100
  // becomes 4096, a level of 12 becomes 9.
  options_.blockBytes = std::clamp(options_.blockBytes, kMinBlockBytes, kMaxTargetBlockBytes);
  options_.compressLevel = std::clamp(options_.compressLevel, 0, 9);
  offset_ = 0;
  writebackFrom_ = 0;
  rows_ = blocks_ = 0;
  blockUsed_ = 0;
  blockRows_ = 0;

  const int n = meta.columnCount();
  if (static_cast<std::uint32_t>(n) > kMaxColumns)
    return fail(QString("%1 columns, more than the format holds").arg(n));
  types_.assign(n, 'U');
  // Keeps rows times columns within the reader's limit: 100 columns allow 16777216 / 100 = 167772
  // rows per block, and the maximum of 2^20 columns still allows 16. max(n, 1) avoids dividing by
  // zero when there are no columns.
  rowsPerBlockCap_ = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(kMaxRowsPerBlock, kMaxValuesPerBlock / std::max(n, 1)));
  allFixed_ = true;
  fixedRowBytes_ = 0;
  std::vector<char> header(kMagic, kMagic + 8);
  appendU32(&header, kVersion);
  appendU32(&header, 0);
  appendU32(&header, 0);  // headerBytes, set below
  appendU32(&header, static_cast<std::uint32_t>(n));
  for (int i = 0; i < n; ++i) {
    // A column without a meta entry is written as text.
    char t = i < static_cast<int>(meta.metas.size()) ? meta.metas[i].type : 'U';
    if (t != 'K' && t != 'F' && t != 'U')
      return fail(QString("column '%1' has the unknown meta-type '%2'")
                      .arg(meta.names[i], QString(QChar::fromLatin1(t))));
    types_[i] = t;
    if (t == 'U') allFixed_ = false;
    // The exact row size when no column is a text, for example 12 for one K and one F. append uses
    // it only in that case.
    fixedRowBytes_ += minValueBytes(t);
    header.push_back(t);
    const QString& name = meta.names[i];
    appendU32(&header, static_cast<std::uint32_t>(name.size()));
    const char* units = reinterpret_cast<const char*>(name.utf16());
    header.insert(header.end(), units, units + 2 * static_cast<std::size_t>(name.size()));
  }
  appendU32(&header, static_cast<std::uint32_t>(meta.sorts.size()));
  for (const SortInfos& s : meta.sorts) {
    if (s.column < 0 || s.column >= n || !isSortType(s.sortType))
      return fail(QString("the declared sort names column %1 with the order '%2'")
                      .arg(s.column)
                      .arg(QChar::fromLatin1(s.sortType)));
    appendU32(&header, static_cast<std::uint32_t>(s.column));
    header.push_back(s.sortType);
  }
  if (header.size() + 4 > kMaxHeaderBytes) return fail("the column names are too long");
  // Filled in at offset 16, after magic, version and the reserved field. The 4 added bytes are the
  // CRC, which is appended next and must already cover this field.
  putU32(header.data() + 16, static_cast<std::uint32_t>(header.size() + 4));
  appendU32(&header, crc32Of(header.data(), header.size()));

  if (options_.compressLevel > 0) {
    deflate_ = std::make_unique<DeflateState>();
    if (deflateInit(&deflate_->stream, options_.compressLevel) != Z_OK)
      return fail("zlib could not start");
    deflate_->live = true;
  }

  // A block passes its target by part of the row that fills it. With 64 KiB to spare, rows up to
  // that size never force a larger buffer.
  blockCap_ = options_.blockBytes + (64u << 10);
  block_ = std::make_unique_for_overwrite<char[]>(blockCap_);
  Status s = writeAll(header.data(), header.size(), nullptr, 0);
  if (!s.isOk()) return failed_ = s;
  hasJob_ = false;
  stopping_ = false;
  workerStatus_ = Status::ok();
  if (deflate_ && options_.threads > 1) {
    // Each worker needs a stream of its own, and all of them must exist before the workers start,
    // since the callback indexes deflates_ without a lock.
    for (int i = 0; i < options_.threads; ++i) {
      deflates_.push_back(std::make_unique<DeflateState>());
      if (deflateInit(&deflates_.back()->stream, options_.compressLevel) != Z_OK)
        return fail("zlib could not start");
      deflates_.back()->live = true;
    }
    packers_ =
        std::make_unique<OrderedWorkers<Packed>>(options_.threads, [this](Packed& b, int worker) {
          b.status = pack(deflates_[worker].get(), b.data.get(), b.used, b.rows, &b.packed, b.frame,
                          &b.stored, &b.storedBytes);
        });
    // In this mode worker_ is never started, so stopWorker and waitForWorker return at once.
    return Status::ok();
  }
  try {
    worker_ = startThread(&RowFileWriter::workerLoop, this);
  } catch (const std::system_error& e) {
    return fail(
        QString("cannot start its writing thread: %1").arg(QString::fromLocal8Bit(e.what())));
  }
  return Status::ok();
}

// Makes room for `need` bytes, keeping the first `keep`.
void RowFileWriter::grow(std::size_t keep, std::size_t need) {
  // At least doubling keeps repeated growth cheap: a capacity of 1114112 that lacks a few bytes
  // becomes 2228224.
  std::size_t cap = std::max(need, blockCap_ * 2);
  auto next = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(next.get(), block_.get(), keep);
  block_ = std::move(next);
  blockCap_ = cap;
}

// Copies one row, given as one pointer per column, to the end of the current block. The values
// need to live only until the call returns.
Status RowFileWriter::append(const char* const* values) {
  if (!failed_.isOk()) return failed_;
  if (fd_ < 0) return fail("the file is not open");
  const std::size_t n = types_.size();
  std::size_t used = blockUsed_;
  // Rows of numbers only have a known size, so one check covers the whole row and the checks per
  // value are skipped.
  if (allFixed_ && used + fixedRowBytes_ > blockCap_) grow(used, used + fixedRowBytes_);
  for (std::size_t i = 0; i < n; ++i) {
    const char* v = values[i];
    // Constant sizes let the compiler inline the copies of numbers.
    if (types_[i] == 'K') {
      if (!allFixed_ && used + 4 > blockCap_) grow(used, used + 4);
      std::memcpy(block_.get() + used, v, 4);
      used += 4;
    } else if (types_[i] == 'F') {
      if (!allFixed_ && used + 8 > blockCap_) grow(used, used + 8);
      std::memcpy(block_.get() + used, v, 8);
      used += 8;
    } else {
      int prefix;
      std::uint32_t units = decodeTextPrefix(v, &prefix);
      // Every null text is stored in its one-byte form, the only one readers accept.
      if (units == 0) v = kNullUValue;
      // units is the text length plus one, with 0 for null: a 1-byte prefix and units 4 give 1 + 2
      // * 3 = 7 bytes.
      std::size_t len = units == 0 ? 1 : prefix + 2 * static_cast<std::size_t>(units - 1);
      if (used + len > kMaxBlockBytes)
        return fail(QString("row %1 is larger than a block may be (1 GiB)").arg(rows_ + 1));
      // Keeps used bytes and not blockUsed_ bytes, because the first values of this row are
      // already in the buffer.
      if (used + len > blockCap_) grow(used, used + len);
      std::memcpy(block_.get() + used, v, len);
      used += len;
    }
  }
  blockUsed_ = used;
  ++rows_;
  ++blockRows_;
  // Tested only after a whole row, so a row never spans two blocks.
  if (blockUsed_ >= options_.blockBytes || blockRows_ >= rowsPerBlockCap_) return flushBlock();
  return Status::ok();
}

// Appends many encoded rows at once, cutting blocks where append would. The rows must lie back to
// back in bytes, and cols must hold the value pointers row after row.
Status RowFileWriter::appendRaw(const char* bytes, std::size_t size, const char* const* cols,
                                std::uint32_t rows) {
  if (!failed_.isOk()) return failed_;
  if (fd_ < 0) return fail("the file is not open");
  const std::size_t n = types_.size();
  // Without columns there are no pointers to find row starts by, and for very large input append
  // checks the size limit row by row.
  bool rowByRow = n == 0 || blockUsed_ + size > kMaxBlockBytes;
  // A null text written in a longer form than the one byte goes through append, which
  // rewrites it.
  if (!rowByRow && !allFixed_)
    for (std::size_t i = 0; i < n && !rowByRow; ++i) {
      if (types_[i] != 'U') continue;
      for (std::uint32_t r = 0; r < rows; ++r) {
        const char* v = cols[r * n + i];
        // A set high bit means a one-byte prefix, where null is already the single byte 0x80.
        if (static_cast<unsigned char>(*v) & 0x80) continue;
        int prefix;
        if (decodeTextPrefix(v, &prefix) == 0) {
          rowByRow = true;
          break;
        }
      }
    }
  if (rowByRow) {
    for (std::uint32_t r = 0; r < rows; ++r)
      if (Status s = append(cols + r * n); !s.isOk()) return s;
    return Status::ok();
  }
  // Offset of row r in bytes. One past the last row gives size, so the difference of two starts is
  // the length of the rows between them.
  auto start = [&](std::uint32_t r) -> std::size_t {
    return r < rows ? static_cast<std::size_t>(cols[r * n] - bytes) : size;
  };
  std::uint32_t r = 0;
  while (r < rows) {
    // The rows append would put into the current block: up to the first that fills it.
    const std::size_t from = start(r);
    const std::size_t need = options_.blockBytes - blockUsed_;
    // Binary search for the smallest row count that fills the block. With 96 bytes needed and rows
    // of 40, two rows give 80 and three give 120, so three are taken and the block is flushed. If
    // all the rows do not fill it, all are taken.
    std::uint32_t lo = r + 1, hi = rows;
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      if (start(mid) - from >= need)
        hi = mid;
      else
        lo = mid + 1;
    }
    // Both limits leave room for at least one row here, because a full block is flushed before the
    // next turn.
    const std::uint32_t take = std::min(lo - r, rowsPerBlockCap_ - blockRows_);
    const std::size_t length = start(r + take) - from;
    if (blockUsed_ + length > blockCap_) grow(blockUsed_, blockUsed_ + length);
    std::memcpy(block_.get() + blockUsed_, bytes + from, length);
    blockUsed_ += length;
    blockRows_ += take;
    rows_ += take;
    r += take;
    if (blockUsed_ >= options_.blockBytes || blockRows_ >= rowsPerBlockCap_)
      if (Status s = flushBlock(); !s.isOk()) return s;
  }
  return Status::ok();
}

// Hands the filled block to the write-behind thread (or the compressing threads) and starts the
// next one in the spare.
Status RowFileWriter::flushBlock() {
  // Without rows no block is written, so an empty file is just a header and an end marker.
  if (blockRows_ == 0) return Status::ok();
  if (packers_) {
    // Two blocks per thread: one being compressed, one waiting to be written.
    while (packers_->pending() >= 2 * static_cast<std::size_t>(packers_->threads()))
      if (Status s = writeOldestPacked(); !s.isOk()) return s;
    Packed next;
    if (!sparePacked_.empty()) {
      next = std::move(sparePacked_.back());
      sparePacked_.pop_back();
    }
    // Swapping hands over the filled buffer without a copy and brings back a used one, or none if
    // next is new; the allocation below then fills the gap.
    std::swap(block_, next.data);
    std::swap(blockCap_, next.cap);
    next.used = blockUsed_;
    next.rows = blockRows_;
    next.status = Status::ok();
    packers_->submit(std::move(next));
  } else {
    char frame[kFrameBytes];
    const bool framed = !deflate_;
    // An uncompressed block gets its frame and checksum here, so the worker has only to write it.
    // A compressed one goes over unframed and is packed by writeBlock.
    if (framed) {
      const char* stored = nullptr;
      std::size_t storedBytes = 0;
      Status s = pack(nullptr, block_.get(), blockUsed_, blockRows_, nullptr, frame, &stored,
                      &storedBytes);
      if (!s.isOk()) return failed_ = s;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // At most one block waits behind the current one. A write error of an earlier block shows up
    // here, and job_ may be changed only while hasJob_ is false.
    idle_.wait(lock, [this] { return !hasJob_; });
    if (!workerStatus_.isOk()) return failed_ = workerStatus_;
    std::swap(block_, job_.data);
    std::swap(blockCap_, job_.cap);
    job_.used = blockUsed_;
    job_.rows = blockRows_;
    job_.framed = framed;
    if (framed) std::memcpy(job_.frame, frame, kFrameBytes);
    hasJob_ = true;
    lock.unlock();
    work_.notify_one();
  }
  ++blocks_;
  blockUsed_ = 0;
  blockRows_ = 0;
  if (!block_) {
    blockCap_ = options_.blockBytes + (64u << 10);
    block_ = std::make_unique_for_overwrite<char[]>(blockCap_);
  }
  // Writes what is already packed, but only from the head of the queue, so blocks keep their order
  // in the file.
  while (packers_ && packers_->headDone())
    if (Status s = writeOldestPacked(); !s.isOk()) return s;
  return Status::ok();
}

Status RowFileWriter::waitForWorker() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !hasJob_; });
  if (!workerStatus_.isOk()) failed_ = workerStatus_;
  return workerStatus_;
}

// A block already handed over is still written, since workerLoop leaves only when no job waits.
void RowFileWriter::stopWorker() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  worker_.join();
}

void RowFileWriter::workerLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return hasJob_ || stopping_; });
      if (!hasJob_) return;
    }
    // job_ is read without the lock because the caller leaves it alone while hasJob_ is set. After
    // an error later blocks are dropped, but hasJob_ is still cleared so that the caller does not
    // wait forever.
    Status s = !workerStatus_.isOk() ? workerStatus_
               : job_.framed         ? writeAll(job_.frame, kFrameBytes, job_.data.get(), job_.used)
                                     : writeBlock(job_.data.get(), job_.used, job_.rows);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workerStatus_ = s;
      hasJob_ = false;
    }
    idle_.notify_one();
  }
}

// Runs on the write-behind thread: compresses, checksums and writes one block.
Status RowFileWriter::writeBlock(const char* rows, std::size_t used, std::uint32_t rowCount) {
  char frame[kFrameBytes];
  const char* stored = nullptr;
  std::size_t storedBytes = 0;
  Status s = pack(deflate_.get(), rows, used, rowCount, &packed_, frame, &stored, &storedBytes);
  if (!s.isOk()) return s;
  return writeAll(frame, kFrameBytes, stored, storedBytes);
}

// Builds the 28-byte frame and points stored at the bytes to write after it: the rows themselves,
// or the contents of packed. These buffers must live until the write is done. A null deflater
// means no compression.
Status RowFileWriter::pack(DeflateState* deflater, const char* rows, std::size_t used,
                           std::uint32_t rowCount, std::vector<char>* packed, char* frame,
                           const char** stored, std::size_t* storedBytes) const {
  *stored = rows;
  *storedBytes = used;
  std::uint32_t encoding = kEncodingRaw;
  if (deflater) {
    z_stream& z = deflater->stream;
    deflateReset(&z);
    // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
    packed->resize(deflateBound(&z, static_cast<uLong>(used)));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows));
    z.avail_in = static_cast<uInt>(used);
    z.next_out = reinterpret_cast<Bytef*>(packed->data());
    z.avail_out = static_cast<uInt>(packed->size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return ioError("zlib failed to compress a block");
    // A block that does not shrink is stored as it is.
    if (z.total_out < used) {
      *stored = packed->data();
      *storedBytes = z.total_out;
      encoding = kEncodingZlib;
    }
  }
  std::memcpy(frame, kBlockTag, 4);
  putU32(frame + 4, encoding);
  putU32(frame + 8, rowCount);
  putU32(frame + 12, static_cast<std::uint32_t>(used));
  putU32(frame + 16, static_cast<std::uint32_t>(*storedBytes));
  putU32(frame + 20, crc32Of(*stored, *storedBytes));
  // Comes last because it covers the 24 bytes before it, the data checksum included.
  putU32(frame + 24, crc32Of(frame, 24));
  return Status::ok();
}

Status RowFileWriter::writeOldestPacked() {
  Packed block;
  try {
    block = packers_->take();
  } catch (const std::bad_alloc&) {
    return failed_ = ioError("out of memory (a request for memory failed)");
  }
  Status s = block.status;
  if (s.isOk()) s = writeAll(block.frame, kFrameBytes, block.stored, block.storedBytes);
  // It pointed into the block's own buffers, which are about to be reused through sparePacked_.
  block.stored = nullptr;
  sparePacked_.push_back(std::move(block));
  if (!s.isOk()) return failed_ = s;
  return Status::ok();
}

Status RowFileWriter::drainPacked() {
  while (packers_ && packers_->pending() > 0)
    if (Status s = writeOldestPacked(); !s.isOk()) return s;
  return Status::ok();
}

// Leaves failed_ alone, so it can be called on the worker threads.
Status RowFileWriter::ioError(const QString& what) const {
  return Status::error(QString("cannot write row file '%1': %2").arg(path_, what));
}

Status RowFileWriter::writeAll(const char* a, std::size_t na, const char* b, std::size_t nb) {
  iovec iov[2] = {{const_cast<char*>(a), na}, {const_cast<char*>(b), nb}};
  if (!fileio::writeAll(fd_, iov, nb ? 2 : 1))
    return ioError(QString::fromLocal8Bit(std::strerror(errno)));
  // fetch_add returns the old value, so the sizes are added again to get the new end: 32 plus a
  // frame of 28 and 1000 stored bytes gives 1060.
  const std::uint64_t offset = offset_.fetch_add(na + nb, std::memory_order_relaxed) + na + nb;
  if (options_.writebackBytes > 0 && offset - writebackFrom_ >= options_.writebackBytes) {
    // Only a hint: the sync at the end reports what failed.
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_),
                      static_cast<off_t>(offset - writebackFrom_), SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = offset;
  }
  return Status::ok();
}

// The order matters: every block must be on its way out and the worker joined before the end
// marker, whose offset and counts must cover them all.
Status RowFileWriter::finish() {
  if (!failed_.isOk()) return failed_;
  if (fd_ < 0) return fail("the file is not open");
  Status s = flushBlock();
  if (s.isOk()) s = drainPacked();
  if (s.isOk()) s = waitForWorker();
  stopWorker();
  if (!s.isOk()) return s;
  char end[kEndBytes];
  std::memcpy(end, kEndTag, 4);
  putU32(end + 4, 0);
  putU64(end + 8, blocks_);
  putU64(end + 16, rows_);
  // The position where the marker itself begins, which the reader compares with the file size
  // minus 36.
  putU64(end + 24, offset_.load());
  putU32(end + 32, crc32Of(end, 32));
  s = writeAll(end, kEndBytes, nullptr, 0);
  if (!s.isOk()) return failed_ = s;
  const int fd = fd_;
  // Cleared before closing, so that close cannot close the same descriptor twice.
  fd_ = -1;
  if (ownsFile_ && ::close(fd) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  releaseBuffers();
  return Status::ok();
}

void RowFileWriter::releaseBuffers() {
  // Goes before deflates_, because its callback compresses through those streams.
  packers_.reset();
  sparePacked_.clear();
  deflates_.clear();
  block_.reset();
  blockCap_ = 0;
  blockUsed_ = 0;
  blockRows_ = 0;
  job_ = Job();
  std::vector<char>().swap(packed_);
  deflate_.reset();
}

// Rows still in block_ are dropped, so without a finish before it the file lacks its end marker
// and the reader reports it as truncated.
void RowFileWriter::close() {
  stopWorker();
  if (fd_ >= 0 && ownsFile_) ::close(fd_);
  fd_ = -1;
  releaseBuffers();
}

}  // namespace kestrilo::rowfile
