// Join against its plain reference model on generated sorted tables: every mode, every key
// meta-type and sort type, duplicates on both sides, missing keys, nulls, empty pins; each
// table merged on one thread, and again on key ranges as small as a row on worker threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "actions/join/Join.h"
#include "actions/join/JoinRanges.h"
#include "tests/actions/join/JoinReferenceModel.h"
#include "tests/actions/join/RunsEngine.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;
using joinmodel::KeyOrder;
using joinmodel::Row;
using kestrilo::JoinRanges;

namespace {

// The ways a Join may run: on its own thread alone; on ranges of a row, pieces of output of a
// row and workers that wait for the box's thread after a few rows; on ranges of a few rows
// that give up after a few more (the rest of the run merged on the box's thread).
struct PathCase {
  const char* name;
  JoinRanges::Tuning tuning;
};

std::vector<PathCase> paths() {
  JoinRanges::Tuning alone;
  alone.enabled = false;
  JoinRanges::Tuning rows;
  rows.withoutBlocks = true;  // the harness passes rows one by one
  rows.rangeBytes = 1;
  rows.maxRangeFactor = 1 << 20;  // a range never gives up for want of a cut
  rows.workers = 3;
  rows.pieceBytes = 1;
  rows.queuedBytes = 40;
  JoinRanges::Tuning pairs = rows;
  pairs.rangeBytes = 30;
  pairs.workers = 2;
  pairs.maxRangeFactor = 3;
  pairs.pieceBytes = 50;
  return {{"one thread", alone}, {"ranges of a row", rows}, {"ranges of a few rows", pairs}};
}

// The paths but the one thread alone.
std::vector<PathCase> rangePaths() {
  std::vector<PathCase> all = paths();
  all.erase(all.begin());
  return all;
}

class ScopedTuning {
 public:
  explicit ScopedTuning(const JoinRanges::Tuning& t) : saved_(JoinRanges::tuning()) {
    JoinRanges::setTuning(t);
  }
  ~ScopedTuning() { JoinRanges::setTuning(saved_); }

