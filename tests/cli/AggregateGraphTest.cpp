// Graphs of the aggregation actions run end to end through the kestrilo binary, CSV to CSV,
// single and parallel, against plain computations in the test.

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <random>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::readTextFile;
using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

// One row of the input CSV. Amounts are whole numbers, so the expected sums are exact.
struct Event {
  int key;
  int day;
  int amount;
};

// Events sorted by key and day, with repeated days.
std::vector<Event> events(unsigned seed, int rows) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(seed);
  std::vector<Event> out;
  int key = 0, day = 0;
  for (int i = 0; i < rows; ++i) {
    // The first row opens key 1, and later about one row in 25 opens the next key with a fresh day
    // from 0 to 4.
    if (i == 0 || rng() % 25 == 0) {
      ++key;
      day = int(rng() % 5);
    } else {
      // Steps of 0 to 3 mean that days repeat but never go back within a key, which is the order
      // the graph declares.
      day += int(rng() % 4);
    }
    out.push_back({key, day, int(rng() % 1000) - 300});
  }
  return out;
}

// Sum and count over the last 7 days: the events after day - 7 up to the first on the day.
QStringList expectedWindows(const std::vector<Event>& ev) {
  QStringList lines{"amount_sum,count,day,key"};
  for (std::size_t i = 0; i < ev.size(); ++i) {
    // Walks back to the first event of the same key, because a window never reaches into another
    // key.
    std::size_t begin = i;
    while (begin > 0 && ev[begin - 1].key == ev[i].key) --begin;
    // Stops at the first event on the current day, so later events of that day are not counted and
    // all of them get the same window. With days 1, 5, 8, 8 both last rows use 5 and the first 8.
    std::size_t hi = begin;
    while (hi < i && ev[hi].day < ev[i].day) ++hi;
    long sum = 0;
    int count = 0;
    for (std::size_t j = begin; j <= hi; ++j) {
      // The lower bound is exclusive: for day 8 an event on day 1 is already too old, since 8 - 7
      // = 1.
      if (ev[j].day <= ev[i].day - 7) continue;
      sum += ev[j].amount;
      ++count;
    }
    // The partition value comes out as text, which the writer quotes when it reads as a number.
    lines << QString("%1,%2,%3,\"%4\"").arg(sum).arg(count).arg(ev[i].day).arg(ev[i].key);
  }
  return lines;
}

QString eventsCsv(const std::vector<Event>& ev) {
  QString text = "key,day,amount\n";
  for (const Event& e : ev) text += QString("%1,%2,%3\n").arg(e.key).arg(e.day).arg(e.amount);
  return text;
}

// extra goes into the TimeAggregate element as further attributes, while the OUT variable stays in
// the text and is filled in by the -D argument. The backwards-time test removes the sort attribute
// by its exact spelling, so a change here must be made there too.
QString windowGraph(const QString& extra) {
  return QString(
             "<Graph>\n"
             "  <ReadCSV id='in' file='events.csv' columns='key:K,day:K,amount:F' "
             "sort='key:0,day:0'/>\n"
             "  <TimeAggregate id='w' in='in' colEventTime='day' colPartition='key' "
             "timeWindows='7' "
             "hasCounts='1' outputOriginalVar='0' %1>\n"
             "    <OutputVars><v name='amount' sum='1'/></OutputVars>\n"
             "  </TimeAggregate>\n"
             "  <WriteCSV id='out' in='w' file='${OUT}'/>\n"
             "</Graph>\n")
      .arg(extra);
}

// The first line that differs, for a readable failure.
::testing::AssertionResult sameLines(const QStringList& got, const QStringList& want) {
  for (int i = 0; i < std::min(got.size(), want.size()); ++i)
    if (got[i] != want[i])
      return ::testing::AssertionFailure() << "line " << i << ": got '" << got[i].toStdString()
                                           << "', expected '" << want[i].toStdString() << "'";
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " lines, expected " << want.size();
  return ::testing::AssertionSuccess();
}

QStringList lines(const QString& text) {
  QStringList l = text.split('\n');
  // A final newline leaves one empty piece after the split. Only that one is dropped, so an extra
  // blank line at the end would still count as a difference.
  if (!l.isEmpty() && l.back().isEmpty()) l.removeLast();
  return l;
}

