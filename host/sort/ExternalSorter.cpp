/*
 * Sorts more rows than the memory holds: the caller's thread packs rows into chunks, worker
 * threads sort them, and when the memory is used up sorted chunks are merged into runs on disk.
 * finishInput waits for that work, reduces the runs to what one merge can read and sets up merge_,
 * from which next draws the rows. The order of calls is start, addRow or addRows, finishInput,
 * next. Tasks and caller share the queue, chunks, runs and counters under mutex_ and signal
 * through changed_; a failure stays in failure_ and ends the waits.
 */
#include "host/sort/ExternalSorter.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/RunContext.h"
#include "host/api/ThreadStart.h"
#include "host/rowfile/RowFileWriter.h"

namespace kestrilo::sort {

namespace {

constexpr std::size_t kMinChunkBytes = 2048;
constexpr std::size_t kMaxChunkBytes = 64u << 20;
// Rows between two looks at the run state in the long loops of the workers and the merges.
constexpr std::size_t kRowsBetweenChecks = 4096;

std::atomic<unsigned> sorterCounter{0};

}  // namespace

ExternalSorter::ExternalSorter() = default;

ExternalSorter::~ExternalSorter() {
  // Set first so that a spill in progress gives up at its next check. The workers are joined
  // before the chunks and the merge are freed.
  cancelled_ = true;
  stopWorkers();
  merge_.reset();
  kept_.clear();
  filling_.reset();
}

void ExternalSorter::start(const RowMeta& meta, std::vector<SortKeyColumn> keys,
                           SorterOptions options) {
  options_ = std::move(options);
  options_.threads = std::max(1, options_.threads);
  runMeta_.names = meta.names;
  runMeta_.metas = meta.metas;
  std::vector<char> types;
  for (const MetaInfo& m : meta.metas) types.push_back(m.type);
  layout_ = RawRowLayout(std::move(types));
  keys_ = KeyNormalizer(std::move(keys));
  perRow_ = RowChunk::rowOverhead(keys_.entryWords());

  // Enough chunks for every worker to sort one while the caller fills the next.
  const std::uint64_t memory = options_.memory;
  // With 64 MiB and 6 threads a chunk is 64 / 8 = 8 MiB, maxUnits_ is 8 and a spill starts at 2
  // units. A tiny memory still gets two units of 2048 bytes.
  chunkBytes_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      memory / static_cast<std::uint64_t>(options_.threads + 2), kMinChunkBytes, kMaxChunkBytes));
  maxUnits_ = static_cast<int>(std::max<std::uint64_t>(2, memory / chunkBytes_));
  spillUnits_ = std::max(1, maxUnits_ / 3);
  // Run blocks small enough for a wide merge, a merge's blocks within the memory (a reader
  // holds a block, and its inflated copy when compressed).
  runBlockBytes_ =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(memory / 256, 16u << 10, 256u << 10));
  const std::uint64_t perReader = 2 * std::uint64_t{runBlockBytes_} + (16u << 10);
  // With 64 MiB, blocks are 256 KiB and a reader counts as 528 KiB, so one merge reads at most
  // 65536 / 528 = 124 runs.
  fanIn_ = static_cast<int>(std::clamp<std::uint64_t>(memory / perReader, 2, 1000));
  filePrefix_ = QString("sort-%1-%2-").arg(::getpid()).arg(sorterCounter.fetch_add(1));

  // Started last, because the workers read the layout, keys and limits set above without a lock.
  for (int i = 0; i < options_.threads; ++i)
    workers_.push_back(startThread([this] { workerLoop(); }));
}

// ---------------------------------------------------------------- workers

bool ExternalSorter::stopped() const {
  if (cancelled_.load(std::memory_order_relaxed)) return true;
  return options_.runState && options_.runState->load(std::memory_order_relaxed) != kRunGoing;
}

void ExternalSorter::workerLoop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      // Memory ran out inside a task: the run fails, the caller stops waiting for it.
      std::lock_guard<std::mutex> lock(mutex_);
      // pending_ and liveUnits_ are not corrected after a throw, so the waits must look at
      // failure_ before the counters.
      if (failure_.isOk())
        failure_ = Status::error(
            QString("a sorting thread failed: %1").arg(QString::fromLocal8Bit(e.what())));
      changed_.notify_all();
    }
  }
}

