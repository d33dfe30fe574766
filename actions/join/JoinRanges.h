#pragma once
// JoinRanges: Join's parallel path. The box's own thread cuts the sorted master at key
// boundaries into ranges of about `rangeBytes`, gives each range the slave rows that the merge
// would meet while it walks that range, and hands the range to a worker thread, which runs
// Join's own merge steps over it (RangeIO); the outputs go on in range order, so the output is
// the same rows in the same order as the one-thread merge, and the declared sort holds.
//
// Where a range may end: between two master rows P and C when both keys have a consistent
// place in the declared order (every 'K' and alphabetic text; 'F' but NaNs other than the
// default one and the null; under '0'/'9' a text that is null or converts to a number) and P
// comes strictly before C under the comparisons the merge makes (the kept form and the direct
// one). The slave rows of the range are those that the merge's own test at C's group start
// would pass over (the kept form in the lookup and group modes, the direct comparison of the
// master key in modes 2, 4, 8, 10), read from where the previous range stopped; the row that
// stops them stays unread for the next ranges.
//
// The last range runs on the box's own thread after every other range went on, reading the
// live pins after its copied rows, so that the end of the run (closeB, mode 0's last read,
// modes 1 and 7 ending with pin 1) is the one-thread merge's own. So does the rest of a run
// whose range finds no cut within maxRangeFactor * rangeBytes (one key group that large), and
// the rest of an inner join (modes 1, 7) once pin 1 has ended.
//
// Memory: at most workers * rangesPerWorker ranges in flight, each its master and slave rows
// and at most queuedBytes of output waiting (a worker waits for the box's thread beyond that).
// A range holds the engine's blocks its rows lie in where the engine can keep them (the run's
// owner), and copies the rows only where it cannot.
// A failed allocation in a worker stops the run with the box's error.
//
// Thread safety: step, start and the destructor on the box's thread; workers only read the
// Join they were made from (its prepared run state) and their own range.

#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/join/PinRuns.h"
#include "actions/join/RangeIO.h"
#include "actions/join/RangeRows.h"

class Join;

namespace kestrilo {

class JoinRanges {
 public:
  struct Tuning {
    bool enabled = true;  // false: every Join merges on its own thread alone
    // Ranges only pay where the engine takes raw rows (BlockIO): the merge's output then goes
    // on without a copy per row on the box's thread. True: ranges on any engine (tests).
    bool withoutBlocks = false;
    std::size_t rangeBytes = std::size_t{1} << 19;  // master bytes before a range seeks its cut
    std::size_t maxRangeFactor = 64;
    int workers = 0;  // 0: defaultWorkers()
    int rangesPerWorker = 2;
    std::size_t pieceBytes = std::size_t{1} << 18;   // output handed on at a time
    std::size_t queuedBytes = std::size_t{1} << 20;  // output a range may hold waiting
  };
  // The settings every later Join run takes (tests force the path on small inputs with them).
  static Tuning tuning();
  static void setTuning(const Tuning& tuning);
  static int defaultWorkers();
  // Whether a Join in this mode, on this engine, runs on ranges (modes 5 and 11 have no key
  // ranges).
  static bool appliesTo(const Join& join);

  // REQUIRES: `join` passed its first step's checks and described its output; its current
  // master row and the first row of each slave pin are those the first step read.
  explicit JoinRanges(Join& join);
  ~JoinRanges();
  JoinRanges(const JoinRanges&) = delete;
  JoinRanges& operator=(const JoinRanges&) = delete;

  // One step of the box: hands on output, gathers a range, or runs the last range. True at
  // the end (or when the run stopped).
  bool step();

 private:
  struct Range {
    RangeRows master;
    std::vector<RangeRows> slaves;  // one per slave pin
    std::deque<RangeRows::Chunk> pieces;
    std::size_t queued = 0;
    bool done = false;
  };
  struct Worker {
    std::unique_ptr<Join> merge;
    std::unique_ptr<RangeIO> io;
  };
  enum class Phase { kRanges, kLast, kDone };

  bool stepOnce();
  std::shared_ptr<Range> newRange();
  bool gather();  // true when the run stopped
  bool splitSlaves(Range& range, const char* cut);
  int splitOrder(const char* cut, const char* slaveKey) const;
  int splitEnd(const PinRuns& pin, int keyColumn, const char* cut) const;
  bool isCut(const char* before, const char* after);
  bool hasPlace(const char* key) const;
  bool slavesOver() const;
  void submit(std::shared_ptr<Range> range);
  void handOn(RangeRows::Chunk& piece);
  bool startLast();
  void workerLoop(Worker* worker);
  void joinRange(Worker& worker, Range& range);
  bool queuePiece(Range& range, RangeRows::Chunk&& piece);
  void fail(const QString& message);
  void stopWorkers();
  std::unique_ptr<Worker> makeWorker();

  Join& join_;
  Tuning tuning_;
  int workerCount_;
  bool advanceSplit_;   // the slave split compares the kept form of the cut key
  bool endsWithSlave_;  // modes 1 and 7
  char keyMeta_;
  bool numericSort_;
  bool integerSplit_;  // 'K' keys under '0' or '9': the slave split compares inline
  bool descending_;
  int masterKey_;
  std::vector<char> masterTypes_;
  std::vector<std::vector<char>> slaveTypes_;
  std::vector<char> outTypes_;
  std::vector<const RowMeta*> metas_;  // per input pin

  Phase phase_ = Phase::kRanges;
  std::shared_ptr<Range> filling_;
  const char* lastKey_ = nullptr;  // key of filling_'s last master row, null when it has none
  bool gathering_ = true;          // ranges still go to the workers
  bool masterEnded_ = false;       // pin 0 gave its end
  // The pins where the box's thread reads them; rows after `position` belong to later ranges.
  PinRuns master_;
  std::vector<PinRuns> slaves_;  // one per slave pin
  std::vector<char*> handPointers_;

  std::deque<std::shared_ptr<Range>> inFlight_;  // in range order; the box's thread only
  std::mutex mutex_;
  std::condition_variable workReady_;   // a range queued, or stopping
  std::condition_variable roomReady_;   // a range's waiting output shrank, or stopping
  std::condition_variable pieceReady_;  // a piece queued or a range done, or a failure
  std::deque<std::shared_ptr<Range>> queue_;
  bool stopping_ = false;
  bool failed_ = false;
  QString failure_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Worker> last_;
};

}  // namespace kestrilo
