// Graphs with MultiJoin and IntervalJoin run end to end through the kestrilo executable, with
// and without parallel instances, against plain models of the joins.

#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <random>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// Writes random tables, computes the joined rows with plain maps and loops, and compares them with
// what the kestrilo executable writes for the same tables. The fixture holds one scratch directory
// per test, in which the input files, graph.xml and out.csv lie side by side. A test writes its
// tables first, then hands its boxes to a helper that wraps them in a graph, runs it and reads the
// rows back. Further tests cover an input pin that no join uses and slave tables that must stop
// the run.
class InMemoryTablesGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path(const QString& name) const { return dir_.path(name); }
  // The data rows of a CSV file written by the graph.
  QStringList rowsOf(const QString& name) const {
    return kestrilo_cli_test::csvDataRows(path(name));
  }
  ProcessResult run(const QString& boxes) {
    dir_.write("graph.xml", "<Graph>\n" + boxes + "</Graph>\n");
    return runKestrilo({"run", path("graph.xml"), "--quiet"});
  }
  // Runs `boxes` (@P@ standing for the instance count, the output in out.csv) alone and with 4
  // instances: alone the rows are `expected` in order, in parallel the same rows in any order.
  void expectAloneAndInParallel(const QString& boxes, const QStringList& expected) {
    // The sorted copy serves the comparison in any order; `expected` itself keeps the model's
    // order, which the run with one instance must reproduce.
    QStringList sortedExpected = expected;
    sortedExpected.sort();
    for (int parallel : {1, 4}) {
      SCOPED_TRACE(parallel);
      QString filled = boxes;
      // QString::replace changes the string in place, so each turn fills a fresh copy. Replacing
      // in a shared string would use up @P@ on the first turn and run the second with 1 again.
      ProcessResult r = run(filled.replace("@P@", QString::number(parallel)));
      ASSERT_EQ(r.exit, 0) << r.err.toStdString();
      QStringList rows = rowsOf("out.csv");
      if (parallel == 1) {
        // Joined into one text, a mismatch is reported by gtest as a difference between lines, not
        // as two long lists.
        EXPECT_EQ(rows.join('\n').toStdString(), expected.join('\n').toStdString());
      }
      rows.sort();
      EXPECT_EQ(rows.join('\n').toStdString(), sortedExpected.join('\n').toStdString());
    }
  }
  kestrilo_cli_test::ScratchDir dir_;
};

