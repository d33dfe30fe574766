/*
 * Checks averages and sums over a sliding window of rows, as the SmoothenRows action adds them to
 * its input per partition. Settings become an XML element, a box runs it on one table, and rows,
 * header, log and run state are compared. Hand-made tables fix each setting, and then a model
 * recomputes every window of generated partitions from scratch, so that nothing carried from row
 * to row can hide an error. The last tests cover errors, saving, and parallel runs, whose rows
 * must match those of a single instance.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "actions/aggregate/SmoothenRows.h"
#include "host/api/ColumnValue.h"
#include "tests/actions/aggregate/ExactSumModel.h"
#include "tests/actions/aggregate/SequenceChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// A new box per call means that no window contents or error flag are carried from one run into
// another.
Result runSmoothen(const QString& xml, const Table& input,
                   const harness::RunOptions& options = {}) {
  Box box = Box::make<SmoothenRows>(xml);
  return box.run({input}, options);
}

// Averages and sums are separate lists, and an empty one leaves its child element out, so a test
// can ask for one kind alone.
QString element(const QString& attributes, const QString& averages, const QString& sums = "") {
  return sequence_checks::element("SmoothenRows", attributes,
                                  {{"average", averages}, {"sum", sums}});
}

// --- the behaviours of the settings, on small tables

TEST(SmoothenRowsTest, WindowsFollowTheSettings) {
  struct Case {
    const char* name;
    QString attributes;
    const char* averages;
    const char* sums;
    QStringList values;  // x:F, one partition
    QStringList added;   // the added columns of every output row
  } cases[] = {
      {"average of 3", "nRows='3'", "x", "", {"1", "2", "3", "4"}, {"\\N", "\\N", "2", "3"}},
      {"average of 3 from the first row",
       "nRows='3' alwaysOutputAvg='1'",
       "x",
       "",
       {"1", "2", "3", "4"},
       {"1", "1.5", "2", "3"}},
      {"sum of 2 delayed by 1",
       "nRows='2' delay='1'",
       "",
       "x",
       {"1", "2", "3", "4"},
       {"\\N", "\\N", "3", "5"}},
      {"sum of 2 delayed by 2",
       "nRows='2' delay='2'",
       "",
       "x",
       {"1", "2", "3", "4", "5", "6"},
       {"\\N", "\\N", "\\N", "3", "5", "7"}},
      {"decay 0.5", "nRows='2' decay='0.5'", "x", "", {"2", "4"}, {"\\N", "3.3333333333333335"}},
      {"skip 2 fills the window",
       "nRows='3' skip='2'",
       "x",
       "x",
       {"1", "2", "3", "4"},
       {"2,6", "3,9"}},
      {"a window of nulls averages to null and sums to 0",
       "nRows='2'",
       "x",
       "x",
       {"\\N", "\\N", "1"},
       {"\\N,\\N", "\\N,0", "1,1"}},
      {"a NaN makes its windows NaN",
       "nRows='2'",
       "x",
       "x",
       {"1", "nan", "3", "4"},
       {"\\N,\\N", "nan,nan", "nan,nan", "3.5,7"}},
      {"+inf and -inf together give NaN",
       "nRows='2'",
       "",
       "x",
       {"inf", "-inf", "1"},
       {"\\N", "nan", "-inf"}},
      {"nRows 1 is the row itself",
       "nRows='1'",
       "x",
       "x",
       {"5", "\\N", "7"},
       {"5,5", "\\N,0", "7,7"}},
      {"a large value leaves nothing behind",
       "nRows='2'",
       "",
       "x",
       {"1e300", "1", "2", "3"},
       {"\\N", "1e300", "3", "5"}},
      {"averages start with the first row of the window when delayed",
       "nRows='2' delay='1' alwaysOutputAvg='1'",
       "x",
       "",
       {"1", "2", "3"},
       {"\\N", "1", "1.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runSmoothen(element(c.attributes, c.averages, c.sums), Table("x:F", c.values));
    QStringList expected;
    // Rows not output (skip) are the first ones: the expected list holds the last rows.
    const int first = c.values.size() - c.added.size();
    // With skip 2, four values and two added entries make first 2, so the first expected row is
    // "3,2,6", built from the third value.
    for (int i = 0; i < c.added.size(); ++i) expected << c.values[first + i] + "," + c.added[i];
    sequence_checks::expectRows(r, expected);
  }
}

TEST(SmoothenRowsTest, ValuesAreReadAsNumbersOfEveryMetaType) {
  // K as unsigned, F as it is, texts through the host's conversion: a text that is no number
  // (the empty text too) is NaN, the null text is skipped.
  Result r = runSmoothen(
      element("nRows='2' alwaysOutputAvg='1'", "k,t", "t"),
      Table("k:K,t:U", {"4294967294,1.5", "\\N,\\N", "2, 2.5 ", "4,\"\"", "6,abc", "8,7", "10,8"}));
  EXPECT_TRUE(harness::sameRows(
      r.pin(0),
      {"4294967294,1.5,4294967294,1.5,\\N", "\\N,\\N,4294967294,1.5,1.5", "2, 2.5 ,2,2.5,2.5",
       "4,\"\",3,nan,nan", "6,abc,5,nan,nan", "8,7,7,nan,nan", "10,8,9,7.5,15"}));
  // The numbers in a column name are the distances back from the current row to the newest and the
  // oldest row of the window, here 0 and 1.
  EXPECT_EQ(r.pin(0).header(), "k:K,t:U,AVG(0-1)_k:F,AVG(0-1)_t:F,SUM(0-1)_t:F");
}

// Skip counts from the start of each partition, so the first row of each one is held back and the
// lone B row disappears. The null key and the empty key are different partitions here: if they
// were one, the row with 8 would come out as well.
TEST(SmoothenRowsTest, PartitionsRestartTheWindows) {
  const QString xml = element("key='p' nRows='2' alwaysOutputAvg='1' skip='1'", "x", "x");
  // A value coming back later is a new partition; a partition of one row outputs nothing.
  Result r = runSmoothen(xml, Table("p:U,x:F sort=p:A", {"A,1", "A,2", "A,3", "B,10", "A,4", "A,5",
                                                         "\\N,6", "\\N,7", "\"\",8", "\"\",9"}));
  EXPECT_TRUE(harness::sameRows(
      r.pin(0), {"A,2,1.5,3", "A,3,2.5,5", "A,5,4.5,9", "\\N,7,6.5,13", "\"\",9,8.5,17"}));
  EXPECT_EQ(r.pin(0).header(), "p:U,x:F,AVG(0-1)_x:F,SUM(0-1)_x:F sort=p:A");
}

TEST(SmoothenRowsTest, ColumnsComeInListOrderEachWithItsOwnValues) {
  Result r = runSmoothen(element("nRows='2' delay='3'", "b,a", "a"),
                         Table("a:F,b:K", {"1,10", "2,20", "3,30", "4,40", "5,50"}));
  EXPECT_EQ(r.pin(0).header(), "a:F,b:K,AVG(3-4)_b:F,AVG(3-4)_a:F,SUM(3-4)_a:F");
  ASSERT_EQ(r.pin(0).rowCount(), 5);
  // The fifth row looks back 3 to 4 rows, at the first two rows: b gives (10 + 20) / 2 = 15, and a
  // gives the average 1.5 and the sum 3. Averages come before sums, each in the order of its list.
  EXPECT_EQ(r.pin(0).rows[4], "5,50,15,1.5,3");
}

// --- a plain model on generated data: every window recomputed from its partition's rows

struct Settings {
  int nRows;
  int delay;
  // The number of rows at the start of each partition that are not output. They still take their
  // place in the windows of later rows.
  int skip;
  // The factor applied once per row going back from the newest, which has weight 1. At 0 the older
  // rows weigh nothing, and a negative value makes the weights change sign from row to row.
  double decay;
  // Gives averages from windows that are not yet full. Sums wait for a full window either way.
  bool always;
};

// One generated row: its text and, per column of the lists (x, y, t), the value the window
// takes (the F null for a null, the default NaN for a text that is no number).
struct GeneratedRow {
  QString key;
  QString text;
  double x, y, t;
};

// Rows come in runs of 1 to 14 with one key. The last run is completed, so count is a lower bound,
// and callers must use the size of the result.
std::vector<GeneratedRow> generateRows(unsigned seed, int count) {
  std::mt19937 rng(seed);
  static const char* kKeys[] = {"A", "B", "C", "\\N", "\"\""};
  const double nullValue = kestrilo::nullF();
  std::vector<GeneratedRow> rows;
  QString key = "A";
  while (static_cast<int>(rows.size()) < count) {
    // The same key can be drawn twice in a row, which joins two runs into one longer partition.
    // The model has to compare keys to find the limits and can't rely on the runs made here.
    key = kKeys[rng() % 5];
    const int length = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < length; ++i) {
      GeneratedRow row;
      row.key = key;
      // Four rolls in 40 give a null, a NaN or an infinity and two give a huge number. The rest
      // are ordinary values from -1000 to 1000 with two decimals, so most windows have a finite
      // result to compare.
      const int roll = static_cast<int>(rng() % 40);
      QString x;
      if (roll == 0) {
        x = "\\N", row.x = nullValue;
      } else if (roll == 1) {
        x = "nan", row.x = kestrilo::defaultNaN();
      } else if (roll == 2) {
        x = "inf", row.x = INFINITY;
      } else if (roll == 3) {
        x = "-inf", row.x = -INFINITY;
      } else if (roll < 6) {
        // Values of up to 3e300 of either sign make small terms vanish in plain addition and can
        // cancel each other. Even 30 of them stay near 9e301, well below the largest double, so
        // finite values don't overflow into an infinity that the model would have to explain.
        row.x = (rng() % 2 ? 1e300 : -1e300) * (1 + static_cast<int>(rng() % 3));
        // Seventeen significant digits are enough to read back exactly the same double, so the
        // model and the action start from equal values.
        x = QString::number(row.x, 'g', 17);
      } else {
        row.x = (static_cast<int>(rng() % 200001) - 100000) / 100.0;
        x = QString::number(row.x, 'g', 17);
      }
      QString y;
      if (rng() % 9 == 0) {
        y = "\\N", row.y = nullValue;
      } else {
        // About one value in 50 lies above the signed 32-bit range, the largest being 4294966999,
        // which still fits an unsigned one.
        const unsigned v = rng() % 1000 + (rng() % 50 == 0 ? 4294966000u : 0u);
        y = QString::number(v), row.y = v;
      }
      QString t;
      const int troll = static_cast<int>(rng() % 30);
      if (troll == 0) {
        t = "\\N", row.t = nullValue;
      } else if (troll == 1) {
        t = "junk", row.t = kestrilo::defaultNaN();
      } else if (troll == 2) {
        t = "\"\"", row.t = kestrilo::defaultNaN();
      } else {
        // Eighths between -125 and 125 are exact in binary, so the text conversion adds no
        // rounding of its own.
        row.t = (static_cast<int>(rng() % 2001) - 1000) / 8.0;
        t = QString::number(row.t, 'g', 17);
      }
      row.text = QString("%1,%2,%3,%4").arg(key, x, y, t);
      rows.push_back(row);
    }
  }
  return rows;
}

bool isNullBits(double d) {
  // The bits are compared because a null must be told apart from an ordinary NaN, and == is false
  // for a NaN even against itself.
  return std::bit_cast<std::uint64_t>(d) == kestrilo::kNullFBits;
}

struct ModelTotal {
  double sum = 0.0;
  // The sum of the weights of the rows that are not null, by which an average is divided. Infinite
  // and NaN rows count in it too.
  double weight = 0.0;
  // Tells a window without any value from one whose values add up to 0: the first has a null
  // average, the second an average of 0.
  bool allNull = true;
};

// The window of row k of a partition (values in partition order), recomputed.
ModelTotal windowTotal(const std::vector<double>& values, int k, const Settings& s) {
  ModelTotal t;
  // For k 5, delay 1 and nRows 3 the window is rows 4 down to 2. Near the start of a partition it
  // is cut at row 0.
  const int newest = k - s.delay;
  // The delay reaches back past the start of the partition, so there is no window yet and the
  // total stays all null.
  if (newest < 0) return t;
  const int oldest = std::max(0, newest - s.nRows + 1);
  std::vector<double> terms, weights;
  bool nan = false, plus = false, minus = false;
  double w = 1.0;
  // The weight moves on in the loop header, so a null row skipped by continue still uses up a
  // step. With decay 0.5 and a null newest row, the row before it weighs 0.5 and not 1.
  for (int r = newest; r >= oldest; --r, w *= s.decay) {
    if (isNullBits(values[r])) continue;
    t.allNull = false;
    // A weight of 0 times an infinity is a NaN, which is why the product is tested below and not
    // the value itself.
    const double term = w * values[r];
    weights.push_back(w);
    if (std::isnan(term)) {
      nan = true;
    } else if (std::isinf(term)) {
      (term > 0 ? plus : minus) = true;
    } else {
      terms.push_back(term);
    }
  }
  // A NaN decides the sum whatever else is in the window, and so do infinities of both signs
  // together. One kind of infinity alone outweighs all finite terms.
  if (nan || (plus && minus)) {
    t.sum = kestrilo::defaultNaN();
  } else if (plus || minus) {
    t.sum = plus ? INFINITY : -INFINITY;
  } else {
    // The finite terms are gathered first and summed together. Adding them one by one in doubles
    // would make the result depend on their order once a 1e300 is among them.
    t.sum = model::exactSum(terms);
  }
  t.weight = model::exactSum(weights);
  return t;
}

// Expected output rows: the input text and the added values (x, y, t averages; x, t sums).
std::vector<std::pair<QString, std::vector<double>>> smoothModel(
    const std::vector<GeneratedRow>& rows, const Settings& s) {
  std::vector<std::pair<QString, std::vector<double>>> out;
  std::size_t start = 0;
  while (start < rows.size()) {
    // A partition is a run of equal neighbouring keys, and k below counts from its start. Windows,
    // delay and skip therefore begin afresh with each run.
    std::size_t end = start;
    while (end < rows.size() && rows[end].key == rows[start].key) ++end;
    std::vector<double> xs, ys, ts;
    for (std::size_t i = start; i < end; ++i) {
      xs.push_back(rows[i].x), ys.push_back(rows[i].y), ts.push_back(rows[i].t);
    }
    for (int k = 0; k < static_cast<int>(end - start); ++k) {
      if (k < s.skip) continue;
      // Five nulls to begin with: three averages, then two sums. A column keeps its null as long
      // as its window does not qualify.
      std::vector<double> added(5, kestrilo::nullF());
      // The first full window ends nRows + delay - 1 rows into the partition. With nRows 4 and
      // delay 2 that is k 5, whose window is rows 0 to 3.
      const bool full = k >= s.nRows + s.delay - 1;
      // Even when averages are asked for early, at least one row must lie behind the delay.
      if (k >= s.delay && (full || s.always)) {
        const std::vector<double>* columns[] = {&xs, &ys, &ts};
        for (int c = 0; c < 3; ++c) {
          ModelTotal t = windowTotal(*columns[c], k, s);
          // The check for nulls comes before the division, as a window of nulls has weight 0.
          // Decay 0 with a null newest row and older values also divides 0 by 0, but there the
          // model expects the NaN and not a null.
          added[c] = t.allNull ? kestrilo::nullF() : t.sum / t.weight;
        }
      }
      if (full) {
        // Sums have no check for nulls: a full window of nulls has no terms and sums to 0, as in
        // the small tables above.
        added[3] = windowTotal(xs, k, s).sum;
        added[4] = windowTotal(ts, k, s).sum;
      }
      out.emplace_back(rows[start + k].text, added);
    }
    start = end;
  }
  return out;
}

::testing::AssertionResult sameValue(double expected, double actual) {
  const auto e = std::bit_cast<std::uint64_t>(expected);
  const auto a = std::bit_cast<std::uint64_t>(actual);
  // Two ordinary NaNs match whatever their bits, but a null matches nothing but a null. All other
  // values must agree to the last bit, without a tolerance.
  if (!isNullBits(expected) && std::isnan(expected) && std::isnan(actual) && !isNullBits(actual))
    return ::testing::AssertionSuccess();
  if (e == a) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << " got " << actual;
}

// The lists here fix the order of the five added columns, x, y, t averages and then x, t sums, and
// smoothModel fills its values in the same order. Changing one means changing the other.
QString settingsXml(const Settings& s) {
  return element(QString("key='k' nRows='%1' delay='%2' skip='%3' decay='%4' alwaysOutputAvg='%5'")
                     .arg(s.nRows)
                     .arg(s.delay)
                     .arg(s.skip)
                     .arg(QString::number(s.decay, 'g', 17))
                     .arg(s.always ? 1 : 0),
                 "x,y,t", "x,t");
}

TEST(SmoothenRowsTest, MatchesRecomputedWindowsOnGeneratedData) {
  const Settings cases[] = {
      {8, 0, 0, 1.0, false}, {3, 0, 0, 1.0, true},  {1, 0, 0, 1.0, false},   {4, 2, 1, 1.0, true},
      {2, 3, 5, 1.0, false}, {20, 0, 0, 1.0, true}, {3, 0, 0, 0.5, false},   {5, 1, 2, 0.9, true},
      {4, 0, 0, 0.0, true},  {2, 0, 0, -1.5, true}, {30, 4, 0, 0.97, false},
  };
  unsigned seed = 4404;
  for (const Settings& s : cases) {
    SCOPED_TRACE(settingsXml(s).toStdString());
    // Each case gets its own seed, so the settings are tried on different rows and a case can be
    // repeated without the ones before it.
    std::vector<GeneratedRow> rows = generateRows(seed++, 1500);
    Table input("k:U,x:F,y:K,t:U sort=k:A");
    for (const GeneratedRow& row : rows) input.addRow(row.text);
    Result r = runSmoothen(settingsXml(s), input);
    auto expected = smoothModel(rows, s);
    const harness::PinOutput& out = r.pin(0);
    // This has to end the test at once, because the loop below uses the output's row number as an
    // index into the expected rows.
    ASSERT_EQ(out.rowCount(), static_cast<int>(expected.size()));
    int wrong = 0;
    // One mistake in a window tends to spread over many rows, so the reports for a case stop soon
    // after five.
    for (int i = 0; i < out.rowCount() && wrong < 5; ++i) {
      const QString prefix = harness::canonicalRow(input.meta(), expected[i].first);
      // The added comma makes the last input cell match as a whole; without it, a 1 would also
      // accept a 10.
      if (!out.rows[i].startsWith(prefix + ",")) {
        ADD_FAILURE() << "row " << i << ": " << out.rows[i].toStdString();
        ++wrong;
      }
      for (int c = 0; c < 5; ++c) {
        // The four input columns come first in the output, so the added value c is found at column
        // 4 + c.
        auto same = sameValue(expected[i].second[c], out.f(i, 4 + c));
        if (!same) {
          ADD_FAILURE() << "row " << i << " column " << c << ": " << same.message();
          ++wrong;
        }
      }
    }
  }
}

// --- errors and refused settings

TEST(SmoothenRowsTest, ErrorsStopTheRun) {
  struct Case {
    QString xml;
    const char* header;
    const char* message;
  } cases[] = {
      {element("key='nope'", "x"), "x:F", "ERROR: column 'nope' not found.\n"},
      {element("", "x,nope,gone"), "x:F", "ERROR: column 'gone' not found.\n"},
      {element("", "x", "nope"), "x:F", "ERROR: column 'nope' not found.\n"},
      {element("key='p'", "x"), "p:U,x:F",
       "ERROR: the input table on pin 0 is not sorted on column 'p'.\n"},
      {element("key='p'", "x"), "p:U,x:F sort=x:0",
       "ERROR: the input table on pin 0 is not sorted on column 'p'.\n"},
      {element("nRows='0'", "x"), "x:F",
       "ERROR in 'SmoothenRows': the setting nRows='0' is not allowed: the window needs at least 1 "
       "row.\n"},
      {element("skip='-1'", "x"), "x:F",
       "ERROR in 'SmoothenRows': the setting skip='-1' is not allowed: it must be 0 or more.\n"},
      {element("delay='-2'", "x"), "x:F",
       "ERROR in 'SmoothenRows': the setting delay='-2' is not allowed: it must be 0 or more.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    Table input(c.header);
    QStringList row;
    for (int i = 0; i < input.meta().columnCount(); ++i) row << "1";
    input.addRow(row.join(','));
    sequence_checks::expectStopped(runSmoothen(c.xml, input), c.message);
  }
}

// Any of the sort directions tried here will do, as long as the key is the first sort column.
// Sorted by x first, equal keys could lie apart and one partition would be split.
TEST(SmoothenRowsTest, SortChecks) {
  struct Case {
    const char* attributes;
    const char* header;
    bool ok;
  } cases[] = {
      {"key='p'", "p:U,x:F sort=p:A", true},      {"key='p'", "p:K,x:F sort=p:0", true},
      {"key='p'", "p:U,x:F sort=p:Z", true},      {"key='p'", "p:K,x:F sort=p:I,x:0", true},
      {"key='p'", "p:K,x:F sort=p:D", true},      {"key='p' checkSort='0'", "p:U,x:F", true},
      {"key='p'", "p:U,x:F sort=x:0,p:A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attributes) + " " + c.header);
    Result r = runSmoothen(element(c.attributes, "x"), Table(c.header, {"1,2"}));
    EXPECT_EQ(r.runState, c.ok ? kRunGoing : kRunAborted);
  }
}

// The settings are checked even when there are no rows, so a wrong nRows does not pass unnoticed
// with an empty table.
TEST(SmoothenRowsTest, RefusedSettingsStopEvenAnEmptyInput) {
  Result r = runSmoothen(element("nRows='-5'", "x"), Table("x:F"));
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.logTexts(1).size(), 1);
}

// A missing column list fails during initialisation, before any step. The errors above differ in
// that they show up in the first step, once the input's columns are known.
TEST(SmoothenRowsTest, NoColumnIsRefusedBeforeTheRun) {
  Result r = runSmoothen("<SmoothenRows nRows='3'/>", Table("x:F", {"1"}));
  EXPECT_TRUE(r.initFailed);
  EXPECT_EQ(r.logTexts(1), QStringList{"Error in 'smoothenRows': no column to average or sum?"});
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.steps, 0);
}

// One step is enough to finish, and the output stays without a description because no row came to
// give it one.
TEST(SmoothenRowsTest, EmptyInputGivesNothing) {
  Result r = runSmoothen(element("key='p'", "x"), Table("p:U,x:F sort=p:A"));
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_EQ(r.steps, 1);
  EXPECT_EQ(r.runState, kRunGoing);
}

TEST(SmoothenRowsTest, DescriptionOnlyPassOutputsTheFirstRow) {
  harness::RunOptions describeOnly;
  describeOnly.mustComputeFull = false;
  // Without a key skip does not hold the first row back; with one, the row starts a partition
  // and skip applies to it.
  Result plain =
      runSmoothen(element("skip='2' nRows='2'", "x"), Table("x:F", {"1", "2"}), describeOnly);
  EXPECT_EQ(plain.pin(0).header(), "x:F,AVG(0-1)_x:F");
  ASSERT_GE(plain.pin(0).rowCount(), 1);
  // The average is null because a window of 2 is not full at the first row. Only this row is
  // compared, since more rows may follow it.
  EXPECT_EQ(plain.pin(0).rows[0], "1,\\N");
  Result keyed = runSmoothen(element("key='p' skip='1'", "x"), Table("p:U,x:F sort=p:A", {"a,1"}),
                             describeOnly);
  EXPECT_FALSE(keyed.pin(0).described);
}

// --- settings and save

TEST(SmoothenRowsTest, SaveWritesNonDefaultsAndReadsBack) {
  struct Case {
    QString xml;
    const char* saved;
  } cases[] = {
      {"<SmoothenRows/>", "<SmoothenRows version='2.08'>\n</SmoothenRows>\n"},
      {"<SmoothenRows nRows='1'><average><i>a</i></average></SmoothenRows>",
       "<SmoothenRows version='2.08' nRows='1'>\n  <average><i>a</i></average>\n</SmoothenRows>\n"},
      {"<SmoothenRows key='k&amp;' nRows='8' skip='2' delay='3' decay='0.25' checkSort='0' "
       "allowMultithread='1' alwaysOutputAvg='1'><average><i>a</i><i>b</i></average><sum><i>c"
       "</i></sum></SmoothenRows>",
       "<SmoothenRows version='2.08' key='k&amp;' skip='2' delay='3' decay='0.25' checkSort='0' "
       "allowMultithread='1' alwaysOutputAvg='1'>\n  <average><i>a</i><i>b</i></average>\n  "
       "<sum><i>c</i></sum>\n</SmoothenRows>\n"},
      {"<SmoothenRows decay='0.1' checkSort='1'><sum><i>s</i></sum></SmoothenRows>",
       "<SmoothenRows version='2.08' decay='0.1'>\n  <sum><i>s</i></sum>\n</SmoothenRows>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    Box box = Box::make<SmoothenRows>(c.xml);
    const QString saved = box.saved();
    EXPECT_EQ(saved, c.saved);
    Box again = Box::make<SmoothenRows>(saved);
    EXPECT_EQ(again.saved(), saved);
    // Equal text alone would not show a decay that loses digits in writing, so the numbers are
    // compared as well.
    EXPECT_EQ(again.as<SmoothenRows>().decay, box.as<SmoothenRows>().decay);
    EXPECT_TRUE(again.constructionLog().empty());
  }
  SmoothenRows prototype(XMLNode::emptyNode(), nullptr);
  EXPECT_EQ(prototype.nRows, 8);
  EXPECT_EQ(prototype.checkSort, 1);
  Box fromPrototype = Box::fromPrototype(prototype, "<SmoothenRows key='p'/>");
  EXPECT_EQ(fromPrototype.as<SmoothenRows>().key, "p");
}

TEST(SmoothenRowsTest, CanRunInParallelOnItsKeyOrWhenAllowed) {
  // The rule itself: PartitionKeyTest. Here, that the action applies it under its own name.
  Box keyed = Box::make<SmoothenRows>(element("key='p'", "x"));
  sequence_checks::expectParallelAnswer(keyed.action(), "p", true, "");
  // A second box is needed because a refusal sets the action's error flag, and each of the two
  // checks expects its own state of that flag.
  Box other = Box::make<SmoothenRows>(element("key='p'", "x"));
  sequence_checks::expectParallelAnswer(
      other.action(), "q", false,
      "Error in 'smoothenRows': Please select the column 'p' as partition-column to be able to run "
      "'smoothenRows' in parallel.");
}

// --- parallel instances

Table groupedInput(unsigned seed, int rows) {
  // Each g value covers four k groups in a row, and a k group has a single g. Splitting the table
  // on g therefore keeps every k partition whole within one instance. Groups have 1 to 20 rows,
  // with the last cut off at the requested count.
  std::mt19937 rng(seed);
  Table t("g:K,k:U,x:F sort=k:A");
  int group = 0;
  for (int i = 0; i < rows;) {
    const int length = 1 + static_cast<int>(rng() % 20);
    for (int j = 0; j < length && i < rows; ++j, ++i)
      t.addRow(QString("%1,K%2,%3").arg(group / 4).arg(group).arg(int(rng() % 1000) / 4.0));
    ++group;
  }
  return t;
}

// Partitioning on the key needs no permission, while partitioning on g, which is not the key, is
// tried with allowMultithread set. The lower limit of 2000 rows makes sure that there is real
// output to compare after skip has dropped one row per group.
TEST(SmoothenRowsTest, ParallelRunsGiveTheLoneRunsRows) {
  struct Case {
    const char* attributes;
    const char* partition;
  } cases[] = {{"key='k'", "k"}, {"key='k' allowMultithread='1'", "g"}};
  const Table input = groupedInput(99, 3000);
  for (const Case& c : cases)
    sequence_checks::expectParallelRunsLikeAlone<SmoothenRows>(
        element(QString(c.attributes) + " nRows='5' skip='1'", "x", "x"), {input}, c.partition, 1,
        2000);
}

TEST(SmoothenRowsTest, ParallelRunStopsEveryInstanceOnAnError) {
  const Table input = groupedInput(5, 400);
  // One element names an unknown column and the other has a refused setting, so both kinds of
  // error must stop a run split over several instances without leaving rows behind.
  for (const QString& xml : {element("key='k'", "nope"), element("key='k' nRows='0'", "x")}) {
    SCOPED_TRACE(xml.toStdString());
    sequence_checks::expectParallelRunStops<SmoothenRows>(xml, {input}, "k");
  }
}

}  // namespace
