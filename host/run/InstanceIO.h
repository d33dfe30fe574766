#pragma once
// InstanceIO: what the runner gives one action instance: its input pins (reading blocks from
// channels, merging the outputs of a box's parallel instances) and its output pins (copying
// rows into blocks, routing rows to the instances of a parallel consumer).
//
// Input rows point into the current block: a row stays valid until the next read of its pin.
// A pin read from several channels (the instances of a parallel box) takes blocks as they
// come, or, when the pin's description declares a sort the engine can compare, merges the
// channels row by row in that order (ties go to the lower instance). The merged pin declares
// only the part of the sort it keeps.
//
// Output rows are copied at rowReady into the pin's current block (values back to back, one
// pointer array per row); full blocks go to every shared channel of the pin. A routed target
// (pin 0 of a parallel consumer) gets rows by the hash of the partition column's encoded value
// (equal values, equal hashes; the NaNs and the two zeros of 'F' hashed as one). The mapping
// from hash to instance is the consumer box's (PartitionRoute), shared by every instance that
// feeds it, and fixed by the first row any of them routes, which goes to the master. With no
// partition column, whole blocks go round-robin from the master on.
//
// The first row made ready on a pin fixes the pin's description for the run (PinDescription,
// shared by a box's instances, which must agree on it). A pin that made no row when its
// instance finishes takes the description of its output row, when the action gave it one,
// so that a consumer reads it at the end of the pin (inputDescription). A later row whose
// description has other columns, names or meta-types stops the run.
//
// Block path (BlockIO, host/api/BlockIO.h): a source whose rows are already raw rows hands
// them on as one block (rawRowsReady), a box that appends columns hands on the rows it read
// with only the new values (appendedRunReady), and a reader takes whole runs of rows with their
// bytes (nextRun). A block for a routed target is cut into one view per instance (its rows'
// pointers, no value copied), views of consecutive blocks gathered to about a block's size
// and handed on in the blocks' order. All keep the order and the lifetimes of the row path;
// setBlockPath(false) (RunOptions::blockPath) turns them off: blockIO() is then null.
//
// Completion: the instance's own thread publishes its action's computeCompletion
// (publishCompletion); readers of its output (inputCompletion) and the progress display read
// the published value, never the action.
//
// Thread safety: every call but the counters, completion() and inputCompletion comes from the
// instance's own thread. Counters and completion are single-writer atomics read by the
// progress display; rows read inside a block are added when the block is left (at finish at
// the latest).

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"
#include "host/api/OneRow.h"
#include "host/run/FlowControl.h"
#include "host/run/RowObserver.h"
#include "host/run/RowRouting.h"

// The description of one output pin of a box, shared by its instances.
struct PinDescription {
  std::mutex mutex;
  std::shared_ptr<const RowMeta> meta;  // null until the first row
};

// How the rows of a parallel box's pin 0 are dealt to its instances by the partition value:
// one per consumer box, shared by every producer instance. Instance = (hash + offset) % N;
// the first row routed, by whichever producer, sets the offset so that it goes to the master.
struct PartitionRoute {
  QString partition;  // the column; empty: whole blocks round-robin
  QString consumerBox;
  QString consumerType;
  std::atomic<std::int64_t> offset{-1};  // -1 until the first row
};

class InstanceIO final : public ActionIO, public BlockIO, public PreparedBlockSink {
 public:
  // `boxType` names the box in its messages.
  InstanceIO(FlowControl* flow, int node, QString boxType, std::size_t blockBytes,
             bool mustComputeFull, std::atomic<int>* runState);
  ~InstanceIO() override;
  InstanceIO(const InstanceIO&) = delete;
  InstanceIO& operator=(const InstanceIO&) = delete;

