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
// (equal values, equal hashes; the NaNs and the two zeros of 'F' hashed as one), chosen so
// that the first row goes to the master; with no partition column, whole blocks go round-robin
// from the master on.
//
// The first row made ready on a pin fixes the pin's description for the run (PinDescription,
// shared by a box's instances, which must agree on it).
//
// Block path (engine boxes only, not part of ActionIO): a source whose rows are already raw
// rows (values back to back, row after row) hands them on as one block (rawRowsReady), and a
// sink reads whole runs of rows with their bytes (nextRun). Both keep the order and the
// lifetimes of the row path; blockPath() false (RunOptions::blockPath) turns them off.
//
// Thread safety: every call but the counters and inputCompletion comes from the instance's
// own thread. Counters are single-writer atomics read by the progress display; rows read
// inside a block are added when the block is left (at finish at the latest).

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/api/ActionItem.h"
#include "host/api/OneRow.h"
#include "host/run/FlowControl.h"

class ActionItem;

// The description of one output pin of a box, shared by its instances.
struct PinDescription {
  std::mutex mutex;
  std::shared_ptr<const RowMeta> meta;  // null until the first row
};

class InstanceIO final : public ActionIO {
 public:
  InstanceIO(FlowControl* flow, int node, QString boxId, std::size_t blockBytes,
             bool mustComputeFull, std::atomic<int>* runState);
  ~InstanceIO() override;
  InstanceIO(const InstanceIO&) = delete;
  InstanceIO& operator=(const InstanceIO&) = delete;

  // --- wiring, before the run starts
  void setPinCounts(int inputs, int outputs);
  void setInputChannels(int pin, std::vector<Channel*> channels, ActionItem* source);
  void setOutputDescription(int pin, PinDescription* description);
  void addSharedTarget(int pin, Channel* channel);
  void addRoutedTarget(int pin, std::vector<Channel*> perInstance, QString partition,
                       QString consumerBox);
  void setWaitsForMaster(bool waits) { waitsForMaster_ = waits; }
  void setBlockPath(bool on) { blockPath_ = on; }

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

  // --- block path (see the top)
  bool blockPath() const { return blockPath_; }
  // True when rawRowsReady may be used on the pin. Rows routed to a parallel box are still
  // copied one by one into its instances' blocks; shared targets get the block itself.
  bool takesRawRows(int pin) const;
  // Hands on `rows` rows of `bytes` bytes laid out as raw rows for the pin's description (the
  // output row's, fixed here when no row came before), after the rows made ready before.
  // REQUIRES: takesRawRows(pin); the values are well formed; the output row has its
  // description and at least one column.
  void rawRowsReady(int pin, std::unique_ptr<char[]> data, std::size_t bytes, int rows);
  // Rows of an input pin with their bytes, valid until the next read of the pin.
  struct RowRun {
    char* const* columns = nullptr;  // rows * columnCount pointers, row after row
    int rows = 0;
    int columnCount = 0;
    const char* bytes = nullptr;  // the values of the rows, back to back
    std::size_t byteCount = 0;
  };
  // True when nextRun may be used on the pin: its first row was read, it merges no channels
  // and has columns.
  bool givesRuns(int pin) const;
  // The rows of the current block after the last one read, else the next block whole; the
  // pin's current row becomes the run's last. False at the end of the pin.
  // REQUIRES: givesRuns(pin).
  bool nextRun(int pin, RowRun* run);

  // Hands on the last blocks, ends the outputs and drops the inputs. Call once, after the
  // last step.
  void finish();

  std::uint64_t rowsIn() const;
  std::uint64_t rowsOut() const;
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
    ActionItem* source = nullptr;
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
  };
  struct Routed {
    std::vector<Channel*> channels;
    std::vector<std::shared_ptr<RowBlock>> current;
    QString partition;
    QString consumerBox;
    int column = -1;
    std::uint64_t offset = 0;
    bool first = true;
    int turn = 0;
  };
  struct OutPin {
    OneRow row;
    PinDescription* description = nullptr;
    std::shared_ptr<const RowMeta> meta;
    std::vector<char> types;
    int columns = -1;
    std::vector<Channel*> shared;
    std::shared_ptr<RowBlock> current;
    std::vector<Routed> routed;
    std::atomic<std::uint64_t> rows{0};
  };

  bool startPin(InPin& pin, std::shared_ptr<RowBlock> first, int from);
  bool refill(InPin& pin, int channel);
  OneRow* nextRowSlow(int pin);
  OneRow* bind(InPin& pin, const Cursor& cursor);
  // Counts the rows walked on the fast path and points the cursor at the last one bound.
  static void settle(InPin& pin);
  int compareHeads(const InPin& pin, const Cursor& a, const Cursor& b) const;
  bool snapshot(int pin, OutPin& out);
  // Copies one row (value lengths in lengths_) to the instance of each routed target.
  bool route(OutPin& out, char* const* cols, std::size_t bytes);
  bool append(std::shared_ptr<RowBlock>* current, Channel* const* channels, int count,
              const OutPin& out, char* const* cols, std::size_t bytes);
  bool handOn(const std::shared_ptr<RowBlock>& block, Channel* const* channels, int count);
  void fail(const QString& message);

  FlowControl* flow_;
  int node_;
  QString boxId_;
  std::size_t blockBytes_;
  bool mustComputeFull_;
  std::atomic<int>* runState_;
  bool waitsForMaster_ = false;
  bool blockPath_ = true;
  bool stopped_ = false;
  std::vector<std::unique_ptr<InPin>> inputs_;
  std::vector<std::unique_ptr<OutPin>> outputs_;
  OneRow scratchRow_;
  std::vector<int> lengths_;
};
