/*
 * Opens a row file, checks its header and end marker, then gives out the rows one at a time or as
 * whole blocks. Both ways of opening end in start, which fills the column metadata and sets up a
 * BlockLoader; readFromHD and takeBlock then draw on one current block and call nextBlock when it
 * is used up. Blocks are loaded on the caller's thread or, when two buffers are asked for, by a
 * producer thread that exchanges two slots with the caller under mutex_. A fatal status ends the
 * reading until the next init.
 */
#include "host/api/CItemHDReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/ThreadStart.h"
#include "host/rowfile/BlockLoader.h"
#include "host/rowfile/RowFileFormat.h"
#include "io/PathProblem.h"

namespace {

QString errnoText(int err) {
  return QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

using namespace kestrilo::rowfile;

// Without a caller's metadata object the reader keeps its own, so meta_ is set either way and
// start can fill it without a check.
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

// Dropping the loader also gives up the descriptor it owns, and the empty loader_ makes readFromHD
// and takeBlock return at once.
int CItemHDReader::fail(int status, const QString& text) {
  loader_.reset();
  status_ = status;
  message_ = text;
  MainUI::addLog(1, text);
  return status;
}

void CItemHDReader::resetForInit(const QString& file) {
  closeHD();
  file_ = file;
  status_ = kRowFileOk;
  message_.clear();
  rowsRead_ = 0;
  atEnd_ = false;
  current_ = -1;
  nextRow_ = 0;
  consumed_.store(0, std::memory_order_relaxed);
  // Only the RowMeta part is replaced. An init that fails later therefore leaves empty column
  // lists, not those of the previous file.
  static_cast<RowMeta&>(*meta_) = RowMeta();
}

int CItemHDReader::initFromDescriptor(int fd, const QString& name, int buffers,
                                      bool skipCorruptedBlocks) {
  resetForInit(name);
  // The loader owns and closes this duplicate, so the caller keeps its own fd. Both share one file
  // position, which the lseek in start moves for the caller too.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return fail(kRowFileCannotOpen,
                QString("ERROR: cannot open row file '%1': %2.\n").arg(name, errnoText(errno)));
  return start(own, buffers, skipCorruptedBlocks);
}

int CItemHDReader::init(GlobalParameters*, QString file, int, int buffers, bool,
                        bool skipCorruptedBlocks) {
  resetForInit(file);
  int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the calls that build the message may overwrite errno.
    const int e = errno;
    const QString along = e == ENOTDIR ? kestrilo::io::fileInsteadOfDirectory(file) : QString();
    return fail(
        kRowFileCannotOpen,
        QString("ERROR: cannot open row file '%1': %2.\n")
            .arg(file, along.isEmpty() ? errnoText(e)
                                       : QString("'%1' is a file, not a directory").arg(along)));
  }
  return start(fd, buffers, skipCorruptedBlocks);
}

int CItemHDReader::start(int fd, int buffers, bool skipCorruptedBlocks) {
  const QString file = file_;
  // The loader takes the descriptor before the first check, so that every early return through
  // fail releases it.
  loader_ = std::make_unique<BlockLoader>(fd, file);
  ::lseek(fd, 0, SEEK_SET);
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
  // A file shorter than the magic counts as truncated only if its bytes begin the magic: the first
  // 5 magic bytes give "truncated", while 5 other bytes or an empty file give "not a row file".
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
  // The smallest header has no columns and no sorts: 24 fixed bytes, a 4-byte sort count and a
  // 4-byte CRC, 32 in all. Both limits and the file size are checked before the claimed size is
  // allocated.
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
  // Compared only after the CRC matched, so a damaged version field is reported as damage and not
  // as another format version.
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
  // The parsing limit leaves out the trailing CRC. Each read below first checks the bytes left up
  // to here.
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
    // Dividing the bytes left avoids doubling a claimed count: with 7 bytes left a name may have
    // at most 3 units.
    if (units > static_cast<std::uint64_t>(end - p) / 2)
      return badHeader(QString("the name of column %1 is cut short").arg(c + 1));
    // The name's code units start at any offset: copied, never read in place as char16_t.
    QString name(static_cast<int>(units), Qt::Uninitialized);
    std::memcpy(name.data(), p, 2 * std::size_t{units});
    meta.names.push_back(units == 0 ? QString("") : name);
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
    // strchr also finds the terminating zero of its string, hence the separate test for a zero
    // type.
    if (column >= columns || std::strchr("09AZID", type) == nullptr || type == '\0')
      return badHeader(QString("sort entry %1 is invalid").arg(s + 1));
    meta.sorts.emplace_back(static_cast<int>(column), type);
  }
  if (p != end) return badHeader("it holds unknown bytes");

  // --- end marker
  if (fileSize_ < std::uint64_t{headerBytes} + kEndBytes)
    return truncated("the end marker is missing");
  // The end marker is checked before any block is read, so a file whose writing was never finished
  // is refused at init and not after its rows were used.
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
  // Each block takes at least its 28-byte frame: 1000 bytes between header and marker allow at
  // most 35 blocks, and 35 times kMaxRowsPerBlock rows.
  if (declaredBlocks_ > (endOffset - headerBytes) / kFrameBytes ||
      declaredRows_ > declaredBlocks_ * kMaxRowsPerBlock)
    return truncated("the end marker's counts do not fit the file");

  // The caller's metadata is filled only now, when header and end marker have passed all checks.
  static_cast<RowMeta&>(*meta_) = std::move(meta);
  columns_ = static_cast<int>(columns);
  cols_.assign(columns, nullptr);
  fixedBytes_.clear();
  // Zero marks a text, whose length readFromHD must take from the value itself; K and F columns
  // get their fixed 4 and 8 bytes.
  for (char t : types) fixedBytes_.push_back(t == 'U' ? 0 : minValueBytes(t));
  row_.bindMeta(meta_);
  // row_ is given the address of the cols_ table, which readFromHD overwrites for each row. cols_
  // must not be resized while it is bound.
  row_.bindColumns(cols_.data(), columns_);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (auto& slot : slots_) slot = std::make_unique<LoadedBlock>();
  stop_ = false;
  // stop_ is passed along so that closeHD can also end a long forward search inside the loader.
  loader_->start(headerBytes, endOffset, std::move(types), skipCorruptedBlocks, declaredBlocks_,
                 declaredRows_, &stop_);
  consumed_.store(headerBytes, std::memory_order_relaxed);
  if (buffers == 2) {
    threaded_ = true;
    // The slot state must be complete before the thread starts, since producerLoop reads it at
    // once.
    free_[0] = free_[1] = true;
    ready_.clear();
    try {
      thread_ = kestrilo::startThread(&CItemHDReader::producerLoop, this);
    } catch (const std::system_error&) {
      // Read-ahead is only a gain: without its thread, blocks are read on the caller's.
      threaded_ = false;
    }
  }
  return kRowFileOk;
}

