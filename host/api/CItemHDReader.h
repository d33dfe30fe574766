#pragma once
// CItemHDReader: reads a row file (docs/row-files.md; the byte layout is the engine's own,
// host/rowfile/RowFileFormat.h) row by row. Part of the action contract: actions that read
// row files the engine wrote (JoinInput) open them with this reader. Its blocks, loader and
// read-ahead thread stay inside the engine (host/rowfile/).
//
// init() checks the header and the end marker (so a truncated file is refused before any
// row is given) and fills the PinOutMetaData with the file's description. readFromHD()
// gives the next row, or null at the end or after a problem; status() then tells which
// (RowFileStatus: 0 fine, 1 or 2 rows were skipped and reading went on, above 2 fatal).
// Problems are logged through MainUI::addLog (level 2 for skipped blocks, level 1 for fatal
// ones) naming the file, the block number and its offset.
//
// With 2 buffers a read-ahead thread reads, checks and decodes the next block while the
// caller consumes the current one; with 1 buffer blocks are read on the caller's thread.
//
// Lifetimes: the row readFromHD returns, and the values it points at, stay valid until the
// next readFromHD or closeHD. The PinOutMetaData passed to the constructor is not owned and
// must outlive the reader's rows.
// Thread safety: one caller thread; bytesConsumed() may be read from any thread.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/api/MetaInfo.h"
#include "host/api/OneRow.h"

class GlobalParameters;

// The description of a row file's rows: names, meta-types and declared sort.
struct PinOutMetaData : public RowMeta {};

namespace kestrilo::rowfile {
class BlockLoader;
struct LoadedBlock;

// Reader statuses. 1 and 2: rows were lost but reading goes on; above 2: reading stopped.
enum RowFileStatus : int {
  kRowFileOk = 0,
  kRowFileSkippedBlock = 1,  // a block failed its checks and was skipped (skipCorruptedBlocks)
  kRowFileResynced = 2,      // a damaged frame was passed by searching for the next block
  kRowFileCannotOpen = 3,    // missing, unreadable, or a directory
  kRowFileBadHeader = 4,     // not a row file, unknown version, or a damaged header
  kRowFileTruncated = 5,     // the file ends early or its end marker is damaged
  kRowFileCorruptBlock = 6,  // a block failed its checks
  kRowFileReadError = 7,     // the system failed to read, or memory ran out
  kRowFileClosed = 8,        // readFromHD after closeHD, or before a successful init
};

inline bool isFatalRowFileStatus(int status) {
  return status > kRowFileResynced;
}

}  // namespace kestrilo::rowfile

class CItemHDReader {
 public:
  // `meta` receives the file's description at init; null: the reader keeps its own.
  explicit CItemHDReader(PinOutMetaData* meta = nullptr);
  ~CItemHDReader();  // closeHD()
  CItemHDReader(const CItemHDReader&) = delete;
  CItemHDReader& operator=(const CItemHDReader&) = delete;

  // Opens `file`. `buffers` 2 starts the read-ahead thread, any other value reads on the
  // caller's thread. With `skipCorruptedBlocks` a damaged block is skipped (status 1 or 2)
  // instead of ending the read. `gp` and the third and fifth arguments are not used (the
  // file name arrives expanded).
  // Returns the status: 0, or above 2 when the file cannot be read.
  int init(GlobalParameters* gp, QString file, int unused, int buffers, bool unusedFlag,
           bool skipCorruptedBlocks);
  // As init, on a file already open as `fd` (a copy of the descriptor is taken: the caller
  // keeps its own), named `name` in messages: a file without a name (a spill) reads so.
  int initFromDescriptor(int fd, const QString& name, int buffers, bool skipCorruptedBlocks);
  // The next row, or null at the end of the file or after a fatal problem.
  OneRow* readFromHD();
  // The rows readFromHD has not given yet of the current block, else the next block's rows,
  // whole: `*rows` rows as raw rows (RowFileFormat.h), `*bytes` bytes owned by *data from
  // then on. Nothing is copied for a block none of whose rows were given. False, like a null
  // readFromHD, at the end or after a fatal problem.
  bool takeBlock(std::unique_ptr<char[]>* data, std::size_t* bytes, std::uint32_t* rows);
  // Stops the read-ahead thread and closes the file. Safe to call more than once.
  void closeHD();

  int status() const { return status_; }
  // The text of the last problem logged, empty when none.
  const QString& message() const { return message_; }
  PinOutMetaData* metaData() const { return meta_; }
  const QString& fileName() const { return file_; }
  std::uint64_t fileSize() const { return fileSize_; }
  // Bytes of the file behind the rows given so far.
  std::uint64_t bytesConsumed() const { return consumed_.load(std::memory_order_relaxed); }
  std::uint64_t rowsRead() const { return rowsRead_; }
  // Rows and blocks the end marker declares.
  std::uint64_t declaredRows() const { return declaredRows_; }
  std::uint64_t declaredBlocks() const { return declaredBlocks_; }

 private:
  int fail(int status, const QString& text);
  void resetForInit(const QString& file);
  // The rest of init on the open descriptor, which the loader then owns.
  int start(int fd, int buffers, bool skipCorruptedBlocks);
  bool nextBlock();
  void producerLoop();
  void report(const kestrilo::rowfile::LoadedBlock& block);

  PinOutMetaData* meta_;
  std::unique_ptr<PinOutMetaData> ownMeta_;
  QString file_;
  int status_ = 8;
  QString message_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t declaredRows_ = 0;
  std::uint64_t declaredBlocks_ = 0;
  std::uint64_t rowsRead_ = 0;
  std::atomic<std::uint64_t> consumed_{0};
  int columns_ = 0;

  std::unique_ptr<kestrilo::rowfile::BlockLoader> loader_;
  std::unique_ptr<kestrilo::rowfile::LoadedBlock> slots_[2];
  int current_ = -1;  // the slot whose rows are being given
  std::uint32_t nextRow_ = 0;
  char* cursor_ = nullptr;                 // the next row of the current block
  std::vector<char*> cols_;                // the given row's column pointers
  std::vector<std::uint32_t> fixedBytes_;  // per column; 0 for texts
  bool atEnd_ = false;
  OneRow row_;

  // Read-ahead: the producer fills free slots in order and queues them in ready_.
  bool threaded_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool free_[2] = {true, true};
  std::deque<int> ready_;
  std::atomic<bool> stop_{false};
};