TEST_F(InMemoryTablesGraphTest, MultiJoinAloneAndInParallelMatchesTheModel) {
  // Master "id,k1,code" unsorted; slave 1 "k1,a" unique integer keys, slave 2 "code,b" unique
  // texts; an outer lookup on pin 1 and an inner one on pin 2.
  std::mt19937 rng(5);
  // The maps are the model of the two slave tables: a key that is absent here is also absent from
  // the CSV text. mt19937 with a constant seed yields the same numbers on every platform, so a
  // failure can be repeated.
  std::map<int, QString> one;
  std::map<QString, QString> two;
  QString slave1 = "k1,a\n", slave2 = "code,b\n", master = "id,k1,code\n";
  for (int k = 0; k < 60; ++k)
    if (rng() % 3) {
      one[k] = QString("a%1").arg(k);
      slave1 += QString("%1,%2\n").arg(k).arg(one[k]);
    }
  for (int c = 0; c < 20; ++c)
    if (rng() % 2) {
      const QString code = QString("c%1").arg(c);
      two[code] = QString::number(c * 10);
      slave2 += code + "," + two[code] + "\n";
    }
  QStringList expected;
  for (int i = 0; i < 500; ++i) {
    // Slave 1 holds keys from 0 to 59 at most, so a master key of 60 to 79 can never match and
    // exercises the outer lookup.
    const int k = static_cast<int>(rng() % 80);
    const QString code = QString("c%1").arg(rng() % 25);
    master += QString("%1,%2,%3\n").arg(i).arg(k).arg(code);
    // The inner lookup drops a row whose code is unknown. The row was added to the master text
    // before this test, so the executable still gets it and has to drop it itself.
    if (!two.count(code)) continue;
    // A missing k1 leaves its field empty and keeps the row: id 7, key 70 and code c3, if slave 2
    // has it, give "7,70,c3,,30". The slave key columns are not repeated in the output.
    expected
        << QString("%1,%2,%3,%4,%5").arg(i).arg(k).arg(code, one.count(k) ? one[k] : "", two[code]);
  }
  dir_.write("master.csv", master);
  dir_.write("one.csv", slave1);
  dir_.write("two.csv", slave2);
  // The arg calls fill only the numbered places, so @P@ survives them and is left for the helper
  // to replace.
  expectAloneAndInParallel(
      QString("  <ReadCSV id='m' file='%1' columns='id:K,k1:K,code:U'/>\n"
              "  <ReadCSV id='one' file='%2' columns='k1:K,a:U'/>\n"
              "  <ReadCSV id='two' file='%3' columns='code:U,b:K'/>\n"
              "  <MultiJoin id='j' in='m,one,two' nPinIn='3' parallel='@P@' partition='id'>\n"
              "    <Join pin='1' mainKey='k1' slaveKey='k1'/>\n"
              "    <Join pin='2' mainKey='code' slaveKey='code' inner='1'/>\n"
              "  </MultiJoin>\n"
              "  <WriteCSV id='out' in='j' file='%4'/>\n")
          .arg(path("master.csv"), path("one.csv"), path("two.csv"), path("out.csv")),
      expected);
}

TEST_F(InMemoryTablesGraphTest, IntervalJoinAloneAndInParallelMatchesTheModel) {
  // Overlapping intervals [lo, hi) on a grid; points on and between the bounds.
  std::mt19937 rng(11);
  struct Interval {
    int lo, hi;
  };
  std::vector<Interval> intervals;
  QString slave = "lo,hi,tag\n", master = "id,x\n";
  for (int i = 0; i < 40; ++i) {
    const int lo = static_cast<int>(rng() % 100);
    // The upper bound lies 1 to 15 above the lower one, so no interval is empty or reversed. The
    // largest possible bound is 99 + 15 = 114, which leaves points 115 to 119 outside all
    // intervals.
    const int hi = lo + 1 + static_cast<int>(rng() % 15);
    intervals.push_back({lo, hi});
    slave += QString("%1,%2,t%3\n").arg(lo).arg(hi).arg(i);
  }
  QStringList expected;
  for (int i = 0; i < 400; ++i) {
    const int x = static_cast<int>(rng() % 120);
    master += QString("%1,%2\n").arg(i).arg(x);
    bool any = false;
    // A point gives one row for each interval that holds it, in the order of the slave file. The
    // lower bound belongs to the interval and the upper does not: for 10 to 12, points 10 and 11
    // match and 12 does not.
    for (std::size_t t = 0; t < intervals.size(); ++t)
      if (intervals[t].lo <= x && x < intervals[t].hi) {
        expected << QString("%1,%2,%3,%4,t%5")
                        .arg(i)
                        .arg(x)
                        .arg(intervals[t].lo)
                        .arg(intervals[t].hi)
                        .arg(t);
        any = true;
      }
    // A point in no interval still gives one row, with its three slave fields empty: "3,117,,,".
    if (!any) expected << QString("%1,%2,,,").arg(i).arg(x);
  }
  dir_.write("points.csv", master);
  dir_.write("intervals.csv", slave);
  expectAloneAndInParallel(
      QString("  <ReadCSV id='p' file='%1' columns='id:K,x:F'/>\n"
              "  <ReadCSV id='i' file='%2' columns='lo:F,hi:F,tag:U'/>\n"
              "  <IntervalJoin id='j' in='p,i' parallel='@P@' partition='id' mainLowKey='x' "
              "slaveLowKey='lo' slaveHighKey='hi'/>\n"
              "  <WriteCSV id='out' in='j' file='%3'/>\n")
          .arg(path("points.csv"), path("intervals.csv"), path("out.csv")),
      expected);
}

