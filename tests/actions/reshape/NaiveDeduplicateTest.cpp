/*
 * Checks how NaiveDeduplicate splits rows into runs of equal neighbouring keys and routes them:
 * the first n rows of a run to pin 0, and with outputDuplicates the rows of single-row runs to pin
 * 1 and those of longer runs to pin 2. Most tests build XML with dedupXml and tables with ids,
 * then compare the pins with literal rows. Keys come from the XML, from input pin 1, or from both.
 * Later tests compare parallel instances with a lone run, and the last one checks generated tables
 * against model, a plain reimplementation of the same rules.
 */
#include <gtest/gtest.h>

#include <random>

#include "actions/reshape/NaiveDeduplicate.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using reshape_checks::expectClean;
using reshape_checks::expectStopped;

namespace {

// The attributes are pasted into the tag as they are, so a caller must pass them already escaped
// for XML, as in 'r&amp;k'.
QString dedupXml(const QString& attributes, const QStringList& keys) {
  return QString("<NaiveDeduplicate %1>%2</NaiveDeduplicate>")
      .arg(attributes, reshape_checks::itemList(keys));
}

Result runDedup(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  return reshape_checks::run<NaiveDeduplicate>(xml, inputs, options);
}

// Column v gets the input position (r0, r1, ...), so an expected row tells which of several rows
// with the same key was passed on.
Table ids(const QStringList& values, const char* header = "id:K,v:U sort=id:0") {
  Table t(header);
  int i = 0;
  for (const QString& v : values) t.addRow(QString("%1,r%2").arg(v).arg(i++));
  return t;
}

// Pin 2 takes whole runs, including rows that pin 0 also passes. With n='2' and keys 1,1,1,2, pin
// 0 gets r0 and r1 with ranks 1 and 2 and then r3 with rank 1; r2 is over the limit and appears on
// pin 2 alone, beside r0 and r1. Without outputDuplicates, pins 1 and 2 are expected to be empty.
TEST(NaiveDeduplicateTest, PassesTheFirstRowsOfEveryKey) {
  struct Case {
    const char* name;
    QString attributes;
    QStringList values;
    QStringList pin0, pin1, pin2;
  } cases[] = {
      {"first row per key", "", {"1", "1", "2", "3", "3", "3"}, {"1,r0", "2,r2", "3,r3"}, {}, {}},
      {"two per key, counted, duplicates routed",
       "n='2' counterName='rank' outputDuplicates='1'",
       {"1", "1", "1", "2"},
       {"1,r0,1", "1,r1,2", "2,r3,1"},
       {"2,r3"},
       {"1,r0", "1,r1", "1,r2"}},
      {"a fraction is truncated", "n='2.9'", {"5", "5", "5"}, {"5,r0", "5,r1"}, {}, {}},
      {"variables in n", "n='${N}'", {"5", "5", "5", "5"}, {"5,r0", "5,r1", "5,r2"}, {}, {}},
      {"a single row leaves on pins 0 and 1",
       "outputDuplicates='1'",
       {"9"},
       {"9,r0"},
       {"9,r0"},
       {}},
      {"null keys are one key", "", {"\\N", "\\N", "4"}, {"\\N,r0", "4,r2"}, {}, {}},
      {"unique and repeated keys alternate",
       "outputDuplicates='1'",
       {"1", "2", "2", "3", "4", "4"},
       {"1,r0", "2,r1", "3,r3", "4,r4"},
       {"1,r0", "3,r3"},
       {"2,r1", "2,r2", "4,r4", "4,r5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<NaiveDeduplicate>(dedupXml(c.attributes, {"id"}));
    box.setVariable("N", "3");
    Result r = box.run({ids(c.values)});
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.pin0));
    EXPECT_TRUE(harness::sameRows(r.pin(1), c.pin1));
    EXPECT_TRUE(harness::sameRows(r.pin(2), c.pin2));
    expectClean(r);
  }
}

TEST(NaiveDeduplicateTest, NullAndEmptyTextsAreDifferentKeys) {
  Result r = runDedup(dedupXml("", {"t"}),
                      {Table("t:U,n:K sort=t:A", {"\\N,1", "\\N,2", "\"\",3", "\"\",4", "a,5"})});
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"\\N,1", "\"\",3", "a,5"}));
}

