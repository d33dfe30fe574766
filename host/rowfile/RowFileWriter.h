#pragma once
// RowFileWriter: writes a row file (host/rowfile/RowFileFormat.h) row by row.
//
// Rows are gathered into a block of about `blockBytes` bytes; a write-behind thread
// compresses it (when asked), checksums it and writes it as one frame while the caller fills
// the next. finish() writes the last block and the end marker. A file that was not finished
// has no end marker, so every reader refuses it. An error of the write-behind thread is
// returned by the next append or finish.
// Compressed with `threads` > 1: blocks are compressed on that many threads of the writer's
// own and written in order by the caller's thread, the same bytes as with one.
// Memory: two blocks (and a compressed copy), whatever the number of rows; with compressing
// threads, two blocks and two compressed copies per thread.
//
// Writes go through the engine's file layer (host/FileCalls.h).
// Thread safety: one caller thread at a time. Not copyable.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/OrderedWorkers.h"
#include "host/OutputFile.h"
#include "host/Status.h"
#include "host/api/MetaInfo.h"
#include "host/rowfile/RowFileFormat.h"

namespace kestrilo::rowfile {

struct WriterOptions {
  int compressLevel = 0;  // 0: blocks stored raw; 1..9: zlib level
  std::uint32_t blockBytes = 1u << 20;
  int threads = 1;  // compressing threads when compressLevel > 0
  // Starts the disk writes of every `writebackBytes` written (sync_file_range) instead of
  // leaving them all to the sync at the end: for a file that is synced once written (a
  // sink's). 0: the kernel's own time.
  std::uint64_t writebackBytes = 0;
};

enum class OpenMode { kCreateNew, kReplace };

struct DeflateState;

class RowFileWriter {
 public:
  RowFileWriter();
  ~RowFileWriter();  // closes an unfinished file without its end marker
  RowFileWriter(const RowFileWriter&) = delete;
  RowFileWriter& operator=(const RowFileWriter&) = delete;

  // Creates `path` (kCreateNew fails when it exists) and writes the header for `meta`.
  // Meta-types must be 'K', 'F' or 'U'; sorts must name existing columns.
  Status open(const QString& path, const RowMeta& meta, const WriterOptions& options,
              OpenMode mode);
  // Writes into `file`, open and empty, which the caller owns and which stays open after
  // finish() and close() (a sink commits it, a spill reads it back); `name` names it in
  // messages. REQUIRES: `file` outlives the writing.
  Status open(OutputFile* file, const QString& name, const RowMeta& meta,
              const WriterOptions& options);
  // Appends one row. REQUIRES: open() succeeded; values[i] is encoded by column i's type.
  Status append(const char* const* values);
  // Appends `rows` rows whose values lie back to back in `bytes` (`size` bytes), `cols`
  // pointing at them (rows * columns, row after row): the same file as appending the rows
  // one at a time, with one copy per block instead of one per value.
  // REQUIRES: as append; cols[r * columns] is row r's first value; columns > 0.
  Status appendRaw(const char* bytes, std::size_t size, const char* const* cols,
                   std::uint32_t rows);
  // Writes the last block and the end marker and closes the file.
  Status finish();
  // Closes without the end marker (the file stays unreadable); safe when not open.
  void close();

  bool isOpen() const { return fd_ >= 0; }
  std::uint64_t rowCount() const { return rows_; }
  std::uint64_t bytesWritten() const { return offset_.load(std::memory_order_relaxed); }
  const QString& path() const { return path_; }

 private:
  struct Job {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    std::size_t used = 0;
    std::uint32_t rows = 0;
    // Uncompressed blocks come framed (their CRC taken by the caller, while the worker still
    // writes the block before): the worker only writes them.
    bool framed = false;
    char frame[kFrameBytes];
  };
  Status flushBlock();
  Status waitForWorker();
  void stopWorker();
  void workerLoop();
  Status writeBlock(const char* rows, std::size_t used, std::uint32_t rowCount);
  // A block packed into its frame and stored bytes, compressed with `deflate` when given.
  struct Packed {
    std::unique_ptr<char[]> data;  // the rows
    std::size_t cap = 0;
    std::size_t used = 0;
    std::uint32_t rows = 0;
    std::vector<char> packed;  // the compressed rows, when they shrank
    char frame[kFrameBytes];
    const char* stored = nullptr;
    std::size_t storedBytes = 0;
    Status status;
  };
  // Compresses (with `deflate`, when given) and checksums the rows; `frame` gets the block's
  // frame, *stored its stored bytes (`packed` or the rows themselves).
  Status pack(DeflateState* deflate, const char* rows, std::size_t used, std::uint32_t rowCount,
              std::vector<char>* packed, char* frame, const char** stored,
              std::size_t* storedBytes) const;
  Status writeOldestPacked();
  Status drainPacked();
  Status writeAll(const char* a, std::size_t na, const char* b, std::size_t nb);
  Status ioError(const QString& what) const;
  Status fail(const QString& what);
  void releaseBuffers();
  void grow(std::size_t keep, std::size_t need);

  Status start(const RowMeta& meta);

  QString path_;
  int fd_ = -1;
  bool ownsFile_ = false;  // fd_ is this writer's (open by path), not a caller's OutputFile
  WriterOptions options_;
  std::vector<char> types_;
  bool allFixed_ = false;
  std::uint32_t fixedRowBytes_ = 0;
  std::uint32_t rowsPerBlockCap_ = 1;

  std::unique_ptr<char[]> block_;
  std::size_t blockCap_ = 0;
  std::size_t blockUsed_ = 0;
  std::uint32_t blockRows_ = 0;
  std::vector<char> packed_;
  std::unique_ptr<DeflateState> deflate_;

  std::atomic<std::uint64_t> offset_{0};
  std::uint64_t writebackFrom_ = 0;  // bytes before this offset have their writes started
  std::uint64_t rows_ = 0;
  std::uint64_t blocks_ = 0;
  Status failed_;

  // Write-behind: the caller hands a full block over in job_; the worker writes it.
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  Job job_;
  bool hasJob_ = false;
  bool stopping_ = false;
  Status workerStatus_;

  // Compressing threads, one deflate state each; null without them.
  std::vector<std::unique_ptr<DeflateState>> deflates_;
  std::unique_ptr<OrderedWorkers<Packed>> packers_;
  std::vector<Packed> sparePacked_;  // written blocks, their buffers for the next ones
};

}  // namespace kestrilo::rowfile