TEST_F(InMemoryTablesGraphTest, MultiJoinLeavesAnUnusedPinUnreadWithoutHanging) {
  // Pin 2 is wired but no definition uses it: it is never read, whatever its size.
  QString big = "k,v\n";
  // One arg call fills both places of %1, so i = 7 gives "7,value7".
  for (int i = 0; i < 50000; ++i) big += QString("%1,value%1\n").arg(i);
  dir_.write("big.csv", big);
  dir_.write("master.csv", "k\n1\n7\n");
  ProcessResult r = run(QString("  <ReadCSV id='m' file='%1' columns='k:K'/>\n"
                                "  <ReadCSV id='a' file='%2' columns='k:K,v:U'/>\n"
                                "  <ReadCSV id='b' file='%2' columns='k:K,v:U'/>\n"
                                "  <MultiJoin id='j' in='m,a,b' nPinIn='3'>"
                                "<Join pin='1' mainKey='k' slaveKey='k'/></MultiJoin>\n"
                                "  <WriteCSV id='out' in='j' file='%3'/>\n")
                            .arg(path("master.csv"), path("big.csv"), path("out.csv")));
  // Exit 0 also shows that the reader on pin 2, whose rows nobody takes, did not keep the run from
  // ending.
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  // The notice about the unused pin may be printed or not, but no other text alone is accepted.
  EXPECT_TRUE(r.err.isEmpty() || r.err.contains("Pin 2 is unused?")) << r.err.toStdString();
  EXPECT_EQ(rowsOf("out.csv"), QStringList({"1,value1", "7,value7"}));
}

TEST_F(InMemoryTablesGraphTest, BadSlaveTablesStopParallelRunsWithExitOne) {
  dir_.write("master.csv", "id,x\n1,2\n2,3\n3,4\n4,5\n");
  // The reversed pair is the second data row, which the expected message calls row 2: rows are
  // counted from 1 and the header is left out.
  dir_.write("reversed.csv", "lo,hi\n1,5\n9,2\n");
  dir_.write("twice.csv", "x,v\n2,a\n3,b\n2,c\n");
  const struct {
    const char* name;
    QString boxes;
    QString message;
  } cases[] = {
      {"reversed bounds",
       QString("  <ReadCSV id='s' file='%1' columns='lo:F,hi:F'/>\n"
               "  <IntervalJoin id='j' in='m,s' parallel='4' partition='id' mainLowKey='x' "
               "slaveLowKey='lo' slaveHighKey='hi'/>\n")
           .arg(path("reversed.csv")),
       "Error: lower bound is greater than upper bounds (9>2) on row 2 on pin 1."},
      {"a key twice",
       QString("  <ReadCSV id='s' file='%1' columns='x:K,v:U'/>\n"
               "  <MultiJoin id='j' in='m,s' parallel='4' partition='id'>"
               "<Join mainKey='x' slaveKey='x'/></MultiJoin>\n")
           .arg(path("twice.csv")),
       "Error: Primary key in column 'x' on pin 1 is not unique: Duplicate value is :'2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parts fit together by id: a case's boxes read the master as 'm' and must name their join
    // 'j', which the writer takes as input.
    ProcessResult r =
        run(QString("  <ReadCSV id='m' file='%1' columns='id:K,x:K'/>\n").arg(path("master.csv")) +
            c.boxes + QString("  <WriteCSV id='out' in='j' file='%1'/>\n").arg(path("out.csv")));
    EXPECT_EQ(r.exit, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // The cases share the name out.csv. As none of them may leave it behind, the check still means
    // something for the later one.
    EXPECT_FALSE(QFile::exists(path("out.csv")));
  }
}

}  // namespace