  // --- wiring, before the run starts
  void setPinCounts(int inputs, int outputs);
  // `sources`: the instances that feed the pin, whose published completion it reports;
  // `description`: the producer's output pin's, read when the pin ends without a row.
  void setInputChannels(int pin, std::vector<Channel*> channels,
                        std::vector<const InstanceIO*> sources,
                        PinDescription* description = nullptr);
  void setOutputDescription(int pin, PinDescription* description);
  void addSharedTarget(int pin, Channel* channel);
  // REQUIRES: `route` outlives the run.
  void addRoutedTarget(int pin, std::vector<Channel*> perInstance, PartitionRoute* route);
  void setWaitsForMaster(bool waits) { waitsForMaster_ = waits; }
  // The action whose hasError a failure here sets.
  void setOwner(ActionItem* owner) { owner_ = owner; }
  // REQUIRES: setPinCounts done.
  void setObserver(RowObserver* observer);
  void setBlockPath(bool on) { blockPath_ = on; }
  // Whether appendedRunReady is offered (takesAppendedRuns); on by default.
  void setAppendedRuns(bool on) { appendedRuns_ = on; }
  // Every input row is copied to memory of its own, freed at the next read of its pin (a
  // test setting: a sanitizer build then catches an action that keeps a row past its life).
  // No runs are given then.
  void setPrivateRows(bool on) { privateRows_ = on; }

  // --- ActionIO
  OneRow* nextRow(int pin) override {
    if (static_cast<std::size_t>(pin) < inputs_.size()) {
      InPin& p = *inputs_[pin];
      if (p.fast != p.fastEnd) {
        p.row.bindColumns(p.fast, p.width);
        p.fast += p.width;
        return &p.row;
      }
    }
    return nextRowSlow(pin);
  }
  OneRow* currentRow(int pin) override;
  OneRow* outputRow(int pin) override;
  void rowReady(int pin) override;
  bool mustComputeFull() const override { return mustComputeFull_; }
  float inputCompletion(int pin) const override;
  const RowMeta* inputDescription(int pin) override;
  BlockIO* blockIO() override { return blockPath_ ? this : nullptr; }

  // --- BlockIO (see the top)
  bool takesRawRows(int pin) const override;
  void rawRowsReady(int pin, std::unique_ptr<char[]> data, std::size_t bytes, int rows) override;
  bool givesRuns(int pin) const override;
  bool takesAppendedRuns(int pin) const override { return appendedRuns_ && takesRawRows(pin); }
  void appendedRunReady(int pin, const RowRun& run, std::unique_ptr<char[]> data, std::size_t bytes,
                        int added) override;
  // The rows of the current block after the last one read, else the next block whole.
  bool nextRun(int pin, RowRun* run) override;

  // --- PreparedBlockSink (host/run/RowRouting.h)
  std::shared_ptr<const RowMeta> preparedMeta(int pin) const override;
  std::vector<RoutedCut> preparedCuts(int pin) const override;
  void preparedBlockReady(int pin, PreparedBlock prepared) override;

  // --- completion (see the top)
  void publishCompletion(float completion) {
    completion_.store(completion, std::memory_order_relaxed);
  }
  float completion() const { return completion_.load(std::memory_order_relaxed); }

  // Hands on the last blocks, ends the outputs and drops the inputs. Call once, after the
  // last step.
  void finish();

  std::uint64_t rowsIn() const;
  std::uint64_t rowsOut() const;
  std::uint64_t rowsIn(int pin) const;
  std::uint64_t rowsOut(int pin) const;
  int node() const { return node_; }