// Called with mutex_ held. pending_ covers a task from here to its end, queued or running. Workers
// and the caller wait on the same changed_, so waking a single thread could wake the wrong one.
void ExternalSorter::submitLocked(Task task) {
  ++pending_;
  tasks_.push_back(std::move(task));
  changed_.notify_all();
}

void ExternalSorter::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

// A task's end: its chunks' memory is free, failures recorded.
void ExternalSorter::finishTaskLocked(const Status& status, int units) {
  // An error caused by stopping is not kept as a failure; the waits report the stop themselves.
  if (!status.isOk() && failure_.isOk() && !stopped()) failure_ = status;
  liveUnits_ -= units;
  --pending_;
  changed_.notify_all();
}

void ExternalSorter::sortTask(std::shared_ptr<RowChunk> chunk) {
  const int units = unitsOf(chunk->capacity());
  Status s = chunk->sort(keys_, layout_);
  if (!s.isOk()) chunk.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!s.isOk()) return finishTaskLocked(s, units);
  kept_[chunk->sequence()] = std::move(chunk);
  // A sorted chunk keeps its units, since its rows stay in memory until a spill writes them.
  // finishTaskLocked would give the units back too early, so only pending_ goes down.
  --pending_;
  if (spilling_) scheduleSpillsLocked(false);
  changed_.notify_all();
}

// Spills the sorted chunks that follow the last one spilled without a gap, merged into one
// run: when they take a third of the memory, or, with `force`, as soon as there is any and
// fewer than two spills are on their way (two at once keep the caller from waiting on one
// writer). Runs hold consecutive chunks, so earlier rows stay earlier.
void ExternalSorter::scheduleSpillsLocked(bool force) {
  if (force && spillsInFlight_ > 1) force = false;
  std::vector<std::shared_ptr<RowChunk>> group;
  int units = 0;
  std::uint32_t expected = nextToSpill_;
  // With nextToSpill_ 3 and sorted chunks 3, 4 and 6, only 3 and 4 are taken; 6 waits until 5 is
  // sorted.
  for (auto it = kept_.begin(); it != kept_.end() && it->first == expected; ++it, ++expected)
    units += unitsOf(it->second->capacity());
  if (units == 0 || (!force && units < spillUnits_)) return;
  for (std::uint32_t seq = nextToSpill_; seq < expected; ++seq) {
    group.push_back(std::move(kept_[seq]));
    kept_.erase(seq);
  }
  nextToSpill_ = expected;
  ++spillsInFlight_;
  submitLocked([this, g = std::move(group), units]() mutable { spillTask(std::move(g), units); });
}

