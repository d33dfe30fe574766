// JoinRanges: the key ranges of Join's parallel path; see JoinRanges.h.

#include "actions/join/JoinRanges.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "actions/join/Join.h"
#include "host/api/ActionFailure.h"
#include "host/api/BlockIO.h"
#include "host/api/ColumnValue.h"
#include "host/api/ParseNumber.h"

namespace kestrilo {
namespace {

std::mutex tuningMutex;
JoinRanges::Tuning currentTuning;

std::vector<char> typesOf(const RowMeta& meta) {
  std::vector<char> types;
  for (const MetaInfo& m : meta.metas) types.push_back(m.type);
  return types;
}

bool usesKeptSplit(int mode) {
  return mode != 2 && mode != 4 && mode != 8 && mode != 10;
}

}  // namespace

JoinRanges::Tuning JoinRanges::tuning() {
  std::lock_guard<std::mutex> lock(tuningMutex);
  return currentTuning;
}

void JoinRanges::setTuning(const Tuning& tuning) {
  std::lock_guard<std::mutex> lock(tuningMutex);
  currentTuning = tuning;
}

// Half the cores: the readers and the writer of a join's graph want theirs, and beyond a few
// workers the merge is no longer what bounds the run.
int JoinRanges::defaultWorkers() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, 8);
}

bool JoinRanges::appliesTo(const Join& join) {
  const int mode = join.joinMode;
  if (mode < 0 || mode > 10 || mode == 5) return false;
  const Tuning t = tuning();
  if (!t.enabled) return false;
  if (t.withoutBlocks) return true;
  BlockIO* io = join.blockIO();
  return io && io->takesRawRows(0);
}

JoinRanges::JoinRanges(Join& join) : join_(join), tuning_(tuning()) {
  Join::RunState& run = join.run_;
  const int mode = join.joinMode;
  workerCount_ = tuning_.workers > 0 ? tuning_.workers : defaultWorkers();
  advanceSplit_ = usesKeptSplit(mode);
  endsWithSlave_ = mode == 1 || mode == 7;
  keyMeta_ = join.comparator_.metaType();
  numericSort_ = join.comparator_.sortType() == '0' || join.comparator_.sortType() == '9';
  integerSplit_ = keyMeta_ == 'K' && numericSort_;
  descending_ = join.comparator_.sortType() == '9';
  masterKey_ = run.masterKey;

  const RowMeta& masterMeta = run.master->meta();
  masterTypes_ = typesOf(masterMeta);
  metas_.assign(static_cast<std::size_t>(join.inputPinCount), nullptr);
  metas_[0] = &masterMeta;
  slaveTypes_.resize(run.slaves.size());
  slaves_.resize(run.slaves.size());
  for (std::size_t i = 0; i < run.slaves.size(); ++i) {
    Join::SlavePin& slave = run.slaves[i];
    const bool rows = slave.present && slave.row;
    slaves_[i].start(&join, slave.pin, rows ? slave.row : nullptr);
    if (!rows) continue;
    metas_[slave.pin] = slave.row->metaPtr();
    slaveTypes_[i] = typesOf(slave.row->meta());
  }
  outTypes_ = typesOf(run.out->meta());
  master_.start(&join, 0, run.master);
  filling_ = newRange();
}

JoinRanges::~JoinRanges() {
  stopWorkers();
}

std::shared_ptr<JoinRanges::Range> JoinRanges::newRange() {
  auto range = std::make_shared<Range>();
  const std::size_t chunk = std::max<std::size_t>(4096, tuning_.rangeBytes / 4);
  range->master.reset(masterTypes_.data(), static_cast<int>(masterTypes_.size()), chunk);
  range->slaves.resize(slaveTypes_.size());
  for (std::size_t i = 0; i < slaveTypes_.size(); ++i)
    if (!slaveTypes_[i].empty())
      range->slaves[i].reset(slaveTypes_[i].data(), static_cast<int>(slaveTypes_[i].size()), chunk);
  return range;
}

// --- the box's thread

