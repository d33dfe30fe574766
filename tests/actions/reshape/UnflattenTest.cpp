/*
 * Runs the Unflatten action on small tables and checks the rows, header, log texts and run state
 * that come back. A set is a named list of input columns, and each input row becomes one output
 * row per set. The XML builder turns a compact text form into the action's element, and sets can
 * also arrive as a table on pin 1. Fixed cases cover naming, null skipping, errors, saving and the
 * questions the engine asks. A seeded random test then compares the action with a short model, and
 * the last test compares parallel runs with a single one.
 */
#include <gtest/gtest.h>

#include <random>

#include "actions/reshape/Unflatten.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using reshape_checks::expectClean;
using reshape_checks::expectStopped;
using reshape_checks::itemList;

namespace {

// `sets`: "name:col,col;name:col,col".
QString unflattenXml(const QString& attributes, const QStringList& common, const QString& sets) {
  // Only the first colon splits a set, so "s1:a1,b1" gives the name s1 and the columns a1 and b1.
  // Empty parts are skipped, which lets the generated test end its text with ';' and makes ""
  // produce an element without sets.
  QString setElements;
  for (const QString& set : sets.split(';', Qt::SkipEmptyParts))
    setElements += QString("<set name='%1'>%2</set>")
                       .arg(set.section(':', 0, 0), itemList(set.section(':', 1).split(',')));
  return QString("<Unflatten %1><common>%2</common><sets>%3</sets></Unflatten>")
      .arg(attributes, itemList(common), setElements);
}

// Enough for tests that set no variables. A test that needs one builds its own Box, because the
// variable has to be set between construction and run.
Result runUnflatten(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  return reshape_checks::run<Unflatten>(xml, inputs, options);
}

// Two interchangeable pairs, (a1, b1) and (a2, b2), both typed U then F, so that they can serve as
// two sets. The last field of the second row is null and has to come through as null.
const Table& wide() {
  static const Table table("id:K,a1:U,b1:F,a2:U,b2:F", {"1,x,0.5,y,1.5", "2,z,2.5,w,\\N"});
  return table;
}

// The output columns are the first set's columns, then the set name unless addSetName is 0, then
// the common columns. The row "1,x,0.5,y,1.5" therefore gives "x,0.5,s1,1" and "y,1.5,s2,1".
// Without setColumnName the name column has an empty name, seen as ":U" in the headers. In
// newNames, blanks around a name and an empty last entry are ignored: ' a , b ,' counts as two
// names.
TEST(UnflattenTest, SetsBecomeRows) {
  struct Case {
    const char* name;
    QString xml;
    std::vector<Table> inputs;
    const char* header;
    QStringList expected;
  } cases[] = {
      {"set name and common column",
       unflattenXml("setColumnName='period'", {"id"}, "s1:a1,b1;s2:a2,b2"),
       {wide()},
       "a1:U,b1:F,period:U,id:K",
       {"x,0.5,s1,1", "y,1.5,s2,1", "z,2.5,s1,2", "w,\\N,s2,2"}},
      {"new names, no set name",
       unflattenXml("newNames=' a , b ,' addSetName='0'", {}, "s1:a1,b1;s2:a2,b2"),
       {wide()},
       "a:U,b:F",
       {"x,0.5", "y,1.5", "z,2.5", "w,\\N"}},
      {"sets from a two-column table on pin 1",
       unflattenXml("setColumnName=' ${P} '", {"id"}, ""),
       {wide(), Table("set:U,col:U sort=set:A", {"s1,a1", "s1,b1", "s2,a2", "s2,b2"})},
       "a1:U,b1:F,period:U,id:K",
       {"x,0.5,s1,1", "y,1.5,s2,1", "z,2.5,s1,2", "w,\\N,s2,2"}},
      {"the element's sets come first",
       unflattenXml("", {}, "s2:a2,b2"),
       {wide(), Table("set:U,col:U sort=set:A", {"s1,a1", "s1,b1"})},
       "a2:U,b2:F,:U",
       {"y,1.5,s2", "x,0.5,s1", "w,\\N,s2", "z,2.5,s1"}},
      {"an unsorted table is read without checkSort",
       unflattenXml("checkSort='0'", {}, ""),
       {wide(), Table("set:U,col:U", {"s2,a2", "s2,b2", "s1,a1", "s1,b1"})},
       "a2:U,b2:F,:U",
       {"y,1.5,s2", "x,0.5,s1", "w,\\N,s2", "z,2.5,s1"}},
  };
  // When both sources define sets, those of the element precede those of pin 1. The first set
  // names the output columns, so with s2 in the element the header starts with a2 and b2 rather
  // than a1 and b1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<Unflatten>(c.xml);
    // The case with ' ${P} ' as setColumnName expects the header "period", so the variable is
    // expanded and the blanks around it are dropped.
    box.setVariable("P", "period");
    Result r = box.run(c.inputs);
    EXPECT_EQ(r.pin(0).header(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

// With one column there is no set name to read, so each column listed becomes a set of its own,
// named after itself. The value x of a1 comes out as "x,a1,1".
TEST(UnflattenTest, OneColumnTableOnPinOneWarnsAndNamesSetsByColumn) {
  Result r = runUnflatten(unflattenXml("addSetName='1'", {"id"}, ""),
                          {wide(), Table("col:U sort=col:A", {"a1", "a2"})});
  EXPECT_TRUE(r.logged(1, "WARNING unflatten: Table on pin 1 should have 2 columns.\n"));
  // The warning must leave the run going: hasWarning is raised, hasError stays 0 and the rows are
  // still complete.
  EXPECT_EQ(r.runState, kRunGoing);
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.hasWarning, 1);
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"x,a1,1", "y,a2,1", "z,a1,2", "w,a2,2"}));
}