Status ExternalSorter::newRun(RunFile* run) {
  auto file = std::make_shared<OutputFile>();
  if (Status s = file->createUnnamed(options_.spillDirectory); !s.isOk()) {
    // Each run waiting for the merge holds a descriptor (it has no name to be opened by).
    if (errno == EMFILE)
      return Status::error(s.message() +
                           " (each spilled run holds one: a larger 'memory' makes "
                           "fewer runs)");
    return s;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  run->file = std::move(file);
  run->name =
      QDir(options_.spillDirectory).filePath(filePrefix_ + QString::number(runsMade_++) + ".rows");
  return Status::ok();
}

void ExternalSorter::spillTask(std::vector<std::shared_ptr<RowChunk>> group, int units) {
  const std::uint32_t first = group.front()->sequence();
  std::vector<std::unique_ptr<MergeSource>> sources;
  for (std::shared_ptr<RowChunk>& chunk : group)
    sources.push_back(std::make_unique<ChunkSource>(std::move(chunk), &layout_));
  // The sources now hold the chunks, which go when writeMerged returns, before finishTaskLocked
  // gives their units back.
  group.clear();
  RunFile run;
  std::uint64_t bytes = 0;
  Status s = writeMerged(std::move(sources), &run, &bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  --spillsInFlight_;
  if (s.isOk()) {
    // Spills may end in any order; the first chunk's sequence as key keeps each run's place in the
    // input.
    runs_[first] = std::move(run);
    spilledBytes_ += bytes;
    ++spilledRuns_;
  }
  // The task ends and the next spill is queued under one lock, so finishInput cannot see pending_
  // at 0 in between.
  finishTaskLocked(s, units);
  if (s.isOk()) scheduleSpillsLocked(false);
}

// On failure the new file is dropped (it has no name: closing it frees it).
Status ExternalSorter::writeMerged(std::vector<std::unique_ptr<MergeSource>> sources, RunFile* run,
                                   std::uint64_t* bytes) {
  SortedMerge merge(&keys_, std::move(sources));
  rowfile::RowFileWriter writer;
  rowfile::WriterOptions wo;
  wo.compressLevel = options_.spillCompress;
  wo.blockBytes = runBlockBytes_;
  RunFile made;
  Status s = newRun(&made);
  if (s.isOk()) s = writer.open(made.file.get(), made.name, runMeta_, wo);
  if (s.isOk()) s = merge.start();
  for (std::size_t i = 0; s.isOk(); ++i) {
    if (i % kRowsBetweenChecks == 0 && stopped()) s = Status::error("the run was stopped");
    MergeSource* top = s.isOk() ? merge.top() : nullptr;
    if (!top) break;
    s = writer.append(top->columns());
    if (s.isOk()) s = merge.pop();
  }
  if (s.isOk()) s = writer.finish();
  if (!s.isOk()) {
    // The writer was given a raw pointer to the file, and `made` is destroyed before `writer`, so
    // the writer is closed while the file is still there.
    writer.close();
    return s;
  }
  *bytes = writer.bytesWritten();
  *run = std::move(made);
  return Status::ok();
}

// ---------------------------------------------------------------- input

int ExternalSorter::unitsOf(std::size_t capacity) const {
  return static_cast<int>(std::max<std::size_t>(1, (capacity + chunkBytes_ - 1) / chunkBytes_));
}

// Called with mutex_ held, the first time a chunk does not fit. The directory is looked at only
// here, so a bad one does not fail a sort that stays in memory.
Status ExternalSorter::enterSpillLocked() {
  const QFileInfo dir(options_.spillDirectory);
  if (options_.spillDirectory.isEmpty() || !dir.exists())
    return failure_ = Status::error(
               QString("the spill directory '%1' does not exist").arg(options_.spillDirectory));
  if (!dir.isDir() || !dir.isWritable())
    return failure_ = Status::error(QString("the spill directory '%1' is not a writable directory")
                                        .arg(options_.spillDirectory));
  spilling_ = true;
  scheduleSpillsLocked(true);
  return Status::ok();
}

Status ExternalSorter::openChunk(std::size_t capacity) {
  const int units = unitsOf(capacity);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!failure_.isOk()) return failure_;
      if (stopped()) return Status::error("the run was stopped");
      // A chunk larger than the whole limit is let in once nothing else is live; otherwise it
      // would wait for ever. With maxUnits_ 8, a chunk of 13 units waits for liveUnits_ to reach
      // 0.
      if (liveUnits_ == 0 || liveUnits_ + units <= maxUnits_) break;
      if (!spilling_) {
        if (Status s = enterSpillLocked(); !s.isOk()) return s;
        continue;
      }
      // Forced at each turn, because more chunks may have been sorted since the last one. The wait
      // has a timeout because stopped() can turn true without a signal on changed_.
      scheduleSpillsLocked(true);
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    liveUnits_ += units;
  }
  filling_ = RowChunk::create(capacity, nextSequence_++);
  if (filling_) return Status::ok();
  std::lock_guard<std::mutex> lock(mutex_);
  liveUnits_ -= units;
  return failure_ = Status::error(
             QString("out of memory: cannot take %1 bytes for a chunk of rows").arg(capacity));
}

