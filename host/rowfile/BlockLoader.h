#pragma once
// BlockLoader: reads the blocks of a row file (host/rowfile/RowFileFormat.h) in file order and
// checks each one before its rows are given: frame, claimed sizes, CRC, inflation and the
// bounds of every value. Nothing is allocated for what a block only claims.
//
// Thread safety: used by one thread at a time (the reader's caller or its read-ahead thread).
// Owns the file descriptor it is given.

#include <zlib.h>

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrilo::rowfile {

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

// One block as the loader leaves it for the reader.
struct LoadedBlock {
  enum Kind { kRows, kEnd, kFatal };
  Kind kind = kRows;
  Bytes stored;
  Bytes raw;
  char* rows = nullptr;  // the block's rows, in stored or raw
  std::uint32_t rowCount = 0;
  std::uint32_t rawBytes = 0;   // bytes of the rows
  std::uint64_t endOffset = 0;  // file offset just after the block
  int warning = 0;              // highest warning status met on the way (RowFileStatus)
  int fatal = 0;
  std::vector<QString> warnings;  // messages to log, in order
  QString fatalText;
};

struct Frame {
  std::uint32_t encoding, rows, rawBytes, storedBytes, dataCrc;
};

class BlockLoader {
 public:
  BlockLoader(int fd, QString file);
  ~BlockLoader();
  BlockLoader(const BlockLoader&) = delete;
  BlockLoader& operator=(const BlockLoader&) = delete;

  // Positions the loader at the first block. `stop` may be raised by another thread to end
  // a forward search early.
  void start(std::uint64_t first, std::uint64_t endOffset, std::vector<char> types, bool skip,
             std::uint64_t blocks, std::uint64_t rows, const std::atomic<bool>* stop);

  // Reads exactly n bytes at `offset`: 0 on success, else errno, or -1 when the file ends.
  int readAt(std::uint64_t offset, char* out, std::size_t n);

  // Loads the next block with rows into *b, or the end, or a fatal problem; blocks skipped on
  // the way are listed in b->warnings.
  void load(LoadedBlock* b);

 private:
  void setFatal(LoadedBlock* b, int status, const QString& text);
  void warn(LoadedBlock* b, int status, const QString& text);
  QString where(std::uint64_t index, std::uint64_t offset) const;
  // Sets the fatal status for a failed read; true when the read succeeded.
  bool readOrFail(LoadedBlock* b, std::uint64_t offset, char* out, std::size_t n);

  // The frame at pos_ can be trusted to locate the next block.
  bool frameIsSound(const char* f, std::uint64_t at, Frame* out) const;

  // Checks what a sound frame claims before anything is allocated for it.
  QString frameProblem(const Frame& f) const;

  // Checks and inflates the stored bytes of a block; an empty result means success.
  QString decode(LoadedBlock* b, const Frame& f);

  QString inflateBlock(LoadedBlock* b, const Frame& f);

  // Checks that the block holds exactly its rows, every text inside its bounds.
  QString validateRows(const char* rows, const Frame& f) const;

  // The next offset at or after `from` where a sound frame starts, else end_.
  std::uint64_t resync(LoadedBlock* b, std::uint64_t from);

  void loadBlock(LoadedBlock* b);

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
