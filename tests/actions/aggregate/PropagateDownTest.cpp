/*
 * Runs the PropagateDown action on in-memory tables and compares its rows, column descriptions,
 * log texts and saved XML with what the tests expect. Settings are written as an XML element, a
 * box is built from it, and the run's result is read from output pin 0. Pin 0 takes the rows to
 * fill and pin 1 can add names of columns to fill. Small tables fix each setting by hand, and a
 * plain search for the nearest value then checks combinations of settings on generated partitions.
 * The tests share no state, since each run gets a box of its own.
 */
#include <gtest/gtest.h>

#include <random>

#include "actions/aggregate/PropagateDown.h"
#include "tests/actions/aggregate/SequenceChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// An empty column list leaves the colsPropagate child out altogether, which is how the error and
// save tests get an element that names no column.
QString element(const QString& attributes, const QString& columns) {
  return sequence_checks::element("PropagateDown", attributes, {{"colsPropagate", columns}});
}

// The box is built anew for each call, so rows still waiting or an error flag from one run can't
// reach the next. The first table goes to pin 0, and a second one, if given, to pin 1.
Result runPropagate(const QString& xml, const std::vector<Table>& inputs,
                    const harness::RunOptions& options = {}) {
  Box box = Box::make<PropagateDown>(xml);
  return box.run(inputs, options);
}

// --- small tables, downward and upward