void ExternalSorter::closeChunk() {
  if (!filling_) return;
  std::shared_ptr<RowChunk> chunk = std::move(filling_);
  if (chunk->rows() == 0) {
    const int units = unitsOf(chunk->capacity());
    chunk.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    liveUnits_ -= units;
    changed_.notify_all();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  submitLocked([this, c = std::move(chunk)]() mutable { sortTask(std::move(c)); });
}

Status ExternalSorter::addRow(const char* const* values) {
  const int n = layout_.columnCount();
  lengthScratch_.resize(static_cast<std::size_t>(n));
  std::size_t length = 0;
  for (int i = 0; i < n; ++i) {
    lengthScratch_[i] = encodedLength(layout_.types()[i], values[i]);
    length += static_cast<std::size_t>(lengthScratch_[i]);
  }
  // A row costs twice its bytes plus perRow_. In a chunk of 2048 bytes with perRow_ 40, rows of
  // 100 bytes cost 240 each, so 8 fit (1920) and the 9th opens a new chunk.
  if (!filling_ ||
      2 * (filling_->bytes() + length) + (filling_->rows() + 1) * perRow_ > filling_->capacity()) {
    closeChunk();
    if (Status s = openChunk(std::max(chunkBytes_, 2 * length + perRow_)); !s.isOk()) return s;
  }
  char* at = filling_->appendRow(length);
  for (int i = 0; i < n; ++i) {
    std::memcpy(at, values[i], static_cast<std::size_t>(lengthScratch_[i]));
    at += lengthScratch_[i];
  }
  return Status::ok();
}

// Takes many rows at once: `bytes` holds them back to back, and `columns` holds one pointer into
// it per value, row after row. As many rows as fit are copied with one appendRows, instead of
// value by value as in addRow.
Status ExternalSorter::addRows(const char* bytes, std::size_t length, const char* const* columns,
                               int rows) {
  const std::size_t n = static_cast<std::size_t>(layout_.columnCount());
  auto start = [&](int r) -> std::size_t {
    return r < rows ? static_cast<std::size_t>(columns[static_cast<std::size_t>(r) * n] - bytes)
                    : length;
  };
  int r = 0;
  while (r < rows) {
    if (!filling_)
      if (Status s = openChunk(chunkBytes_); !s.isOk()) return s;
    // The most rows from r on that still fit the chunk.
    const std::size_t used = filling_->bytes();
    const std::size_t have = filling_->rows();
    auto fits = [&](int k) {
      return 2 * (used + start(r + k) - start(r)) +
                 (have + static_cast<std::size_t>(k)) * perRow_ <=
             filling_->capacity();
    };
    // fits can only turn from true to false as k grows, so bisection finds the last k that fits.
    // mid is rounded up: with lo 3 and hi 4, a mid of 3 would repeat for ever.
    int lo = 0, hi = rows - r;
    while (lo < hi) {
      const int mid = lo + (hi - lo + 1) / 2;
      if (fits(mid))
        lo = mid;
      else
        hi = mid - 1;
    }
    int take = lo;
    if (take == 0) {
      // A row larger than a chunk gets a chunk of its own size.
      const std::size_t rowBytes = start(r + 1) - start(r);
      closeChunk();
      // The max matters when the chunk was merely full: an ordinary row then gets a chunk of
      // normal size. Either way the next turn takes at least this row.
      if (Status s = openChunk(std::max(chunkBytes_, 2 * rowBytes + perRow_)); !s.isOk()) return s;
      continue;
    }
    startScratch_.resize(static_cast<std::size_t>(take));
    const std::size_t first = start(r);
    // Starts are counted from the first row copied: rows at 300, 340 and 400 give 0, 40 and 100.
    for (int i = 0; i < take; ++i)
      startScratch_[i] = static_cast<std::uint32_t>(start(r + i) - first);
    filling_->appendRows(bytes + first, start(r + take) - first, startScratch_.data(),
                         static_cast<std::size_t>(take));
    r += take;
  }
  return Status::ok();
}

Status ExternalSorter::finishInput() {
  closeChunk();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!failure_.isOk()) return failure_;
      if (stopped()) return Status::error("the run was stopped");
      if (spilling_) scheduleSpillsLocked(true);
      // Once spilling has begun, the chunks still in memory go to disk as well, so the final merge
      // reads runs only.
      if (pending_ == 0 && (!spilling_ || kept_.empty())) break;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // No task is left, so from here the caller's thread works alone and uses kept_ and runs_ without
  // the lock.
  stopWorkers();
  std::vector<std::unique_ptr<MergeSource>> sources;
  if (!spilling_) {
    for (auto& [sequence, chunk] : kept_)
      sources.push_back(std::make_unique<ChunkSource>(std::move(chunk), &layout_));
    kept_.clear();
  } else {
    std::vector<RunFile> runs;
    for (auto& [sequence, run] : runs_) runs.push_back(std::move(run));
    runs_.clear();
    while (static_cast<int>(runs.size()) > fanIn_)
      if (Status s = mergePass(&runs); !s.isOk()) return s;
    for (RunFile& run : runs)
      sources.push_back(std::make_unique<RunSource>(std::move(run), &keys_, &layout_));
  }
  merge_ = std::make_unique<SortedMerge>(&keys_, std::move(sources));
  return merge_->start();
}