bool JoinRanges::step() {
  try {
    return stepOnce();
  } catch (const std::bad_alloc&) {
    stopWorkers();
    return abortWithError(&join_,
                          "ERROR in 'Join': not enough memory for a key range of the inputs.\n");
  } catch (const std::system_error& e) {
    stopWorkers();
    return abortWithError(&join_, QString("ERROR in 'Join': no worker thread could be started "
                                          "(%1).\n")
                                      .arg(QString::fromLocal8Bit(e.what())));
  }
}

bool JoinRanges::stepOnce() {
  for (;;) {
    if (runStopped(&join_)) {
      stopWorkers();
      return true;
    }
    QString failure;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failed_) failure = failure_;
    }
    if (!failure.isNull()) {
      stopWorkers();
      return abortWithError(&join_, failure);
    }
    if (phase_ == Phase::kLast) {
      Join* merge = last_->merge.get();
      if (!merge->stepFunction(merge)) return false;
      phase_ = Phase::kDone;
      return true;
    }
    if (phase_ == Phase::kDone) return true;

    if (!inFlight_.empty()) {
      Range& oldest = *inFlight_.front();
      RangeRows::Chunk piece;
      bool have = false;
      bool done = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!oldest.pieces.empty()) {
          piece = std::move(oldest.pieces.front());
          oldest.pieces.pop_front();
          oldest.queued -= piece.used;
          have = true;
        } else {
          done = oldest.done;
        }
      }
      if (have) {
        roomReady_.notify_all();
        handOn(piece);
        return false;
      }
      if (done) {
        inFlight_.pop_front();
        continue;
      }
    }
    const std::size_t cap = static_cast<std::size_t>(workerCount_ * tuning_.rangesPerWorker);
    if (gathering_ && inFlight_.size() < cap) {
      if (gather()) {
        stopWorkers();
        return true;
      }
      if (gathering_) return false;
      continue;  // the rest of the run is the last range
    }
    if (!inFlight_.empty()) {
      Range& oldest = *inFlight_.front();
      std::unique_lock<std::mutex> lock(mutex_);
      pieceReady_.wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return failed_ || oldest.done || !oldest.pieces.empty(); });
      continue;
    }
    // Every range went on: the rest runs here, on the live pins.
    stopWorkers();
    if (startLast()) return true;
    phase_ = Phase::kLast;
  }
}

// Reads master rows into the filling range until it ends at a cut; then its slave rows, and
// it goes to a worker. gathering_ turns false when the rest of the run is the last range: the
// master ended, the range found no cut within its limit, or an inner join's pin 1 ended.
// True when the run stopped.
bool JoinRanges::gather() {
  if (endsWithSlave_ && slavesOver()) {
    gathering_ = false;
    return false;
  }
  Range& range = *filling_;
  const std::size_t target = tuning_.rangeBytes;
  const std::size_t limit = tuning_.rangeBytes * tuning_.maxRangeFactor;
  const char* types = masterTypes_.data();
  for (;;) {
    if (!master_.hasRow()) {
      const bool more = master_.next();
      if (runStopped(&join_)) return true;
      if (!more) {
        gathering_ = false;
        masterEnded_ = true;
        return false;
      }
    }
    const int first = master_.position;
    std::size_t bytes = range.master.bytes();
    // The rows before the range reaches its target are taken without a cut test.
    int r = bytes < target ? master_.rowAtOffset(first, target - bytes, types) : first;
    if (r > first) bytes += master_.bytesBetween(first, r, types);
    bool cut = false;
    for (; r < master_.rows(); ++r) {
      if (bytes >= target) {
        const char* before = r == first ? lastKey_ : master_.value(r - 1, masterKey_);
        if (before && isCut(before, master_.value(r, masterKey_))) {
          cut = true;
          break;
        }
      }
      bytes += master_.rowBytes(r, types);
      if (bytes >= limit) {
        ++r;
        break;
      }
    }
    if (r > first) lastKey_ = master_.keepRows(first, r, &range.master, masterKey_, types);
    master_.position = r;
    if (cut) {
      // The cut row is still the pin's: pin 0 is not read before the next range takes it.
      if (splitSlaves(range, master_.value(r, masterKey_))) return true;
      submit(std::move(filling_));
      filling_ = newRange();
      lastKey_ = nullptr;
      return false;
    }
    if (range.master.bytes() >= limit) {
      gathering_ = false;
      return false;
    }
  }
}

