#pragma once
// ExternalSorter: sorts the rows of one input, stably, in bounded memory, on several threads.
//
// Input (the caller's thread, rows in input order): rows are copied into chunks
// (host/sort/RowChunk.h) of chunkBytes() each. A full chunk goes to a worker thread, which
// sorts it while the caller fills the next one. At most `memory` bytes of chunks live at once;
// when the caller needs another chunk and there is no room, the sorter spills: from then on,
// whenever the sorted chunks that follow the last spilled one take a third of the memory (or
// the caller waits for room), a worker merges them into one run file (a row file, host/rowfile/)
// in the spill directory and frees them. finishInput() sorts the last chunk, spills what is
// left when anything spilled, and waits for the workers.
//
// Output (the caller's thread): the rows in sorted order, through next(). Without spills, a
// k-way merge of the sorted chunks in memory. With spills, the run files are merged: while more
// than fanIn() remain, a pass merges consecutive runs (every fanIn() of them, or, when that is
// enough, only the first ones, so that fanIn() are left); the last fanIn() runs go straight to
// the output. Ties go to the earlier run: the sort is stable.
//
// Memory: the chunks take at most `memory` bytes (their rows twice, as a chunk's sort copies
// them into sorted order, plus RowChunk::rowOverhead per row; a row larger than a chunk takes
// a chunk of its own size). On top of that, a fixed
// overhead: each worker writing a run holds the row-file writer's blocks, and each run a merge
// reads holds one block (the fan-in is chosen so that these blocks fit in `memory`).
//
// Files: run files have no name on disk (host/OutputFile.h), so nothing is left behind however
// the process ends; each is held by a descriptor until merged (messages call it
// sort-PID-N-SEQUENCE.rows), and the destructor lets go of every one that is left (failure,
// interrupt), after stopping the workers. A run is a third of `memory`: the runs of a sort are
// bounded by the descriptors the process may open (raised to the hard limit by kestrilo).
// Failures (a spill directory that is missing or not writable, a full disk, memory that runs
// out) are returned as a Status naming the file; the run state (Options::runState) leaving
// kRunGoing stops the workers and the merges within a block of rows.
//
// Thread safety: the public calls come from one thread; the workers are internal.

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/Status.h"
#include "host/api/MetaInfo.h"
#include "host/sort/KeyNormalizer.h"
#include "host/sort/RawRowLayout.h"
#include "host/sort/RowChunk.h"
#include "host/sort/SortedMerge.h"

namespace kestrilo::sort {

struct SorterOptions {
  std::uint64_t memory = 256u << 20;
  int threads = 1;
  QString spillDirectory;
  int spillCompress = 0;  // zlib level of the run files, 0 stored raw
  const std::atomic<int>* runState = nullptr;
};

class ExternalSorter {
 public:
  ExternalSorter();
  ~ExternalSorter();
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;

  // REQUIRES: meta has at least one column; every key names one of them, with an order its
  // meta-type supports.
  void start(const RowMeta& meta, std::vector<SortKeyColumn> keys, SorterOptions options);

  // --- input, in input order
  // One row, a value per column.
  Status addRow(const char* const* values);
  // `rows` rows whose values lie back to back in `bytes` (`length` bytes), columns[r * n] the
  // first value of row r (n the column count).
  Status addRows(const char* bytes, std::size_t length, const char* const* columns, int rows);
  Status finishInput();

  // --- output, in sorted order
  // Moves to the next row (the first at the first call); *got false at the end.
  Status next(bool* got);
  // The current row: its values back to back, valid until the next call of next().
  const char* row() const { return current_->row(); }
  std::size_t rowLength() const { return current_->length(); }
  const char* const* columns() const { return current_->columns(); }

  // --- what happened, for tests and reports
  std::size_t chunkBytes() const { return chunkBytes_; }
  int fanIn() const { return fanIn_; }
  int spilledRuns() const;
  int mergePasses() const { return mergePasses_; }
  std::uint64_t spilledBytes() const;

 private:
  using Task = std::function<void()>;
  bool stopped() const;
  int unitsOf(std::size_t capacity) const;
  Status openChunk(std::size_t capacity);
  void closeChunk();
  Status enterSpillLocked();
  void submitLocked(Task task);
  void workerLoop();
  void sortTask(std::shared_ptr<RowChunk> chunk);
  void scheduleSpillsLocked(bool force);
  void spillTask(std::vector<std::shared_ptr<RowChunk>> group, int units);
  void finishTaskLocked(const Status& status, int units);
  // Writes the merge of `sources` into a new run file, *run on success.
  Status writeMerged(std::vector<std::unique_ptr<MergeSource>> sources, RunFile* run,
                     std::uint64_t* bytes);
  // A new run file without a name in the spill directory.
  Status newRun(RunFile* run);
  Status mergePass(std::vector<RunFile>* runs);
  Status mergeInto(std::vector<RunFile> runs, RunFile* run);
  void stopWorkers();

  SorterOptions options_;
  RowMeta runMeta_;  // the run files' description
  RawRowLayout layout_;
  KeyNormalizer keys_;
  std::size_t perRow_ = 0;
  std::size_t chunkBytes_ = 0;
  int maxUnits_ = 2;
  int spillUnits_ = 1;  // sorted chunks spill together once they take this many units
  std::uint32_t runBlockBytes_ = 4096;
  int fanIn_ = 2;
  QString filePrefix_;

  // caller side
  std::shared_ptr<RowChunk> filling_;
  std::uint32_t nextSequence_ = 0;
  std::vector<std::uint32_t> startScratch_;
  std::vector<int> lengthScratch_;

  // shared with the workers, under mutex_
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::atomic<bool> cancelled_{false};
  int liveUnits_ = 0;
  int pending_ = 0;  // tasks queued or running
  bool spilling_ = false;
  std::uint32_t nextToSpill_ = 0;  // the first chunk no spill has taken yet
  int spillsInFlight_ = 0;
  std::map<std::uint32_t, std::shared_ptr<RowChunk>> kept_;  // sorted, in memory
  std::map<std::uint32_t, RunFile> runs_;                    // spilled, by sequence
  int runsMade_ = 0;
  std::uint64_t spilledBytes_ = 0;
  int spilledRuns_ = 0;
  Status failure_;

  // output
  std::unique_ptr<SortedMerge> merge_;
  MergeSource* current_ = nullptr;
  bool popNext_ = false;
  int mergePasses_ = 0;
};

}  // namespace kestrilo::sort