// ---------------------------------------------------------------- merges

// One pass of merges that leaves fewer runs. When merging the first runs into one can leave
// exactly fanIn_ runs, only those are merged (each row of the others is written once less);
// otherwise every fanIn_ consecutive runs become one. Merging consecutive runs keeps earlier
// rows in earlier runs.
Status ExternalSorter::mergePass(std::vector<RunFile>* runs) {
  const std::size_t fanIn = static_cast<std::size_t>(fanIn_);
  const std::size_t count = runs->size();
  // REQUIRES: more than fanIn_ runs. With 10 runs and fanIn_ 8, the first 10 - 8 + 1 = 3 become
  // one, which leaves 8. With 20 and 4, 17 are more than one merge can read, so 5 groups of 4
  // leave 5 runs, and the next pass merges 2 of those.
  const std::size_t group = count - fanIn + 1 <= fanIn ? count - fanIn + 1 : fanIn;
  const std::size_t groups = count - fanIn + 1 <= fanIn ? 1 : (count + fanIn - 1) / fanIn;
  std::vector<RunFile> merged;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t from = g * group;
    const std::size_t to = std::min(count, from + group);
    // 9 runs with fanIn_ 4 make groups of 4, 4 and 1; the last run is passed on without being
    // rewritten.
    if (to - from == 1) {
      merged.push_back(std::move((*runs)[from]));
      continue;
    }
    std::vector<RunFile> inputs(
        std::make_move_iterator(runs->begin() + static_cast<std::ptrdiff_t>(from)),
        std::make_move_iterator(runs->begin() + static_cast<std::ptrdiff_t>(to)));
    RunFile run;
    if (Status s = mergeInto(std::move(inputs), &run); !s.isOk()) return s;
    merged.push_back(std::move(run));
  }
  const std::size_t rest = std::min(count, groups * group);
  merged.insert(merged.end(),
                std::make_move_iterator(runs->begin() + static_cast<std::ptrdiff_t>(rest)),
                std::make_move_iterator(runs->end()));
  *runs = std::move(merged);
  ++mergePasses_;
  return Status::ok();
}

Status ExternalSorter::mergeInto(std::vector<RunFile> runs, RunFile* run) {
  std::vector<std::unique_ptr<MergeSource>> sources;
  for (RunFile& input : runs)
    sources.push_back(std::make_unique<RunSource>(std::move(input), &keys_, &layout_));
  std::uint64_t bytes = 0;
  Status s = writeMerged(std::move(sources), run, &bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  // On failure `bytes` is still 0. Rewritten rows count in spilledBytes_, but merged runs do not
  // count in spilledRuns_.
  spilledBytes_ += bytes;
  return s;
}

// ---------------------------------------------------------------- output

Status ExternalSorter::next(bool* got) {
  *got = false;
  current_ = nullptr;
  if (!merge_) return Status::ok();
  // The row handed out last is popped only now, because the caller may go on reading current_
  // until it asks for the next one.
  if (popNext_) {
    popNext_ = false;
    if (Status s = merge_->pop(); !s.isOk()) return s;
  }
  current_ = merge_->top();
  popNext_ = current_ != nullptr;
  *got = current_ != nullptr;
  return Status::ok();
}

int ExternalSorter::spilledRuns() const {
  // Locked because spill tasks may be changing the counter on the workers.
  std::lock_guard<std::mutex> lock(mutex_);
  return spilledRuns_;
}

std::uint64_t ExternalSorter::spilledBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spilledBytes_;
}

}  // namespace kestrilo::sort