 private:
  JoinRanges::Tuning saved_;
};

// Key values worth meeting: missing values, nulls, the default NaN, -0, texts that order
// differently as numbers and as text, the empty text.
QStringList keyDomain(const KeyOrder& order, int mode) {
  if (order.meta == 'K')
    return {"0", "1", "2", "3", "7", "12", "20", "100", "2147483648", "4294967294", "4294967295"};
  if (order.meta == 'F') return {"\\N", "nan", "-1e300", "-1.5", "-0", "0", "0.5", "2", "10"};
  if (order.alphabetic()) return {"\\N", "", "A", "Ab", "a", "ab", "b", "10", "9", "12"};
  // Modes 2, 4 and 10 compare a master text that is no number by the value its conversion
  // failed with, which is not where the declared order puts it: only numbers and nulls there.
  if (mode == 2 || mode == 4 || mode == 10) return {"\\N", "1", "1.0", "2", "9", "10", "-3"};
  return {"\\N", "", "x", "1", "1.0", "2", "9", "10", "-3"};
}

std::vector<Row> sortedTable(std::mt19937& rng, const KeyOrder& order, const QStringList& domain,
                             int rows, const char* tag) {
  std::vector<Row> table;
  std::uniform_int_distribution<int> pick(0, domain.size() - 1);
  // A narrow key range per table makes duplicates and keys missing on one side likely.
  const int low = pick(rng);
  const int width = 1 + pick(rng) % 5;
  for (int i = 0; i < rows; ++i) {
    const QString key = domain[(low + pick(rng) % width) % domain.size()];
    table.push_back({key, QString("%1%2").arg(tag).arg(i), QString::number(i)});
  }
  std::stable_sort(table.begin(), table.end(), [&](const Row& a, const Row& b) {
    return order.compareRanks(order.rank(a[0], false), order.rank(b[0], false)) < 0;
  });
  return table;
}

QStringList texts(const std::vector<Row>& table) {
  QStringList out;
  for (const Row& r : table) out.append(r.join(","));
  return out;
}

TEST(JoinModelTest, EveryModeMatchesTheModel) {
  const KeyOrder orders[] = {{'K', '0'}, {'K', '9'}, {'K', 'A'}, {'K', 'Z'}, {'F', '0'},
                             {'F', '9'}, {'U', '0'}, {'U', '9'}, {'U', 'A'}, {'U', 'Z'}};
  const int sizes[][2] = {{0, 5}, {5, 0}, {1, 1}, {8, 3}, {3, 8}, {20, 20}, {30, 25}};
  for (int mode = 0; mode < 12; ++mode) {
    for (const KeyOrder& order : orders) {
      const QStringList domain = keyDomain(order, mode);
      const QString masterHeader =
          QString("k:%1,a:U,c:K sort=k:%2").arg(order.meta).arg(order.sort);
      const QString slaveHeader = QString("k:%1,b:U,d:K sort=k:%2").arg(order.meta).arg(order.sort);
      for (int seed = 0; seed < 4; ++seed) {
        for (const auto& size : sizes) {
          std::mt19937 rng(1000 * mode + 37 * seed + size[0] + 7 * size[1] + order.sort);
          const std::vector<Row> m = sortedTable(rng, order, domain, size[0], "m");
          const std::vector<Row> s = sortedTable(rng, order, domain, size[1], "s");
          const bool closeB = seed % 2 == 1;
          SCOPED_TRACE(QString("mode %1, %2 %3, seed %4, closeB %5\nmaster %6\nslave %7")
                           .arg(mode)
                           .arg(order.meta)
                           .arg(order.sort)
                           .arg(seed)
                           .arg(closeB)
                           .arg(texts(m).join(" | "), texts(s).join(" | "))
                           .toStdString());
          const QString xml =
              QString("<Join joinMode='%1' keyA='k'%2><SlaveKeys><i>k</i></SlaveKeys></Join>")
                  .arg(mode)
                  .arg(closeB ? " closeB='1'" : "");
          const QStringList expected = joinmodel::expectedRows(mode, order, m, s, 3, 3);
          // One seed on every path, the others on one thread alone.
          const std::vector<PathCase> ways =
              seed == 0 ? paths() : std::vector<PathCase>{paths()[0]};
          for (const PathCase& path : ways) {
            SCOPED_TRACE(path.name);
            ScopedTuning tuning(path.tuning);
            Box box = Box::make<Join>(xml);
            Result r = box.run({Table(masterHeader, texts(m)), Table(slaveHeader, texts(s))});
            ASSERT_TRUE(harness::sameRows(r.pin(0), expected));
            ASSERT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
          }
        }
      }
    }
  }
}

// Many key groups, so that the ranges of the parallel path are many and short: the key domain
// of each order widened to dozens of values, the special ones kept.
QStringList wideDomain(const KeyOrder& order, int mode) {
  QStringList domain = keyDomain(order, mode);
  for (int i = 0; i < 40; ++i) {
    if (order.meta == 'K' || order.meta == 'F' || !order.alphabetic())
      domain.append(QString::number(i * 3 + (order.meta == 'F' ? 0.25 : 0)));
    else
      domain.append(QString("k%1").arg(i, 2, 10, QChar('0')));
  }
  domain.removeDuplicates();
  return domain;
}

std::vector<Row> wideTable(std::mt19937& rng, const KeyOrder& order, const QStringList& domain,
                           int rows, const char* tag) {
  std::vector<Row> table;
  std::uniform_int_distribution<int> pick(0, domain.size() - 1);
  for (int i = 0; i < rows; ++i)
    table.push_back({domain[pick(rng)], QString("%1%2").arg(tag).arg(i), QString::number(i)});
  std::stable_sort(table.begin(), table.end(), [&](const Row& a, const Row& b) {
    return order.compareRanks(order.rank(a[0], false), order.rank(b[0], false)) < 0;
  });
  return table;
}

// One case over wide tables: every mode with each order, two seeds (the second with closeB).
struct WideCase {
  int mode;
  KeyOrder order;
  int seed;
  Table master;
  Table slave;
  QString xml;
  QStringList expected;
};

// Calls `check` with the case under a trace naming it; masters of `masterRows[seed]` rows,
// slaves of `slaveRows[seed]`.
template <class Check>
void forEachWideCase(const std::vector<KeyOrder>& orders, unsigned salt, const int masterRows[2],
                     const int slaveRows[2], Check check) {
  for (int mode = 0; mode < 12; ++mode) {
    for (const KeyOrder& order : orders) {
      const QStringList domain = wideDomain(order, mode);
      for (int seed = 0; seed < 2; ++seed) {
        std::mt19937 rng(salt + 100 * mode + 10 * seed + order.sort);
        const std::vector<Row> m = wideTable(rng, order, domain, masterRows[seed], "m");
        const std::vector<Row> s = wideTable(rng, order, domain, slaveRows[seed], "s");
        SCOPED_TRACE(QString("mode %1, %2 %3, seed %4")
                         .arg(mode)
                         .arg(order.meta)
                         .arg(order.sort)
                         .arg(seed)
                         .toStdString());
        const WideCase c{
            mode,
            order,
            seed,
            Table(QString("k:%1,a:U,c:K sort=k:%2").arg(order.meta).arg(order.sort), texts(m)),
            Table(QString("k:%1,b:U,d:K sort=k:%2").arg(order.meta).arg(order.sort), texts(s)),
            QString("<Join joinMode='%1' keyA='k'%2><SlaveKeys><i>k</i></SlaveKeys></Join>")
                .arg(mode)
                .arg(seed == 1 ? " closeB='1'" : ""),
            joinmodel::expectedRows(mode, order, m, s, 3, 3)};
        check(c);
      }
    }
  }
}

TEST(JoinModelTest, ManyKeyGroupsMatchTheModelOnRanges) {
  const int masterRows[] = {60, 90};
  const int slaveRows[] = {30, 60};
  forEachWideCase({{'K', '0'},
                   {'K', '9'},
                   {'K', 'A'},
                   {'K', 'Z'},
                   {'F', '0'},
                   {'F', '9'},
                   {'U', '0'},
                   {'U', '9'},
                   {'U', 'A'},
                   {'U', 'Z'}},
                  7000, masterRows, slaveRows, [](const WideCase& c) {
                    for (const PathCase& path : rangePaths()) {
                      SCOPED_TRACE(path.name);
                      ScopedTuning tuning(path.tuning);
                      Box box = Box::make<Join>(c.xml);
                      Result r = box.run({c.master, c.slave});
                      ASSERT_TRUE(harness::sameRows(r.pin(0), c.expected));
                      ASSERT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
                    }
                  });
}

// The same tables on an engine that gives runs of rows and takes raw rows: the ranges read
// the runs in place and hand their output on as raw rows.
TEST(JoinModelTest, RangesOverRunsOfRowsMatchTheModel) {
  const int masterRows[] = {50, 90};
  const int slaveRows[] = {20, 60};
  forEachWideCase(
      {{'K', '0'}, {'K', 'Z'}, {'F', '9'}, {'U', '0'}, {'U', 'A'}}, 9000, masterRows, slaveRows,
      [](const WideCase& c) {
        for (const PathCase& path : rangePaths()) {
          SCOPED_TRACE(path.name);
          ScopedTuning tuning(path.tuning);
          joinmodel::RunsEngine engine({&c.master, &c.slave}, 17 * c.seed + c.mode, 1 + 4 * c.seed);
          ASSERT_TRUE(joinmodel::runOnEngine<Join>(&engine, c.xml));
          ASSERT_TRUE(
              harness::sameRows(engine.rows(), joinmodel::canonicalRows(engine, c.expected)));
          // Rows that came through the workers, where a range could end.
          const bool ranged = c.mode != 5 && c.mode != 11 && c.mode != 1 && c.mode != 7;
          if (path.tuning.rangeBytes == 1 && ranged) {
            EXPECT_GT(engine.rawRows(), 0);
          }
        }
      });
}

// A run stopped by another box while ranges are in flight: the join ends at once, its workers
// with it, and nothing after the stop is more than what was in flight.
TEST(JoinModelTest, RangesEndWhenTheRunStops) {
  const int masterRows[] = {400, 400};
  const int slaveRows[] = {200, 200};
  forEachWideCase({{'K', '0'}, {'U', 'A'}}, 11000, masterRows, slaveRows, [](const WideCase& c) {
    if (c.mode == 5 || c.mode == 11 || c.expected.size() < 40) return;
    JoinRanges::Tuning t = rangePaths()[0].tuning;
    t.queuedBytes = 1 << 20;
    ScopedTuning tuning(t);
    joinmodel::RunsEngine engine({&c.master, &c.slave}, c.mode, 5);
    engine.abortAfter(10 + 7 * c.seed);
    EXPECT_FALSE(joinmodel::runOnEngine<Join>(&engine, c.xml, true));
    EXPECT_LT(engine.rows().size(), c.expected.size());
  });
}

// Mode 0 with two slave pins: each pin joined on its own key, first match each.
TEST(JoinModelTest, SeveralSlavesEachMatchOnTheirOwn) {
  const KeyOrder order{'K', '0'};
  const QStringList domain = keyDomain(order, 0);
  for (int seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::vector<Row> m = sortedTable(rng, order, domain, 15, "m");
    const std::vector<Row> s1 = sortedTable(rng, order, domain, 10, "s");
    const std::vector<Row> s2 = sortedTable(rng, order, domain, seed % 4 == 0 ? 0 : 10, "t");
    const QStringList one = joinmodel::expectedRows(0, order, m, s1, 3, 3);
    const QStringList two = joinmodel::expectedRows(0, order, m, s2, 3, 3);
    QStringList expected;
    for (int i = 0; i < one.size(); ++i) {
      QStringList tail = two[i].split(",").mid(3);
      expected.append(tail.isEmpty() ? one[i] : one[i] + "," + tail.join(","));
    }
    for (const PathCase& path : paths()) {
      SCOPED_TRACE(path.name);
      ScopedTuning tuning(path.tuning);
      Box box = Box::make<Join>(
          "<Join joinMode='0' keyA='k'><SlaveKeys><i>k</i><i>k</i></SlaveKeys>"
          "<Prefixes><i/><i>p_</i><i>q_</i></Prefixes></Join>");
      Result r = box.run({Table("k:K,a:U,c:K sort=k:0", texts(m)),
                          Table("k:K,b:U,d:K sort=k:0", texts(s1)),
                          Table("k:K,b:U,d:K sort=k:0", texts(s2))});
      EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    }
  }
}

}  // namespace