// Takes a free slot, loads it and queues it in ready_, so blocks reach the caller in file order.
// It ends after the end or a fatal block, or when closeHD raises stop_.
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
    // Loaded without the lock, so the caller can go on with the other slot; free_[s] being false
    // keeps this one reserved.
    loader_->load(slots_[s].get());
    // Read before the slot is queued: from then on it belongs to the caller.
    const bool last = slots_[s]->kind != LoadedBlock::kRows;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(s);
    }
    cv_.notify_all();
    if (last) return;
  }
}

// Runs on the caller's thread, from nextBlock, so problems are logged when their block is reached
// and not when it was read ahead. Warnings only raise the status; a fatal one replaces it.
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

// Makes the next loaded block current; false at the end or on a fatal problem.
bool CItemHDReader::nextBlock() {
  int s = 0;
  if (!threaded_) {
    loader_->load(slots_[0].get());
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    // Giving the slot back lets the producer overwrite it, so the column pointers of rows from
    // that block end here.
    if (current_ >= 0) {
      free_[current_] = true;
      current_ = -1;
      cv_.notify_all();
    }
    // This cannot wait for a producer that has ended: its last block sets atEnd_ or a fatal
    // status, and both callers test these before coming here.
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

// Returns the same row object each time, with its columns pointing into the current block. The
// values hold only until the next call, which rewrites the pointers and may replace the block.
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
      // The first byte of a short text gives its length: 0x80 is null and takes 1 byte, 0x81 is
      // empty, and 0x84 means 3 code units, so 1 + 2 * 3 = 7 bytes. A clear high bit marks the
      // longer prefix.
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

// Gives away all rows left in the current block, or in the next one if it is used up. An untouched
// block is handed over without copying.
bool CItemHDReader::takeBlock(std::unique_ptr<char[]>* data, std::size_t* bytes,
                              std::uint32_t* rows) {
  if (!loader_ || atEnd_ || isFatalRowFileStatus(status_)) return false;
  while (current_ < 0 || nextRow_ >= slots_[current_]->rowCount)
    if (!nextBlock()) return false;
  LoadedBlock& b = *slots_[current_];
  const std::uint32_t left = b.rowCount - nextRow_;
  if (nextRow_ == 0) {
    // The rows lie in raw or in stored, and the buffer that holds them is the one to give away.
    Bytes& holder = b.rows == b.raw.data.get() ? b.raw : b.stored;
    *data = std::move(holder.data);
    // With its data gone the buffer must also report no capacity, or reserve would return a null
    // pointer for the next block.
    holder.cap = 0;
    b.rows = nullptr;
    *bytes = b.rawBytes;
  } else {
    // Part of the block was given row by row: the rest is copied once.
    const std::size_t done = static_cast<std::size_t>(cursor_ - b.rows);
    *bytes = b.rawBytes - done;
    *data = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(*bytes, 1));
    std::memcpy(data->get(), cursor_, *bytes);
  }
  *rows = left;
  // Marks the block as used up, so the next call of either reading method fetches another.
  nextRow_ = b.rowCount;
  cursor_ = nullptr;
  rowsRead_ += left;
  return true;
}

// Can be called repeatedly. Status, message and row count stay readable afterwards.
void CItemHDReader::closeHD() {
  if (threaded_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that the producer cannot miss it between testing its condition and
      // going to sleep.
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    threaded_ = false;
  }
  ready_.clear();
  free_[0] = free_[1] = true;
  // Only after the join, because the producer uses the loader and the slots until it ends.
  loader_.reset();
  for (auto& slot : slots_) slot.reset();
  current_ = -1;
  nextRow_ = 0;
  row_.bindColumns(nullptr, 0);
}
