/*
 * Checks TimeTravel, which appends to each row the values that chosen columns have in the rows
 * before and after it, without crossing into rows with another key. element() writes the settings
 * as XML and runTravel() runs them in a new box, after which the results go to the harness
 * comparisons or the sequence_checks helpers. Small tables show each setting, and a plain model
 * recomputes the rows for generated data. Then come refused settings, empty selections, saving and
 * runs split over several instances.
 */
#include <gtest/gtest.h>

#include <random>

#include "actions/aggregate/TimeTravel.h"
#include "tests/actions/aggregate/SequenceChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// columns is a comma-separated list of names. As the save test shows, 'a,b' ends up as two i
// elements in that order.
QString element(const QString& attributes, const QString& columns) {
  return sequence_checks::element("TimeTravel", attributes, {{"", columns}});
}

// inputs may hold a second table, which goes to pin 1 and names further columns to copy. The box
// is new on each call, so cases do not share state.
Result runTravel(const QString& xml, const std::vector<Table>& inputs,
                 const harness::RunOptions& options = {}) {
  Box box = Box::make<TimeTravel>(xml);
  return box.run(inputs, options);
}

// --- small tables

TEST(TimeTravelTest, NeighbouringValuesFollowTheSettings) {
  // latency counts rows back and future rows ahead, the nearest first: with latency 2 the row 3
  // becomes 3,2,1. As latency is 1 unless set, cases that look only ahead set it to 0. skip and
  // skipFuture withhold rows from the start and end of a partition, but those rows still serve as
  // neighbours: with skip 2 the row c is output with b beside it. A partition is a run of equal
  // keys, so A returning after B starts a new one and loses its first row again.
  struct Case {
    const char* name;
    QString attributes;
    const char* header;
    QStringList rows;
    const char* columns;
    QStringList expected;
  } cases[] = {
      {"two rows back",
       "latency='2'",
       "x:K",
       {"1", "2", "3"},
       "x",
       {"1,\\N,\\N", "2,1,\\N", "3,2,1"}},
      {"two rows ahead",
       "latency='0' future='2'",
       "x:K",
       {"1", "2", "3"},
       "x",
       {"1,2,3", "2,3,\\N", "3,\\N,\\N"}},
      {"partitions do not see each other",
       "key='k' future='1' latency='0'",
       "k:U,x:K sort=k:A",
       {"A,1", "A,2", "B,3"},
       "x",
       {"A,1,2", "A,2,\\N", "B,3,\\N"}},
      {"the last row of every partition is held back",
       "key='k' future='1' latency='0' skipFuture='1'",
       "k:U,x:K sort=k:A",
       {"A,1", "A,2", "B,3", "C,4", "C,5", "C,6"},
       "x",
       {"A,1,2", "C,4,5", "C,5,6"}},
      {"the first row of every partition is held back",
       "key='k' skip='1' latency='0' future='1'",
       "k:U,x:K sort=k:A",
       {"A,1", "A,2", "B,3", "A,4", "A,5"},
       "x",
       {"A,2,\\N", "A,5,\\N"}},
      {"past and future together",
       "latency='1' future='1'",
       "a:K,b:F",
       {"1,0.5", "2,1.5", "3,2.5"},
       "a,b",
       {"1,0.5,\\N,\\N,1.5,2", "2,1.5,1,0.5,2.5,3", "3,2.5,2,1.5,\\N,\\N"}},
      {"skip in past-only mode",
       "key='k' skip='2' latency='1'",
       "k:U,x:U sort=k:A",
       {"A,a", "A,b", "A,c", "A,d", "B,e", "B,f", "B,g"},
       "x",
       {"A,c,b", "A,d,c", "B,g,f"}},
      {"nulls and texts pass through as they are",
       "latency='1' future='1'",
       "x:U",
       {"\\N", "\"\"", "\"long text, with comma\""},
       "x",
       {"\\N,\\N,\"\"", "\"\",\\N,\"long text, with comma\"",
        "\"long text, with comma\",\"\",\\N"}},
      {"a window longer than the partition",
       "key='k' latency='3' future='3'",
       "k:K,x:F sort=k:0",
       {"1,1", "1,2", "2,3"},
       "x",
       {"1,1,\\N,\\N,\\N,2,\\N,\\N", "1,2,1,\\N,\\N,\\N,\\N,\\N", "2,3,\\N,\\N,\\N,\\N,\\N,\\N"}},
      {"skip and skipFuture leave nothing of short partitions",
       "key='k' skip='1' future='2' skipFuture='2' latency='0'",
       "k:K,x:K sort=k:0",
       {"1,1", "1,2", "1,3", "2,4", "2,5", "3,6", "3,7", "3,8", "3,9"},
       "x",
       {"3,7,8,9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sequence_checks::expectRows(
        runTravel(element(c.attributes, c.columns), {Table(c.header, c.rows)}), c.expected);
  }
}

// The past block is grouped by type, K then F then U, while the future block follows the element's
// list backwards: 'a,b' gives a, b for T-1 but b, a for T+1. A column listed twice is added twice
// in each block.
TEST(TimeTravelTest, AddedColumnsComeInPastAndFutureOrder) {
  struct Case {
    const char* columns;
    const char* expected;
  } cases[] = {
      {"a,b", "a:K,b:F,c:U,a_T-1:K,b_T-1:F,b_T+1:F,a_T+1:K"},
      {"c,b,a", "a:K,b:F,c:U,a_T-1:K,b_T-1:F,c_T-1:U,a_T+1:K,b_T+1:F,c_T+1:U"},
      {"c,a,a", "a:K,b:F,c:U,a_T-1:K,a_T-1:K,c_T-1:U,a_T+1:K,a_T+1:K,c_T+1:U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    Result r = runTravel(element("future='1'", c.columns), {Table("a:K,b:F,c:U", {"1,2,x"})});
    EXPECT_EQ(r.pin(0).header(), c.expected);
  }
  // Pin 1's columns follow the element's, the ones already chosen left out; in the past
  // block they come first within their meta-type, in the reverse of pin 1's order.
  Result r = runTravel(
      element("latency='2' future='1'", "b"),
      {Table("a:K,b:F,c:U,d:K", {"1,2,x,4", "5,6,y,8"}), Table("name:U", {"d", "b", "c", "a"})});
  EXPECT_EQ(r.pin(0).header(),
            "a:K,b:F,c:U,d:K,a_T-1:K,d_T-1:K,b_T-1:F,c_T-1:U,a_T-2:K,d_T-2:K,b_T-2:F,c_T-2:U,"
            "b_T+1:F,d_T+1:K,c_T+1:U,a_T+1:K");
  // The first row takes b, d, c, a of the second as its future, 6,8,y,5, and the second row takes
  // a, d, b, c of the first as its past, 1,4,2,x. With only two rows, T-2 is null throughout.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,2,x,4,\\N,\\N,\\N,\\N,\\N,\\N,\\N,\\N,6,8,y,5",
                                           "5,6,y,8,1,4,2,x,\\N,\\N,\\N,\\N,\\N,\\N,\\N,\\N"}));
}

