#pragma once
// TimeWindowEngine: the streaming core of TimeAggregate. It pulls events from a feed one by
// one, keeps the recent events of the current partition in an EventRing, slides every window
// of the plan along the stream, keeps each variable's aggregates per window up to date
// (WindowAccumulator), looks ahead for targets, and fills fixed output cells once per event.
//
// Use: configure(plan), then next(feed) again and again; each kRow means the cells describe
// the next event, in input order; kFinished after the last; kFailed stops (failure() says
// why). The cells' addresses are fixed from configure() to release().
//
// Positions count the events of a partition from 0. With targets, the engine reads ahead of
// the current event P until the first event later than t + H (t the time of P), the first
// event of the next partition, or the end; that event stays loaded for the steps after.
// Target value of P, for each target (1, 0, or null as 4294967295):
//   - counting the current event (excludeCurrentFromTarget false and U = 0): 1 when P or an
//     event after it within the horizon is flagged, else 0;
//   - otherwise: null when P itself is flagged, or when a flagged event after P lies before
//     t + U (U > 0); else 1 when an event after P within the horizon is flagged, else 0.
// Each row's value depends only on the events around it: no value carries over from the row
// before.
//
// Rounding: a window is rebuilt from its events, instead of updated, after a jump over more
// than half of it, when a slide removes more events than remain, and, for moments and
// regressions, once it has removed four times the events it holds; each costs at most the
// events removed since, so the cost per event stays constant.
//
// Storage: the ring holds the events from the oldest window start (or P) to the newest event
// read; it doubles when full, so its size follows the events a window or the horizon holds,
// not the span of their times. Cost per event is constant in the window length: every event
// is added to and removed from each accumulator once, except rebuilds after a jump over more
// than half a window.
//
// Not thread-safe: one engine per instance.

#include <cstdint>
#include <string>
#include <vector>

#include "actions/aggregate/window/EventRing.h"
#include "actions/aggregate/window/WindowAccumulator.h"
#include "actions/aggregate/window/WindowPlan.h"

namespace kestrilo {

// Where the engine's events come from.
class EventFeed {
 public:
  enum class Read { kEvent, kNewPartition, kEnd, kFailed };
  // Where one event goes: record[0] its time, record[1] its weight (1.0 when unweighted),
  // record[2 + v] the value of variable v (the null double when absent); flags[k] 1 when the
  // event is flagged for target k, else 0; key (null when keys are not kept) its encoded key.
  struct Slot {
    double* record;
    std::uint32_t* flags;
    std::string* key;
  };
  // Fills `slot` with the next event. kNewPartition: the event does not belong to the current
  // partition (every event does so that opens one); kFailed: the feed reported why.
  virtual Read read(const Slot& slot) = 0;
  // The event last reported as kNewPartition becomes the current partition's first.
  virtual void startPartition() = 0;

 protected:
  ~EventFeed() = default;
};

class TimeWindowEngine {
 public:
  enum class Step { kRow, kFinished, kFailed };
  enum class Failure { kNone, kFeed, kMemory, kTimeOrder };

  TimeWindowEngine() = default;
  TimeWindowEngine(const TimeWindowEngine&) = delete;
  TimeWindowEngine& operator=(const TimeWindowEngine&) = delete;

  // False when the first storage cannot be had. `initialCapacity`: first ring size (events).
  bool configure(const WindowPlan& plan, std::size_t initialCapacity = 256);
  void release();

  Step next(EventFeed& feed);
  Failure failure() const { return failure_; }
  // Time of the event that broke the order, and of the one before it (kTimeOrder).
  double disorderedTime() const { return disorderedTime_; }
  double previousTime() const { return previousTime_; }

  // --- output cells, valid from configure() to release()
  const double* result(int variable, int window, WindowOp op) const {
    return accumulators_[variable * windows_.size() + window].cell(op);
  }
  const double* count(int window) const { return &windows_[window].countCell; }
  const std::uint32_t* target(int k) const { return &targets_[k]; }
  const double* currentValue(int variable) const { return &current_[2 + variable]; }
  const double* time() const { return &current_[0]; }
  const double* weight() const { return &current_[1]; }
  // The current event's encoded key; valid until the next call of next().
  const std::string* key() { return plan_.hasKey ? ring_.key(p_) : nullptr; }

  std::size_t capacity() const { return ring_.capacity(); }

 private:
  struct WindowState {
    TimeWindow bounds;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    std::int64_t removed = 0;  // events removed since the accumulators were last rebuilt
    bool drifts = false;       // an accumulator of the window keeps moments or regressions
    double countCell = 0.0;
  };

  Step advance(EventFeed& feed);
  EventFeed::Read load(EventFeed& feed, std::int64_t position);
  bool acceptEvent(std::int64_t position);
  void startPartition(EventFeed& feed, std::int64_t from, bool newPartition);
  Step lookAhead(EventFeed& feed);
  void slide();
  void writeRow();
  void updateTargets();
  std::int64_t oldestNeeded() const;
  std::int64_t lastOfPartition() const { return pending_ ? l_ - 1 : l_; }
  Step fail(Failure why);

  WindowPlan plan_;
  EventRing ring_;
  std::vector<WindowState> windows_;
  std::vector<WindowAccumulator> accumulators_;  // [variable * windows + window]
  std::vector<int> carriedOf_;                   // per variable, -1 without time weighting
  std::vector<std::uint32_t> targets_;
  std::vector<double> current_;  // time, weight, values of the current event

  std::int64_t p_ = 0;     // current event
  std::int64_t l_ = -1;    // newest loaded event
  std::int64_t soon_ = 1;  // first event after P not before t + U
  bool started_ = false;
  bool pending_ = false;    // the event at l_ opens the next partition
  bool exhausted_ = false;  // the feed has no more events
  bool finished_ = false;
  Failure failure_ = Failure::kNone;
  double disorderedTime_ = 0.0;
  double previousTime_ = 0.0;
};

}  // namespace kestrilo