// Only a real null is dropped. The input places a null beside a zero, a NaN or an empty text, and
// these three must survive as values. For k1 and k2 the first row keeps just "0,s2" and the second
// just "5,s1".
TEST(UnflattenTest, SkipNullsDropsNullSingleColumnSets) {
  const Table input("id:K,k1:K,k2:K,f1:F,f2:F,u1:U,u2:U",
                    {"1,\\N,0,\\N,0,\\N,\"\"", "2,5,\\N,nan,\\N,a,\\N"});
  struct Case {
    const char* sets;
    QStringList expected;
  } cases[] = {
      {"s1:k1;s2:k2", {"0,s2", "5,s1"}},
      {"s1:f1;s2:f2", {"0,s2", "nan,s1"}},
      {"s1:u1;s2:u2", {"\"\",s2", "a,s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets);
    Result r = runUnflatten(unflattenXml("skipNulls='1'", {}, c.sets), {input});
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    // Sets of two columns are never skipped.
  }
  // In the first row k1 and f1 are both null, and in the second k2 and f2 are. Two rows times two
  // sets still give 4 rows, so even a pair made of nulls alone is kept.
  Result pairs = runUnflatten(unflattenXml("skipNulls='1'", {}, "s1:k1,f1;s2:k2,f2"), {input});
  EXPECT_EQ(pairs.pin(0).rowCount(), 4);
}

// The first set fixes the width and the types that later sets must follow. After s1 with a1 and
// b1, a set of one column is refused, and so is one that puts the K column id where b1 is an F. On
// pin 1 a set is a run of equal names: in s1, s2, s1 the second s1 counts as another set and is
// reported as a duplicate. The sort mark on that table only gets it past the sort check, which is
// on by default.
TEST(UnflattenTest, ErrorsStopTheRun) {
  struct Case {
    QString xml;
    std::vector<Table> inputs;
    QString message;
  } cases[] = {
      {unflattenXml("", {}, ""), {wide()}, "ERROR: no set defined?.\n"},
      {unflattenXml("", {}, "s1:a1,b1;s2:a2"),
       {wide()},
       "ERROR: The set 's2' has not the right size (1): it should contain exactly 2 columns.\n"},
      {unflattenXml("", {}, "s1:a1,b1;s1:a2,b2"),
       {wide()},
       "ERROR: The same setName 's1' is used in 2 different sets"},
      {unflattenXml("", {}, ""),
       {wide(), Table("set:U,col:U sort=set:A", {"s1,a1", "s1,b1", "s2,a2"})},
       "ERROR: The set 's2' has not the right size (1): it should contain exactly 2 columns.\n"},
      {unflattenXml("", {}, ""),
       {wide(), Table("set:U,col:U sort=set:A", {"s1,a1", "s2,a2", "s1,b1"})},
       "ERROR: The same setName 's1' is used in 2 different sets"},
      {unflattenXml("", {}, ""),
       {wide(), Table("set:U,col:U", {"s1,a1"})},
       "ERROR unflatten: Table on pin 1 must be sorted on first column.\n"},
      {unflattenXml("", {}, "s1:a1,nope"), {wide()}, "ERROR: column 'nope' not found.\n"},
      {unflattenXml("", {"gone"}, "s1:a1,b1"), {wide()}, "ERROR: column 'gone' not found.\n"},
      {unflattenXml("newNames='a,b,c'", {}, "s1:a1,b1"),
       {wide()},
       "ERROR: Wrong number of fixed column names (3 instead of 2)"},
      {unflattenXml("", {}, "s1:a1,b1;s2:a2,id"),
       {wide()},
       "An error occurred while initializing the 'Unflatten' Action \nThe Meta-type of the "
       "column 'id'(type=F) do not match the meta-type of column 'id'(type=K)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    expectStopped(runUnflatten(c.xml, c.inputs), c.message);
  }
}

TEST(UnflattenTest, EmptyPinZeroGivesNothing) {
  // The table has a header but no rows. Output pin 0 is then not even described, although column
  // a1 exists, and the run ends after one step without any message.
  Result r = runUnflatten(unflattenXml("", {}, "s1:a1"), {Table("a1:K")});
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_EQ(r.steps, 1);
  expectClean(r);
}

// The engine may ask for the output columns before it asks for rows, so the header has to be the
// same whether or not the rows are computed.
TEST(UnflattenTest, DescriptionOnlyPassAndTheEnginesQuestions) {
  reshape_checks::expectDescribesLikeTheFullRun<Unflatten>(
      unflattenXml("", {"id"}, ""),
      {wide(), Table("set:U,col:U sort=set:A", {"s1,a1", "s1,b1", "s2,a2", "s2,b2"})});
  RunOptions describe;
  describe.mustComputeFull = false;
  // The null in a1 would drop the s1 row in a full run, yet the header still comes from a1, the
  // first set's column.
  Result d = runUnflatten(unflattenXml("skipNulls='1'", {}, "s1:a1;s2:a2"),
                          {Table("a1:K,a2:K", {"\\N,1"})}, describe);
  EXPECT_EQ(d.pin(0).header(), "a1:K,:U");
  // The set table on pin 1 decides which columns come out, so its rows are needed before the
  // output can be described. For pin 0 the description is enough.
  Box box = Box::make<Unflatten>(unflattenXml("", {}, ""));
  bool required = false;
  box.action().fullTableRequiredToComputeMetas(1, &required);
  EXPECT_TRUE(required);
  // The flag still holds true from the call before, so this also shows that the action writes
  // false and does not just leave the flag alone.
  box.action().fullTableRequiredToComputeMetas(0, &required);
  EXPECT_FALSE(required);
  bool canRun = false;
  EXPECT_EQ(box.action().canRunInParallel("any", &canRun), 0);
  EXPECT_TRUE(canRun);
}

// The version written depends on the attributes in use: 2.08 for the basic ones, 2.44 once
// newNames is set and 3.76 once skipNulls is. When both are set the higher number wins, as in the
// last case. An attribute left at its default is not written.
TEST(UnflattenTest, SavesWithTheLowestVersionThatReadsIt) {
  reshape_checks::expectSaves<Unflatten>(
      "<Unflatten/>",
      "<Unflatten version='2.08'>\n <common></common>\n <sets>\n </sets>\n</Unflatten>\n");
  reshape_checks::expectSaves<Unflatten>(
      unflattenXml("addSetName='0' checkSort='0' setColumnName='p&amp;q'", {"id"}, "s1:a,b"),
      "<Unflatten version='2.08' addSetName='0' checkSort='0' setColumnName='p&amp;q'>\n "
      "<common><i>id</i></common>\n <sets>\n  <set name='s1'><i>a</i><i>b</i></set>\n "
      "</sets>\n</Unflatten>\n");
  reshape_checks::expectSaves<Unflatten>(
      unflattenXml("newNames='x,y'", {}, "s1:a,b;s2:c,d"),
      "<Unflatten version='2.44' newNames='x,y'>\n <common></common>\n <sets>\n  <set "
      "name='s1'><i>a</i><i>b</i></set>\n  <set name='s2'><i>c</i><i>d</i></set>\n "
      "</sets>\n</Unflatten>\n");
  reshape_checks::expectSaves<Unflatten>(
      unflattenXml("newNames='x' skipNulls='1'", {}, "s1:a"),
      "<Unflatten version='3.76' skipNulls='1' newNames='x'>\n <common></common>\n <sets>\n  "
      "<set name='s1'><i>a</i></set>\n </sets>\n</Unflatten>\n");
}

// --- a plain model on generated tables

TEST(UnflattenTest, MatchesThePlainModelOnGeneratedTables) {
  // The fixed seed makes every run build the same tables, so a failing round can be repeated.
  std::mt19937 rng(31);
  for (int round = 0; round < 40; ++round) {
    const int width = 1 + static_cast<int>(rng() % 3);
    const int nSets = 1 + static_cast<int>(rng() % 5);
    QStringList header{"id:K"};
    QString sets;
    std::vector<std::vector<int>> setColumns(nSets);
    // Position 0 is the id column, so set columns count from 1.
    int column = 1;
    for (int s = 0; s < nSets; ++s) {
      QStringList names;
      for (int i = 0; i < width; ++i) {
        const QString name = QString("c%1_%2").arg(s).arg(i);
        // The type depends only on the place within the set: K, then F, then U. Sets of equal
        // width thus agree in type at each place, as the action demands, and width must not exceed
        // the three letters.
        header << name + ":" + QString("KFU")[i];
        names << name;
        // The model reads values by position while the action finds them by name, so the two share
        // no lookup.
        setColumns[s].push_back(column++);
      }
      sets += QString("s%1:%2;").arg(s).arg(names.join(','));
    }
    const bool skipNulls = rng() % 2;
    const bool setName = rng() % 2;
    Table input(header.join(','));
    QStringList expected;
    const int rows = static_cast<int>(rng() % 60);
    for (int r = 0; r < rows; ++r) {
      QStringList fields{QString::number(r)};
      // Small whole numbers are valid in K, F and U columns alike, and about a quarter of the
      // fields become null.
      for (int c = 1; c < column; ++c)
        fields << (rng() % 4 == 0 ? QString("\\N") : QString::number(rng() % 100));
      input.addRow(fields.join(','));
      for (int s = 0; s < nSets; ++s) {
        QStringList out;
        for (int c : setColumns[s]) out << fields[c];
        // Nulls are skipped only when a set has one column. Dropping the width test would make the
        // model disagree with the action on wider sets.
        if (skipNulls && width == 1 && out[0] == "\\N") continue;
        if (setName) out << QString("s%1").arg(s);
        out << fields[0];
        expected << out.join(',');
      }
    }
    SCOPED_TRACE(sets.toStdString());
    Result r = runUnflatten(
        unflattenXml(
            QString("skipNulls='%1' addSetName='%2'").arg(skipNulls ? 1 : 0).arg(setName ? 1 : 0),
            {"id"}, sets),
        {input});
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    expectClean(r);
  }
}

TEST(UnflattenTest, ParallelRunsGiveTheLoneRunsRows) {
  // For id 2 the row is "2,x2,1,y2,3". Every value depends on the id and on its set, so a value
  // landing in the wrong row or set shows up.
  Table input("id:K,a1:U,b1:F,a2:U,b2:F");
  for (int i = 0; i < 1500; ++i)
    input.addRow(QString("%1,x%1,%2,y%1,%3").arg(i).arg(i * 0.5).arg(i * 1.5));
  // The element names no sets, so each instance depends on the set table of pin 1 as well as on
  // its own share of pin 0.
  const QString xml = unflattenXml("", {"id"}, "");
  const Table sets("set:U,col:U sort=set:A", {"s1,a1", "s1,b1", "s2,a2", "s2,b2"});
  Result alone = reshape_checks::expectParallelLikeAlone<Unflatten>(xml, {input, sets}, "id");
  // 1500 input rows times two sets.
  EXPECT_EQ(alone.pin(0).rowCount(), 3000);
  // One partition value: the master runs it with the sets of pin 1, the clone has no rows.
  reshape_checks::expectOnePartitionValueRunsOnTheMaster<Unflatten>(
      xml, Table("id:K,a1:U,b1:F,a2:U,b2:F"), {sets},
      [](const QString& id) { return QStringList{id + ",p,1,q,2"}; },
      [](const QString& id) {
        // For the id 7 the input row is "7,p,1,q,2" and the two rows expected from it are
        // "p,1,s1,7" and "q,2,s2,7".
        return QStringList{"p,1,s1," + id, "q,2,s2," + id};
      },
      "id");
}

}  // namespace
