/*
 * Runs the Flatten action, which turns the rows of one key on pin 0 into a single wide row, with a
 * column for each transposed column and each category listed on pin 1. flattenXml writes the
 * settings and runFlatten runs them through the harness. Hand-written tables cover naming, group
 * edges, replacement nulls, errors, the description-only pass, parallel questions and saving.
 * After them, generate builds random long tables along with the wide rows expected from them, and
 * the last test compares parallel runs with a lone one.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "actions/reshape/Flatten.h"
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

// The three parts are put in by one arg call, so a percent sign inside one of them is not taken as
// a place for another. Column names pass through itemList, while attributes are inserted as they
// stand.
QString flattenXml(const QString& attributes, const QStringList& transposed,
                   const QStringList& kept) {
  return QString("<Flatten %1><ToTranspose>%2</ToTranspose><ToKeep>%3</ToKeep></Flatten>")
      .arg(attributes, itemList(transposed), itemList(kept));
}

Result runFlatten(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  return reshape_checks::run<Flatten>(xml, inputs, options);
}

// Built on first use: tables need the harness's encoders, which static set-up may not have yet.
const Table& longTable() {
  static const Table table("id:K,k:U,cat:U,x:K sort=id:0", {"1,k1,A,10", "1,k1,B,20", "2,k2,B,30"});
  return table;
}
const Table& categoryTable() {
  static const Table table("cat:U", {"A", "B"});
  return table;
}

TEST(FlattenTest, RowsOfAKeyBecomeOneRow) {
  // Key 1 has both categories and gives 10 and 20. Key 2 has only B, so its column for A is null.
  // That null separates the filters: outputFullyDefinedOnly='1' drops key 2, while '2' keeps it
  // because one category is enough.
  struct Case {
    const char* name;
    QString attributes;
    const char* header;
    QStringList expected;
  } cases[] = {
      {"column then category",
       "key='id' category='cat'",
       "id:K,k:U,x_A:K,x_B:K sort=id:0",
       {"1,k1,10,20", "2,k2,\\N,30"}},
      {"category then column",
       "key='id' category='cat' alternativeNaming='1'",
       "id:K,k:U,A_x:K,B_x:K sort=id:0",
       {"1,k1,10,20", "2,k2,\\N,30"}},
      {"category alone",
       "key='id' category='cat' alternativeNaming='2'",
       "id:K,k:U,A:K,B:K sort=id:0",
       {"1,k1,10,20", "2,k2,\\N,30"}},
      {"only keys with every category",
       "key='id' category='cat' outputFullyDefinedOnly='1'",
       "id:K,k:U,x_A:K,x_B:K sort=id:0",
       {"1,k1,10,20"}},
      {"keys with a category",
       "key='id' category='cat' outputFullyDefinedOnly='2'",
       "id:K,k:U,x_A:K,x_B:K sort=id:0",
       {"1,k1,10,20", "2,k2,\\N,30"}},
      {"variables in key and category",
       "key='${KEY}' category='${CAT}'",
       "id:K,k:U,x_A:K,x_B:K sort=id:0",
       {"1,k1,10,20", "2,k2,\\N,30"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A box is built by hand because the variables must be set between making the action and
    // running it. They are set in every case, though only the last one refers to them.
    Box box = Box::make<Flatten>(flattenXml(c.attributes, {"x"}, {"k"}));
    box.setVariable("KEY", "id");
    box.setVariable("CAT", "cat");
    Result r = box.run({longTable(), categoryTable()});
    EXPECT_EQ(r.pin(0).header().toStdString(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

TEST(FlattenTest, GroupsAndCategoriesAtTheEdges) {
  // All cases share pin 1 with A and B, so the output is the key, x_A and x_B. In the first case
  // 1,A,1 and 1,A,2 fill the same cell and the later 2 stays. Category C has no cell, so key 1
  // keeps only its 3 for B. With outputFullyDefinedOnly='2' a group that has only C or a null
  // category is dropped altogether. Without a key each row stands alone and the key column is
  // null.
  struct Case {
    const char* name;
    QString attributes;
    Table input;
    QStringList expected;
  } cases[] = {
      {"the later value of a category wins",
       "key='id' category='cat'",
       Table("id:K,cat:U,x:K sort=id:0", {"1,A,1", "1,A,2", "1,B,3"}),
       {"1,2,3"}},
      {"a category missing from pin 1 adds nothing",
       "key='id' category='cat'",
       Table("id:K,cat:U,x:K sort=id:0", {"1,C,1", "1,B,3", "2,\\N,4"}),
       {"1,\\N,3", "2,\\N,\\N"}},
      {"only unknown categories with outputFullyDefinedOnly 2",
       "key='id' category='cat' outputFullyDefinedOnly='2'",
       Table("id:K,cat:U,x:K sort=id:0", {"1,C,1", "2,A,2", "3,\\N,3"}),
       {"2,2,\\N"}},
      {"without key every row is a group",
       "category='cat'",
       Table("id:K,cat:U,x:K", {"1,A,1", "1,B,2"}),
       {"\\N,1,\\N", "\\N,\\N,2"}},
      {"unsorted input without check: a key coming back is a new group",
       "key='id' category='cat' checkSort='0'",
       Table("id:K,cat:U,x:K", {"1,A,1", "2,A,2", "1,B,3"}),
       {"1,1,\\N", "2,2,\\N", "1,\\N,3"}},
      {"a text key: null, empty and text are three keys",
       "key='t' category='cat'",
       Table("t:U,cat:U,x:K sort=t:A", {"\\N,A,1", "\\N,B,2", "\"\",A,3", "a,B,4"}),
       {"\\N,1,2", "\"\",3,\\N", "a,\\N,4"}},
      {"the last group is delivered",
       "key='id' category='cat'",
       Table("id:K,cat:U,x:K sort=id:0", {"7,A,1"}),
       {"7,1,\\N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runFlatten(flattenXml(c.attributes, {"x"}, {}), {c.input, categoryTable()});
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

TEST(FlattenTest, TheStepThatEndsTheInputMakesTheLastRowReady) {
  Result r = runFlatten(flattenXml("key='id' category='cat'", {"x"}, {"k"}),
                        {longTable(), categoryTable()});
  // Step 1 builds key 1 and stops on the first row of key 2; step 2 builds key 2, meets the
  // end of pin 0 and returns true with the row of key 2 ready.
  EXPECT_EQ(r.steps, 2);
  // This has to end the test on failure, because last() needs at least one row.
  ASSERT_EQ(r.pin(0).rowCount(), 2);
  EXPECT_EQ(r.pin(0).rows.last(), "2,k2,\\N,30");
}

TEST(FlattenTest, DifferentNullsConvertToTheColumnsMetaType) {
  // Each key has one category only: key 1 has A and key 2 has B. Every row therefore shows three
  // real values and three replacement nulls, one each for the types K, F and U.
  const Table input("id:K,cat:U,k:K,f:F,u:U sort=id:A", {"1,A,1,1.5,a", "2,B,2,2.5,b"});
  struct Case {
    const char* nullText;
    // The one null text is converted for each column type. "2.9" becomes 2 for K by dropping the
    // fraction, 2.9 for F, and stays the text itself for U. A text that is no number gives a real
    // null in K and F. A number that K cannot hold, such as 1e300, gives a null only there.
    const char* expectedA;  // key 2's values for category A
  } cases[] = {
      {"0", "0,0,0"},
      {"\"\"", "\\N,\\N,\"\""},
      {"\\N", "\\N,\\N,\\N"},
      {"abc", "\\N,\\N,abc"},
      {"-5", "\\N,-5,-5"},  // a 'K' value cannot be negative
      {"2.9", "2,2.9,2.9"},
      {"4294967295", "\\N,4294967295,4294967295"},  // the 'K' null's bits
      {"4294967294", "4294967294,4294967294,4294967294"},
      {"1e300", "\\N,1e+300,1e300"},
      {"nan", "\\N,nan,nan"},
      {"inf", "\\N,inf,inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nullText);
    const Table categories("cat:U,null:U", {QString("A,%1").arg(c.nullText), "B,9"});
    Result r = runFlatten(flattenXml("key='id' category='cat' useDifferentNulls='1' checkSort='0'",
                                     {"k", "f", "u"}, {}),
                          {input, categories});
    ASSERT_EQ(r.pin(0).rowCount(), 2);
    EXPECT_EQ(r.pin(0).header(), "id:K,k_A:K,f_A:F,u_A:U,k_B:K,f_B:F,u_B:U sort=id:A");
    EXPECT_TRUE(harness::sameRows(QStringList{r.pin(0).rows[1]},
                                  {QString("2,%1,2,2.5,b").arg(c.expectedA)}));
    // The row of key 1 takes its replacements from category B, whose null text is always 9, so it
    // must stay the same whatever text is tried for A.
    EXPECT_TRUE(harness::sameRows(QStringList{r.pin(0).rows[0]}, {"1,1,1.5,a,9,9,9"}));
  }
}

TEST(FlattenTest, CategoriesOfEveryMetaType) {
  // A null category is a category like any other: it matches null cells and adds an empty text to
  // the name, giving x_. For floats, -0 and 0 are two categories with two columns, although they
  // are equal as numbers, and nan matches nan. Columns follow the order of pin 1, so the values a,
  // b, c of 0, -0, nan come out as b, a, c.
  struct Case {
    const char* header;
    QStringList rows;
    const char* categoryHeader;
    QStringList categories;
    const char* expectedHeader;
    QStringList expected;
  } cases[] = {
      {"id:K,c:K,x:U sort=id:0",
       {"1,5,a", "1,\\N,b"},
       "c:K",
       {"\\N", "5"},
       "id:K,x_:U,x_5:U sort=id:0",
       {"1,b,a"}},
      {"id:K,c:F,x:U sort=id:0",
       {"1,0,a", "1,-0,b", "1,nan,c"},
       "c:F",
       {"-0", "0", "nan"},
       "id:K,x_-0:U,x_0:U,x_nan:U sort=id:0",
       {"1,b,a,c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Result r = runFlatten(flattenXml("key='id' category='c'", {"x"}, {}),
                          {Table(c.header, c.rows), Table(c.categoryHeader, c.categories)});
    EXPECT_EQ(r.pin(0).header().toStdString(), c.expectedHeader);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
  }
}

TEST(FlattenTest, AdvancedModeReadsMoreColumnNames) {
  Box box = Box::make<Flatten>(flattenXml("key='id' category='cat' advancedMode='1'", {}, {}));
  // Advanced mode adds two pins for column names: pin 2 for transposed columns and pin 3 for kept
  // ones. With both lists in the XML empty, the names x and k can only have come from there.
  EXPECT_EQ(box.action().inputPinCount, 4);
  Result r = box.run({longTable(), categoryTable(), Table("n:U", {"x"}), Table("n:U", {"k"})});
  EXPECT_EQ(r.pin(0).header(), "id:K,k:U,x_A:K,x_B:K sort=id:0");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,k1,10,20", "2,k2,\\N,30"}));
  // Naming by the category alone is checked on the element's list only.
  Box named = Box::make<Flatten>(
      flattenXml("key='id' category='cat' advancedMode='1' alternativeNaming='2'", {"x", "k"}, {}));
  // The two name pins are empty, so x and k come from the XML. Each category gives two columns of
  // the same name, told apart only by their type: K from x and U from k.
  Result n = named.run({longTable(), categoryTable(), Table("n:U"), Table("n:U")});
  EXPECT_EQ(n.pin(0).header(), "id:K,A:K,A:U,B:K,B:U sort=id:0");
}

TEST(FlattenTest, ErrorsStopTheRun) {
  const QString base = "key='id' category='cat'";
  // A pin 1 without rows and a pin 1 without any table give the same message. The key 'k' is
  // refused because the long table is declared sorted on id only, and the naming by category alone
  // because x and k would both produce the columns A and B.
  struct Case {
    QString xml;
    std::vector<Table> inputs;
    QString message;
  } cases[] = {
      {flattenXml(base, {"x"}, {}), {longTable(), Table("cat:U")}, "Error: empty table on pin 1?"},
      {flattenXml(base, {"x"}, {}), {longTable()}, "Error: empty table on pin 1?"},
      {flattenXml(base + " useDifferentNulls='1'", {"x"}, {}),
       {longTable(), categoryTable()},
       "Error: table on pin 1 must have 2 columns: category names and NULL values"},
      {flattenXml(base, {"x"}, {}),
       {longTable(), Table("cat:U", {"A", "B", "A"})},
       "Error: duplicate rows ('A') in table on pin 1?"},
      {flattenXml("key='nope' category='cat'", {"x"}, {}),
       {longTable(), categoryTable()},
       "ERROR: column 'nope' not found.\n"},
      {flattenXml("key='id' category='nope'", {"x"}, {}),
       {longTable(), categoryTable()},
       "ERROR: column 'nope' not found.\n"},
      {flattenXml(base, {"x"}, {"k", "gone"}),
       {longTable(), categoryTable()},
       "ERROR: column 'gone' not found.\n"},
      {flattenXml(base, {"gone", "x"}, {}),
       {longTable(), categoryTable()},
       "ERROR: column 'gone' not found.\n"},
      {flattenXml("key='k' category='cat'", {"x"}, {}),
       {longTable(), categoryTable()},
       "ERROR: the input table on pin 0 is not sorted on column 'k'.\n"},
      {flattenXml(base, {"x"}, {}),
       {longTable(), Table("cat:K", {"1"})},
       "ERROR: meta-type of the category column on pin 0('U') and on pin 1('K') do not match.\n"},
      {flattenXml(base + " alternativeNaming='2'", {"x", "k"}, {}),
       {longTable(), categoryTable()},
       "Flatten Error: Choose another naming option otherwise there will be collisions inside "
       "the new column's name: Aborting..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    expectStopped(runFlatten(c.xml, c.inputs), c.message);
  }
}

TEST(FlattenTest, TooManyOutputColumnsAreRefused) {
  // 1100 categories times 1000 transposed columns, plus the key column, make 1100001 columns,
  // above the limit of 1048576. A single input row is enough, since the limit concerns the width
  // and not the data.
  Table categories("cat:K");
  for (int i = 0; i < 1100; ++i) categories.addRow(QString::number(i));
  Table input("id:K,cat:K,x:K sort=id:0", {"1,1,1"});
  QStringList transposed;
  // The same column may be listed again and again, so a wide result can be asked for without
  // building a wide input.
  for (int i = 0; i < 1000; ++i) transposed << "x";
  Result r = runFlatten(flattenXml("key='id' category='cat'", transposed, {}), {input, categories});
  expectStopped(r,
                "ERROR in 'Flatten': 1100 categories on pin 1 and 1000 transposed columns make "
                "1100001 output columns, more than 1048576.\n");
}

TEST(FlattenTest, EmptyPinZeroGivesNothing) {
  Result r = runFlatten(flattenXml("key='id' category='cat'", {"x"}, {}),
                        {Table("id:K,cat:U,x:K sort=id:0"), categoryTable()});
  EXPECT_FALSE(r.pin(0).described);
  expectClean(r);
}

TEST(FlattenTest, DescriptionOnlyPassAndTheEnginesQuestions) {
  reshape_checks::expectDescribesLikeTheFullRun<Flatten>(
      flattenXml("key='id' category='cat'", {"x"}, {"k"}), {longTable(), categoryTable()});
  // Also when the first key would not be written (it lacks category A here).
  RunOptions describe;
  // Asks only for the description of the output. The single key lacks category A, so
  // outputFullyDefinedOnly='1' would drop its row, but the header must still come out.
  describe.mustComputeFull = false;
  Result d = runFlatten(flattenXml("key='id' category='cat' outputFullyDefinedOnly='1'", {"x"}, {}),
                        {Table("id:K,cat:U,x:K sort=id:0", {"1,B,1"}), categoryTable()}, describe);
  EXPECT_EQ(d.pin(0).header(), "id:K,x_A:K,x_B:K sort=id:0");
  Box box = Box::make<Flatten>(flattenXml("key='id' category='cat'", {"x"}, {}));
  for (int pin = 0; pin < 4; ++pin) {
    // The variable starts as the opposite of the expected answer, so the check passes only if the
    // call really writes it. The expected answer is false for pin 0 and true for the rest: a
    // header needs all the categories but not all the input rows.
    bool required = pin == 0;
    EXPECT_EQ(box.action().fullTableRequiredToComputeMetas(pin, &required), 0);
    EXPECT_EQ(required, pin > 0);
  }
}

TEST(FlattenTest, CanRunInParallelOnItsKey) {
  // Splitting the input on another column than the key could scatter a group over several runs, so
  // it is refused. It is allowed when allowMultithread='1' asks for it or when there is no key, as
  // each row is then a group by itself.
  struct Case {
    QString attributes;
    const char* asked;
    bool canRun;
  } cases[] = {
      {"key='id'", "id", true},
      {"key='id'", "other", false},
      {"key='id' allowMultithread='1'", "other", true},
      {"", "other", true},
      {"key='${K}'", "id", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.toStdString() + " asked " + c.asked);
    Box box = Box::make<Flatten>(flattenXml(c.attributes + " category='cat'", {"x"}, {}));
    // The variable must be set before the question is asked, since the key '${K}' equals the asked
    // column "id" only once it is replaced.
    box.setVariable("K", "id");
    // Starts as the opposite of the expected answer, so an answer that is never written fails the
    // test.
    bool canRun = !c.canRun;
    EXPECT_EQ(box.action().canRunInParallel(c.asked, &canRun), 0);
    EXPECT_EQ(canRun, c.canRun);
    // The return value is 0 in both cases, so a refusal shows only in the answer and in hasError.
    EXPECT_EQ(box.action().hasError, c.canRun ? 0 : 1);
  }
}

TEST(FlattenTest, SavesWithTheLowestVersionThatReadsIt) {
  // The version depends on the settings in use, and the most demanding one decides:
  // alternativeNaming='2' alone gives 2.39, but together with advancedMode='1' it gives 3.48.
  // Settings at their defaults are left out, except category, which is written even when empty.
  struct Case {
    QString attributes;
    const char* saved;
  } cases[] = {
      {"", "<Flatten version='2.08' category=''>"},
      {"key='id' category='c'", "<Flatten version='2.08' key='id' category='c'>"},
      {"alternativeNaming='1' checkSort='0' allowMultithread='1' useDifferentNulls='1' "
       "category='c'",
       "<Flatten version='2.08' alternativeNaming='1' checkSort='0' allowMultithread='1' "
       "useDifferentNulls='1' category='c'>"},
      {"alternativeNaming='2' category='c'",
       "<Flatten version='2.39' alternativeNaming='2' category='c'>"},
      {"advancedMode='1' alternativeNaming='2' category='c'",
       "<Flatten version='3.48' alternativeNaming='2' advancedMode='1' category='c'>"},
      {"outputFullyDefinedOnly='2' advancedMode='1' category='c'",
       "<Flatten version='3.5' outputFullyDefinedOnly='2' advancedMode='1' category='c'>"},
      {"outputFullyDefinedOnly='1' category='c&amp;d'",
       "<Flatten version='2.08' outputFullyDefinedOnly='1' category='c&amp;d'>"},
  };
  for (const Case& c : cases) {
    reshape_checks::expectSaves<Flatten>(
        flattenXml(c.attributes, {"x", "y"}, {"k"}),
        QString(c.saved) +
            "\n <ToTranspose><i>x</i><i>y</i></ToTranspose>\n <ToKeep><i>k</i></ToKeep>\n"
            "</Flatten>\n");
  }
}

// --- a plain model on generated tables

struct Generated {
  // input and categories are the two pins, and expected holds the wide rows in output order: the
  // key, the kept column, then one value per category.
  Table input;
  Table categories;
  QStringList expected;
};

// Long rows "id,cat,a,b" grouped on id (runs of equal ids); the model builds each group's
// wide row: the first row's kept column b, then per category of the table and transposed
// column a the last value seen, else the category's null.
Generated generate(std::mt19937& rng, int mode, bool differentNulls) {
  // The null and the empty text are in the pool as two separate categories. About a third of the
  // pool is left out of pin 1, so the input regularly has categories without a column.
  const QStringList pool{"A", "B", "C", "D", "\\N", "\"\""};
  QStringList table;
  for (const QString& c : pool)
    if (rng() % 3) table << c;
  if (table.isEmpty()) table << "A";
  QStringList nulls;
  for (int i = 0; i < table.size(); ++i) nulls << QString::number(rng() % 50);
  Generated g{
      Table("id:K,cat:U,a:K,b:U sort=id:0"), Table(differentNulls ? "cat:U,null:U" : "cat:U"), {}};
  for (int i = 0; i < table.size(); ++i)
    g.categories.addRow(differentNulls ? table[i] + "," + nulls[i] : table[i]);

  const int rows = static_cast<int>(rng() % 300);
  int id = 0;
  int i = 0;
  // Each pass builds one group and, if the mode keeps it, its expected row. The last group may be
  // cut short when the number of rows is reached, and it must still be delivered.
  while (i < rows) {
    const int groupRows = 1 + static_cast<int>(rng() % 6);
    std::map<int, QString> last;  // category number -> a
    std::set<int> seen;
    QString kept;
    for (int r = 0; r < groupRows && i < rows; ++r, ++i) {
      const QString cat = pool[rng() % pool.size()];
      // A null in the transposed column still counts as a value. It is stored in last and so comes
      // out as a null even where the category has a replacement null of its own.
      const QString a = rng() % 8 == 0 ? QString("\\N") : QString::number(rng() % 1000);
      const QString b = QString("b%1").arg(i);
      // Every row has a different b, numbered by i, so taking the kept value from any row other
      // than the first of the group would show.
      if (r == 0) kept = b;
      g.input.addRow(QString("%1,%2,%3,%4").arg(id).arg(cat, a, b));
      // A category that is not on pin 1 gives -1 and is left out of both last and seen. A group
      // with nothing else is therefore dropped in mode 2 and keeps only nulls or replacements in
      // mode 0.
      const int c = table.indexOf(cat);
      if (c >= 0) {
        last[c] = a;
        seen.insert(c);
      }
    }
    // Mode 0 keeps every group, mode 1 those with all categories of pin 1, mode 2 those with at
    // least one. seen is a set, so a category that comes twice in a group counts once.
    const bool keep = mode == 0 || (mode == 1 && static_cast<int>(seen.size()) == table.size()) ||
                      (mode == 2 && !seen.empty());
    if (keep) {
      QStringList out{QString::number(id), kept};
      for (int c = 0; c < table.size(); ++c)
        out << (last.count(c) ? last[c] : differentNulls ? nulls[c] : QString("\\N"));
      g.expected << out.join(',');
    }
    // The step of 1 to 3 keeps the ids rising, as the declared sort id:0 requires, and makes sure
    // that two groups in a row never share a key and merge.
    id += 1 + static_cast<int>(rng() % 3);
  }
  return g;
}

TEST(FlattenTest, MatchesThePlainModelOnGeneratedTables) {
  std::mt19937 rng(1618);
  for (int round = 0; round < 90; ++round) {
    const int mode = round % 3;
    // The mode changes with each round and the nulls every three rounds, so all six combinations
    // come up within six rounds, 15 times each in the 90.
    const bool differentNulls = (round / 3) % 2;
    SCOPED_TRACE(QString("round %1 mode %2 nulls %3")
                     .arg(round)
                     .arg(mode)
                     .arg(differentNulls)
                     .toStdString());
    Generated g = generate(rng, mode, differentNulls);
    Result r =
        runFlatten(flattenXml(QString("key='id' category='cat' outputFullyDefinedOnly='%1'%2")
                                  .arg(mode)
                                  .arg(differentNulls ? " useDifferentNulls='1'" : ""),
                              {"a"}, {"b"}),
                   {g.input, g.categories});
    EXPECT_TRUE(harness::sameRows(r.pin(0), g.expected));
    expectClean(r);
  }
}

TEST(FlattenTest, ParallelRunsOnTheKeyGiveTheLoneRunsRows) {
  Table input("id:K,cat:U,a:K,b:U sort=id:0");
  // Three rows in a row share a key and bring A, B and C once each: rows 0, 1 and 2 form key 0.
  // The 3000 rows thus make the 1000 groups counted below, none with a missing category.
  for (int i = 0; i < 3000; ++i)
    input.addRow(QString("%1,%2,%3,b%4").arg(i / 3).arg(QString("ABC")[i % 3]).arg(i).arg(i));
  const QString xml = flattenXml("key='id' category='cat'", {"a"}, {"b"});
  // The order differs from the A, B, C of the rows, so the columns must follow pin 1 in every
  // parallel run and not the order in which the categories are met.
  const Table categories("cat:U", {"C", "A", "B"});
  Result alone = reshape_checks::expectParallelLikeAlone<Flatten>(xml, {input, categories}, "id");
  EXPECT_EQ(alone.pin(0).rowCount(), 1000);
  // One partition value: the master runs it with the categories, the clone has no rows.
  reshape_checks::expectOnePartitionValueRunsOnTheMaster<Flatten>(
      xml, Table("id:K,cat:U,a:K,b:U sort=id:0"), {categories},
      [](const QString& id) {
        // The rows have A with 1 and B with 2 but no C. With the categories in the order C, A, B
        // the wide row is the id, the first row's b, a null, 1 and 2.
        return QStringList{id + ",A,1,b", id + ",B,2,c"};
      },
      [](const QString& id) { return QStringList{id + ",b,\\N,1,2"}; }, "id");
}

}  // namespace