TEST(AggregateGraphTest, TimeWindowsSingleAndParallel) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  std::vector<Event> ev = events(99, 4000);
  dir.write("events.csv", eventsCsv(ev));
  const QStringList expected = expectedWindows(ev);
  // The second pass splits the rows over four instances by key. A window looks back over its own
  // key, so the rows of one key have to stay together.
  for (const char* extra : {"", "parallel='4' partition='key'"}) {
    SCOPED_TRACE(extra);
    dir.write("graph.xml", windowGraph(extra));
    const QString out = dir.path("out.csv");
    ProcessResult r = runKestrilo({"run", dir.path("graph.xml"), "-D", "OUT=" + out, "--quiet"});
    // Without a successful run there is no output worth comparing, so the test ends here.
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QStringList got = lines(readTextFile(out));
    // A single run must also keep the row order, so its lines are compared as they come.
    if (QString(extra).isEmpty()) {
      EXPECT_TRUE(sameLines(got, expected));
    } else {
      QStringList want = expected;
      // Instances may deliver their rows in a different order, so both lists are sorted, header
      // included.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_TRUE(sameLines(got, want));
    }
  }
}

TEST(AggregateGraphTest, TimeGoingBackwardsFailsWithoutOutput) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  dir.write("events.csv", "key,day,amount\n1,5,1\n1,3,1\n");
  // The declared sort and the sort check are both taken away, so that the falling day, 5 and then
  // 3, reaches the aggregation itself and is refused there.
  QString graph = windowGraph("checkSort='0'");
  graph.replace(" sort='key:0,day:0'", "");
  dir.write("graph.xml", graph);
  const QString out = dir.path("out.csv");
  ProcessResult r = runKestrilo({"run", dir.path("graph.xml"), "-D", "OUT=" + out});
  EXPECT_EQ(r.exit, 1) << r.err.toStdString();
  EXPECT_TRUE(
      r.err.contains("ERROR in 'TimeAggregate': the event time 3 in column 'day' comes after 5"))
      << r.err.toStdString();
  // A failed run must not leave a partial result under the output name.
  EXPECT_FALSE(QFile::exists(out));
}

TEST(AggregateGraphTest, RowAggregatesSingleAndParallel) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  std::mt19937 rng(5);
  QString csv = "id,a,b,c,d,e\n";
  QStringList expected{"id,a,b,c,d,e,r_dmin,r_dmax,r_sum,r_mean"};
  for (int i = 0; i < 3000; ++i) {
    QStringList fields{QString::number(i)};
    long sum = 0;
    int n = 0, lo = 0, hi = 0;
    for (int c = 0; c < 5; ++c) {
      // About one cell in seven is left empty. It doesn't count towards n, so the mean is taken
      // over the filled cells only.
      if (rng() % 7 == 0) {
        fields << "";
        continue;
      }
      int v = int(rng() % 200) - 100;
      fields << QString::number(v);
      // The first value seeds both bounds. Otherwise the starting 0 would win as the minimum of 5
      // and 7.
      lo = n == 0 ? v : std::min(lo, v);
      hi = n == 0 ? v : std::max(hi, v);
      sum += v;
      ++n;
    }
    csv += fields.join(',') + "\n";
    // A row without values has an empty minimum, maximum and mean, but its sum is 0. Seventeen
    // digits are enough to identify a double exactly.
    const QString mean = n ? QString::number(double(sum) / n, 'g', 17) : QString();
    expected << fields.join(',') +
                    QString(",%1,%2,%3,%4")
                        .arg(n ? QString::number(lo) : "", n ? QString::number(hi) : "")
                        .arg(sum)
                        .arg(mean);
  }
  dir.write("rows.csv", csv);
  for (const char* extra : {"", "parallel='3' partition='id'"}) {
    SCOPED_TRACE(extra);
    dir.write("graph.xml",
              QString("<Graph>\n"
                      "  <ReadCSV id='in' file='rows.csv' columns='id:K,a:F,b:F,c:F,d:F,e:F'/>\n"
                      "  <AggregateOnColumns id='r' in='in' %1>\n"
                      "    <OneSum varName='r' imin='1' imax='1' "
                      "mean='1'><i>a</i><i>b</i><i>c</i><i>d</i><i>e</i></OneSum>\n"
                      "  </AggregateOnColumns>\n"
                      "  <WriteCSV id='out' in='r' file='${OUT}'/>\n"
                      "</Graph>\n")
                  .arg(extra));
    const QString out = dir.path("out.csv");
    ProcessResult r = runKestrilo({"run", dir.path("graph.xml"), "-D", "OUT=" + out, "--quiet"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    // The mean is compared as a number: the writer gives its shortest round-trip text.
    auto byNumber = [](QStringList rows) {
      // Brings the last field, the mean, to 17 digits on both sides, so that "0.2" and
      // "0.20000000000000001" compare equal. The header and empty means are left alone.
      for (QString& row : rows) {
        const int cut = row.lastIndexOf(',');
        const QString last = row.mid(cut + 1);
        if (!last.isEmpty() && row != rows.front())
          row = row.left(cut + 1) + QString::number(last.toDouble(), 'g', 17);
      }
      // Sorting lets the single and the parallel run share one comparison, which therefore doesn't
      // check row order.
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    EXPECT_TRUE(sameLines(byNumber(lines(readTextFile(out))), byNumber(expected)));
  }
}

}  // namespace
