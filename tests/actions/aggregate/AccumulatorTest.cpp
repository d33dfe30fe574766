/*
 * Runs Accumulator on small literal tables, generated tables and the shipped example, and compares
 * rows, header, log and run state with a running sum per partition. A test builds a Box from an
 * XML element, runs it on Tables and reads the Result, mostly through runAccumulator; tests that
 * need variables, parallel instances or saved text keep the Box themselves. The generated data
 * carries its own expected rows, computed by a plain loop whose group borders come from
 * OneRow::colForHash. So that test checks the summing, while the literal cases pin down which
 * partition values count as equal.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <cmath>
#include <map>
#include <random>

#include "actions/aggregate/Accumulator.h"
#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// The box ends with this call, so callers can use only what the Result holds. A test that sets
// variables or looks at the action afterwards has to make its own Box.
Result runAccumulator(const QString& xml, const Table& input) {
  Box box = Box::make<Accumulator>(xml);
  return box.run({input});
}

// --- sums

TEST(AccumulatorTest, SumsFollowTheRules) {
  // K values are summed as unsigned numbers in a double, so 4294967294 + 2147483648 gives
  // 6442450942 with no wrap at 32 bits. The start value ' -1.5e1' is -15, so adding 1 gives -14.
  // Text with trailing letters counts by its leading number: 12abc adds 12, and the next row, '
  // 3', makes 15.
  struct Case {
    const char* name;
    const char* xml;
    const char* header;
    // In row text \N is a null and "" an empty text. The two are kept apart even as partition
    // values, where each forms its own group.
    QStringList rows;
    // Each expected row repeats the input fields and puts the sum last. With start 10 the rows 5,
    // \N, 7 give 15, 15 and 22: a null adds nothing, yet its row is still written with the sum so
    // far.
    QStringList expected;
  } cases[] = {
      {"K skips null, start 10",
       "<Accumulator colAcc='x' startVal='10'/>",
       "x:K",
       {"5", "\\N", "7"},
       {"5,15", "\\N,15", "7,22"}},
      {"K taken unsigned",
       "<Accumulator colAcc='x'/>",
       "x:K",
       {"4294967294", "2147483648"},
       {"4294967294,4294967294", "2147483648,6442450942"}},
      {"start value not a number gives 0",
       "<Accumulator colAcc='x' startVal='abc'/>",
       "x:K",
       {"1", "2"},
       {"1,1", "2,3"}},
      {"start value in C syntax",
       "<Accumulator colAcc='x' startVal=' -1.5e1'/>",
       "x:K",
       {"1"},
       {"1,-14"}},
      {"U through parseNumber",
       "<Accumulator colAcc='t'/>",
       "t:U",
       {"1.5", "\"\"", "x", "2"},
       {"1.5,1.5", "\"\",1.5", "x,1.5", "2,3.5"}},
      {"U null and trailing letters",
       "<Accumulator colAcc='t'/>",
       "t:U",
       {"\\N", "12abc", " 3"},
       {"\\N,0", "12abc,12", " 3,15"}},
      {"F null skipped, infinity added",
       "<Accumulator colAcc='v'/>",
       "v:F",
       {"1", "\\N", "inf"},
       {"1,1", "\\N,1", "inf,inf"}},
      {"partitions restart, a value coming back starts a new group",
       "<Accumulator colAcc='v' colPartition='p' startVal='100'/>",
       "p:U,v:K",
       {"A,1", "A,2", "B,3", "A,4"},
       {"A,1,101", "A,2,103", "B,3,103", "A,4,104"}},
      {"null partition is a group of its own",
       "<Accumulator colAcc='v' colPartition='p'/>",
       "p:U,v:K",
       {"\\N,1", "\\N,2", "\"\",3", "\"\",4"},
       {"\\N,1,1", "\\N,2,3", "\"\",3,3", "\"\",4,7"}},
      {"K partition",
       "<Accumulator colAcc='v' colPartition='p'/>",
       "p:K,v:F",
       {"1,0.5", "1,0.5", "\\N,1", "2,1"},
       {"1,0.5,0.5", "1,0.5,1", "\\N,1,1", "2,1,1"}},
      {"F partition: every NaN alike, -0 apart from 0",
       "<Accumulator colAcc='v' colPartition='p'/>",
       "p:F,v:K",
       {"0x7FF8000000000001,1", "nan,1", "0,1", "-0,1", "\\N,1", "0x7FF0000000000001,1"},
       {"0x7FF8000000000001,1,1", "nan,1,2", "0,1,1", "-0,1,1", "\\N,1,1",
        "0x7FF0000000000001,1,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runAccumulator(c.xml, Table(c.header, c.rows));
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_EQ(r.hasError, 0);
    // The log has to stay empty even for a start value or a U cell that is not a number: such text
    // is handled without a warning.
    EXPECT_TRUE(r.log.empty()) << r.logTexts().join("").toStdString();
  }
}

// In a U column these words are read as a NaN value, unlike \N, which is skipped. Once added, the
// NaN stays in the sum until a new partition value resets it: 1, NaN, NaN for A, then 5 for B.
TEST(AccumulatorTest, NaNTextsPoisonTheSumUntilTheGroupEnds) {
  struct Case {
    const char* word;
  } cases[] = {{"nan"}, {"NaN"}, {"null"}, {"NULL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Result r = runAccumulator("<Accumulator colAcc='t' colPartition='p'/>",
                              Table("p:U,t:U", {"A,1", QString("A,") + c.word, "A,2", "B,5"}));
    const harness::PinOutput& out = r.pin(0);
    ASSERT_EQ(out.rowCount(), 4);
    // Column 2 is the sum, after the input columns p and t.
    EXPECT_EQ(out.f(0, 2), 1.0);
    // A NaN is unequal to itself, so the sum needs isnan instead of a comparison with an expected
    // value.
    EXPECT_TRUE(std::isnan(out.f(1, 2)));
    EXPECT_TRUE(std::isnan(out.f(2, 2)));
    EXPECT_EQ(out.f(3, 2), 5.0);
  }
}

// Only the F null is skipped. Another NaN pattern is added like a number and turns the sum into
// NaN for the rest of the group, here the whole table as there is no partition column.
TEST(AccumulatorTest, FNaNsOtherThanNullAreAdded) {
  Result r = runAccumulator("<Accumulator colAcc='v'/>",
                            Table("v:F", {"1", "\\N", "0x7FF0000000000001", "2"}));
  const harness::PinOutput& out = r.pin(0);
  ASSERT_EQ(out.rowCount(), 4);
  EXPECT_EQ(out.f(1, 1), 1.0);
  EXPECT_TRUE(std::isnan(out.f(2, 1)));
  EXPECT_TRUE(std::isnan(out.f(3, 1)));
}

TEST(AccumulatorTest, StartValueExpandsVariablesOnce) {
  Box box = Box::make<Accumulator>("<Accumulator colAcc='x' startVal='${BASE}5'/>");
  // Set after Box::make and still effective, so startVal must keep its raw text until the run
  // expands it. '${BASE}5' becomes 15, and the rows give 16 and 17.
  box.setVariable("BASE", "1");
  Result r = box.run({Table("x:K", {"1", "1"})});
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,16", "1,17"}));

  // An undefined variable stays as written, which is not a number: the sum starts at 0.
  Box unknown = Box::make<Accumulator>("<Accumulator colAcc='x' startVal='${NOPE}'/>");
  Result u = unknown.run({Table("x:K", {"3"})});
  EXPECT_TRUE(harness::sameRows(u.pin(0), {"3,3"}));
  // The warning comes at level 2, while the errors in the missing-column tests come at level 1.
  // The run still gives its row.
  EXPECT_TRUE(u.logged(2, "WARNING: variable 'NOPE' is not defined.\n"));
}

// The sum is appended as an F column whatever the type of the input column, and the input's sort
// declaration is carried over. Unlike startVal, outColName is used as written: '${V}' is not
// expanded, and an empty name gives a column headed ':F'.
TEST(AccumulatorTest, DescribesOutputAsInputPlusSum) {
  struct Case {
    const char* xml;
    const char* header;
    const char* expected;
  } cases[] = {
      {"<Accumulator colAcc='x'/>", "p:U,x:K sort=p:A", "p:U,x:K,sum:F sort=p:A"},
      {"<Accumulator colAcc='x' outColName='total'/>", "x:F", "x:F,total:F"},
      {"<Accumulator colAcc='x' outColName='${V}'/>", "x:F", "x:F,${V}:F"},
      {"<Accumulator colAcc='x' outColName=''/>", "x:U", "x:U,:F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Table input(c.header);
    // One row is needed because an input without rows leaves the output undescribed. The text 1 is
    // valid for K, F and U, so it fits every header in the table.
    QStringList row;
    for (int i = 0; i < input.meta().columnCount(); ++i) row << "1";
    input.addRow(row.join(','));
    Result r = runAccumulator(c.xml, input);
    EXPECT_EQ(r.pin(0).header(), c.expected);
  }
}

// --- empty input and errors

TEST(AccumulatorTest, EmptyInputGivesNothing) {
  Box box = Box::make<Accumulator>("<Accumulator colAcc='x'/>");
  // Covers a table that has columns but no rows, and no input table at all. The same box does both
  // runs in turn, and each must finish after a single step without an error.
  for (Result r : {box.run({Table("x:K")}), box.run({})}) {
    EXPECT_FALSE(r.pin(0).described);
    EXPECT_EQ(r.pin(0).rowCount(), 0);
    EXPECT_EQ(r.steps, 1);
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_EQ(r.hasError, 0);
  }
}

// Names are matched with case, so 'X' does not find x. A missing colAcc attribute acts like an
// empty one and fails in the same way.
TEST(AccumulatorTest, MissingColumnsStopTheRun) {
  struct Case {
    const char* xml;
    const char* message;
  } cases[] = {
      {"<Accumulator colAcc='nope'/>", "ERROR: column to accumulate 'nope' not found.\n"},
      {"<Accumulator/>", "ERROR: column to accumulate '' not found.\n"},
      {"<Accumulator colAcc='x' colPartition='region'/>",
       "ERROR: partition column 'region' not found.\n"},
      {"<Accumulator colAcc='X'/>", "ERROR: column to accumulate 'X' not found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Result r = runAccumulator(c.xml, Table("x:K,p:U", {"1,a", "2,b"}));
    EXPECT_EQ(r.logTexts(1), QStringList{c.message});
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    // The run aborts in its first step, before any row is written, so no partial output can
    // appear.
    EXPECT_EQ(r.steps, 1);
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
}

// --- settings and save

TEST(AccumulatorTest, EmptyNodeSavesOnlyColAcc) {
  Accumulator prototype(XMLNode::emptyNode(), nullptr);
  SaveStream out;
  prototype.save(out, QString());
  // colAcc is written even when empty, while the settings that still hold their defaults are left
  // out.
  EXPECT_EQ(out.toQString(), "<Accumulator version='2.14' colAcc=''/>\n");
  EXPECT_STREQ(prototype.getTypeName(), "Accumulator");
  EXPECT_EQ(prototype.outColName, "sum");
  EXPECT_EQ(prototype.startVal, "0");
  EXPECT_TRUE(prototype.colPartition.isEmpty());
}

// A setting is saved only if it differs from its default, even when the XML spelt the default out:
// outColName='sum' disappears, but outColName='' is kept. The '${S}' is saved unexpanded, and an
// apostrophe becomes &apos; because the values are written in single quotes.
TEST(AccumulatorTest, SaveWritesNonDefaultsEscapedAndReadsBack) {
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<Accumulator colAcc='a'/>", "<Accumulator version='2.14' colAcc='a'/>\n"},
      {"<Accumulator id='acc' in='src' colAcc='a' outColName='sum' startVal='0' "
       "colPartition=''/>",
       "<Accumulator id='acc' in='src' version='2.14' colAcc='a'/>\n"},
      {"<Accumulator colAcc=\"it's &lt;a&gt; &amp; b\" outColName='t' startVal='${S}' "
       "colPartition='p'/>",
       "<Accumulator version='2.14' colAcc='it&apos;s &lt;a&gt; &amp; b' outColName='t' "
       "startVal='${S}' colPartition='p'/>\n"},
      {"<Accumulator colAcc='a' outColName=''/>",
       "<Accumulator version='2.14' colAcc='a' outColName=''/>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Box box = Box::make<Accumulator>(c.xml);
    QString saved = box.saved();
    EXPECT_EQ(saved, c.saved);
    Box again = Box::make<Accumulator>(saved);
    // Saving what was read back must give the same text, so repeated loading and saving does not
    // change an element.
    EXPECT_EQ(again.saved(), saved);
    // Compares the unescaped value itself, which the comparison of the two saved texts does not
    // look at.
    EXPECT_EQ(again.as<Accumulator>().colAcc, box.as<Accumulator>().colAcc);
    // The saved text includes the version attribute, so reading it back must not report that as
    // unknown.
    EXPECT_TRUE(again.constructionLog().empty());
  }
}

TEST(AccumulatorTest, MisspeltAttributeIsReported) {
  Box box = Box::make<Accumulator>("<Accumulator id='run' colAcc='x' colPartiton='p'/>");
  // An assertion rather than an expectation, as the next lines index the first entry.
  ASSERT_EQ(box.constructionLog().size(), 1u);
  EXPECT_EQ(box.constructionLog()[0].level, 2);
  EXPECT_TRUE(box.constructionLog()[0].text.contains("colPartiton"));
  EXPECT_TRUE(box.constructionLog()[0].text.contains("box 'run' (Accumulator, line 1)"));
  // The misspelt attribute does not reach colPartition, which keeps its empty default, so the
  // warning is the only sign that the sum would run without partitions.
  EXPECT_TRUE(box.as<Accumulator>().colPartition.isEmpty());
}

TEST(AccumulatorTest, PrototypeRunsWithItsDefaults) {
  // The catalogue's prototype: an empty node, no globals; colAcc '' names no column.
  Box box(std::make_unique<Accumulator>(XMLNode::emptyNode(), nullptr));
  Result r = box.run({Table("x:K", {"1"})});
  EXPECT_TRUE(r.logged(1, "ERROR: column to accumulate '' not found.\n"));
  EXPECT_EQ(r.runState, kRunAborted);
}

TEST(AccumulatorTest, NewInstanceReadsTheElement) {
  // The prototype's own settings are empty, so the values checked below can only come from the
  // element.
  Accumulator prototype(XMLNode::emptyNode(), nullptr);
  Box box = Box::fromPrototype(prototype, "<Accumulator colAcc='a' colPartition='p'/>");
  EXPECT_EQ(box.as<Accumulator>().colAcc, "a");
  EXPECT_EQ(box.as<Accumulator>().colPartition, "p");
}

// A split on any other column could scatter one group over several instances, and each would start
// its own sum. The name must match with case, and an empty name is refused even when colPartition
// is empty too.
TEST(AccumulatorTest, CanRunInParallelOnlyOnItsPartitionColumn) {
  struct Case {
    const char* colPartition;
    const char* asked;
    bool canRun;
  } cases[] = {
      {"", "p", false},  {"p", "p", true}, {"p", "q", false},
      {"p", "P", false}, {"p", "", false}, {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.colPartition) + " asked " + c.asked);
    Box box = Box::make<Accumulator>(
        QString("<Accumulator colAcc='x' colPartition='%1'/>").arg(c.colPartition));
    // Starts as the opposite of the expected answer, so a call that returns 0 without writing the
    // result fails the test.
    bool canRun = !c.canRun;
    EXPECT_EQ(box.action().canRunInParallel(c.asked, &canRun), 0);
    EXPECT_EQ(canRun, c.canRun);
  }
}

// --- generated data: a plain running sum per run of equal partition texts

struct Generated {
  Table table;
  // One row for each row of table, in the same order, with the sum as last field.
  QStringList expected;
};

// Returns a partition cell as table text. The lists mix values that are easily confused, such as 0
// and -0, null and NaN, or null and empty text, so that wrong grouping shows up in the sums.
QString randomPartition(std::mt19937& rng, char type) {
  static const char* kTexts[] = {"A", "B", "\"\"", "\\N", "long partition", "\"x,y\""};
  static const char* kNumbers[] = {"0", "1", "\\N", "4294967294", "7"};
  static const char* kDoubles[] = {"0", "-0", "\\N", "nan", "0x7FF0000000000001", "2.5"};
  // Draws 0 to 4, which covers the five numbers. The six-entry lists add 0 or 1 from another draw
  // to reach index 5.
  std::uniform_int_distribution<int> pick(0, 4);
  if (type == 'K') return kNumbers[pick(rng)];
  if (type == 'F') return kDoubles[pick(rng) + (rng() % 2)];
  return kTexts[pick(rng) + (rng() % 2)];
}

// Values whose sums are exact in doubles, with the amount each adds (NaN: nothing).
std::pair<QString, double> randomValue(std::mt19937& rng, char type) {
  // From -1000 to 999. K is unsigned, so its branch adds 1000 and yields 0 to 1999.
  int n = static_cast<int>(rng() % 2000) - 1000;
  int roll = static_cast<int>(rng() % 10);
  if (roll == 0) return {"\\N", NAN};
  if (type == 'K') return {QString::number(n + 1000), n + 1000.0};
  // Halves are exact in binary and the totals stay small, so the sums have no rounding and can be
  // compared as text.
  double half = n / 2.0;
  if (type == 'F') return {QString::number(half, 'g', 17), half};
  // Rolls 1 and 2 matter only for U, since K and F have returned by now. Empty text and text that
  // is no number add nothing, just as a null does.
  if (roll == 1) return {"\"\"", NAN};
  if (roll == 2) return {"junk", NAN};
  return {QString::number(half, 'g', 17), half};
}

// Builds the table and its expected rows in one pass. The id column holds the row number, so a
// lost, repeated or misplaced row cannot go unnoticed.
Generated generate(unsigned seed, char partType, char valueType, int rows) {
  std::mt19937 rng(seed);
  QString header = QString("p:%1,v:%2,id:K").arg(partType).arg(valueType);
  Generated g{Table(header), {}};
  // Rows over the host's own colForHash, the grouping the sum follows.
  QString previous;
  bool first = true;
  double sum = 0.0;
  QString part = randomPartition(rng, partType);
  for (int i = 0; i < rows; ++i) {
    // A new value is drawn for about one row in five. It may equal the current one, which
    // continues the group, or an earlier one, which has to start again from 0.
    if (rng() % 5 == 0) part = randomPartition(rng, partType);
    auto [text, amount] = randomValue(rng, valueType);
    QString row = QString("%1,%2,%3").arg(part, text).arg(i);
    g.table.addRow(row);
    int r = g.table.rowCount() - 1;
    std::vector<char*> pointers;
    std::string values = g.table.values(r);
    // The pointers lead into values, so that string must stay alive and unchanged until the key
    // has been read from view.
    for (int offset : g.table.offsets(r)) pointers.push_back(values.data() + offset);
    OneRow view(&g.table.meta());
    view.bindColumns(pointers.data(), static_cast<int>(pointers.size()));
    QString key = view.colForHash(0);
    // Cells belong together when their colForHash texts are equal, not when their table texts are.
    if (first || key != previous) sum = 0.0;
    first = false;
    previous = key;
    if (!std::isnan(amount)) sum += amount;
    // The row is still added when the amount was skipped. Seventeen digits are enough to write a
    // double without loss.
    g.expected << harness::canonicalRow(g.table.meta(), row) + "," + QString::number(sum, 'g', 17);
  }
  return g;
}

TEST(AccumulatorTest, MatchesPlainRunningSumOnGeneratedData) {
  const char types[] = {'K', 'F', 'U'};
  unsigned seed = 20251222;
  for (char partType : types) {
    for (char valueType : types) {
      SCOPED_TRACE(std::string("partition ") + partType + ", value " + valueType);
      // Each of the nine type pairs gets its own fixed seed, so the data differ between pairs but
      // repeat from run to run.
      Generated g = generate(seed++, partType, valueType, 3000);
      Result r = runAccumulator("<Accumulator colAcc='v' colPartition='p'/>", g.table);
      EXPECT_TRUE(harness::sameRows(r.pin(0), g.expected));
      // One step more than there are rows, in line with the single step that an empty input takes.
      EXPECT_EQ(r.steps, 3001);
    }
  }
}

// --- parallel instances

// Rows of each partition value, in order, whatever instance produced them.
std::map<QString, QStringList> byPartition(const QStringList& rows) {
  std::map<QString, QStringList> out;
  // Takes the text before the first comma as the key, so the partition must be the first column
  // and must not contain a comma. Appending keeps the order of rows within a value.
  for (const QString& row : rows) out[row.section(',', 0, 0)] << row;
  return out;
}

// Grouped data: each partition value in one run, so that any split gives the same sums.
Table groupedTable(unsigned seed, int groups, int rows) {
  std::mt19937 rng(seed);
  Table t("region:U,amount:F,day:K sort=region:A");
  for (int i = 0; i < rows; ++i) {
    // Rises from 0 to groups - 1 in blocks: with 40 groups and 4000 rows each block has 100 rows,
    // and row 250 falls in group 2.
    int group = i * groups / rows;
    // The padding to three digits makes text order equal group order, as the declared sort needs.
    // It holds up to 1000 groups.
    t.addRow(QString("R%1,%2,%3").arg(group, 3, 10, QChar('0')).arg(int(rng() % 100)).arg(i));
  }
  return t;
}

TEST(AccumulatorTest, ParallelRunsGiveTheLoneRunsRows) {
  const QString xml = "<Accumulator colAcc='amount' colPartition='region' startVal='1'/>";
  Table input = groupedTable(7, 40, 4000);
  Box lone = Box::make<Accumulator>(xml);
  Result alone = lone.run({input});
  ASSERT_EQ(alone.pin(0).rowCount(), 4000);
  for (int instances : {1, 2, 4}) {
    SCOPED_TRACE(instances);
    Box box = Box::make<Accumulator>(xml);
    Result r = box.runParallel({input}, instances, "region");
    ASSERT_EQ(r.instances.size(), static_cast<std::size_t>(instances));
    // How the instances' rows are interleaved is left open, so all rows are compared without
    // order. The next check restores order inside each region, where a running sum depends on it.
    EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), alone.pin(0).rows));
    EXPECT_EQ(byPartition(r.rowsOfAllInstances(0)), byPartition(alone.pin(0).rows));
    for (const harness::InstanceResult& inst : r.instances) {
      // An instance that received no rows may leave its pin undescribed, as a lone run does on
      // empty input.
      if (inst.pins[0].described) {
        EXPECT_EQ(inst.pins[0].header(), alone.pin(0).header());
      }
    }
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_EQ(r.hasError, 0);
  }
}

TEST(AccumulatorTest, ParallelRunWhereTheMasterHasNoRows) {
  // One partition value: every row goes to one instance, most often not the master.
  const QString xml = "<Accumulator colAcc='v' colPartition='p'/>";
  // Several values are tried because the value decides which instance gets the rows. The other
  // instances get none and must still end normally.
  for (const char* value : {"A", "B", "C", "D", "E", "F", "G", "H"}) {
    SCOPED_TRACE(value);
    Table input("p:U,v:K", {QString("%1,1").arg(value), QString("%1,2").arg(value)});
    Box box = Box::make<Accumulator>(xml);
    Result r = box.runParallel({input}, 4, "p");
    EXPECT_TRUE(harness::sameRowMultiset(
        r.rowsOfAllInstances(0), {QString("%1,1,1").arg(value), QString("%1,2,3").arg(value)}));
    EXPECT_EQ(r.runState, kRunGoing);
  }
}

TEST(AccumulatorTest, ParallelRunStopsEveryInstanceOnAMissingColumn) {
  Table input = groupedTable(3, 8, 200);
  for (const char* xml : {"<Accumulator colAcc='nope' colPartition='region'/>",
                          "<Accumulator colAcc='amount' colPartition='nope'/>"}) {
    SCOPED_TRACE(xml);
    Box box = Box::make<Accumulator>(xml);
    Result r = box.runParallel({input}, 4, "region");
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    EXPECT_EQ(r.rowsOfAllInstances(0).size(), 0);
    // More than one instance may report the missing column, so only a minimum is fixed.
    EXPECT_GE(r.logTexts(1).size(), 1);
  }
}

TEST(AccumulatorTest, DescriptionOnlyPassDescribesTheOutput) {
  Box box = Box::make<Accumulator>("<Accumulator colAcc='x' outColName='s'/>");
  harness::RunOptions describeOnly;
  describeOnly.mustComputeFull = false;
  Result r = box.run({Table("k:U,x:K sort=k:A", {"a,1", "b,2"})}, describeOnly);
  EXPECT_EQ(r.pin(0).header(), "k:U,x:K,s:F sort=k:A");
  // Only a minimum is required, since this pass need not go through all the rows. The first row
  // must still carry a correct sum.
  ASSERT_GE(r.pin(0).rowCount(), 1);
  EXPECT_EQ(r.pin(0).rows[0], "a,1,1");
  EXPECT_EQ(r.runState, kRunGoing);
}

}  // namespace

namespace {

// The shipped example: its Accumulator element is clean and gives the totals it shows.
TEST(AccumulatorTest, ShippedExampleGivesRunningTotals) {
  QFile graphFile(QString(KESTRILO_SOURCE_DIR) + "/examples/running-sum/graph.xml");
  ASSERT_TRUE(graphFile.open(QIODevice::ReadOnly));
  QString graph = QString::fromUtf8(graphFile.readAll());
  int start = graph.indexOf("<Accumulator");
  ASSERT_GE(start, 0);
  // Cuts the element out up to and including its '/>', so the example must keep it self-closing,
  // with no '/>' inside an attribute value.
  QString element = graph.mid(start, graph.indexOf("/>", start) + 2 - start);
  Box box = Box::make<Accumulator>(element);
  EXPECT_TRUE(box.constructionLog().empty());

  QFile csv(QString(KESTRILO_SOURCE_DIR) + "/examples/running-sum/sales.csv");
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  QStringList lines = QString::fromUtf8(csv.readAll()).split('\n', Qt::SkipEmptyParts);
  // Also removes the header line, so that only data rows remain for the loop below.
  ASSERT_EQ(lines.takeFirst(), "region,day,amount");
  Table sales("region:U,day:K,amount:F");
  // An empty last field means no amount, and is turned into the table's null. That row then
  // repeats the sum before it, as south does on day 2 with 40.
  for (QString line : lines) sales.addRow(line.endsWith(',') ? line + "\\N" : line);
  Result r = box.run({sales});
  EXPECT_EQ(r.pin(0).header(), "region:U,day:K,amount:F,running_total:F");
  EXPECT_TRUE(
      harness::sameRows(r.pin(0), {"north,1,120.5,120.5", "north,2,80,200.5", "north,3,99.5,300",
                                   "south,1,40,40", "south,2,\\N,40", "south,3,60.25,100.25",
                                   "west,1,200,200", "west,2,-50,150", "west,4,75,225"}));
}

}  // namespace