TEST(NaiveDeduplicateTest, SeveralKeysAndKeysFromPinOne) {
  // The table is sorted by b and then a, while the keys are listed as a, b: the order of the key
  // list need not follow the sort order. Column c is unsorted, which is why the run that adds it
  // as a key turns checkSort off.
  const Table input("a:K,b:U,c:F sort=b:A,a:0",
                    {"1,x,0.5", "1,x,1", "2,x,1", "2,y,1", "2,y,2", "2,y,-0", "2,y,0"});
  Result listed = runDedup(dedupXml("", {"a", "b"}), {input});
  EXPECT_TRUE(harness::sameRows(listed.pin(0), {"1,x,0.5", "2,x,1", "2,y,1"}));
  // Pin 1 adds c (its empty text is skipped): -0 and 0 are different keys.
  Result more =
      runDedup(dedupXml("checkSort='0'", {"a"}), {input, Table("name:U", {"b", "\"\"", "c"})});
  EXPECT_TRUE(harness::sameRows(
      more.pin(0), {"1,x,0.5", "1,x,1", "2,x,1", "2,y,1", "2,y,2", "2,y,-0", "2,y,0"}));
  Result fromPin = runDedup(dedupXml("", {}), {input, Table("name:U", {"a", "b"})});
  EXPECT_TRUE(harness::sameRows(fromPin.pin(0), listed.pin(0).rows));
}

TEST(NaiveDeduplicateTest, UnsortedInputWithoutCheckStartsAGroupAtEveryChange) {
  // Rows are compared with their neighbours, not with all keys seen so far. The third row has key
  // 1 again after key 2, so it opens a new group and passes; the fourth continues that group and
  // is dropped.
  Result r = runDedup(dedupXml("checkSort='0'", {"id"}), {ids({"1", "2", "1", "1"}, "id:K,v:U")});
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,r0", "2,r1", "1,r2"}));
  expectClean(r);
}

