// Join against its plain reference model on generated sorted tables: every mode, every key
// meta-type and sort type, duplicates on both sides, missing keys, nulls, empty pins.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "actions/join/Join.h"
#include "tests/actions/join/JoinReferenceModel.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;
using joinmodel::KeyOrder;
using joinmodel::Row;

namespace {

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
          Box box = Box::make<Join>(xml);
          Result r = box.run({Table(masterHeader, texts(m)), Table(slaveHeader, texts(s))});
          const QStringList expected = joinmodel::expectedRows(mode, order, m, s, 3, 3);
          ASSERT_TRUE(harness::sameRows(r.pin(0), expected));
          ASSERT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
        }
      }
    }
  }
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
    Box box = Box::make<Join>(
        "<Join joinMode='0' keyA='k'><SlaveKeys><i>k</i><i>k</i></SlaveKeys>"
        "<Prefixes><i/><i>p_</i><i>q_</i></Prefixes></Join>");
    Result r =
        box.run({Table("k:K,a:U,c:K sort=k:0", texts(m)), Table("k:K,b:U,d:K sort=k:0", texts(s1)),
                 Table("k:K,b:U,d:K sort=k:0", texts(s2))});
    const QStringList one = joinmodel::expectedRows(0, order, m, s1, 3, 3);
    const QStringList two = joinmodel::expectedRows(0, order, m, s2, 3, 3);
    QStringList expected;
    for (int i = 0; i < one.size(); ++i) {
      QStringList tail = two[i].split(",").mid(3);
      expected.append(tail.isEmpty() ? one[i] : one[i] + "," + tail.join(","));
    }
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
  }
}

}  // namespace