// Moves the slave rows before the cut into `range`; the row that stops a pin stays unread.
bool JoinRanges::splitSlaves(Range& range, const char* cut) {
  Join::RunState& run = join_.run_;
  if (advanceSplit_) join_.comparator_.keepKey(cut);
  for (std::size_t i = 0; i < run.slaves.size(); ++i) {
    const Join::SlavePin& slave = run.slaves[i];
    PinRuns& pin = slaves_[i];
    for (;;) {
      if (!pin.hasRow()) {
        const bool more = pin.next();
        if (runStopped(&join_)) return true;
        if (!more) break;
      }
      const int r = splitEnd(pin, slave.keyColumn, cut);
      if (r > pin.position)
        pin.keepRows(pin.position, r, &range.slaves[i], slave.keyColumn, slaveTypes_[i].data());
      pin.position = r;
      if (r < pin.rows()) break;
    }
  }
  return false;
}

// The first row of the pin's run, from its position, that the merge's test at the cut key's
// group start does not pass over. Integer keys in numeric order take the test inline.
int JoinRanges::splitEnd(const PinRuns& pin, int keyColumn, const char* cut) const {
  const int rows = pin.rows();
  int r = pin.position;
  if (integerSplit_) {
    // The order of '0' over 'K': both missing values (4294967294, 4294967295) first and equal.
    auto rank = [](const char* v) {
      const std::uint32_t x = readK(v);
      return x >= kMissingK ? std::uint64_t{0} : std::uint64_t{x} + 1;
    };
    const std::uint64_t at = rank(cut);
    if (descending_) {
      while (r < rows && at < rank(pin.value(r, keyColumn))) ++r;
    } else {
      while (r < rows && at > rank(pin.value(r, keyColumn))) ++r;
    }
    return r;
  }
  while (r < rows && splitOrder(cut, pin.value(r, keyColumn)) > 0) ++r;
  return r;
}

// The test the merge makes at the start of the cut key's group.
int JoinRanges::splitOrder(const char* cut, const char* slaveKey) const {
  const SortedKeyComparator& cmp = join_.comparator_;
  return cmp.compareKeys(advanceSplit_ ? cmp.keptKey() : cut, slaveKey);
}

bool JoinRanges::hasPlace(const char* key) const {
  if (keyMeta_ == 'K') return true;
  if (keyMeta_ == 'F') {
    const std::uint64_t bits = readFBits(key);
    if (bits == kNullFBits || bits == kDefaultNaNBits) return true;
    const double d = readF(key);
    return d == d;
  }
  if (!numericSort_ || isNullU(key)) return true;
  int length = 0;
  const char* units = textUnits(key, &length);
  bool ok = false;
  parseNumber(units, &ok, length);
  return ok;
}

bool JoinRanges::isCut(const char* before, const char* after) {
  if (!hasPlace(before) || !hasPlace(after)) return false;
  SortedKeyComparator& cmp = join_.comparator_;
  if (cmp.compareKeys(before, after) >= 0) return false;
  cmp.keepKey(before);
  return cmp.compareKeys(cmp.keptKey(), after) < 0;
}

bool JoinRanges::slavesOver() const {
  for (const PinRuns& pin : slaves_)
    if (pin.hasRow() || !pin.ended()) return false;
  return true;
}

void JoinRanges::submit(std::shared_ptr<Range> range) {
  if (threads_.empty())
    for (int i = 0; i < workerCount_; ++i) {
      workers_.push_back(makeWorker());
      Worker* worker = workers_.back().get();
      threads_.emplace_back([this, worker] { workerLoop(worker); });
    }
  inFlight_.push_back(range);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(range));
  }
  workReady_.notify_one();
}