// --- a plain model on generated data: lists per partition

struct TravelSettings {
  // Rows back, rows ahead, and rows withheld at the start and at the end of a partition. A case
  // must not have both latency and future at 0, nor skipFuture above future, because the action
  // refuses those settings.
  int latency, future, skip, skipFuture;
};

// The columns are listed as c, a, b, an order that differs from the table's, so that mixing up the
// two orders shows in the results.
QString travelXml(const TravelSettings& s) {
  return element(QString("key='k' latency='%1' future='%2' skip='%3' skipFuture='%4'")
                     .arg(s.latency)
                     .arg(s.future)
                     .arg(s.skip)
                     .arg(s.skipFuture),
                 "c,a,b");
}

TEST(TimeTravelTest, MatchesListsPerPartitionOnGeneratedData) {
  const TravelSettings cases[] = {
      {1, 0, 0, 0}, {2, 1, 0, 0}, {0, 1, 0, 0}, {3, 0, 2, 0}, {0, 3, 1, 2},
      {2, 2, 1, 1}, {5, 4, 0, 4}, {1, 7, 3, 0}, {4, 1, 0, 1},
  };
  // The generator is shared by all cases, so each runs on different data, and a case inserted in
  // the list changes the data of those after it.
  std::mt19937 rng(7070);
  for (const TravelSettings& s : cases) {
    SCOPED_TRACE(travelXml(s).toStdString());
    // Columns k (key), a:K, b:F, c:U, d:K; pin 1 adds d and a (a is chosen already).
    Table input("k:U,a:K,b:F,c:U,d:K sort=k:A");
    std::vector<QStringList> fields;
    // A null key and an empty text are separate keys here and must form separate partitions.
    static const char* kKeys[] = {"A", "B", "\\N", "\"\"", "C"};
    static const char* kTexts[] = {"x", "\"\"", "\\N", "a longer text", "\"q,r\""};
    // Whole runs of 1 to 9 rows are added, so the table ends with 1200 to 1208 rows. The same key
    // can be drawn twice in a row, which joins two runs into one longer partition.
    while (fields.size() < 1200) {
      const QString key = kKeys[rng() % 5];
      const int length = 1 + static_cast<int>(rng() % 9);
      for (int i = 0; i < length; ++i) {
        // The last field, d, is the row's own number. It differs in every row, so a value copied
        // from the wrong row is noticed even where the other fields happen to agree.
        QStringList f{key, rng() % 7 ? QString::number(rng() % 100000) : "\\N",
                      rng() % 7 ? QString::number((rng() % 10000) / 8.0) : "\\N", kTexts[rng() % 5],
                      QString::number(fields.size())};
        input.addRow(f.join(','));
        fields.push_back(f);
      }
    }
    Result r = runTravel(travelXml(s), {input, Table("n:U", {"d", "a"})});
    // P = b, a, c, d; past order d, a (K, reversed P), b (F), c (U).
    const int p[] = {2, 1, 3, 4};
    // The numbers are positions in a row of fields, where k is 0, a 1, b 2, c 3 and d 4.
    const int past[] = {4, 1, 2, 3};
    QStringList expected;
    std::size_t start = 0;
    while (start < fields.size()) {
      // Finds the end of the run by comparing keys instead of remembering the generated lengths,
      // since neighbouring runs may share a key. The row at start matches itself, so end always
      // moves on by at least one.
      std::size_t end = start;
      while (end < fields.size() && fields[end][0] == fields[start][0]) ++end;
      const int length = static_cast<int>(end - start);
      // The last skipFuture rows give no output. For 4 rows with skip 1 and skipFuture 2, k takes
      // only the value 1, and for 3 rows the loop does not run at all.
      const int last = length - (s.future > 0 ? s.skipFuture : 0);
      for (int k = s.skip; k < last; ++k) {
        QStringList row = fields[start + k];
        // One block per step back, nearest first, each with the columns in past order. k counts
        // from the start of the partition, so k - u below 0 means the row lies outside it and the
        // value is null.
        for (int u = 1; u <= s.latency; ++u)
          for (int col : past) row << (k - u >= 0 ? fields[start + k - u][col] : "\\N");
        // The limit is length and not last: rows that are withheld from the output are still
        // visible as the future of earlier rows.
        for (int i = 1; i <= s.future; ++i)
          for (int col : p) row << (k + i < length ? fields[start + k + i][col] : "\\N");
        expected << row.join(',');
      }
      start = end;
    }
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    EXPECT_EQ(r.runState, kRunGoing);
  }
}

