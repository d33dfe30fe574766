/*
 * Runs IntervalJoin on whole tables through the harness and compares its output rows, headers, run
 * state and log texts with what is expected. The expected rows come either from a brute-force
 * model, which works them out while random tables are generated, or from hand-written golden cases
 * that each pin one rule. In both, an XML text configures the action, pin 0 takes the main table,
 * pin 1 takes the intervals or points, and the joined rows are read from output pin 0. The
 * remaining tests cover warnings, input that stops the run, failed allocation, description-only
 * passes, parallel runs and saving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "actions/join/IntervalJoin.h"
#include "storage/BigBlockAllocator.h"
#include "tests/actions/join/LookupChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;

namespace {

// --- generated tables against a plain model

// A slave entry of the model: an interval [lo, hi), or a point lo (mode 2).
struct Entry {
  double lo;
  double hi;
  QString row;  // its fields as the output shows them
  QString partition;
};

// The selected one of `candidates` (in the order given): the first with the extreme bound.
int select(const std::vector<Entry>& e, const std::vector<int>& candidates, int outputMode) {
  // With no candidates this -1 is what the caller gets. The result ends up as an index into the
  // entries, so callers check that there is a candidate first.
  int best = -1;
  for (int i : candidates) {
    if (best < 0) {
      best = i;
      continue;
    }
    // The comparisons are strict, so on a tie the earlier candidate stays. The order of the
    // candidates is therefore part of the result: adding order within one segment, segment order
    // in the final choice of mode 1. An outputMode of 0 falls into the last branch, but
    // modelMatches then leaves the choice unused.
    const bool beats = outputMode == 1   ? e[i].lo < e[best].lo
                       : outputMode == 2 ? e[i].lo > e[best].lo
                       : outputMode == 3 ? e[i].hi < e[best].hi
                                         : e[i].hi > e[best].hi;
    if (beats) best = i;
  }
  return best;
}

// The segments of the line the bounds of `e` cut, as their lower boundaries.
std::vector<double> segmentStarts(const std::vector<Entry>& e) {
  // The outer two values close the line on both sides, so there are at least two boundaries and
  // the stretches before the first and after the last bound are segments too. No generated
  // interval covers those, and modelMatches skips them.
  std::vector<double> b = {-1e300, 1e300};
  for (const Entry& x : e) {
    b.push_back(x.lo);
    b.push_back(x.hi);
  }
  std::sort(b.begin(), b.end());
  // unique drops only neighbouring duplicates, so the sort must come first. A duplicate left in
  // would make a segment of zero length.
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

// The matches of a main row, by brute force over the entries of its partition.
std::vector<int> modelMatches(int mode, int outputMode, const std::vector<Entry>& e, double low,
                              double high) {
  std::vector<int> found;
  // Mode 2 returns all its points whatever outputMode says, so an outputMode of 1 must give the
  // same rows there as 0.
  const bool selects = outputMode >= 1 && outputMode <= 4 && mode != 2;
  // Mode 0 looks up a single point, so high is checked only in the modes that use it. Nulls reach
  // the model as NaN and end here as well.
  if (!std::isfinite(low) || (mode != 0 && !std::isfinite(high))) return found;
  if (mode == 0) {
    for (int i = 0; i < static_cast<int>(e.size()); ++i)
      if (e[i].lo <= low && low < e[i].hi) found.push_back(i);
    // found is in adding order, so of several intervals with the same extreme bound the first one
    // added is chosen.
    if (selects && !found.empty()) return {select(e, found, outputMode)};
    return found;
  }
  if (mode == 2) {
    for (int i = 0; i < static_cast<int>(e.size()); ++i)
      if (low <= e[i].lo && e[i].lo < high) found.push_back(i);
    // The sort must be stable to keep equal points in adding order. For the points 7, 2, 1, 2 and
    // the main interval [2, 7), the second and the fourth entry are found, in that order.
    std::stable_sort(found.begin(), found.end(), [&](int a, int b) { return e[a].lo < e[b].lo; });
    return found;
  }
  // An empty main interval has to be turned away explicitly. With low = high = 4 and a segment [3,
  // 5), the test in the loop below would count the segment as touched and report its intervals.
  if (!(low < high)) return found;
  // Segment by segment over those [low, high) touches, each list in adding order.
  const std::vector<double> b = segmentStarts(e);
  // Holds one winner for each touched segment that has a covering interval, in ascending segment
  // order. The same entry may appear several times, which does not change the final choice.
  std::vector<int> firsts;
  // An interval that spans several segments is met in each of them, and this keeps it to one
  // output row. For main [4, 10) over A = [1, 5) and B = [3, 8), segment [3, 5) yields A and B,
  // and [5, 8) meets B again without adding it.
  std::vector<bool> met(e.size(), false);
  for (std::size_t s = 0; s + 1 < b.size(); ++s) {
    // Both sides are half-open, so a segment that ends exactly at low or starts exactly at high is
    // not touched.
    if (b[s + 1] <= low || b[s] >= high) continue;
    std::vector<int> covering;
    // Testing the segment's start is enough. Every bound is a cut, so no interval can begin or end
    // inside a segment, and one that holds the start covers the whole segment.
    for (int i = 0; i < static_cast<int>(e.size()); ++i)
      if (e[i].lo <= b[s] && b[s] < e[i].hi) covering.push_back(i);
    if (covering.empty()) continue;
    firsts.push_back(select(e, covering, outputMode));
    for (int i : covering)
      if (!met[i]) {
        met[i] = true;
        found.push_back(i);
      }
  }
  if (selects) {
    if (firsts.empty()) return {};
    // Choosing among the segment winners differs from choosing among all matches when bounds tie.
    // With outputMode 3, main [0, 10) and C = [3, 5), D = [1, 5), E = [4, 9), the winners are D,
    // C, C, E. D and C both end at 5, so D wins from the lowest segment although C was added
    // first.
    return {select(e, firsts, outputMode)};
  }
  return found;
}

struct Generated {
  Table master;
  Table slave;
  // Rows only, in the order of the main rows and, within one main row, in the model's order of
  // matches. The header is not part of it.
  QStringList expected;
  QString xml;
};

// Bounds on a grid of halves, so that points fall on bounds, intervals nest, overlap, repeat
// and some have equal bounds (discarded). Main values: the grid, nulls, NaN and far values.
Generated generate(int mode, int outputMode, bool partitioned, bool noMatchRows, unsigned seed) {
  // The standard fixes the sequence of mt19937 for a given seed, so the seed in a failure's trace
  // rebuilds the same tables. Adding, removing or reordering draws below changes every table.
  std::mt19937 rng(seed);
  // Values run from 0 to 19.5. Halves are exact in binary and short in decimal, so bounds and
  // points compare equal exactly, also after the trip through the row texts.
  auto grid = [&] { return static_cast<double>(rng() % 40) / 2.0; };
  const QStringList parts = {"a", "b", "c"};
  Generated g;
  g.slave = Table(mode == 2 ? "lo:F,tag:U,p:U" : "lo:F,hi:F,tag:U,p:U");
  std::map<QString, std::vector<Entry>> entries;
  const int slaveRows = 1 + static_cast<int>(rng() % 25);
  for (int i = 0; i < slaveRows; ++i) {
    // The width runs from 0 to 5.5, so some intervals already have equal bounds here, before the
    // next line forces more of them.
    double lo = grid(), hi = lo + static_cast<double>(rng() % 12) / 2.0;
    if (rng() % 8 == 0) hi = lo;  // discarded
    // Slave rows use only a and b while main rows also use c, so a partitioned run has main rows
    // whose partition does not exist on pin 1. Without partitions the draw is still made and gives
    // a.
    const QString p = parts[rng() % (partitioned ? 2 : 1)];
    const QString tag = QString("t%1").arg(i);
    const QString row = mode == 2 ? QString("%1,%2,%3").arg(lo).arg(tag, p)
                                  : QString("%1,%2,%3,%4").arg(lo).arg(hi).arg(tag, p);
    g.slave.addRow(row);
    // The row is already in the slave table, so the action sees it and has to discard it, while
    // the model leaves it out. In mode 2 only lo counts, so the entry is kept.
    if (mode != 2 && lo == hi) continue;
    // Without partitions all entries share the one key of a default QString. The lookup for the
    // main rows below must build its key the same way.
    entries[partitioned ? p : QString()].push_back(Entry{lo, hi, row, p});
  }
  const QString nulls = mode == 2 ? "\\N,\\N,\\N" : "\\N,\\N,\\N,\\N";
  bool anyInterval = false;
  for (const auto& [p, list] : entries) anyInterval = anyInterval || !list.empty();
  // When no interval is left and there are no partitions, the main rows are expected unchanged,
  // without any slave columns. With partitions the same situation is expected to give rows filled
  // up with nulls.
  const bool passThrough = mode != 2 && !partitioned && !anyInterval;

  g.master = Table("id:K,x:F,y:F,p:U");
  const QStringList specials = {"\\N", "nan", "-inf", "1e300", "-2e300"};
  for (int i = 0; i < 120; ++i) {
    QString xs = rng() % 12 == 0 ? specials[rng() % specials.size()] : QString::number(grid());
    const double x = xs == "\\N" ? NAN : xs.toDouble();
    // The offset runs from -1.5 to 5, which also gives empty and reversed main intervals. The cast
    // to int must come before the subtraction, since 0 - 3 in the generator's unsigned type would
    // wrap to a huge value. Next to 1e300 the offset is lost in rounding, so y equals x.
    const double y = x + static_cast<double>(static_cast<int>(rng() % 14) - 3) / 2.0;
    const QString p = parts[rng() % 3];
    const QString row = QString("%1,%2,%3,%4").arg(i).arg(xs).arg(y).arg(p);
    g.master.addRow(row);
    // Such rows have no null fields appended. Without outputRowWhenNoMatch nothing at all is
    // expected.
    if (passThrough) {
      if (noMatchRows) g.expected << row;
      continue;
    }
    const auto it = entries.find(partitioned ? p : QString());
    std::vector<int> found;
    // A partition that pin 1 does not have leaves found empty, so the row is treated like any
    // other without a match.
    if (it != entries.end()) found = modelMatches(mode, outputMode, it->second, x, y);
    for (int f : found) g.expected << row + "," + it->second[f].row;
    if (found.empty() && noMatchRows) g.expected << row + "," + nulls;
  }
  g.xml = QString(
              "<IntervalJoin mode='%1' outputMode='%2' outputRowWhenNoMatch='%3' "
              "mainLowKey='x' mainHighKey='y' slaveLowKey='lo' slaveHighKey='hi'%4/>")
              .arg(mode)
              .arg(outputMode)
              .arg(noMatchRows ? 1 : 0)
              .arg(partitioned ? " partitionColumnMaster='p' partitionColumnSlave='p' "
                                 "prefixSlave='s.'"
                               : "");
  return g;
}

// Covers 384 combinations: 160 each for modes 0 and 1, and 64 for mode 2, where only output modes
// 0 and 1 are run.
TEST(IntervalJoinTest, MatchesThePlainModelOnGeneratedTables) {
  for (int mode : {0, 1, 2})
    for (int outputMode = 0; outputMode <= 4; ++outputMode)
      for (bool partitioned : {false, true})
        for (bool noMatchRows : {true, false})
          for (unsigned seed = 1; seed <= 8; ++seed) {
            if (mode == 2 && outputMode > 1) continue;  // output modes do not apply to points
            SCOPED_TRACE(QString("mode %1 outputMode %2 partitioned %3 noMatchRows %4 seed %5")
                             .arg(mode)
                             .arg(outputMode)
                             .arg(partitioned)
                             .arg(noMatchRows)
                             .arg(seed)
                             .toStdString());
            // Multiplying by 31 keeps the seeds of the three modes apart. The output mode does not
            // enter the seed or the draws, so all output modes of a mode are tried on the same
            // tables.
            Generated g = generate(mode, outputMode, partitioned, noMatchRows, seed * 31 + mode);
            Box box = Box::make<IntervalJoin>(g.xml);
            Result r = box.run({g.master, g.slave});
            // An ASSERT leaves the whole test, so the first run with an error also ends the
            // remaining combinations.
            ASSERT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
            EXPECT_TRUE(harness::sameRows(r.pin(0), g.expected)) << g.slave.rowCount();
          }
}

// Output mode 0 can give several rows for a main row and 3 gives at most one from intervals, so
// both shapes are split over instances. The lone run is checked against the model too, since
// agreement between runs alone would not show that the rows are right.
TEST(IntervalJoinTest, ParallelInstancesGiveTheLoneRunsRows) {
  for (int mode : {0, 1, 2})
    for (int outputMode : {0, 3})
      for (bool partitioned : {false, true}) {
        SCOPED_TRACE(QString("mode %1 outputMode %2 partitioned %3")
                         .arg(mode)
                         .arg(outputMode)
                         .arg(partitioned)
                         .toStdString());
        Generated g = generate(mode, outputMode, partitioned, true, 77 + mode);
        Result alone = lookup_checks::expectParallelRunsGiveTheLoneRows<IntervalJoin>(
            g.xml, {g.master, g.slave}, "id");
        EXPECT_TRUE(harness::sameRows(alone.pin(0), g.expected));
      }
}

// --- golden cases

struct GoldenCase {
  const char* name;
  QString xml;
  // May carry a sort mark after the columns, as in the pass-through case, where the output header
  // is expected to keep it.
  const char* masterHeader;
  QStringList master;
  const char* slaveHeader;
  QStringList slave;
  const char* header;  // empty: no output row
  QStringList expected;
};

const char* kIntervals = "lo:F,hi:F,tag:U";
// Names all four keys although many cases lack some of the columns: mode 0 tables have no y and
// mode 2 tables no hi. Those cases expect no error, so a key the mode does not use must not be
// looked up. The attributes passed in must not repeat one of the four, as XML forbids duplicates.
QString joinXml(const QString& attributes) {
  return "<IntervalJoin mainLowKey='x' mainHighKey='y' slaveLowKey='lo' slaveHighKey='hi' " +
         attributes + "/>";
}

TEST(IntervalJoinTest, JoinsAsTheRulesSay) {
  const QStringList twoIntervals = {"1,5,A", "3,8,B"};
  // Intervals are half-open throughout: with [1, 5) and [3, 8), the point 5 finds only the second
  // and 8 finds none. When pin 1 leaves no interval, the output is pin 0 as it came, or nothing if
  // outputRowWhenNoMatch is 0.
  const GoldenCase cases[] = {
      {"mode 0: a point in two intervals, in adding order; bounds are half-open",
       joinXml(""),
       "x:F",
       {"3", "5", "8", "0.5"},
       kIntervals,
       twoIntervals,
       "x:F,lo:F,hi:F,tag:U",
       {"3,1,5,A", "3,3,8,B", "5,3,8,B", "8,\\N,\\N,\\N", "0.5,\\N,\\N,\\N"}},
      {"mode 0, outputMode 4: the largest upper bound",
       joinXml("outputMode='4'"),
       "x:F",
       {"3"},
       kIntervals,
       twoIntervals,
       "x:F,lo:F,hi:F,tag:U",
       {"3,3,8,B"}},
      {"mode 0, outputMode 1: the smallest lower bound, whatever the adding order",
       joinXml("outputMode='1'"),
       "x:F",
       {"4"},
       kIntervals,
       {"3,8,B", "1,5,A"},
       "x:F,lo:F,hi:F,tag:U",
       {"4,1,5,A"}},
      {"outputRowWhenNoMatch 0: no row without a match",
       joinXml("outputRowWhenNoMatch='0'"),
       "x:F",
       {"8", "4"},
       kIntervals,
       twoIntervals,
       "x:F,lo:F,hi:F,tag:U",
       {"4,1,5,A", "4,3,8,B"}},
      {"outputRowWhenNoMatch 0 holds with a selecting output mode too",
       joinXml("outputMode='2' outputRowWhenNoMatch='0'"),
       "x:F",
       {"9", "0", "2"},
       kIntervals,
       twoIntervals,
       "x:F,lo:F,hi:F,tag:U",
       {"2,1,5,A"}},
      {"mode 1: a main interval meets each overlapping interval once, by segment",
       joinXml("mode='1'"),
       "x:F,y:F",
       {"4,10", "5,6", "0,1"},
       kIntervals,
       {"1,5,A", "3,8,B"},
       "x:F,y:F,lo:F,hi:F,tag:U",
       {"4,10,1,5,A", "4,10,3,8,B", "5,6,3,8,B", "0,1,\\N,\\N,\\N"}},
      {"mode 1: an empty or reversed main interval matches nothing",
       joinXml("mode='1'"),
       "x:F,y:F",
       {"4,4", "6,2", "2,2.5"},
       kIntervals,
       {"1,5,A"},
       "x:F,y:F,lo:F,hi:F,tag:U",
       {"4,4,\\N,\\N,\\N", "6,2,\\N,\\N,\\N", "2,2.5,1,5,A"}},
      {"mode 1, outputMode 3: the smallest upper bound; equal ones: the lowest segment wins",
       joinXml("mode='1' outputMode='3'"),
       "x:F,y:F",
       {"0,10"},
       kIntervals,
       {"3,5,C", "1,5,D", "4,9,E"},
       "x:F,y:F,lo:F,hi:F,tag:U",
       {"0,10,1,5,D"}},
      {"mode 2: the points inside [low, high), ascending, equal ones in adding order",
       joinXml("mode='2'"),
       "x:F,y:F",
       {"2,7", "8,9"},
       "lo:F,tag:U",
       {"7,a", "2,b", "1,c", "2,d"},
       "x:F,y:F,lo:F,tag:U",
       {"2,7,2,b", "2,7,2,d", "8,9,\\N,\\N"}},
      {"far or non-finite main values match nothing",
       joinXml(""),
       "x:F",
       {"1e300", "2e300", "-2e300", "\\N", "inf"},
       kIntervals,
       {"-1e299,1e299,A"},
       "x:F,lo:F,hi:F,tag:U",
       {"1e300,\\N,\\N,\\N", "2e300,\\N,\\N,\\N", "-2e300,\\N,\\N,\\N", "\\N,\\N,\\N,\\N",
        "inf,\\N,\\N,\\N"}},
      {"bounds of any meta-type that converts; texts too",
       "<IntervalJoin mainLowKey='x' slaveLowKey='lo' slaveHighKey='hi'/>",
       "x:U",
       {"3", "7"},
       "lo:K,hi:U,tag:U",
       {"1,\" 5 \",A"},
       "x:U,lo:K,hi:U,tag:U",
       {"3,1,\" 5 \",A", "7,\\N,\\N,\\N"}},
      {"a listed column set, in list order, with a prefix",
       "<IntervalJoin mainLowKey='x' slaveLowKey='lo' slaveHighKey='hi' outputAllColumns='0' "
       "prefixSlave='s_'><i>tag</i><i>lo</i></IntervalJoin>",
       "x:F",
       {"2"},
       kIntervals,
       {"1,5,A"},
       "x:F,s_tag:U,s_lo:F",
       {"2,A,1"}},
      {"partition columns of the same name and no prefix: the slave's is _region",
       "<IntervalJoin mainLowKey='x' slaveLowKey='lo' slaveHighKey='hi' "
       "partitionColumnMaster='region' partitionColumnSlave='region'/>",
       "x:F,region:U",
       {"2,n", "2,s", "2,w"},
       "region:U,lo:F,hi:F",
       {"n,1,5", "s,0,3", "n,2,3"},
       "x:F,region:U,_region:U,lo:F,hi:F",
       {"2,n,n,1,5", "2,n,n,2,3", "2,s,s,0,3", "2,w,\\N,\\N,\\N"}},
      {"pin 1 empty: pin 0 passes through",
       joinXml(""),
       "x:F,v:U sort=x:0",
       {"1,a", "2,b"},
       kIntervals,
       {},
       "x:F,v:U sort=x:0",
       {"1,a", "2,b"}},
      {"pin 1 empty and outputRowWhenNoMatch 0: nothing",
       joinXml("outputRowWhenNoMatch='0'"),
       "x:F",
       {"1"},
       kIntervals,
       {},
       "",
       {}},
      {"every interval discarded: pin 0 passes through",
       joinXml(""),
       "x:F",
       {"1", "4"},
       kIntervals,
       {"4,4,A"},
       "x:F",
       {"1", "4"}},
      {"every interval discarded and outputRowWhenNoMatch 0: nothing",
       joinXml("outputRowWhenNoMatch='0'"),
       "x:F",
       {"1", "4"},
       kIntervals,
       {"4,4,A"},
       "",
       {}},
      {"empty pin 0: nothing", joinXml(""), "x:F", {}, kIntervals, {"1,2,A"}, "", {}},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<IntervalJoin>(c.xml);
    Result r = box.run({Table(c.masterHeader, c.master), Table(c.slaveHeader, c.slave)});
    EXPECT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.runState, kRunGoing);
    // With no output row the header is expected to be empty as well, not the joined column list.
    EXPECT_EQ(r.pin(0).header(), QString(c.header));
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    // The comparison works both ways: the warning must appear when pin 1 has no rows and pin 0 has
    // some, and must be absent otherwise. Intervals that were all discarded do not count as an
    // empty pin 1.
    EXPECT_EQ(r.logged(2, "No rows on pin 1?"), c.slave.isEmpty() && !c.master.isEmpty());
  }
}

TEST(IntervalJoinTest, EqualBoundsAreDiscardedWithAWarningUpToTheFiveHundredth) {
  QStringList slave = {"1,3,A"};
  // Both %1 are replaced by the one arg call, so the bounds are equal. The valid interval is row
  // 1, hence step i lands on row i + 2: 0.5 on row 2 and 498.5 on row 500.
  for (int i = 0; i < 600; ++i) slave << QString("%1,%1,x").arg(i + 0.5);
  Box box = Box::make<IntervalJoin>(joinXml(""));
  Result r = box.run({Table("x:F", {"2", "10.5"}), Table(kIntervals, slave)});
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.hasWarning, 1);
  const QStringList warnings = r.logTexts(2);
  // This count is 499 warnings about single rows plus the closing one, although 600 intervals are
  // discarded. It has to be an ASSERT because the checks below index up to 499.
  ASSERT_EQ(warnings.size(), 500);
  EXPECT_EQ(warnings[0],
            "Warning: lower and upper bounds are equal (0.5) on row 2 on pin 1: Discarding this "
            "interval.");
  EXPECT_EQ(warnings[498],
            "Warning: lower and upper bounds are equal (498.5) on row 500 on pin 1: Discarding "
            "this interval.");
  EXPECT_EQ(warnings[499],
            "Warnings: Some More Warnings (lower and upper bounds are equal) are not reported");
  // 10.5 is the bound of a discarded interval, so its null row shows that such an interval matches
  // nothing, not even its own bound.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"2,1,3,A", "10.5,\\N,\\N,\\N"}));
}

// Unlike equal bounds, which are only discarded, a reversed, null, infinite or unreadable bound
// ends the run. Rows in the messages count from 1, so the bad second row of the first case is
// reported as row 2.
TEST(IntervalJoinTest, BadInputStopsTheRun) {
  // Messages that stop the run are errors (level 1), also those that begin with "Warning".
  const lookup_checks::StopCase cases[] = {
      {"reversed bounds",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='hi'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2", "9,2"},
       1,
       "Error: lower bound is greater than upper bounds (9>2) on row 2 on pin 1."},
      {"a null lower bound",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='hi'/>",
       "k:K",
       "lo:F,hi:F",
       {"\\N,2"},
       1,
       "Warning: invalid lower bound on row 1 on pin 1."},
      {"an infinite upper bound",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='hi'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2", "1,inf"},
       1,
       "Warning: invalid upper bound on row 2 on pin 1."},
      {"a bound that is no number",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='hi'/>",
       "k:K",
       "lo:F,hi:U",
       {"1,abc"},
       1,
       "Error: column 'hi' on pin 1 is not a number on row 1: content is :'abc'"},
      {"a point that is not finite",
       "<IntervalJoin mode='2' mainLowKey='k' mainHighKey='k' "
       "slaveLowKey='pt'/>",
       "k:K",
       "pt:F",
       {"1", "nan"},
       1,
       "Warning: invalid (non-finite) number on row 2 on pin 1."},
      {"main low key missing",
       "<IntervalJoin mainLowKey='zz' slaveLowKey='lo' slaveHighKey='hi'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2"},
       1,
       "Cannot find column 'zz' on pin 0."},
      {"main high key missing",
       "<IntervalJoin mode='1' mainLowKey='k' mainHighKey='zz' "
       "slaveLowKey='lo' slaveHighKey='hi'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2"},
       1,
       "Cannot find column 'zz' on pin 0."},
      {"slave high key missing",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='zz'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2"},
       1,
       "Cannot find column 'zz' on pin 1."},
      {"only the slave partition column",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' "
       "slaveHighKey='hi' partitionColumnSlave='lo'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2"},
       1,
       "Additional nominal join is not properly defined"},
      {"master partition column missing",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' "
       "slaveHighKey='hi' partitionColumnMaster='zz' partitionColumnSlave='lo'/>",
       "k:K",
       "lo:F,hi:F",
       {"1,2"},
       1,
       "Cannot find column 'zz' on pin 0."},
      {"listed column missing",
       "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='hi' "
       "outputAllColumns='0'><i>hi</i><i>zz</i></IntervalJoin>",
       "k:K",
       "lo:F,hi:F",
       {"1,2"},
       1,
       "Cannot find column 'zz' on pin 1."},
  };
  for (const lookup_checks::StopCase& c : cases)
    lookup_checks::expectStopsTheRun<IntervalJoin>(c, 1);
}

// Exactly one error text is expected, with four instances as with one. Unlike the messages for pin
// 1, this one names no row.
TEST(IntervalJoinTest, MainValueThatIsNoNumberStopsTheRun) {
  for (int instances : {1, 4}) {
    SCOPED_TRACE(instances);
    Box box = Box::make<IntervalJoin>(joinXml(""));
    Result r = box.runParallel({Table("x:U", {"2", "abc", "3"}), Table(kIntervals, {"1,5,A"})},
                               instances, "x");
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.logTexts(1),
              QStringList({"Error: column 'x' on pin 0 is not a number: content is :'abc'"}));
  }
}

// A system whose mappings all fail, and whose sleeps do not wait.
void* failMapping(std::size_t) {
  return nullptr;
}
void noSleep(int) {}

TEST(IntervalJoinTest, FailedAllocationStopsTheRunWithAnError) {
  // The call hands back the system it replaces. That one has to be put back once the run is over,
  // or later tests in the same program would get the failing mappings.
  const kestrilo::BigBlockSystem previous =
      kestrilo::setBigBlockSystem(kestrilo::BigBlockSystem{&failMapping, &noSleep});
  Box box = Box::make<IntervalJoin>(joinXml(""));
  Result r = box.run({Table("x:F", {"1", "2"}), Table(kIntervals, {"0,5,A"})});
  // Restored before the checks, so a failing check cannot leave the replacement in place.
  kestrilo::setBigBlockSystem(previous);
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.logTexts(1),
            QStringList({"IntervalJoin: not enough memory for the table of pin 1."}));
  EXPECT_EQ(r.pin(0).rowCount(), 0);
}

TEST(IntervalJoinTest, UnknownModeFailsBeforeTheRun) {
  // The slave keys are left out as well, yet the mode is the only error expected.
  Box box = Box::make<IntervalJoin>("<IntervalJoin mode='3' mainLowKey='x'/>");
  Result r = box.run({Table("x:F", {"1"}), Table(kIntervals, {"1,2,A"})});
  EXPECT_TRUE(r.initFailed);
  EXPECT_EQ(r.logTexts(1), QStringList({"ERROR in 'IntervalJoin': mode='3' is not 0, 1 or 2."}));
}

TEST(IntervalJoinTest, DescriptionOnlyPassEmitsTheFirstRowWithNulls) {
  RunOptions describeOnly;
  // In this pass the action only has to describe its output. The first main value, 2, lies in [1,
  // 5), but the row is still expected with nulls in the slave columns and not with the match.
  describeOnly.mustComputeFull = false;
  const std::vector<Table> inputs = {Table("x:F,v:U", {"2,a", "3,b", "4,c", "5,d"}),
                                     Table(kIntervals, {"1,5,A"})};
  Box box = Box::make<IntervalJoin>(joinXml("prefixSlave='s_'"));
  Result r = box.run(inputs, describeOnly);
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.pin(0).header(), "x:F,v:U,s_lo:F,s_hi:F,s_tag:U");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"2,a,\\N,\\N,\\N"}));
  Box parallel = Box::make<IntervalJoin>(joinXml(""));
  Result p = parallel.runParallel(inputs, 4, "v", describeOnly);
  EXPECT_EQ(p.hasError, 0);
  // Only instances that described their output pin are checked. Each of those must give the full
  // header and exactly one row.
  for (const harness::InstanceResult& inst : p.instances)
    if (inst.pins[0].described) {
      EXPECT_EQ(inst.pins[0].header(), "x:F,v:U,lo:F,hi:F,tag:U");
      EXPECT_EQ(inst.pins[0].rowCount(), 1);
    }
}

TEST(IntervalJoinTest, ParallelRunsWithOnlyDiscardedIntervalsOrAnEmptyPinOne) {
  const Table master = lookup_checks::partitionedMaster(60, 5);
  // The first table has no rows at all and the second only an interval with equal bounds. Both
  // must pass pin 0 through: all 60 main rows over the instances together, under the unchanged
  // main header.
  for (const QStringList& slave : {QStringList(), QStringList({"3,3,A"})}) {
    SCOPED_TRACE(slave.join('|').toStdString());
    Box box = Box::make<IntervalJoin>(
        "<IntervalJoin mainLowKey='k' slaveLowKey='lo' slaveHighKey='hi'/>");
    Result r = box.runParallel({master, Table(kIntervals, slave)}, 4, "p");
    EXPECT_EQ(r.hasError, 0);
    EXPECT_EQ(r.rowsOfAllInstances(0).size(), 60);
    for (const harness::InstanceResult& inst : r.instances)
      if (inst.pins[0].described) {
        EXPECT_EQ(inst.pins[0].header(), "p:K,k:K");
      }
  }
}

TEST(IntervalJoinTest, CanAlwaysRunInParallel) {
  lookup_checks::expectCanRunInParallel<IntervalJoin>("<IntervalJoin/>", true);
}

// The version and the keys mainLowKey, slaveLowKey and slaveHighKey are written even when empty,
// while an empty mainHighKey is left out. The expected text also fixes the order of the
// attributes, with outputMode last, the escaping of special characters, and that an empty list
// item is kept.
TEST(IntervalJoinTest, SavesOnlyWhatDiffersFromTheDefaults) {
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<IntervalJoin/>",
       "<IntervalJoin version='2.08' mainLowKey='' slaveLowKey='' slaveHighKey=''/>\n"},
      {"<IntervalJoin mode='0' outputMode='0' outputRowWhenNoMatch='1' outputAllColumns='1' "
       "mainLowKey='x' mainHighKey='' slaveLowKey='a' slaveHighKey='b'/>",
       "<IntervalJoin version='2.08' mainLowKey='x' slaveLowKey='a' slaveHighKey='b'/>\n"},
      {"<IntervalJoin mode='1' outputMode='3' outputRowWhenNoMatch='0' outputAllColumns='0' "
       "mainLowKey='x&amp;' mainHighKey='y' slaveLowKey='a' slaveHighKey='b' "
       "partitionColumnMaster='p' partitionColumnSlave='q' prefixSlave='s&lt;'>"
       "<i>a</i><i/></IntervalJoin>",
       "<IntervalJoin version='2.08' mode='1' outputRowWhenNoMatch='0' outputAllColumns='0'"
       " mainLowKey='x&amp;' mainHighKey='y' slaveLowKey='a' slaveHighKey='b'"
       " partitionColumnMaster='p' partitionColumnSlave='q' prefixSlave='s&lt;' outputMode='3'>"
       "\n  <i>a</i><i/>\n</IntervalJoin>\n"},
  };
  for (const Case& c : cases) lookup_checks::expectSavesAs<IntervalJoin>(c.xml, c.saved);
}

}  // namespace