// One piece of output, in order: as a block of raw rows where the engine takes them, else as
// rows of the box's output pin.
void JoinRanges::handOn(RangeRows::Chunk& piece) {
  if (piece.rows == 0) return;
  BlockIO* io = join_.blockIO();
  if (io && io->takesRawRows(0)) {
    io->rawRowsReady(0, std::move(piece.data), piece.used, piece.rows);
    return;
  }
  const int columns = static_cast<int>(outTypes_.size());
  RangeRows::pointRows(piece.data.get(), piece.rows, outTypes_.data(), columns, &handPointers_);
  char** cols = join_.run_.out->getAllColForWrite();
  for (int r = 0; r < piece.rows; ++r) {
    std::memcpy(cols, handPointers_.data() + static_cast<std::size_t>(r) * columns,
                sizeof(char*) * columns);
    join_.setRowReadyForOutput(0);
  }
}

// The last range: its copied master rows, the rest of the master's current run, then the live
// pin (unless it has ended); each slave pin's unread rows, then the live pin.
bool JoinRanges::startLast() {
  last_ = makeWorker();
  ActionIO* live = join_.io();
  RangeIO& io = *last_->io;
  const int restAt = master_.position;
  io.setInput(0, &filling_->master, metas_[0], masterEnded_ ? nullptr : live,
              master_.hasRow() ? master_.row(restAt) : nullptr, master_.rows() - restAt,
              master_.width());
  Join::RunState& run = join_.run_;
  for (std::size_t i = 0; i < run.slaves.size(); ++i) {
    const PinRuns& pin = slaves_[i];
    io.setInput(run.slaves[i].pin, nullptr, metas_[run.slaves[i].pin], pin.ended() ? nullptr : live,
                pin.hasRow() ? pin.row(pin.position) : nullptr, pin.rows() - pin.position,
                pin.width());
  }
  io.setLiveOutput(live);
  last_->merge->beginRange();
  return runStopped(&join_);
}

std::unique_ptr<JoinRanges::Worker> JoinRanges::makeWorker() {
  auto worker = std::make_unique<Worker>();
  worker->merge = join_.makeRangeMerge();
  worker->io = std::make_unique<RangeIO>(join_.inputPinCount);
  worker->merge->attach(worker->io.get(), join_.runContext, nullptr);
  return worker;
}

// --- workers

void JoinRanges::workerLoop(Worker* worker) {
  for (;;) {
    std::shared_ptr<Range> range;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      range = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      joinRange(*worker, *range);
    } catch (const std::bad_alloc&) {
      fail("ERROR in 'Join': not enough memory to join a key range of the inputs.\n");
    } catch (...) {
      fail("ERROR in 'Join': a key range of the inputs could not be joined.\n");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      range->done = true;
    }
    pieceReady_.notify_all();
  }
}

void JoinRanges::joinRange(Worker& worker, Range& range) {
  RangeIO& io = *worker.io;
  io.setInput(0, &range.master, metas_[0], nullptr);
  const Join::RunState& run = join_.run_;
  for (std::size_t i = 0; i < run.slaves.size(); ++i) {
    const Join::SlavePin& slave = run.slaves[i];
    io.setInput(slave.pin, slaveTypes_[i].empty() ? nullptr : &range.slaves[i], metas_[slave.pin],
                nullptr);
  }
  io.setPieceOutput(
      outTypes_.data(), static_cast<int>(outTypes_.size()), tuning_.pieceBytes,
      [this, &range](RangeRows::Chunk&& piece) { return queuePiece(range, std::move(piece)); });
  Join* merge = worker.merge.get();
  merge->beginRange();
  while (!merge->stepFunction(merge)) {
  }
  io.flush();
}

bool JoinRanges::queuePiece(Range& range, RangeRows::Chunk&& piece) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    roomReady_.wait(lock, [&] { return stopping_ || range.queued < tuning_.queuedBytes; });
    if (stopping_) return false;
    range.queued += piece.used;
    range.pieces.push_back(std::move(piece));
  }
  pieceReady_.notify_all();
  return true;
}

void JoinRanges::fail(const QString& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) failure_ = message;
    failed_ = true;
  }
  pieceReady_.notify_all();
}

void JoinRanges::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  roomReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  workers_.clear();
}

}  // namespace kestrilo