TEST(NaiveDeduplicateTest, ErrorsStopTheRun) {
  // Being sorted is not enough for a key: in 'sort=v:A,id:0' the column id is sorted only within
  // equal values of v, and v is not a key, so id is refused. The sort type matters too, as 'id:I'
  // shows.
  struct Case {
    QString xml;
    const char* header;
    QString message;
  } cases[] = {
      {dedupXml("", {}), "id:K,v:U sort=id:0", "ERROR: no primary key columns?"},
      {dedupXml("", {"id", "v"}), "id:K,v:U sort=id:0",
       "ERROR: all the primary key columns must be sorted.\n"},
      {dedupXml("", {"nope"}), "id:K,v:U sort=id:0", "ERROR: column 'nope' not found.\n"},
      {dedupXml("", {"id"}), "v:U,id:K sort=v:A,id:0", "ERROR: column 'id' is not sorted.\n"},
      {dedupXml("", {"id"}), "id:K,v:U sort=id:I",
       "ERROR: un-supported sort-type for column 'id'.\n"},
      {dedupXml("", {"id"}), "id:K,v:U", "ERROR: all the primary key columns must be sorted.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    Table input(c.header);
    // The fields must follow the column order of the header, so that the number lands in the K
    // column whether id or v comes first.
    input.addRow(QString(c.header).startsWith("v") ? "a,1" : "1,a");
    expectStopped(runDedup(c.xml, {input}), c.message);
  }
}

// Fractions are truncated before the range check, so 0.5 becomes 0 and is refused, while 2.9 is
// accepted as 2 in an earlier test. The upper limit is 2147483647; one more is refused. The
// message quotes n as it was written, and a variable without a value stays in it as '${UNSET}'.
TEST(NaiveDeduplicateTest, DuplicateCountsThatAreNoWholeCountAreRefused) {
  for (const char* n : {"0", "-3", "abc", "0.5", "", "nan", "inf", "-inf", "null", "1e12",
                        "2147483648", "${UNSET}"}) {
    SCOPED_TRACE(n);
    Result r = runDedup(dedupXml(QString("n='%1'").arg(n), {"id"}), {ids({"1", "1"})});
    EXPECT_TRUE(r.logged(1, QString("ERROR in duplicate count '%1'.\n").arg(n)));
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
  Result big = runDedup(dedupXml("n='2147483647'", {"id"}), {ids({"1", "1", "1"})});
  EXPECT_EQ(big.pin(0).rowCount(), 3);
  expectClean(big);
}

TEST(NaiveDeduplicateTest, EmptyInputEndsAtOnce) {
  Result r = runDedup(dedupXml("outputDuplicates='1'", {"id"}), {ids({})});
  for (int pin = 0; pin < 3; ++pin) EXPECT_FALSE(r.pin(pin).described);
  EXPECT_EQ(r.steps, 1);
  expectClean(r);
}

TEST(NaiveDeduplicateTest, DescriptionOnlyPass) {
  reshape_checks::expectDescribesLikeTheFullRun<NaiveDeduplicate>(
      dedupXml("counterName='rank' outputDuplicates='1'", {"id"}), {ids({"1", "1", "2"})}, 3);
  // n is not looked at when only the description is wanted.
  RunOptions describe;
  describe.mustComputeFull = false;
  Result r = runDedup(dedupXml("n='bad'", {"id"}), {ids({"1", "1"})}, describe);
  EXPECT_EQ(r.pin(0).header(), "id:K,v:U sort=id:0");
  expectClean(r);
}

TEST(NaiveDeduplicateTest, CounterColumnIsDescribed) {
  // No value is set for R, and the column name is expected to stay '${R}' as written. The rank
  // starts again at 1 for key 2.
  Result r = runDedup(dedupXml("counterName='${R}' n='3'", {"id"}), {ids({"1", "1", "2"})});
  EXPECT_EQ(r.pin(0).header(), "id:K,v:U,${R}:K sort=id:0");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,r0,1", "1,r1,2", "2,r2,1"}));
}

TEST(NaiveDeduplicateTest, SavesAndReadsBack) {
  reshape_checks::expectSaves<NaiveDeduplicate>(
      "<NaiveDeduplicate/>", "<NaiveDeduplicate version='2.08'>\n\n</NaiveDeduplicate>\n");
  reshape_checks::expectSaves<NaiveDeduplicate>(
      dedupXml("n='2' counterName='r&amp;k' checkSort='0' outputDuplicates='1' "
               "allowMultithread='1'",
               {"a", "b"}),
      "<NaiveDeduplicate version='2.08' n='2' counterName='r&amp;k' checkSort='0' "
      "outputDuplicates='1' allowMultithread='1'>\n<i>a</i><i>b</i>\n</NaiveDeduplicate>\n");
  // The pin counts follow from the settings as soon as the box is made: outputDuplicates adds two
  // output pins.
  Box two = Box::make<NaiveDeduplicate>(dedupXml("outputDuplicates='1'", {"a"}));
  EXPECT_EQ(two.action().outputPinCount, 3);
  EXPECT_EQ(two.action().inputPinCount, 2);
  Box one = Box::make<NaiveDeduplicate>(dedupXml("", {"a"}));
  EXPECT_EQ(one.action().outputPinCount, 1);
}

// --- parallel instances

TEST(NaiveDeduplicateTest, CanRunInParallelDecidesOnItsSettingsBeforeAnyRun) {
  // With one key, the partition column must be that key. Two keys are refused for 'id' unless
  // allowMultithread='1' overrides the check. Without listed keys the answer is yes, because the
  // names may still arrive on pin 1 and are checked during the run. A refusal also sets hasError.
  struct Case {
    QString attributes;
    QStringList keys;
    const char* asked;
    bool canRun;
  } cases[] = {
      {"", {"id"}, "id", true},       {"", {"id"}, "other", false},
      {"", {"id", "v"}, "id", false}, {"allowMultithread='1'", {"id", "v"}, "x", true},
      {"", {}, "whatever", true},     {"", {"id"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.join(',').toStdString() + " asked " + c.asked);
    Box box = Box::make<NaiveDeduplicate>(dedupXml(c.attributes, c.keys));
    bool canRun = !c.canRun;
    // Asked before initCompute, as the engine asks.
    EXPECT_EQ(box.action().canRunInParallel(c.asked, &canRun), 0);
    EXPECT_EQ(canRun, c.canRun);
    EXPECT_EQ(box.action().hasError, c.canRun ? 0 : 1);
  }
}

TEST(NaiveDeduplicateTest, ParallelRunsOnTheKeyGiveTheLoneRunsRows) {
  std::mt19937 rng(99);
  Table input("id:K,v:U sort=id:0");
  int id = 0;
  for (int i = 0; i < 3000; ++i) {
    // The id moves on at about one row in three, so runs average three rows: enough longer ones
    // for n='2' to drop rows, and enough single ones to fill pin 1. Since id never falls, the
    // declared sort is true.
    if (rng() % 3 == 0) ++id;
    input.addRow(QString("%1,r%2").arg(id).arg(i));
  }
  const QString xml = dedupXml("n='2' counterName='c' outputDuplicates='1'", {"id"});
  reshape_checks::expectParallelLikeAlone<NaiveDeduplicate>(xml, {input}, "id", 3);
}

// One partition value: the master (which the first row always reaches) runs it with its keys
// from pin 1; the clone has no rows.
TEST(NaiveDeduplicateTest, ParallelRunOfOnePartitionValueTakesItsPinOneKeys) {
  Table input("id:K,v:U sort=id:0");
  const QString id = "7";
  for (int i = 0; i < 5; ++i) input.addRow(id + QString(",r%1").arg(i));
  Box box = Box::make<NaiveDeduplicate>(dedupXml("", {}));
  bool canRun = false;
  box.action().canRunInParallel("id", &canRun);
  ASSERT_TRUE(canRun);
  Result r = box.runParallel({input, Table("name:U", {"id"})}, 2, "id");
  EXPECT_EQ(r.instances[1].pins[0].rowCount(), 0);
  EXPECT_TRUE(harness::sameRows(r.rowsOfAllInstances(0), {id + ",r0"}));
  expectClean(r);
}

TEST(NaiveDeduplicateTest, KeysFromPinOneMustBeThePartitionOfAParallelRun) {
  Table input("id:K,v:U sort=id:0,v:A", {"1,a", "1,b", "2,c"});
  Box box = Box::make<NaiveDeduplicate>(dedupXml("", {}));
  bool canRun = false;
  box.action().canRunInParallel("id", &canRun);
  ASSERT_TRUE(canRun);  // nothing is known of the keys yet
  // Partitioning by id can separate rows with the same v, so each instance would count its own
  // first row for that key. The run must therefore stop once pin 1 names v.
  Result r = box.runParallel({input, Table("name:U", {"v"})}, 2, "id");
  EXPECT_TRUE(r.logged(1,
                       "Error in 'NaiveDeduplicate': Please select the column 'v' as "
                       "partition-column to be able to run 'NaiveDeduplicate' in parallel."));
  EXPECT_EQ(r.runState, kRunAborted);
}

// --- a plain model on generated tables

struct Expected {
  QStringList pins[3];
};

// Runs of equal key fields; pin 0 the first n of each run (with its rank), pin 1 the rows of
// runs of one, pin 2 the rows of longer runs.
Expected model(const std::vector<QStringList>& rows, const std::vector<int>& keys, int n,
               bool counter) {
  Expected e;
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = start + 1;
    // Fields are compared as text, which matches the action for the generated values: '0' and '-0'
    // are different keys, two 'nan' are the same key, and null differs from an empty text.
    auto sameKey = [&](std::size_t a, std::size_t b) {
      for (int k : keys)
        if (rows[a][k] != rows[b][k]) return false;
      return true;
    };
    while (end < rows.size() && sameKey(start, end)) ++end;
    for (std::size_t i = start; i < end; ++i) {
      const QString row = rows[i].join(',');
      const int rank = static_cast<int>(i - start) + 1;
      if (rank <= n) e.pins[0] << (counter ? row + "," + QString::number(rank) : row);
      // A run's length is known only once its end is found, so single and repeated rows are told
      // apart here, regardless of rank and n.
      e.pins[end - start == 1 ? 1 : 2] << row;
    }
    start = end;
  }
  return e;
}

TEST(NaiveDeduplicateTest, MatchesThePlainModelOnGeneratedTables) {
  std::mt19937 rng(2718);
  const QStringList kTexts{"\\N", "\"\"", "a", "b"};
  const QStringList kDoubles{"\\N", "0", "-0", "1.5", "nan"};
  for (int round = 0; round < 60; ++round) {
    // Grouped (not sorted) data: checkSort is off, as for data grouped by an earlier step.
    std::vector<QStringList> rows;
    // The count can be 0, which covers an empty input as well.
    const int count = static_cast<int>(rng() % 400);
    // The key is carried from row to row and at most one field changes at a time, sometimes to the
    // value it already had. That makes runs of varied length, and an old key can return later as a
    // new run.
    QStringList key{"1", "a", "0"};
    for (int i = 0; i < count; ++i) {
      if (rng() % 3 == 0) {
        const int which = static_cast<int>(rng() % 3);
        if (which == 0) key[0] = rng() % 6 == 0 ? "\\N" : QString::number(rng() % 5);
        if (which == 1) key[1] = kTexts[rng() % kTexts.size()];
        if (which == 2) key[2] = kDoubles[rng() % kDoubles.size()];
      }
      rows.push_back({key[0], key[1], key[2], QString("p%1").arg(i)});
    }
    std::vector<int> keys;
    QStringList names;
    const QStringList columnNames{"k", "t", "f"};
    // Each column becomes a key with even odds; the last one is forced in when none was chosen,
    // since a run without keys is an error.
    for (int c = 0; c < 3; ++c)
      if (rng() % 2 || (c == 2 && keys.empty())) {
        keys.push_back(c);
        names << columnNames[c];
      }
    const int n = 1 + static_cast<int>(rng() % 3);
    const bool counter = rng() % 2;
    SCOPED_TRACE(
        QString("round %1 keys %2 n %3").arg(round).arg(names.join(',')).arg(n).toStdString());
    Table input("k:K,t:U,f:F,p:U");
    for (const QStringList& row : rows) input.addRow(row.join(','));
    const Expected e = model(rows, keys, n, counter);
    Result r = runDedup(dedupXml(QString("checkSort='0' outputDuplicates='1' n='%1'%2")
                                     .arg(n)
                                     .arg(counter ? " counterName='rank'" : ""),
                                 names),
                        {input});
    for (int pin = 0; pin < 3; ++pin) EXPECT_TRUE(harness::sameRows(r.pin(pin), e.pins[pin]));
    expectClean(r);
  }
}

}  // namespace