// --- errors, refused settings, empty selections

TEST(TimeTravelTest, ErrorsStopTheRun) {
  // Of several unknown columns in the element the last one is reported, here 'gone' and not
  // 'nope'. skipFuture has future as its upper limit, so -1 and 2 with future 1 are both refused.
  // The limit on output columns counts the row's own as well: 600000 + 600000 + 1 = 1200001.
  struct Case {
    QString xml;
    const char* header;
    QStringList pin1;
    const char* message;
  } cases[] = {
      {element("key='nope'", "x"), "x:K", {}, "ERROR: column 'nope' not found.\n"},
      {element("", "x,nope,gone"), "x:K", {}, "ERROR: column 'gone' not found.\n"},
      {element("", "x"), "x:K", {"x", "missing"}, "ERROR: column 'missing' not found.\n"},
      {element("", "x"), "x:K", {"\"\""}, "ERROR: column '' not found.\n"},
      {element("key='x'", "x"),
       "x:K",
       {},
       "ERROR: the input table on pin 0 is not sorted on column 'x'.\n"},
      {element("", ""), "x:K", {}, "Error in 'TimeTravel': no column to Process/Copy?"},
      {element("latency='-1' future='2'", "x"),
       "x:K",
       {},
       "ERROR in 'TimeTravel': the setting latency='-1' is not allowed: it must be 0 or more.\n"},
      {element("latency='2' future='-1'", "x"),
       "x:K",
       {},
       "ERROR in 'TimeTravel': the setting future='-1' is not allowed: it must be 0 or more.\n"},
      {element("skip='-3'", "x"),
       "x:K",
       {},
       "ERROR in 'TimeTravel': the setting skip='-3' is not allowed: it must be 0 or more.\n"},
      {element("future='1' skipFuture='2'", "x"),
       "x:K",
       {},
       "ERROR in 'TimeTravel': the setting skipFuture='2' is not allowed: it must be between 0 "
       "and future (1).\n"},
      {element("skipFuture='-1'", "x"),
       "x:K",
       {},
       "ERROR in 'TimeTravel': the setting skipFuture='-1' is not allowed: it must be between 0 "
       "and future (0).\n"},
      {element("latency='600000' future='600000'", "x"),
       "x:K",
       {},
       "ERROR in 'TimeTravel': latency=600000 and future=600000 rows of 1 columns would make "
       "1200001 output columns; at most 1048576 can be made.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    // Pin 1 is connected in every case, and where pin1 is empty it has a header and no rows, which
    // must not change the error.
    sequence_checks::expectStopped(
        runTravel(c.xml, {Table(c.header, {"1", "2"}), Table("n:U", c.pin1)}), c.message);
  }
}

TEST(TimeTravelTest, NoPastAndNoFutureIsRefusedBeforeTheRun) {
  // future is 0 unless set, so latency 0 leaves nothing to copy. Unlike the cases above, this one
  // is expected to fail at initialisation, which initFailed records.
  Result r = runTravel(element("latency='0'", "x"), {Table("x:K", {"1"})});
  EXPECT_TRUE(r.initFailed);
  EXPECT_EQ(r.logTexts(1),
            QStringList{"Error in 'TimeTravel': no past and no future rows to transpose?"});
  EXPECT_EQ(r.runState, kRunAborted);
}

TEST(TimeTravelTest, AnAllowedEmptySelectionPassesRowsUnchanged) {
  const Table input("k:U,x:K sort=k:A", {"a,1", "a,2", "b,3"});
  // allowEmpty turns the error about missing columns into a warning. With nothing to copy, future
  // 2 adds no columns, and the header keeps its declared sort.
  Result r = runTravel(element("key='k' allowEmpty='1' future='2'", ""), {input});
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"a,1", "a,2", "b,3"}));
  EXPECT_EQ(r.pin(0).header(), "k:U,x:K sort=k:A");
  EXPECT_EQ(r.logTexts(2), QStringList{"Warning in 'TimeTravel': no column to Process/Copy?"});
  EXPECT_EQ(r.hasWarning, 1);
  Box box = Box::make<TimeTravel>(element("key='k' allowEmpty='1'", ""));
  Result parallel = box.runParallel({input}, 4, "k");
  EXPECT_TRUE(harness::sameRowMultiset(parallel.rowsOfAllInstances(0), {"a,1", "a,2", "b,3"}));
  // Four instances run, but the warning must appear in the log only once.
  EXPECT_EQ(parallel.logTexts(2).size(), 1);
}

