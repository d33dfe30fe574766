/*
 * Pulls rows out of TimeWindowEngine and checks them, mostly against a brute-force model that
 * works from the same plan and events. A VectorFeed hands stored events to the engine, and
 * runAndCompare calls next() until the engine finishes, reading results in the order in which the
 * model wrote them. The events come from a seeded random generator or from small tables, some with
 * expected numbers worked out by hand. Each run makes its own engine and feed, since a feed only
 * moves forward through its events.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "actions/aggregate/window/TimeWindowEngine.h"
#include "host/api/ColumnValue.h"
#include "tests/actions/aggregate/WindowModel.h"

using kestrilo::EventFeed;
using kestrilo::opBit;
using kestrilo::TimeWindowEngine;
using kestrilo::WindowOp;
using kestrilo::WindowPlan;
using window_model::Event;

namespace {

// Sets one bit for each op, from bit 0 to bit kOpCount - 1. The result loops below test the same
// bits with 1u << op.
constexpr unsigned kAllOps = (1u << kestrilo::kOpCount) - 1;
const double kNull = kestrilo::nullF();
const double kInf = std::numeric_limits<double>::infinity();

// Hands out stored events, reporting a new partition at every change of partition number.
class VectorFeed : public EventFeed {
 public:
  explicit VectorFeed(const std::vector<Event>& events) : events_(events) {}
  // The event is consumed and written to the slot even when kNewPartition is returned, so the
  // caller already holds the first event of the new partition. The record is laid out as time,
  // weight, then the values from index 2.
  Read read(const Slot& slot) override {
    if (next_ == events_.size()) return Read::kEnd;
    const Event& e = events_[next_++];
    slot.record[0] = e.time;
    slot.record[1] = e.weight;
    for (std::size_t v = 0; v < e.values.size(); ++v) slot.record[2 + v] = e.values[v];
    for (std::size_t k = 0; k < e.flags.size(); ++k) slot.flags[k] = e.flags[k];
    // next_ has already moved on, so the key is this event's own index: the first event gets "0".
    if (slot.key) *slot.key = std::to_string(next_ - 1);
    // Without started_, a first event in partition 0 would match the initial current_ and be
    // reported as a plain event.
    if (started_ && e.partition == current_) return Read::kEvent;
    pending_ = e.partition;
    return Read::kNewPartition;
  }
  // Only this call makes the pending partition current. Until it comes, read() keeps answering
  // kNewPartition for further events of that partition.
  void startPartition() override {
    started_ = true;
    current_ = pending_;
    ++partitionsStarted;
  }
  std::size_t read() const { return next_; }
  int partitionsStarted = 0;

 private:
  // Held by reference, so the vector must outlive the feed.
  const std::vector<Event>& events_;
  std::size_t next_ = 0;
  bool started_ = false;
  int current_ = 0, pending_ = 0;
};

// Sums agree to rounding; deviations and slopes are square roots and quotients of what removals
// leave, so their rounding residue shows more (a deviation of exactly 0 may come out 1e-7).
bool sameDouble(double engine, double model, double tolerance = 1e-7) {
  std::uint64_t a = std::bit_cast<std::uint64_t>(engine), b = std::bit_cast<std::uint64_t>(model);
  // Null is known by its exact bits and is tested before NaN and the numeric comparison, so a null
  // matches nothing but another null.
  if (a == kestrilo::kNullFBits || b == kestrilo::kNullFBits) return a == b;
  if (std::isnan(engine) || std::isnan(model)) return std::isnan(engine) && std::isnan(model);
  // Infinities need plain equality, which also checks the sign: the difference of two equal
  // infinities is NaN and would fail the test below.
  if (std::isinf(engine) || std::isinf(model)) return engine == model;
  // The tolerance is absolute near zero and relative for large values: at 1e-7, a model value of 0
  // allows 1e-7 and one of 1000 allows about 1e-4.
  return std::fabs(engine - model) <= tolerance * (1.0 + std::fabs(model));
}

std::string show(double d) {
  if (std::bit_cast<std::uint64_t>(d) == kestrilo::kNullFBits) return "null";
  std::ostringstream s;
  s.precision(17);
  s << d;
  return s.str();
}

// Runs the engine over the events and compares every row with the model; returns the rows.
std::vector<window_model::Row> runAndCompare(const WindowPlan& plan,
                                             const std::vector<Event>& events,
                                             std::size_t capacity = 256,
                                             std::size_t* maxCapacity = nullptr) {
  std::vector<window_model::Row> expected = window_model::expectedRows(plan, events);
  TimeWindowEngine engine;
  // EXPECT rather than ASSERT, because the fatal gtest macros need a function that returns void.
  EXPECT_TRUE(engine.configure(plan, capacity));
  VectorFeed feed(events);
  std::size_t row = 0;
  bool failed = false;
  const int windows = static_cast<int>(plan.windows.size());
  for (;;) {
    TimeWindowEngine::Step step = engine.next(feed);
    if (step != TimeWindowEngine::Step::kRow) {
      EXPECT_EQ(step, TimeWindowEngine::Step::kFinished);
      break;
    }
    if (row >= expected.size()) {
      ADD_FAILURE() << "more rows than events";
      break;
    }
    const window_model::Row& want = expected[row];
    // Index into the model's flat results, which run by variable, window and op. It advances only
    // for selected ops, so these loops must keep the nesting order used by the model.
    std::size_t r = 0;
    for (std::size_t v = 0; v < plan.variableOps.size(); ++v) {
      EXPECT_TRUE(sameDouble(*engine.currentValue(int(v)), want.current[v]));
      for (int w = 0; w < windows; ++w) {
        for (int op = 0; op < kestrilo::kOpCount; ++op) {
          if (!(plan.variableOps[v] & (1u << op))) continue;
          double got = *engine.result(int(v), w, WindowOp(op));
          bool rough =
              op == kestrilo::kOpStdDev || op == kestrilo::kOpStdDevW || op == kestrilo::kOpSlope;
          if (!sameDouble(got, want.results[r], rough ? 1e-5 : 1e-7)) {
            failed = true;
            ADD_FAILURE() << "row " << row << " variable " << v << " window " << w << " op " << op
                          << ": engine " << show(got) << ", model " << show(want.results[r]);
          }
          ++r;
        }
      }
    }
    for (int w = 0; w < windows; ++w) {
      bool same = sameDouble(*engine.count(w), want.counts[w]);
      EXPECT_TRUE(same) << "row " << row << " window " << w;
      failed |= !same;
    }
    for (int k = 0; k < plan.targets; ++k) {
      EXPECT_EQ(*engine.target(k), want.targets[k]) << "row " << row << " target " << k;
      failed |= *engine.target(k) != want.targets[k];
    }
    EXPECT_EQ(*engine.time(), events[row].time);
    // The old value is read here, so the caller must set it before the call.
    if (maxCapacity) *maxCapacity = std::max(*maxCapacity, engine.capacity());
    // Stops at the first row with a wrong result, count or target instead of reporting every later
    // row too. The checks after the loop are then skipped.
    if (failed) return expected;
    ++row;
  }
  EXPECT_EQ(row, events.size());
  EXPECT_EQ(feed.read(), events.size());
  return expected;
}

struct StreamShape {
  int partitions;
  int events;
  double nullShare;
  double nanShare;  // NaN and infinities
  double bigJumpShare;
  bool weighted;
};

// Builds a stream whose times never go backwards within a partition. Times, weights and plain
// values are multiples of 0.5 or 0.25, which doubles hold exactly.
std::vector<Event> generate(std::mt19937& rng, const StreamShape& shape, int variables,
                            int targets) {
  std::vector<Event> events;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double steps[] = {0.0, 0.5, 1.0, 1.0, 2.0, 3.0};
  int partition = 0;
  double t = 0;
  for (int i = 0; i < shape.events; ++i) {
    // The first event always opens a partition; later ones do so with probability partitions /
    // events. With 4 and 800 that is 0.005, or about four more changes over the stream.
    if (i == 0 || unit(rng) < double(shape.partitions) / shape.events) {
      // The step is 1, 2 or 3 modulo 5, so the number always differs from the one before: 3 can
      // become 4, 0 or 1.
      partition = (partition + 1 + int(rng() % 3)) % 5;  // may come back to an earlier one
      t = std::floor(unit(rng) * 20) - 10;
    } else if (unit(rng) < shape.bigJumpShare) {
      t += 1000 + std::floor(unit(rng) * 5000);
    } else {
      // One step in six is 0, which gives runs of events with equal times.
      t += steps[rng() % 6];
    }
    Event e;
    e.partition = partition;
    e.time = t;
    e.weight = shape.weighted ? 0.5 * double(1 + rng() % 6) : 1.0;
    for (int v = 0; v < variables; ++v) {
      double roll = unit(rng);
      // The cast to int comes before the subtraction, which would otherwise wrap around as
      // unsigned. The range is -25 to 25 in quarters.
      double x = double(int(rng() % 201) - 100) / 4;
      // One roll picks the kind of value: with shares 0.1 and 0.08, a roll below 0.1 gives null,
      // one below 0.18 gives a NaN or an infinity, and the rest keep the number.
      if (roll < shape.nullShare)
        x = kNull;
      else if (roll < shape.nullShare + shape.nanShare)
        x = (const double[]){kestrilo::defaultNaN(), kInf, -kInf,
                             std::numeric_limits<double>::quiet_NaN()}[rng() % 4];
      e.values.push_back(x);
    }
    for (int k = 0; k < targets; ++k) e.flags.push_back(unit(rng) < 0.1 ? 1 : 0);
    events.push_back(e);
  }
  return events;
}

WindowPlan plan(std::vector<kestrilo::TimeWindow> windows, std::vector<unsigned> ops) {
  WindowPlan p;
  p.windows = std::move(windows);
  p.variableOps = std::move(ops);
  return p;
}

// --- generated streams against the model

TEST(TimeWindowEngineTest, MatchesTheModelOnGeneratedStreams) {
  // Each window is given as start, end and minimum cover. A window of 0 to 0.25 holds one event,
  // as distinct times lie at least 0.5 apart. The window {0, 8, 8} is never covered: events at
  // least 8 old have left it, so its span stays below 8 and its results are null.
  struct Case {
    const char* name;
    StreamShape shape;
    std::vector<kestrilo::TimeWindow> windows;
    std::size_t capacity;
  } cases[] = {
      {"one partition, plain values", {1, 600, 0.0, 0.0, 0.0, false}, {{0, 15, 0}}, 256},
      {"windows of one event", {3, 600, 0.1, 0.0, 0.0, false}, {{0, 0.25, 0}, {0, 1, 0}}, 256},
      {"several windows with starts",
       {4, 800, 0.1, 0.0, 0.01, true},
       {{0, 10, 0}, {5, 30, 0}, {2, 3, 0}},
       256},
      {"window longer than the stream", {1, 500, 0.1, 0.0, 0.0, false}, {{0, 1e9, 0}}, 4},
      {"big jumps take the rebuild path",
       {2, 800, 0.1, 0.0, 0.1, true},
       {{0, 50, 0}, {10, 200, 0}},
       256},
      {"NaN and infinities leave the window",
       {3, 800, 0.1, 0.08, 0.0, true},
       {{0, 6, 0}, {0, 40, 0}},
       256},
      {"minimum cover", {3, 600, 0.1, 0.0, 0.02, false}, {{0, 20, 10}, {0, 8, 8}}, 256},
      {"growth from a tiny ring", {2, 1500, 0.05, 0.02, 0.0, true}, {{0, 300, 0}}, 2},
      {"equal times only", {2, 300, 0.1, 0.0, 0.0, false}, {{0, 0.5, 0}, {0, 1, 0}}, 8},
  };
  unsigned seed = 20261223;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed++);
    std::vector<Event> events = generate(rng, c.shape, 3, 0);
    // Integer division squeezes the times into equal groups without changing their order: 0 to 49
    // become 0 and 50 to 99 become 1.
    if (std::string(c.name) == "equal times only")
      for (Event& e : events) e.time = double(int(e.time) / 50);
    // The variables select different ops, so a slip in the layout of the flat results would show
    // up as a mismatch.
    WindowPlan p = plan(c.windows, {kAllOps, opBit(kestrilo::kOpSum) | opBit(kestrilo::kOpMin),
                                    opBit(kestrilo::kOpSumW) | opBit(kestrilo::kOpMax)});
    runAndCompare(p, events, c.capacity);
  }
}

TEST(TimeWindowEngineTest, TargetsMatchTheModel) {
  // An undefined span above 0 overrides excludeCurrent = false. With span 10 and horizon 4, each
  // target in reach also lies inside the span, so the result is null or 0 but never 1.
  struct Case {
    const char* name;
    double horizon;
    double undefinedSpan;
    bool excludeCurrent;
  } cases[] = {
      {"excluding the current event", 5, 0, true},
      {"counting the current event", 5, 0, false},
      {"undefined span before a target", 8, 3, true},
      {"undefined span, current not excluded", 8, 3, false},
      {"span longer than the horizon", 4, 10, true},
      {"long horizon", 200, 0, true},
  };
  unsigned seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed++);
    std::vector<Event> events = generate(rng, {4, 900, 0.1, 0.0, 0.01, false}, 1, 3);
    WindowPlan p = plan({{0, 10, 0}}, {opBit(kestrilo::kOpSum)});
    p.targets = 3;
    p.horizon = c.horizon;
    p.undefinedSpan = c.undefinedSpan;
    p.excludeCurrentFromTarget = c.excludeCurrent;
    // The capacity of 2 makes storage grow while events are still being looked up ahead for the
    // targets.
    runAndCompare(p, events, 2);
  }
}

// --- small cases

TEST(TimeWindowEngineTest, EdgeCases) {
  // In the first case, the row at time 20 drops events up to 20 - 15 = 5 and keeps 10 and 20,
  // giving count 2 and sum 2 + 4 = 6. Under minimum cover 15, the row at 10 spans only 10 and is
  // null, while the row at 20 spans 20 and sums to 3.
  struct Case {
    const char* name;
    std::vector<double> times;
    std::vector<double> values;
    kestrilo::TimeWindow window;
    unsigned ops;
    std::vector<std::vector<double>> expected;  // per row, the selected results in op order
  } cases[] = {
      {"window 15 over 0, 10, 20",
       {0, 10, 20},
       {1, 2, 4},
       {0, 15, 0},
       opBit(kestrilo::kOpSum) | opBit(kestrilo::kOpCountNN),
       {{1, 1}, {2, 3}, {2, 6}}},
      {"equal times: the second row holds the first event only",
       {5, 5},
       {1, 2},
       {0, 10, 0},
       opBit(kestrilo::kOpSum),
       {{1}, {1}}},
      {"minimum cover 50 % of 30",
       {0, 10, 20},
       {1, 1, 1},
       {0, 30, 15},
       opBit(kestrilo::kOpSum),
       {{kNull}, {kNull}, {3}}},
      {"only nulls",
       {0, 1},
       {kNull, kNull},
       {0, 10, 0},
       opBit(kestrilo::kOpCountNN) | opBit(kestrilo::kOpMin) | opBit(kestrilo::kOpMax) |
           opBit(kestrilo::kOpMean) | opBit(kestrilo::kOpStdDev),
       {{0, kNull, kNull, 0, kNull}, {0, kNull, kNull, 0, kNull}}},
      {"one event: time-weighted results and slope null",
       {3},
       {2},
       {0, 10, 0},
       opBit(kestrilo::kOpSumW) | opBit(kestrilo::kOpMeanW) | opBit(kestrilo::kOpStdDevW) |
           opBit(kestrilo::kOpSlope),
       {{kNull, kNull, kNull, kNull}}},
      {"an infinity leaves the window",
       {0, 1, 2, 3},
       {kInf, 1, 2, 3},
       {0, 1.5, 0},
       opBit(kestrilo::kOpSum) | opBit(kestrilo::kOpMean),
       {{kInf, kInf}, {kInf, kInf}, {3, 1.5}, {5, 2.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> events;
    for (std::size_t i = 0; i < c.times.size(); ++i)
      events.push_back({0, c.times[i], 1.0, {c.values[i]}, {}});
    WindowPlan p = plan({c.window}, {c.ops});
    TimeWindowEngine engine;
    ASSERT_TRUE(engine.configure(p));
    VectorFeed feed(events);
    for (std::size_t row = 0; row < c.expected.size(); ++row) {
      ASSERT_EQ(engine.next(feed), TimeWindowEngine::Step::kRow);
      std::size_t r = 0;
      for (int op = 0; op < kestrilo::kOpCount; ++op) {
        if (!(c.ops & (1u << op))) continue;
        double got = *engine.result(0, 0, WindowOp(op));
        EXPECT_TRUE(sameDouble(got, c.expected[row][r]))
            << "row " << row << " op " << op << ": " << show(got);
        ++r;
      }
    }
    EXPECT_EQ(engine.next(feed), TimeWindowEngine::Step::kFinished);
    // The same plan also goes through the model, which ties the model to the hand-worked numbers
    // as well.
    runAndCompare(p, events);
  }
}

TEST(TimeWindowEngineTest, StorageFollowsTheEventsNotTheTimes) {
  // 300 events 0.1 apart in a window of 50: the ring grows past its first slots and the last
  // row's window holds them all.
  std::vector<Event> events;
  // The last event is at 29.9, well inside the window of 50, so none of the 300 ever leaves.
  for (int i = 0; i < 300; ++i) events.push_back({0, i * 0.1, 1.0, {1.0}, {}});
  std::size_t capacity = 0;
  runAndCompare(plan({{0, 50, 0}}, {opBit(kestrilo::kOpCountNN)}), events, 100, &capacity);
  EXPECT_GE(capacity, 300u);
  EXPECT_LE(capacity, 512u);

  // Huge windows and huge jumps in time over few events keep the ring small.
  std::vector<Event> sparse;
  for (int i = 0; i < 50; ++i) sparse.push_back({0, i * 1e12, 1.0, {double(i)}, {}});
  capacity = 0;
  WindowPlan p = plan({{0, 1e15, 0}}, {opBit(kestrilo::kOpSum)});
  p.targets = 1;
  p.horizon = 1e15;
  // The model reads one flag per target from each event, so the flags must be there before the run
  // with targets = 1.
  for (Event& e : sparse) e.flags = {1};
  runAndCompare(p, sparse, 256, &capacity);
  EXPECT_EQ(capacity, 256u);
}

TEST(TimeWindowEngineTest, TimeGoingBackwardsStops) {
  // Fields are partition, time, weight, values and flags. The third event goes from time 6 back to
  // 4 within partition 0.
  std::vector<Event> events = {{0, 5, 1, {1}, {}}, {0, 6, 1, {1}, {}}, {0, 4, 1, {1}, {}}};
  TimeWindowEngine engine;
  ASSERT_TRUE(engine.configure(plan({{0, 10, 0}}, {opBit(kestrilo::kOpSum)})));
  VectorFeed feed(events);
  EXPECT_EQ(engine.next(feed), TimeWindowEngine::Step::kRow);
  EXPECT_EQ(engine.next(feed), TimeWindowEngine::Step::kRow);
  EXPECT_EQ(engine.next(feed), TimeWindowEngine::Step::kFailed);
  EXPECT_EQ(engine.failure(), TimeWindowEngine::Failure::kTimeOrder);
  EXPECT_EQ(engine.disorderedTime(), 4);
  EXPECT_EQ(engine.previousTime(), 6);
  // A new partition may start earlier.
  events[2].partition = 1;
  TimeWindowEngine again;
  ASSERT_TRUE(again.configure(plan({{0, 10, 0}}, {opBit(kestrilo::kOpSum)})));
  runAndCompare(plan({{0, 10, 0}}, {opBit(kestrilo::kOpSum)}), events);
}

TEST(TimeWindowEngineTest, EmptyFeedFinishesAtOnce) {
  std::vector<Event> none;
  TimeWindowEngine engine;
  ASSERT_TRUE(engine.configure(plan({{0, 10, 0}}, {opBit(kestrilo::kOpSum)})));
  VectorFeed feed(none);
  EXPECT_EQ(engine.next(feed), TimeWindowEngine::Step::kFinished);
  // Asking again after the end must give the same answer.
  EXPECT_EQ(engine.next(feed), TimeWindowEngine::Step::kFinished);
}

}  // namespace