TEST(PropagateDownTest, FillsFollowTheSettings) {
  // Cells are split at commas, \N stands for a null and a pair of quotes for the empty text. The
  // expected rows hold all output columns, so they also show that the columns that are not filled
  // come through unchanged.
  struct Case {
    const char* name;
    QString attributes;
    const char* header;
    QStringList rows;
    const char* columns;
    QStringList expected;
  } cases[] = {
      {"downward", "", "x:K", {"1", "\\N", "\\N", "4", "\\N"}, "x", {"1", "1", "1", "4", "4"}},
      {"upward",
       "up='1'",
       "x:K",
       {"1", "\\N", "\\N", "4", "\\N"},
       "x",
       {"1", "4", "4", "4", "\\N"}},
      {"downward per partition",
       "colPartition='p'",
       "p:U,x:K sort=p:A",
       {"A,1", "A,\\N", "B,\\N", "B,2"},
       "x",
       {"A,1", "A,1", "B,\\N", "B,2"}},
      {"upward per partition",
       "colPartition='p' up='1'",
       "p:U,x:K sort=p:A",
       {"A,1", "A,\\N", "B,\\N", "B,2"},
       "x",
       {"A,1", "A,\\N", "B,2", "B,2"}},
      {"a partition coming back is a new one",
       "colPartition='p'",
       "p:U,x:K sort=p:A",
       {"A,1", "B,2", "A,\\N"},
       "x",
       {"A,1", "B,2", "A,\\N"}},
      {"rule 0 fills empty texts", "", "t:U", {"a", "\"\"", "\\N", "b"}, "t", {"a", "a", "a", "b"}},
      {"rule 1 keeps empty texts",
       "rule='1'",
       "t:U",
       {"a", "\"\"", "\\N", "b"},
       "t",
       {"a", "\"\"", "\"\"", "b"}},
      {"rule 0 upward", "up='1'", "t:U", {"\"\"", "\\N", "b", "\"\""}, "t", {"b", "b", "b", "\\N"}},
      {"mode 0 adds columns",
       "mode='0' suffix='_f'",
       "x:K,y:F",
       {"1,\\N", "\\N,2", "\\N,\\N"},
       "y,x",
       {"1,\\N,\\N,1", "\\N,2,2,1", "\\N,\\N,2,1"}},
      {"mode 0 upward adds them in column order",
       "mode='0' up='1'",
       "a:K,b:K",
       {"\\N,\\N", "1,\\N", "\\N,2"},
       "b,a",
       {"\\N,\\N,1,2", "1,\\N,1,2", "\\N,2,\\N,2"}},
      {"an F NaN is a value",
       "",
       "x:F",
       {"1", "0x7FF8000000000001", "\\N", "nan", "\\N"},
       "x",
       {"1", "0x7FF8000000000001", "0x7FF8000000000001", "nan", "nan"}},
      {"upward: rows without a missing value first",
       "up='1' colPartition='p'",
       "p:K,x:K sort=p:0",
       {"1,5", "1,6", "1,\\N", "1,\\N", "1,7", "2,\\N"},
       "x",
       {"1,5", "1,6", "1,7", "1,7", "1,7", "2,\\N"}},
      {"upward: the second K column",
       "up='1'",
       "a:K,b:K,c:U",
       {"1,\\N,x", "2,\\N,y", "3,9,z"},
       "b",
       {"1,9,x", "2,9,y", "3,9,z"}},
      {"upward: texts of several lengths wait and fill",
       "up='1'",
       "t:U,u:U",
       {"\\N,a", "\\N,\\N", "a rather long text that fills,\\N", "\\N,b"},
       "u,t",
       {"a rather long text that fills,a", "a rather long text that fills,b",
        "a rather long text that fills,b", "\\N,b"}},
      {"partition values compare as texts: null and empty alike",
       "colPartition='p'",
       "p:U,x:K sort=p:A",
       {"\\N,1", "\"\",\\N", "a,\\N"},
       "x",
       {"\\N,1", "\"\",1", "a,\\N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides the rows, this demands an empty log and a run that is still going, so a warning
    // alone makes a case fail.
    sequence_checks::expectRows(
        runPropagate(element(c.attributes, c.columns), {Table(c.header, c.rows)}), c.expected);
  }
}

// Filling upward has to hold a row back until a later row brings a value. Here x has its first
// value in row 2499, so all the rows wait for it, while y is found every seven rows and gets
// settled long before x. The id column would show a row lost or moved while the storage grows.
TEST(PropagateDownTest, TheRingGrowsWithoutLosingTheOrder) {
  // A run of missing values far longer than the ring's first ten slots.
  Table input("id:K,x:U,y:K");
  QStringList expected;
  for (int i = 0; i < 2500; ++i) {
    const bool last = i == 2499;
    // The last row needs its own 7 in y: without it, the rows after the last multiple of 7 would
    // have nothing below them to take and would stay null.
    input.addRow(QString("%1,%2,%3").arg(i).arg(last ? "end" : "\\N").arg(i % 7 ? "\\N" : "7"));
    expected << QString("%1,end,7").arg(i);  // 2499 is a multiple of 7
  }
  Result r = runPropagate(element("up='1'", "x,y"), {input});
  EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
}

// Filling a column in place can break the order of that column, so the sort description is cut at
// the first filled key: a:0,b:A keeps a:0, and b:A,a:0 keeps nothing, because a was ordered only
// within equal b. Added columns leave the input's order intact.
TEST(PropagateDownTest, OutputDescription) {
  struct Case {
    QString attributes;
    const char* header;
    const char* expected;
  } cases[] = {
      {"mode='0'", "a:K,b:U sort=a:0", "a:K,b:U,b_:U sort=a:0"},
      {"mode='0' suffix='${S}x'", "a:K,b:U", "a:K,b:U,b-x:U"},
      {"", "a:K,b:U sort=a:0,b:A", "a:K,b:U sort=a:0"},
      {"", "a:K,b:U sort=b:A,a:0", "a:K,b:U"},
      {"up='1'", "a:K,b:U sort=a:0", "a:K,b:U sort=a:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.toStdString() + " " + c.header);
    Box box = Box::make<PropagateDown>(element(c.attributes, "b"));
    // The variable is set after the box is built, so the suffix must be resolved later than
    // construction. With S as "-", the suffix ${S}x becomes "-x" and column b gives b-x.
    box.setVariable("S", "-");
    Result r = box.run({Table(c.header, {"1,x"})});
    EXPECT_EQ(r.pin(0).header(), c.expected);
  }
}

TEST(PropagateDownTest, ColumnsFromPinOne) {
  // The setting's columns come first and the names from pin 1 follow in row order. Column b is
  // named in both places but is added once, which gives b_, c_, a_.
  Result r = runPropagate(element("mode='0'", "b"), {Table("a:K,b:K,c:K", {"1,2,3", "\\N,\\N,\\N"}),
                                                     Table("n:U", {"c", "b", "a"})});
  EXPECT_EQ(r.pin(0).header(), "a:K,b:K,c:K,b_:K,c_:K,a_:K");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,2,3,2,3,1", "\\N,\\N,\\N,2,3,1"}));
}

// --- a plain model on generated data

struct FillCase {
  // With 0 an empty text is missing just like a null; with 1 it is a value, which stays and can
  // fill the nulls next to it.
  int rule;
  // With 0 the filled values go into added columns and the input columns stay as they are; with 1
  // they replace the input values.
  int mode;
  bool up;
};

TEST(PropagateDownTest, MatchesAPlainFillOnGeneratedData) {
  const FillCase cases[] = {{0, 1, false}, {1, 1, false}, {0, 0, false},
                            {0, 1, true},  {1, 0, true},  {1, 1, true}};
  // The seed is fixed, so the same build meets the same rows again after a failure. The generator
  // runs on from case to case, which gives each combination of settings different data.
  std::mt19937 rng(1606);
  for (const FillCase& c : cases) {
    const QString xml = element(QString("colPartition='p' rule='%1' mode='%2' up='%3'")
                                    .arg(c.rule)
                                    .arg(c.mode)
                                    .arg(c.up ? 1 : 0),
                                "u,f,k");
    SCOPED_TRACE(xml.toStdString());
    static const char* kParts[] = {"A", "B", "\\N", "C"};
    static const char* kTexts[] = {"\\N", "\"\"", "x", "a longer text", "\\N", "y"};
    std::vector<QStringList> rows;
    Table input("p:U,k:K,f:F,u:U,id:K sort=p:A");
    while (rows.size() < 2000) {
      const QString part = kParts[rng() % 4];
      // Four runs in five have 1 to 6 rows and the fifth kind has up to 60, so upward filling
      // meets both short waits and waits longer than ten rows.
      const int length = 1 + static_cast<int>(rng() % (rng() % 5 ? 6 : 60));
      for (int i = 0; i < length; ++i) {
        // The numbers for f are quarters below 250, at most five digits such as 249.75. They fit
        // the six digits that QString::number writes by default, so the text loses nothing.
        QStringList f{part, rng() % 3 ? "\\N" : QString::number(rng() % 1000),
                      rng() % 3 ? "\\N" : QString::number((rng() % 1000) / 4.0), kTexts[rng() % 6],
                      QString::number(rows.size())};
        input.addRow(f.join(','));
        rows.push_back(f);
      }
    }
    // Filled columns: list order down (u, f, k), column order up (k, f, u).
    const std::vector<int> filled = c.up ? std::vector<int>{1, 2, 3} : std::vector<int>{3, 2, 1};
    // Column 3 is u, the one text column that gets filled, so the empty text needs a test there
    // and nowhere else.
    auto missing = [&](int col, const QString& v) {
      return v == "\\N" || (col == 3 && c.rule == 0 && v == "\"\"");
    };
    QStringList expected;
    std::size_t start = 0;
    while (start < rows.size()) {
      // Partitions are found by comparing neighbours. Two generated runs in a row can draw the
      // same key and then count as one partition, while a key that returns after another starts a
      // new one.
      std::size_t end = start;
      while (end < rows.size() && rows[end][0] == rows[start][0]) ++end;
      for (std::size_t r = start; r < end; ++r) {
        // The changes go into a copy, since the searches below must read the original rows. They
        // would otherwise find values that were themselves filled in.
        QStringList out = rows[r];
        QStringList added;
        for (int col : filled) {
          // This stays null when the partition holds no value in the search direction. Under rule
          // 0 an empty text without a source therefore comes out as a null.
          QString value = "\\N";
          if (!c.up) {
            // The search starts at the row itself, so a value that is present stays. Testing
            // before the decrement keeps the unsigned index from wrapping: with start 0 and r 2 it
            // visits 2, 1, 0 and stops.
            for (std::size_t q = r + 1; q-- > start;)
              if (!missing(col, rows[q][col])) {
                value = rows[q][col];
                break;
              }
          } else {
            for (std::size_t q = r; q < end; ++q)
              if (!missing(col, rows[q][col])) {
                value = rows[q][col];
                break;
              }
          }
          if (c.mode == 0) {
            added << value;
          } else {
            out[col] = value;
          }
        }
        expected << (out + added).join(',');
      }
      start = end;
    }
    Result r = runPropagate(xml, {input});
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    EXPECT_EQ(r.runState, kRunGoing);
  }
}

// --- errors and refused settings

TEST(PropagateDownTest, ErrorsStopTheRun) {
  struct Case {
    QString xml;
    const char* header;
    // These are the names on pin 1. Without rows there, the columns come from the setting alone;
    // the case with "gone" shows that names from pin 1 must exist in the input too.
    QStringList pin1;
    const char* message;
  } cases[] = {
      {element("", ""), "x:K", {}, "No column to propagate?\n"},
      {element("mode='0' suffix=''", "x"), "x:K", {}, "No suffix?\n"},
      {element("mode='0' suffix='${EMPTY}'", "x"), "x:K", {}, "No suffix?\n"},
      {element("colPartition='p'", "x"), "x:K", {}, "Column 'p' not found\n"},
      {element("", "x,nope"), "x:K", {}, "Column 'nope' not found\n"},
      {element("", "x"), "x:K", {"gone"}, "Column 'gone' not found\n"},
      {element("colPartition='x'", "x"),
       "x:K",
       {},
       "Input table must be sorted on partition column 'x'\n"},
      {element("mode='256'", "x"),
       "x:K",
       {},
       "ERROR in 'PropagateDown': the setting mode='256' is not allowed: it must be between 0 "
       "and 255.\n"},
      {element("rule='-1'", "x"),
       "x:K",
       {},
       "ERROR in 'PropagateDown': the setting rule='-1' is not allowed: it must be between 0 and "
       "255.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    Box box = Box::make<PropagateDown>(c.xml);
    box.setVariable("EMPTY", "");
    sequence_checks::expectStopped(box.run({Table(c.header, {"1", "\\N"}), Table("n:U", c.pin1)}),
                                   c.message);
  }
}

// The partition column has to be the first sort key, because equal values are otherwise not sure
// to lie together. Having it second, after x, stops the run, and checkSort='0' lets an input
// without any sort description through.
TEST(PropagateDownTest, SortChecks) {
  struct Case {
    const char* attributes;
    const char* header;
    bool ok;
  } cases[] = {
      {"colPartition='p'", "p:U,x:K sort=p:Z", true},
      {"colPartition='p'", "p:U,x:K sort=p:I", true},
      {"colPartition='p' checkSort='0'", "p:U,x:K", true},
      {"colPartition='p'", "p:U,x:K sort=x:0,p:A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attributes) + " " + c.header);
    Result r = runPropagate(element(c.attributes, "x"), {Table(c.header, {"a,1"})});
    EXPECT_EQ(r.runState, c.ok ? kRunGoing : kRunAborted);
  }
}

// An input without rows leaves the output undescribed. A description-only run still hands out its
// one row, even upward, where its null has no later row to wait for.
TEST(PropagateDownTest, EmptyInputDescriptionOnlyAndParallel) {
  for (bool up : {false, true}) {
    SCOPED_TRACE(up);
    const QString xml = element(up ? "up='1'" : "", "x");
    Result empty = runPropagate(xml, {Table("x:K")});
    EXPECT_FALSE(empty.pin(0).described);
    harness::RunOptions describeOnly;
    describeOnly.mustComputeFull = false;
    Result d = runPropagate(xml, {Table("x:K", {"\\N"})}, describeOnly);
    EXPECT_TRUE(harness::sameRows(d.pin(0), {"\\N"}));
    Box box = Box::make<PropagateDown>(xml);
    // Starting from true makes sure that the refusal is written by the call and is not just the
    // initial value.
    bool canRun = true;
    EXPECT_EQ(box.action().canRunInParallel("x", &canRun), 0);
    EXPECT_FALSE(canRun);
  }
}

// --- settings and save

TEST(PropagateDownTest, SaveWritesNonDefaultsAndReadsBack) {
  struct Case {
    QString xml;
    const char* saved;
  } cases[] = {
      {"<PropagateDown/>", "<PropagateDown version='2.16'/>\n"},
      {element("rule='0' mode='1' up='0' checkSort='1' suffix='_'", "a"),
       "<PropagateDown version='2.16'>\n <colsPropagate><i>a</i></colsPropagate>\n"
       "</PropagateDown>\n"},
      {element("rule='7' mode='0' up='1' colPartition='p' checkSort='0' suffix='&lt;s&gt;'", "a,b"),
       "<PropagateDown version='3.77' rule='1' mode='0' up='1' colPartition='p' checkSort='0' "
       "suffix='&lt;s&gt;'>\n <colsPropagate><i>a</i><i>b</i></colsPropagate>\n"
       "</PropagateDown>\n"},
      {element("mode='3'", ""), "<PropagateDown version='2.16'/>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    Box box = Box::make<PropagateDown>(c.xml);
    const QString saved = box.saved();
    EXPECT_EQ(saved, c.saved);
    // Reading the saved text and saving again must give the same text, which would catch a setting
    // that is written but not read back.
    Box again = Box::make<PropagateDown>(saved);
    EXPECT_EQ(again.saved(), saved);
  }
  PropagateDown prototype(XMLNode::emptyNode(), nullptr);
  EXPECT_EQ(prototype.inputPinCount, 2);
  EXPECT_EQ(prototype.suffix, "_");
}

}  // namespace