TEST(TimeTravelTest, EmptyInputAndDescriptionOnlyPass) {
  // Without any rows the output is not described, even though the input header alone would be
  // enough to name the added columns.
  Result empty = runTravel(element("future='1'", "x"), {Table("x:K")});
  EXPECT_FALSE(empty.pin(0).described);
  EXPECT_EQ(empty.steps, 1);
  harness::RunOptions describeOnly;
  // Asks for the description of the output only.
  describeOnly.mustComputeFull = false;
  // skip and skipFuture do not hold back the one row the pass reads in look-ahead mode.
  Result d = runTravel(element("key='k' future='1' skip='1' skipFuture='1'", "x"),
                       {Table("k:U,x:K sort=k:A", {"a,1"})}, describeOnly);
  // latency is not set, so its value of 1 adds x_T-1 beside the x_T+1 that future asks for. Both
  // are null for a lone row.
  EXPECT_EQ(d.pin(0).header(), "k:U,x:K,x_T-1:K,x_T+1:K sort=k:A");
  EXPECT_TRUE(harness::sameRows(d.pin(0), {"a,1,\\N,\\N"}));
}

// --- settings and save

TEST(TimeTravelTest, SaveWritesNonDefaultsAndReadsBack) {
  // Attributes that equal their defaults are left out, so latency 1 and future 0 disappear from
  // the saved text. The version depends on the settings: 2.08 as a rule, and 3.56 once allowEmpty
  // is set.
  struct Case {
    QString xml;
    const char* saved;
  } cases[] = {
      {"<TimeTravel/>", "<TimeTravel version='2.08'>\n  \n</TimeTravel>\n"},
      {element("latency='1' future='0'", "a,b"),
       "<TimeTravel version='2.08'>\n  <i>a</i><i>b</i>\n</TimeTravel>\n"},
      {element("key='k' latency='0' future='2' skip='1' skipFuture='1' checkSort='0' "
               "allowMultithread='1'",
               "a"),
       "<TimeTravel version='2.08' key='k' latency='0' future='2' skip='1' skipFuture='1' "
       "checkSort='0' allowMultithread='1'>\n  <i>a</i>\n</TimeTravel>\n"},
      {element("allowEmpty='1'", ""),
       "<TimeTravel version='3.56' allowEmpty='1'>\n  \n</TimeTravel>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    Box box = Box::make<TimeTravel>(c.xml);
    const QString saved = box.saved();
    EXPECT_EQ(saved, c.saved);
    Box again = Box::make<TimeTravel>(saved);
    EXPECT_EQ(again.saved(), saved);
    // The columns are compared as well as the text, which ties the saved elements to what the
    // action really reads back.
    EXPECT_EQ(again.as<TimeTravel>().columns, box.as<TimeTravel>().columns);
  }
  // An action built from an empty node shows the defaults that the tests rely on when they leave
  // latency out.
  TimeTravel prototype(XMLNode::emptyNode(), nullptr);
  EXPECT_EQ(prototype.inputPinCount, 2);
  EXPECT_EQ(prototype.latency, 1);
}

TEST(TimeTravelTest, CanRunInParallelOnItsKeyOrWhenAllowed) {
  // The rule itself: PartitionKeyTest. Here, that the action applies it under its own name.
  Box keyed = Box::make<TimeTravel>(element("key='p'", "x"));
  sequence_checks::expectParallelAnswer(keyed.action(), "p", true, "");
  Box other = Box::make<TimeTravel>(element("key='p'", "x"));
  // The refusal names the column to split on, so that the user can correct the choice.
  sequence_checks::expectParallelAnswer(
      other.action(), "q", false,
      "Error in 'timetravel': Please select the column 'p' as partition-column to be able to run "
      "'timetravel' in parallel.");
}

// --- parallel instances

TEST(TimeTravelTest, ParallelRunsGiveTheLoneRunsRows) {
  std::mt19937 rng(31);
  // Each k is one run of 1 to 12 rows, and three successive values of k share a g. Splitting on g
  // therefore never cuts a k in two.
  Table input("g:K,k:U,x:F,t:U sort=k:A");
  // i runs on over all groups and gives every row its own x and t. The last group is completed, so
  // the table may hold a few rows more than 3000.
  for (int group = 0, i = 0; i < 3000; ++group) {
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < length; ++j, ++i)
      input.addRow(QString("%1,K%2,%3,t%4").arg(group / 3).arg(group).arg(i / 4.0).arg(i));
  }
  // The last case splits on g although the key is k, which allowMultithread permits. It holds
  // because all rows of a k have the same g and so stay together.
  struct Case {
    const char* attributes;
    const char* partition;
  } cases[] = {{"key='k' latency='2' future='1' skipFuture='1'", "k"},
               {"key='k' latency='1'", "k"},
               {"key='k' allowMultithread='1' latency='0' future='2' skip='1'", "g"}};
  // Pin 1 adds g to the copied columns, so the split runs have to take that table into account
  // too.
  for (const Case& c : cases)
    sequence_checks::expectParallelRunsLikeAlone<TimeTravel>(
        element(c.attributes, "x,t"), {input, Table("n:U", {"g"})}, c.partition, 1, 1000);
}

TEST(TimeTravelTest, ParallelRunStopsEveryInstanceOnAnError) {
  Table input("k:U,x:K sort=k:A");
  // 60 keys of 5 rows each, so there is work to share out among the instances.
  for (int i = 0; i < 300; ++i) input.addRow(QString("K%1,%2").arg(i / 5).arg(i));
  // One error depends on the input's columns and the other on a setting alone, and both must stop
  // the whole parallel run.
  for (const QString& xml : {element("key='k'", "nope"), element("key='k' skip='-1'", "x")}) {
    SCOPED_TRACE(xml.toStdString());
    sequence_checks::expectParallelRunStops<TimeTravel>(xml, {input}, "k");
  }
}

}  // namespace
