/*
 * Walks a feed of time-ordered events, partition by partition, and produces one row of window
 * results per event. next() drives it: advance() moves the current position p_ and slides the
 * windows, lookAhead() reads on to the horizon when there are targets, updateTargets() judges what
 * was read, and writeRow() fills the cells. l_ is the last position loaded into the ring; while
 * pending_ is set, that event already belongs to the next partition. configure() must succeed
 * before the first next(), and a failure ends the run.
 */
#include "actions/aggregate/window/TimeWindowEngine.h"

#include <algorithm>
#include <bit>
#include <new>

#include "host/api/ColumnValue.h"

namespace kestrilo {

namespace {

// Compares bits, not values: a NaN with any other bit pattern is not a null.
bool isNull(double v) {
  return std::bit_cast<std::uint64_t>(v) == kNullFBits;
}

}  // namespace

// --- set-up

bool TimeWindowEngine::configure(const WindowPlan& plan, std::size_t initialCapacity) {
  plan_ = plan;
  const int variables = static_cast<int>(plan.variableOps.size());
  carriedOf_.assign(variables, -1);
  int carried = 0;
  // Variables with a time-weighted operation get consecutive indices into the record's carried
  // part; the others keep -1 and take no space there.
  for (int v = 0; v < variables; ++v)
    if (plan.variableOps[v] & kTimeWeightedOps) carriedOf_[v] = carried++;
  try {
    windows_.assign(plan.windows.size(), WindowState{});
    for (std::size_t w = 0; w < windows_.size(); ++w) windows_[w].bounds = plan.windows[w];
    // Laid out variable by variable: with 3 windows, variable 1 in window 2 is at 1 * 3 + 2 = 5.
    // Loops over the variables of one window therefore step by the number of windows.
    accumulators_.assign(variables * windows_.size(), WindowAccumulator{});
    for (int v = 0; v < variables; ++v) {
      for (std::size_t w = 0; w < windows_.size(); ++w) {
        WindowAccumulator& a = accumulators_[v * windows_.size() + w];
        a.configure(plan.variableOps[v], v, carriedOf_[v]);
        windows_[w].drifts |= a.drifts();
      }
    }
    targets_.assign(plan.targets, 0);
    current_.assign(2 + variables, nullF());
  } catch (const std::bad_alloc&) {
    return false;
  }
  p_ = 0;
  l_ = -1;
  soon_ = 1;
  started_ = pending_ = exhausted_ = finished_ = false;
  failure_ = Failure::kNone;
  return ring_.configure(variables, carried, plan.targets, plan.hasKey, initialCapacity);
}

void TimeWindowEngine::release() {
  ring_.release();
  std::vector<WindowState>().swap(windows_);
  std::vector<WindowAccumulator>().swap(accumulators_);
  std::vector<std::uint32_t>().swap(targets_);
  std::vector<double>().swap(current_);
}

// Setting finished_ makes the failure stick: later calls of next() return kFailed without touching
// the feed.
TimeWindowEngine::Step TimeWindowEngine::fail(Failure why) {
  failure_ = why;
  finished_ = true;
  return Step::kFailed;
}

// --- loading

std::int64_t TimeWindowEngine::oldestNeeded() const {
  // The flag count before P tells whether P itself is flagged.
  std::int64_t oldest = plan_.targets > 0 && p_ > 0 ? p_ - 1 : p_;
  for (const WindowState& w : windows_) oldest = std::min(oldest, w.lo);
  return oldest;
}

EventFeed::Read TimeWindowEngine::load(EventFeed& feed, std::int64_t position) {
  if (position > 0) {
    std::int64_t oldest = oldestNeeded();
    // The new event would land on the slot of one still needed. With 4 slots and oldest = 2,
    // position 6 maps to slot 2 again, and 6 - 2 >= 4 makes the ring grow first.
    if (position - oldest >= static_cast<std::int64_t>(ring_.capacity()) &&
        !ring_.grow(oldest, position - 1)) {
      failure_ = Failure::kMemory;
      return EventFeed::Read::kFailed;
    }
  }
  // Fetched after the possible grow(), which replaces the storage. The weight is preset to 1 for a
  // feed that does not write one.
  double* record = ring_.record(position);
  record[1] = 1.0;
  EventFeed::Read read = feed.read({record, ring_.flagCounts(position), ring_.key(position)});
  if (read == EventFeed::Read::kFailed) failure_ = Failure::kFeed;
  return read;
}

// Completes an event of the current partition loaded at `position` (> 0): its carried
// values and its running flag counts follow from the event before it.
bool TimeWindowEngine::acceptEvent(std::int64_t position) {
  // Equal times are accepted; a step back is refused, and both times are kept for the caller's
  // message.
  double t = ring_.time(position), before = ring_.time(position - 1);
  if (t < before) {
    disorderedTime_ = t;
    previousTime_ = before;
    return false;
  }
  // The last value that was not null is carried on: 5, null, 7 gives 5, 5, 7. Nulls at the start
  // of a partition stay null.
  for (std::size_t v = 0; v < carriedOf_.size(); ++v) {
    int c = carriedOf_[v];
    if (c < 0) continue;
    double x = ring_.value(position, static_cast<int>(v));
    *ring_.carriedSlot(position, c) = isNull(x) ? ring_.carried(position - 1, c) : x;
  }
  std::uint32_t* counts = ring_.flagCounts(position);
  const std::uint32_t* previous = ring_.flagCounts(position - 1);
  // Turns the event's own flag into a running count: flags 0, 1, 1 become 0, 1, 2. Position - 1
  // must be complete already, so events have to be accepted in order.
  for (int k = 0; k < plan_.targets; ++k) counts[k] += previous[k];
  return true;
}

// Positions restart at 0, where the event has no predecessor: its carried values are its own and
// its flag count needs no addition. Each window then holds just this event. The carried values are
// set before the accumulators are initialised from the ring.
void TimeWindowEngine::startPartition(EventFeed& feed, std::int64_t from, bool newPartition) {
  ring_.move(from, 0);
  if (newPartition) feed.startPartition();
  p_ = l_ = 0;
  soon_ = 1;
  pending_ = false;
  for (std::size_t v = 0; v < carriedOf_.size(); ++v)
    if (carriedOf_[v] >= 0) *ring_.carriedSlot(0, carriedOf_[v]) = ring_.value(0, int(v));
  for (WindowState& w : windows_) {
    w.lo = w.hi = 0;
    w.removed = 0;
  }
  for (WindowAccumulator& a : accumulators_) a.init(ring_, 0);
}

// --- stepping

TimeWindowEngine::Step TimeWindowEngine::advance(EventFeed& feed) {
  if (!started_) {
    EventFeed::Read read = load(feed, 0);
    if (read == EventFeed::Read::kFailed) return fail(failure_);
    if (read == EventFeed::Read::kEnd) {
      finished_ = true;
      return Step::kFinished;
    }
    started_ = true;
    startPartition(feed, 0, read == EventFeed::Read::kNewPartition);
    return Step::kRow;
  }
  // Events that lookAhead() has already loaded are used up before the feed is read again.
  if (p_ < lastOfPartition()) {
    ++p_;
    slide();
    return Step::kRow;
  }
  if (pending_) {
    startPartition(feed, l_, true);
    return Step::kRow;
  }
  if (exhausted_) {
    finished_ = true;
    return Step::kFinished;
  }
  // Reached when nothing was read ahead, as in a run without targets. The windows have not slid
  // yet, so load() still protects the events that slide() is about to remove.
  EventFeed::Read read = load(feed, l_ + 1);
  switch (read) {
    case EventFeed::Read::kFailed:
      return fail(failure_);
    case EventFeed::Read::kEnd:
      exhausted_ = finished_ = true;
      return Step::kFinished;
    case EventFeed::Read::kNewPartition:
      startPartition(feed, l_ + 1, true);
      return Step::kRow;
    case EventFeed::Read::kEvent:
      if (!acceptEvent(l_ + 1)) return fail(Failure::kTimeOrder);
      p_ = ++l_;
      slide();
      return Step::kRow;
  }
  return Step::kFinished;
}

TimeWindowEngine::Step TimeWindowEngine::lookAhead(EventFeed& feed) {
  const double limit = ring_.time(p_) + plan_.horizon;
  // Reads until one event lies beyond the limit. At time 10 with horizon 5 and later times 12, 15,
  // 16, it stops after loading 16, since 15 is still inside.
  while (!pending_ && !exhausted_ && (l_ <= p_ || ring_.time(l_) <= limit)) {
    EventFeed::Read read = load(feed, l_ + 1);
    switch (read) {
      case EventFeed::Read::kFailed:
        return fail(failure_);
      case EventFeed::Read::kEnd:
        exhausted_ = true;
        break;
      case EventFeed::Read::kNewPartition:
        // The event is stored but not passed to acceptEvent(): neither its time nor its carried
        // values and counts follow from the partition before it. startPartition() completes it
        // later.
        pending_ = true;
        ++l_;
        break;
      case EventFeed::Read::kEvent:
        if (!acceptEvent(l_ + 1)) return fail(Failure::kTimeOrder);
        ++l_;
        break;
    }
  }
  return Step::kRow;
}

TimeWindowEngine::Step TimeWindowEngine::next(EventFeed& feed) {
  if (finished_) return failure_ == Failure::kNone ? Step::kFinished : Step::kFailed;
  Step step = advance(feed);
  if (step != Step::kRow) return step;
  if (plan_.targets > 0) {
    step = lookAhead(feed);
    if (step != Step::kRow) return step;
    updateTargets();
  }
  writeRow();
  return Step::kRow;
}

// --- windows

void TimeWindowEngine::slide() {
  const double t = ring_.time(p_);
  const std::size_t count = windows_.size();
  for (std::size_t w = 0; w < count; ++w) {
    WindowState& win = windows_[w];
    const std::int64_t oldHi = win.hi, oldLo = win.lo;
    const std::int64_t oldN = oldHi - oldLo + 1;
    const double newest = t - win.bounds.start, oldest = t - win.bounds.end;
    while (win.hi < p_ && ring_.time(win.hi) < newest) ++win.hi;
    while (win.lo < win.hi && ring_.time(win.lo) <= oldest) ++win.lo;
    const std::int64_t moved = win.hi - oldHi;
    if (moved == 0 && win.lo == oldLo) continue;
    WindowAccumulator* acc = accumulators_.data() + w;  // none without variables
    const std::size_t variables = carriedOf_.size();
    const std::int64_t removed = win.lo - oldLo, held = win.hi - win.lo + 1;
    win.removed += removed;
    // A jump over more than half the window costs less rebuilt than updated; so does a slide
    // that removes more than remains, and rebuilding then also drops the rounding residue.
    if (2 * (moved - 1) > oldN || removed > held || (win.drifts && win.removed > 4 * held + 16)) {
      win.removed = 0;
      for (std::size_t v = 0; v < variables; ++v, acc += count) {
        acc->init(ring_, win.lo);
        for (std::int64_t q = win.lo + 1; q <= win.hi; ++q) acc->add(ring_, q);
        acc->settle(ring_, win.lo, win.hi);
      }
      continue;
    }
    // New events go in before old ones leave. The ring still holds the leaving ones, because their
    // positions were within the old bounds at the last load.
    for (std::size_t v = 0; v < variables; ++v, acc += count) {
      for (std::int64_t q = oldHi + 1; q <= win.hi; ++q) acc->add(ring_, q);
      for (std::int64_t r = oldLo; r < win.lo; ++r) acc->remove(ring_, r);
      acc->settle(ring_, win.lo, win.hi);
    }
  }
}

void TimeWindowEngine::updateTargets() {
  // Unless the input ended, l_ is the first event past the horizon or the next partition's first,
  // so it must not count.
  const std::int64_t end = (exhausted_ && !pending_) ? l_ + 1 : l_;  // one past the horizon
  const bool countCurrent = !plan_.excludeCurrentFromTarget && plan_.undefinedSpan == 0.0;
  const double t = ring_.time(p_);
  if (!countCurrent && plan_.undefinedSpan > 0.0) {
    // soon_ becomes the first later position at or after the end of the undefined span, or `end`.
    // Times do not decrease within a partition, so the search resumes where the previous row left
    // it.
    std::int64_t q = std::max(soon_, p_ + 1);
    const double limit = t + plan_.undefinedSpan;
    while (q < end && ring_.time(q) < limit) ++q;
    soon_ = q;
  }
  // Equal running counts mean no flag in between. With an undefined span of 2 and a horizon of 10,
  // a flag 1 after the current event gives null, one first seen at 2 gives 1, and none gives 0.
  for (int k = 0; k < plan_.targets; ++k) {
    const std::uint32_t atP = ring_.flagCount(p_, k);
    const std::uint32_t beforeP = p_ > 0 ? ring_.flagCount(p_ - 1, k) : 0;
    const bool flaggedHere = atP != beforeP;
    const bool flaggedAfter = ring_.flagCount(end - 1, k) != atP;
    std::uint32_t s;
    if (countCurrent) {
      s = (flaggedHere || flaggedAfter) ? 1 : 0;
    } else if (flaggedHere) {
      s = kNullK;
    } else if (plan_.undefinedSpan > 0.0 && ring_.flagCount(soon_ - 1, k) != atP) {
      s = kNullK;
    } else {
      s = flaggedAfter ? 1 : 0;
    }
    targets_[k] = s;
  }
}

void TimeWindowEngine::writeRow() {
  const double* record = ring_.record(p_);
  // Copies time, weight and the variables' values; current_ is sized to stop short of the carried
  // part.
  std::copy_n(record, current_.size(), current_.data());
  const std::size_t count = windows_.size();
  for (std::size_t w = 0; w < count; ++w) {
    WindowState& win = windows_[w];
    // Coverage is the time between the window's first and last event, not its nominal length: with
    // minCover 5, events from 3 to 7 span 4 and the count is null.
    const bool covered = ring_.time(win.hi) - ring_.time(win.lo) >= win.bounds.minCover;
    win.countCell = covered ? static_cast<double>(win.hi - win.lo + 1) : nullF();
    for (std::size_t v = 0; v < carriedOf_.size(); ++v)
      accumulators_[v * count + w].writeResults(ring_, win.lo, win.hi, covered);
  }
}

}  // namespace kestrilo
