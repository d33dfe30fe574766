/*
 * Runs TimeAggregate on small text tables and compares its headers, rows, log texts and run state
 * with what is expected. The settings travel as XML: ta() writes the element, runTA() builds a new
 * box from it and runs it, and the Result carries the output pin and the log. Hand-written cases
 * pin down window edges, targets and messages. Seeded random events then go both to the action and
 * to window_model, whose rows serve as the reference. The remaining tests cover the saved XML, the
 * choice of partition column and whether split runs give the rows of a single run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "actions/aggregate/TimeAggregate.h"
#include "host/api/ColumnValue.h"
#include "tests/actions/aggregate/WindowModel.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// Each call makes its own box, so windows, logs and flags left by one case cannot reach the next.
// A second table in inputs lands on pin 1, which carries extra operators.
Result runTA(const QString& xml, const std::vector<Table>& inputs,
             harness::RunOptions options = {}) {
  Box box = Box::make<TimeAggregate>(xml);
  return box.run(inputs, options);
}

// One arg() call fills all three places at once, so a percent sequence inside attributes or vars
// is not taken for a placeholder, as it could be with chained calls. extra comes after OutputVars
// and holds the Targets element where a test needs one.
QString ta(const QString& attributes, const QString& vars, const QString& extra = QString()) {
  return QString("<TimeAggregate %1><OutputVars>%2</OutputVars>%3</TimeAggregate>")
      .arg(attributes, vars, extra);
}

// --- rows as the Parts' examples give them

TEST(TimeAggregateTest, WindowsAndLayout) {
  // A window is open at its old end: with window 30 at t = 50 the event at 20 is exactly 30 old
  // and no longer counts, so the sum is 4 and the count 1. With window 15 at t = 20 the events at
  // 10 and 20 remain, which gives countNN 2 and sum 2 + 4 = 6. Aggregates come out in a fixed
  // order whatever the order of the switches: sum is written before countNN in the first case, yet
  // v_countNN precedes v_sum.
  struct Case {
    const char* name;
    QString xml;
    const char* header;
    QStringList rows;
    const char* expectedHeader;
    QStringList expected;
  } cases[] = {
      {"window 15 over 0, 10, 20",
       ta("colEventTime='t' timeWindows='15'", "<v name='v' sum='1' countNN='1'/>"),
       "t:K,v:F sort=t:0",
       {"0,1", "10,2", "20,4"},
       "v:F,v_countNN:F,v_sum:F,t:F",
       {"1,1,1,0", "2,2,3,10", "4,2,6,20"}},
      {"two windows get tags; counts",
       ta("colEventTime='t' timeWindows='30;10-90' hasCounts='1' outputOriginalVar='0'",
          "<v name='amount' sum='1'/>"),
       "t:F,amount:F sort=t:0",
       {"0,1", "20,2", "50,4"},
       "amount_sum_tw=30:F,amount_sum_tw=10-90:F,count_tw=30:F,count_tw=10-90:F,t:F",
       // The window 10-90 ends at the first event at or after t - 10: here the current one.
       {"1,1,1,1,0", "3,3,2,2,20", "4,7,1,3,50"}},
      {"swapped and negative windows",
       ta("colEventTime='t' timeWindows='90-10;-30' outputOriginalVar='0'",
          "<v name='v' sum='1'/>"),
       "t:F,v:F sort=t:0",
       {"0,1", "20,2"},
       "v_sum_tw=10-90:F,v_sum_tw=30:F,t:F",
       {"1,1,0", "3,3,20"}},
      {"equal times: the second row holds the first event",
       ta("colEventTime='t' timeWindows='10' outputOriginalVar='0'", "<v name='v' sum='1'/>"),
       "t:F,v:F sort=t:0",
       {"5,1", "5,2"},
       "v_sum:F,t:F",
       {"1,5", "1,5"}},
      {"minimum cover",
       ta("colEventTime='t' timeWindows='30' minTimeWindows='50' hasCounts='1' "
          "outputOriginalVar='0'",
          "<v name='v' sum='1'/>"),
       "t:F,v:F sort=t:0",
       {"0,1", "10,1", "20,1"},
       "v_sum:F,count:F,t:F",
       {"\\N,\\N,0", "\\N,\\N,10", "3,3,20"}},
      {"only nulls in the window",
       ta("colEventTime='t' timeWindows='10' outputOriginalVar='0'",
          "<v name='v' countNN='1' imin='1' imax='1' mean='1' stdDev='1'/>"),
       "t:F,v:F sort=t:0",
       {"0,\\N", "1,\\N"},
       "v_countNN:F,v_imin:F,v_imax:F,v_mean:F,v_stdDev:F,t:F",
       {"0,\\N,\\N,0,\\N,0", "0,\\N,\\N,0,\\N,1"}},
      {"a single event: time-weighted results and slope null",
       ta("colEventTime='t' timeWindows='10' outputOriginalVar='0'",
          "<v name='v' sumW='1' meanW='1' stdDevW='1' slope='1'/>"),
       "t:F,v:F sort=t:0",
       {"3,2"},
       "v_sumW:F,v_meanW:F,v_stdDevW:F,v_slope:F,t:F",
       {"\\N,\\N,\\N,\\N,3"}},
      {"a new partition resets the windows; key, weight and partition as text",
       ta("colEventTime='t' timeWindows='100' colPartition='p' colKey='k' colWeight='w'",
          "<v name='v' sum='1'/>"),
       "p:K,t:F,k:K,w:F,v:F sort=p:0,t:0",
       {"1,0,7,2,1", "1,5,8,1,1", "2,6,9,1,5"},
       "v:F,v_sum:F,t:F,w:F,k:U,p:U",
       {"1,2,0,2,7,1", "1,3,5,1,8,1", "5,5,6,1,9,2"}},
      {"the variable on the event time and one without switches are dropped",
       ta("colEventTime='t' timeWindows='10'", "<v name='t' sum='1'/><v name='v'/>"),
       "t:F,v:F sort=t:0",
       {"1,1"},
       "t:F",
       {"1"}},
      {"an infinity leaves the window",
       ta("colEventTime='t' timeWindows='1.5' outputOriginalVar='0'",
          "<v name='v' sum='1' mean='1'/>"),
       "t:F,v:F sort=t:0",
       {"0,inf", "1,1", "2,2", "3,3"},
       "v_sum:F,v_mean:F,t:F",
       {"inf,inf,0", "inf,inf,1", "3,1.5,2", "5,2.5,3"}},
      {"checkSort 0 still separates partitions",
       ta("colEventTime='t' timeWindows='100' colPartition='p' checkSort='0' outputOriginalVar='0'",
          "<v name='v' sum='1'/>"),
       "p:U,t:F,v:F",
       {"a,0,1", "a,1,1", "b,0,1", "a,2,1"},
       "v_sum:F,t:F,p:U",
       {"1,0,a", "2,1,a", "1,0,b", "1,2,a"}},
  };
  // In the minimum cover case the events span 0, 10 and 20 of a window of 30, and only the last
  // span passes the minimum of 50, so sum and count are null until t = 20. In the infinity case
  // the window 1.5 at t = 2 starts after 0.5: the infinity at 0 is gone and the sum must be the
  // finite 1 + 2 = 3, not a NaN left over from subtracting it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runTA(c.xml, {Table(c.header, c.rows)});
    // The header is compared as one string, so it fixes column order and types too: variables with
    // their aggregates, counts, event time, weight, key, partition. It also shows that a key read
    // as F or K comes out as U, and an event time read as K comes out as F.
    EXPECT_EQ(r.pin(0).header(), c.expectedHeader);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    EXPECT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
  }
}

TEST(TimeAggregateTest, Targets) {
  // A row at t gets 1 when a flagged event lies after it and no later than t + H, and otherwise 0.
  // With H = 5 and a flag at 5, the rows at 0 and 3 get 1, the flagged row itself null and the row
  // at 11 gets 0. With H = 10 and an undefined span of 3, the flag at 4 is 4 away from the row at
  // 0, which gives 1, but only 2 away from the row at 2, which gives null.
  struct Case {
    const char* name;
    const char* settings;
    QStringList rows;  // t,flag
    QStringList targets;
  } cases[] = {
      // The Part's example: the first row 0, the second null for its own flag, both emitted.
      {"own flag is null when the current event is excluded",
       "timeWindowTarget='5'",
       {"0,0", "100,1"},
       {"0", "\\N"}},
      {"a null does not carry over to the rows after it",
       "timeWindowTarget='5'",
       {"0,1", "10,0", "20,0"},
       {"\\N", "0", "0"}},
      {"the current event counts when it is included",
       "timeWindowTarget='5' excludeCurrTimeFromTarget='0'",
       {"0,1", "10,0", "12,1", "30,0"},
       {"1", "1", "1", "0"}},
      {"a flagged event within the horizon",
       "timeWindowTarget='5'",
       {"0,0", "3,0", "5,1", "11,0"},
       {"1", "1", "\\N", "0"}},
      {"the horizon ends at t + H inclusive",
       "timeWindowTarget='5'",
       {"0,0", "5,1", "5.5,0"},
       {"1", "\\N", "0"}},
      {"undefined span before a target",
       "timeWindowTarget='10' timeWindowNoTarget='3'",
       {"0,0", "2,0", "4,1", "20,0"},
       {"1", "\\N", "\\N", "0"}},
      {"null and zero targets are not flagged",
       "timeWindowTarget='10'",
       {"0,0", "1,\\N", "2,0"},
       {"0", "0", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty OutputVars leaves only the target and the event time in the output. The trailing
    // space before the appended settings keeps the attributes apart.
    QString xml =
        ta(QString("colEventTime='t' timeWindows='10' outputOriginalVar='0' ") + c.settings, "",
           "<Targets><i>f</i></Targets>");
    Result r = runTA(xml, {Table("t:F,f:F sort=t:0", c.rows)});
    // The loop below reads the first field of each row as the target, which holds only with this
    // exact header, so a different one ends the test here.
    ASSERT_EQ(r.pin(0).header(), "f_target:K,t:F");
    QStringList got;
    for (const QString& row : r.pin(0).rows) got << row.section(',', 0, 0);
    EXPECT_EQ(got, c.targets);
    EXPECT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
  }
}

TEST(TimeAggregateTest, Pin1AddsOperators) {
  QString xml =
      ta("colEventTime='t' timeWindows='10' outputOriginalVar='0'", "<v name='Amount' sum='1'/>");
  // Operator names match whatever their case and surrounding spaces, and countNonNull is accepted
  // for countNN. Amount gets these on top of the sum from its XML element, while Other has no
  // element and enters the output through pin 1 alone.
  Table pin1("name:U,op:U sort=name:A",
             {"Amount,MEAN", "Amount, countNonNull ", "Other,sum", "Other,avg"});
  Result r = runTA(xml, {Table("t:F,Amount:F,Other:F sort=t:0", {"0,2,1", "1,4,1"}), pin1});
  EXPECT_EQ(r.pin(0).header(), "Amount_countNN:F,Amount_sum:F,Amount_mean:F,Other_sum:F,t:F");
  // At t = 1 both events are within the window of 10: Amount has 2 values, sum 2 + 4 = 6 and mean
  // 3, and Other sums to 1 + 1 = 2.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,2,2,1,0", "2,6,3,2,1"}));
  // An unknown operator costs only itself. It is logged at level 1, like the errors, but sets
  // hasWarning and lets the run go on, and Other keeps its sum.
  EXPECT_TRUE(r.logged(1, "WARNING: Aggregate operation not found 'avg'"));
  EXPECT_EQ(r.hasWarning, 1);
  EXPECT_EQ(r.runState, kRunGoing);

  // The same kind of table without a declared sort draws a warning at level 2.
  Table unsorted("name:U,op:U", {"Amount,mean"});
  Result u = runTA(xml, {Table("t:F,Amount:F,Other:F sort=t:0", {"0,2,1"}), unsorted});
  EXPECT_TRUE(u.logged(
      2, "Warning: The table on the input pin 1 should ideally be sorted on the first column.\n"));
  // An unknown column is treated more strictly than an unknown operator: its message at level 1 is
  // an error.
  Result missing = runTA(xml, {Table("t:F,Amount:F sort=t:0", {"0,2"}),
                               Table("name:U,op:U sort=name:A", {"Nope,sum"})});
  EXPECT_TRUE(missing.logged(1, "ERROR: Column 'Nope' not found.\n"));
  // A table of one column is ignored without a message.
  Result narrow = runTA(xml, {Table("t:F,Amount:F sort=t:0", {"0,2"}), Table("name:U", {"Nope"})});
  EXPECT_EQ(narrow.runState, kRunGoing);
  EXPECT_TRUE(narrow.log.empty());
}

// --- errors

TEST(TimeAggregateTest, ErrorsStopTheRun) {
  // A variable that is valid in the tables that have a numeric v, so that a case using it fails on
  // the setting or value it is about.
  const QString v = "<v name='v' sum='1'/>";
  // A list such as '30;' has an empty last piece, which is refused like an empty setting. '-10-30'
  // is refused although '-30' alone is read as 30. A sort on t declared as t:9 is treated like no
  // sort at all. A quoted empty text in v is a failed conversion, not a null, whereas a null event
  // time is itself an error. The messages for failed conversions in rows have no final newline,
  // those for settings do, and the comparison is exact.
  struct Case {
    QString xml;
    const char* header;
    QStringList rows;
    QString message;
  } cases[] = {
      {ta("colEventTime='t' timeWindows='x'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: cannot convert Time Windows 'x' to a number.\n"},
      {ta("colEventTime='t' timeWindows='30;'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: cannot convert Time Windows '' to a number.\n"},
      {ta("colEventTime='t' timeWindows=''", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: cannot convert Time Windows '' to a number.\n"},
      {ta("colEventTime='t' timeWindows='1-x'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: cannot convert Time Windows '1-x' to a pair of numbers.\n"},
      {ta("colEventTime='t' timeWindows='0'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR in 'TimeAggregate': the time window '0' of 'timeWindows' must start at 0 or later "
       "and end after its start.\n"},
      {ta("colEventTime='t' timeWindows='-10-30'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR in 'TimeAggregate': the time window '-10-30' of 'timeWindows' must start at 0 or "
       "later and end after its start.\n"},
      {ta("timeWindows='10'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: Event Time column 'EventTime' not found.\n"},
      {ta("colEventTime='t' timeWindows='10' colPartition='p'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: Partition column 'p' not found.\n"},
      {ta("colEventTime='t' timeWindows='10' colPartition='p'", v),
       "p:U,t:F,v:F sort=t:0",
       {"a,0,1"},
       "ERROR: Partition Variable column 'p' is not sorted.\n"},
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:F,v:F sort=t:9",
       {"0,1"},
       "ERROR: Event Time column 't' is not sorted in increasing order.\n"},
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:F,v:F",
       {"0,1"},
       "ERROR: Event Time column 't' is not sorted in increasing order.\n"},
      {ta("colEventTime='t' timeWindows='10' colKey='k'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: Key column 'k' not found.\n"},
      {ta("colEventTime='t' timeWindows='10' colWeight='w'", v),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: Weight column 'w' not found.\n"},
      {ta("colEventTime='t' timeWindows='10'", "<v name='x' sum='1'/>"),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: column 'x' not found.\n"},
      {ta("colEventTime='t' timeWindows='10' timeWindowTarget='0'", v,
          "<Targets><i>v</i></Targets>"),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: Time Window Target '0' could not be converted to a positive number.\n"},
      {ta("colEventTime='t' timeWindows='10' timeWindowTarget='5' timeWindowNoTarget='-1'", v,
          "<Targets><i>v</i></Targets>"),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: Length of undefined Time Window before a Target '-1' could not be converted to a "
       "positive number.\n"},
      {ta("colEventTime='t' timeWindows='10' timeWindowTarget='5'", v,
          "<Targets><i>z</i></Targets>"),
       "t:F,v:F sort=t:0",
       {"0,1"},
       "ERROR: target column 'z' not found.\n"},
      // Row-level conversions; a non-numeric text is not a null.
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:F,v:U sort=t:0",
       {"0,1", "1,abc"},
       "ERROR: cannot convert 'abc' to a number."},
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:F,v:U sort=t:0",
       {"0,\"\""},
       "ERROR: cannot convert '' to a number."},
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:U,v:F sort=t:0",
       {"0,1", "x1,1"},
       "ERROR: cannot convert Elapsed Time 'x1' to a number."},
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:F,v:F sort=t:0",
       {"\\N,1"},
       "ERROR: cannot convert Elapsed Time '' to a number."},
      {ta("colEventTime='t' timeWindows='10' colWeight='w'", v),
       "t:F,w:U,v:F sort=t:0",
       {"0,heavy,1"},
       "ERROR: cannot convert Weight 'heavy' to a number."},
      {ta("colEventTime='t' timeWindows='10' timeWindowTarget='5'", v,
          "<Targets><i>f</i></Targets>"),
       "t:F,v:F,f:U sort=t:0",
       {"0,1,yes"},
       "ERROR: cannot convert target 'yes' to a number."},
      {ta("colEventTime='t' timeWindows='10'", v),
       "t:F,v:F sort=t:0",
       {"5,1", "4,1"},
       "ERROR in 'TimeAggregate': the event time 4 in column 't' comes after 5 in the same "
       "partition; the events of a partition must be in increasing order of time.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    Result r = runTA(c.xml, {Table(c.header, c.rows)});
    // Comparing the whole list also demands that nothing else is logged at level 1, so a second
    // message following from the first error would fail the case.
    EXPECT_EQ(r.logTexts(1), QStringList{c.message});
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
  }
}

// With cbAction 5 the texts that stop the run in ErrorsStopTheRun are read as nulls. 'abc' is
// output as null and leaves countNN at 0. 'yes' does not flag its row, so the row at 0 gets target
// 1 from the flag at 1, which is within 5, and the row at 1 gets null for its own flag.
TEST(TimeAggregateTest, LenientConversionsUnderCbAction) {
  QString xml = ta("colEventTime='t' timeWindows='10' cbAction='5' timeWindowTarget='5'",
                   "<v name='v' countNN='1'/>", "<Targets><i>f</i></Targets>");
  Result r = runTA(xml, {Table("t:F,v:U,f:U sort=t:0", {"0,abc,yes", "1,2,1"})});
  EXPECT_EQ(r.runState, kRunGoing);
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"\\N,0,1,0", "2,1,\\N,1"}));
}

TEST(TimeAggregateTest, EmptyInputAndDescriptionOnly) {
  QString xml = ta("colEventTime='t' timeWindows='10' timeWindowTarget='1000'",
                   "<v name='v' sum='1'/>", "<Targets><i>f</i></Targets>");
  // A table with a header but no rows: the output pin is never described, yet the run still ends
  // normally after one step.
  Result empty = runTA(xml, {Table("t:F,v:F,f:K sort=t:0")});
  EXPECT_FALSE(empty.pin(0).described);
  EXPECT_EQ(empty.steps, 1);
  harness::RunOptions describe;
  // Only the description of the output is asked for. The horizon of 1000 reaches past all three
  // events, so no target could be settled by a later event time, and still one row must come out
  // in a single step.
  describe.mustComputeFull = false;
  Result d = runTA(xml, {Table("t:F,v:F,f:K sort=t:0", {"0,1,1", "1,2,1", "2,3,1"})}, describe);
  EXPECT_EQ(d.pin(0).header(), "v:F,v_sum:F,f_target:K,t:F");
  EXPECT_EQ(d.pin(0).rowCount(), 1);
  EXPECT_EQ(d.steps, 1);
}

// --- save

TEST(TimeAggregateTest, SaveWritesNonDefaultsAndReadsBack) {
  // A prototype made from an empty node shows which attributes are written even when nothing is
  // set: the version, timeWindows and minTimeWindows.
  TimeAggregate prototype(XMLNode::emptyNode(), nullptr);
  SaveStream out;
  prototype.save(out, QString());
  EXPECT_EQ(out.toQString(),
            "<TimeAggregate version='3.31' timeWindows='' minTimeWindows='0'>\n <OutputVars>\n "
            "</OutputVars>\n</TimeAggregate>\n");
  // Sets the optional attributes to values that get written, in the order in which save writes
  // them. The quote in a'b must come back escaped, and '${H}' must come back as typed, so the
  // horizon is kept as text and not as a converted number.
  const QString full =
      "<TimeAggregate version='3.31' timeWindows='30;10-90' colEventTime='day' hasCounts='1' "
      "excludeCurrTimeFromTarget='0' colKey='k' colPartition='p' colWeight='w' "
      "timeWindowTarget='${H}' timeWindowNoTarget='2' cbAction='1' minTimeWindows='50' "
      "checkSort='0' outputOriginalVar='0'>\n <OutputVars>\n\t<v name='a&apos;b' countNN='1' "
      "slope='1'/>\n\t<v name='c' sumW='1' stdDev='1'/>\n </OutputVars>\n "
      "<Targets><i>t1</i><i>t2</i></Targets>\n</TimeAggregate>\n";
  // The input differs from full in cbAction alone. Since the saved text is expected to equal full,
  // a 5 that is read must be written as 1.
  QString in = full;
  in.replace("cbAction='1'", "cbAction='5'");
  Box box = Box::make<TimeAggregate>(in);
  EXPECT_EQ(box.saved(), full);
  // Reading the saved text must lead to the same text again, and without messages from the
  // constructor.
  Box again = Box::make<TimeAggregate>(box.saved());
  EXPECT_EQ(again.saved(), full);
  EXPECT_TRUE(again.constructionLog().empty());
}

// The answer is yes only when a partition column is set and is the one asked for. Two empty names
// are equal and still give no, because without a partition column the windows run over the whole
// table.
TEST(TimeAggregateTest, CanRunInParallelOnlyOnItsPartitionColumn) {
  struct Case {
    const char* colPartition;
    const char* asked;
    bool canRun;
  } cases[] = {{"", "p", false}, {"p", "p", true}, {"p", "q", false}, {"", "", false}};
  for (const Case& c : cases) {
    Box box =
        Box::make<TimeAggregate>(QString("<TimeAggregate colPartition='%1'/>").arg(c.colPartition));
    // Starts as the opposite of the expected answer, so a call that returns 0 without setting
    // canRun fails.
    bool canRun = !c.canRun;
    EXPECT_EQ(box.action().canRunInParallel(c.asked, &canRun), 0);
    EXPECT_EQ(canRun, c.canRun);
  }
}

// --- generated events against the brute-force model, through the action

struct Generated {
  // Both members hold the same rows in the same order: table as text for the action, events as
  // numbers for the model. A row index therefore means the same event in both.
  Table table;
  std::vector<window_model::Event> events;
};

// The null is recognised by its exact bits before the NaN test, so a NaN with other bits is
// written as nan and the two stay distinct in the table.
QString number(double d) {
  if (std::bit_cast<std::uint64_t>(d) == kestrilo::kNullFBits) return "\\N";
  if (std::isnan(d)) return "nan";
  // 17 significant digits are enough for a double to survive the trip through text unchanged, so
  // the action and the model work on equal numbers.
  return QString::number(d, 'g', 17);
}

// The raw output of mt19937 is reduced with % instead of passing through a standard distribution.
// The standard fixes the engine's sequence but not that of the distributions, so a seed gives the
// same events on every platform.
Generated generate(unsigned seed, int rows, bool textValues) {
  std::mt19937 rng(seed);
  Generated g{Table(QString("p:U,t:F,w:F,a:%1,b:F,f:K sort=p:A,t:0").arg(textValues ? 'U' : 'F')),
              {}};
  int partition = 0;
  double t = 0;
  for (int i = 0; i < rows; ++i) {
    // The first row has to open partition 1. After that a new one starts in about one row of 40,
    // and as the number only grows, a partition never comes back.
    if (i == 0 || rng() % 40 == 0) {
      ++partition;
      t = double(rng() % 10);
    } else {
      // The step 0 makes equal times, and 50 empties the shorter windows at once. All steps are
      // multiples of 0.5 and exact in binary, so events can fall precisely on a window edge.
      t += (const double[]){0, 0.5, 1, 2, 3, 50}[rng() % 6];
    }
    window_model::Event e;
    e.partition = partition;
    e.time = t;
    e.weight = 0.5 * double(1 + rng() % 4);
    for (int v = 0; v < 2; ++v) {
      int roll = int(rng() % 20);
      // The remainder is cast to int before 50 is taken off: in unsigned arithmetic 30 - 50 would
      // wrap to a huge number instead of giving -20.
      double x = double(int(rng() % 101) - 50);
      // One value in 20 on average is null and one in 20 infinite. The infinities test that an
      // aggregate recovers once such a value leaves its window.
      if (roll == 0) x = kestrilo::nullF();
      if (roll == 1) x = std::numeric_limits<double>::infinity();
      e.values.push_back(x);
    }
    e.flags.push_back(rng() % 8 == 0 ? 1 : 0);
    QString a = number(e.values[0]);
    if (textValues && a == "\\N" && rng() % 2) a = "\\N";
    // Each arg() call fills the lowest placeholders still open: the partition takes %1, the four
    // strings %2 to %5 and the flag %6.
    g.table.addRow(QString("P%1,%2,%3,%4,%5,%6")
                       .arg(partition % 3 == 0 ? partition : partition)
                       .arg(number(t), number(e.weight), a, number(e.values[1]))
                       .arg(e.flags[0]));
    g.events.push_back(e);
  }
  return g;
}

TEST(TimeAggregateTest, MatchesTheModelThroughTheAction) {
  // Sets one bit for each operator. With the 13 names listed below, that is 8192 - 1 = 8191.
  const unsigned all = (1u << kestrilo::kOpCount) - 1;
  QString vars;
  for (const char* name : {"a", "b"}) {
    vars += QString("<v name='%1'").arg(name);
    // op indexes the name array directly, so a new operator that raises kOpCount needs its name
    // added there, or the loop reads past the end.
    for (int op = 0; op < kestrilo::kOpCount; ++op)
      vars += QString(" %1='1'").arg((const char*[]){"countNN", "countNNW", "imin", "imax", "first",
                                                     "last", "sum", "sumW", "mean", "meanW",
                                                     "stdDev", "stdDevW", "slope"}[op]);
    vars += "/>";
  }
  // The second pass declares column a as text, so its values go through the text conversion while
  // b stays numeric.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text values" : "numbers");
    Generated g = generate(text ? 11 : 12, 1500, text);
    QString xml =
        ta("colEventTime='t' timeWindows='5;2-20;100' colPartition='p' colWeight='w' "
           "hasCounts='1' timeWindowTarget='4' ",
           vars, "<Targets><i>f</i></Targets>");
    // The plan repeats by hand the settings in the XML above: '5;2-20;100' becomes {0, 5}, {2, 20}
    // and {0, 100}, and timeWindowTarget 4 becomes the horizon. A change to one side has to be
    // made to the other.
    kestrilo::WindowPlan plan;
    plan.windows = {{0, 5, 0}, {2, 20, 0}, {0, 100, 0}};
    plan.variableOps = {all, all};
    plan.targets = 1;
    plan.horizon = 4;
    std::vector<window_model::Row> expected = window_model::expectedRows(plan, g.events);
    Result r = runTA(xml, {g.table});
    ASSERT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
    const harness::PinOutput& out = r.pin(0);
    // expected is indexed by output row below, so a different number of rows must end the test
    // before the loop.
    ASSERT_EQ(out.rowCount(), static_cast<int>(expected.size()));
    // Limits the output when something basic is wrong. The count is tested once per row, so the
    // row that reaches five may still report more.
    int mismatches = 0;
    for (int row = 0; row < out.rowCount() && mismatches < 5; ++row) {
      // want is put together in the order of the output columns: the variables' own values, then
      // the window results, then the counts.
      std::vector<double> want = expected[row].current;
      want.insert(want.end(), expected[row].results.begin(), expected[row].results.end());
      want.insert(want.end(), expected[row].counts.begin(), expected[row].counts.end());
      for (std::size_t c = 0; c < want.size(); ++c) {
        double got = out.f(row, int(c)), model = want[c];
        // A null equals only a null, compared by bits, while two NaNs that are not null count as
        // equal whatever their bits. Numbers may differ by 1e-6 * (1 + |model|), about 0.001 for
        // 1000. The plain equality comes first because inf - inf is NaN and would fail the
        // tolerance.
        bool same;
        if (std::isnan(got) || std::isnan(model))
          same = std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(model) ||
                 (std::isnan(got) && std::isnan(model) && !out.values[row][c].empty() &&
                  std::bit_cast<std::uint64_t>(got) != kestrilo::kNullFBits &&
                  std::bit_cast<std::uint64_t>(model) != kestrilo::kNullFBits);
        else
          same = got == model || std::fabs(got - model) <= 1e-6 * (1 + std::fabs(model));
        if (!same) {
          ADD_FAILURE() << "row " << row << " column " << out.meta.names[c].toStdString() << ": "
                        << got << " vs " << model;
          ++mismatches;
        }
      }
      // The target follows the counts, so its column index is the number of values compared above.
      // It is of type K and is read with k() instead of f().
      EXPECT_EQ(out.k(row, int(want.size())), expected[row].targets[0]) << "row " << row;
    }
  }
}

// --- parallel instances

TEST(TimeAggregateTest, ParallelRunsGiveTheLoneRunsRows) {
  Generated g = generate(5, 3000, false);
  QString xml =
      ta("colEventTime='t' timeWindows='5;100' colPartition='p' hasCounts='1' "
         "timeWindowTarget='4'",
         "<v name='a' sum='1' imin='1'/>", "<Targets><i>f</i></Targets>");
  // Pin 1 adds a mean on b that the XML does not have, so an instance that missed this table would
  // show a different header.
  Table pin1("name:U,op:U sort=name:A", {"b,mean"});
  Box lone = Box::make<TimeAggregate>(xml);
  Result alone = lone.run({g.table, pin1});
  // One output row per event, which also rules out comparing two empty results below.
  ASSERT_EQ(alone.pin(0).rowCount(), 3000);
  for (int instances : {1, 2, 8}) {
    SCOPED_TRACE(instances);
    Box box = Box::make<TimeAggregate>(xml);
    Result r = box.runParallel({g.table, pin1}, instances, "p");
    // Rows are compared without regard to order, since they are gathered from several instances.
    EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), alone.pin(0).rows));
    // An instance may receive no rows, and then its pin is not described, as with an empty input.
    // Only described pins have a header to compare.
    for (const harness::InstanceResult& inst : r.instances)
      if (inst.pins[0].described) {
        EXPECT_EQ(inst.pins[0].header(), alone.pin(0).header());
      }
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_EQ(r.hasError, 0);
  }
}

}  // namespace