 private:
  struct Cursor {
    std::shared_ptr<RowBlock> block;
    int row = 0;
    bool done = false;
  };
  struct SortKey {
    int column;
    char metaType;
    SortType sort;
  };
  struct InPin {
    std::vector<Channel*> channels;
    std::vector<const InstanceIO*> sources;
    PinDescription* description = nullptr;  // the producer's, for a pin without rows
    std::shared_ptr<const RowMeta> emptyMeta;
    std::vector<Cursor> cursors;  // one per channel when merging, else cursors[0]
    bool started = false;
    bool ended = false;
    bool merge = false;
    bool hasCurrent = false;
    int next = 0;  // round-robin start
    int last = -1;
    OneRow row;
    std::shared_ptr<const RowMeta> meta;
    std::vector<SortKey> keys;
    std::atomic<std::uint64_t> rows{0};
    // Rows of the current unmerged block after the one bound, walked without the slow path;
    // `counted` is where rows stopped being counted (they are added to `rows` in settle).
    char** fast = nullptr;
    char** fastEnd = nullptr;
    char** counted = nullptr;
    int width = 0;
    std::unique_ptr<char[]> privateValues;  // the current row's copy (setPrivateRows)
    std::vector<char*> privateColumns;
  };
  struct Routed {
    std::vector<Channel*> channels;
    std::vector<std::shared_ptr<RowBlock>> current;
    PartitionRoute* route = nullptr;
    int column = -1;
    std::uint64_t offset = 0;  // the route's, once read
    bool first = true;
    int turn = 0;
  };
  struct OutPin {
    OneRow row;
    PinDescription* description = nullptr;
    std::shared_ptr<const RowMeta> meta;
    // The last row descriptions found to agree with meta (an action that passes the rows of
    // several pins on in turn alternates between theirs).
    std::array<const RowMeta*, 4> accepted{};
    int nextAccepted = 0;
    std::vector<char> types;
    int columns = -1;
    std::vector<Channel*> shared;
    std::shared_ptr<RowBlock> current;
    std::vector<Routed> routed;
    std::atomic<std::uint64_t> rows{0};
    std::uint64_t observeLeft = 0;  // rows still to show the observer
  };

  bool startPin(InPin& pin, std::shared_ptr<RowBlock> first, int from);
  // The keys of the declared sort a merge of several channels can compare; *kept: the
  // description with only that part of the sort (the description itself when all of it).
  static std::vector<SortKey> mergeKeys(const std::shared_ptr<const RowMeta>& meta,
                                        std::shared_ptr<const RowMeta>* kept);
  // Gives each output pin that made no row the description of its output row.
  void publishEmptyDescriptions();
  bool refill(InPin& pin, int channel);
  OneRow* nextRowSlow(int pin);
  OneRow* bind(InPin& pin, const Cursor& cursor);
  // Counts the rows walked on the fast path and points the cursor at the last one bound.
  static void settle(InPin& pin);
  int compareHeads(const InPin& pin, const Cursor& a, const Cursor& b) const;
  bool snapshot(int pin, OutPin& out);
  // A row whose description is not the one last accepted: agrees with the pin's, or fails.
  bool acceptDescription(int pin, OutPin& out);
  // Copies one row (value lengths in lengths_) to the instance of each routed target.
  bool route(OutPin& out, char* const* cols, std::size_t bytes);
  bool append(std::shared_ptr<RowBlock>* current, Channel* const* channels, int count,
              const OutPin& out, char* const* cols, std::size_t bytes);
  bool handOn(const std::shared_ptr<RowBlock>& block, Channel* const* channels, int count);
  // Hands the pending blocks on first (their rows came before), then the block and its parts.
  void handOnPrepared(int pin, OutPin& out, PreparedBlock& prepared);
  // The routing offset of the target, fixed by the first row of the pin.
  std::uint64_t routeOffset(Routed& target, std::uint64_t firstHash);
  std::vector<RoutedCut> cutsOf(const OutPin& out, const RowMeta& meta) const;
  void fail(const QString& message);

  FlowControl* flow_;
  ActionItem* owner_ = nullptr;
  RowObserver* observer_ = nullptr;
  int node_;
  QString boxType_;
  std::size_t blockBytes_;
  bool appendedRuns_ = true;
  bool mustComputeFull_;
  std::atomic<int>* runState_;
  bool waitsForMaster_ = false;
  bool blockPath_ = true;
  bool privateRows_ = false;
  bool stopped_ = false;
  std::atomic<float> completion_{-1.0f};
  std::vector<std::unique_ptr<InPin>> inputs_;
  std::vector<std::unique_ptr<OutPin>> outputs_;
  OneRow scratchRow_;
  std::vector<int> lengths_;
};
