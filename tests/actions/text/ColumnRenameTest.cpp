/*
 * Runs the ColumnRename action on small tables and checks the new header, the rows and the log.
 * Renames come from a table on pin 1, from the paired before and after lists and from the
 * QuickRename element, and caseMode changes the letter case of the names. A small builder writes
 * the element for most tests. The remaining tests cover errors at construction and during the run,
 * the default mode for a given document version, saving and a parallel run.
 */
#include <gtest/gtest.h>

#include "actions/text/ColumnRename.h"
#include "host/api/GlobalParameters.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

// The two lists are written independently and may differ in length, which the test of an empty new
// name relies on. Texts go in unescaped, so a name with XML special characters would have to be
// escaped by the caller.
QString element(const QString& attrs, const QStringList& before, const QStringList& after,
                const QString& quick = "<QuickRename/>") {
  QString xml = "<ColumnRename" + attrs + "><before>";
  for (const QString& b : before) xml += "<i>" + b + "</i>";
  xml += "</before><after>";
  for (const QString& a : after) xml += "<i>" + a + "</i>";
  return xml + "</after>" + quick + "</ColumnRename>";
}

// The two modes differ when a new name equals an old one. With a to b and b to c, mode 1 looks
// both up among the input names and gives b, c. Mode 0 works step by step: the first column
// becomes b, is found again by the second rename and ends as c, while the second column keeps its
// name. The sort key follows its column, hence sort=c:0 in one case and sort=b:0 in the other.
TEST(ColumnRenameTest, RenamesInOrder) {
  const Table t("a:U,b:K,order date:U sort=b:0", {"x,1,d"});
  struct Case {
    const char* name;
    QString xml;
    std::vector<Table> pin1;
    const char* header;
  } cases[] = {
      {"lists", element("", {"a", "b"}, {"A", " B "}), {}, "A:U,B:K,order date:U sort=B:0"},
      {"mode 1 looks at input names",
       element(" mode='1'", {"a", "b"}, {"b", "c"}),
       {},
       "b:U,c:K,order date:U sort=c:0"},
      {"mode 0 renames again",
       element(" mode='0'", {"a", "b"}, {"b", "c"}),
       {},
       "c:U,b:K,order date:U sort=b:0"},
      {"position",
       element("", {">#0", ">#2"}, {"first", "third"}),
       {},
       "first:U,b:K,third:U sort=b:0"},
      {"pin 1 before the lists",
       element(" mode='0'", {"A"}, {"Z"}),
       {Table("b:U,a:U", {"a,A"})},
       "Z:U,b:K,order date:U sort=b:0"},
      {"variables expanded",
       element("", {"${C}"}, {"${N}_x"}),
       {},
       "a:U,b_x:K,order date:U sort=b_x:0"},
      {"caseMode 3",
       element(" caseMode='3'", {"a"}, {"first_name"}),
       {},
       "First_name:U,B:K,Order Date:U sort=B:0"},
      {"caseMode 1 and 2", element(" caseMode='1'", {}, {}), {}, "A:U,B:K,ORDER DATE:U sort=B:0"},
      {"quick rename",
       element("", {}, {},
               "<QuickRename prefix='p_' search=' ' replace='_'><i>order date</i></QuickRename>"),
       {},
       "a:U,b:K,p_order_date:U sort=b:0"},
      {"missing column added as nulls",
       element("", {"x", "y"}, {"X", "Y"}),
       {},
       "a:U,b:K,order date:U,X:U,Y:U sort=b:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<ColumnRename>(c.xml);
    box.setVariable("C", "b");
    box.setVariable("N", "b");
    // The data table must come first because the position in this vector is the pin number.
    std::vector<Table> inputs{t};
    for (const Table& p : c.pin1) inputs.push_back(p);
    Result r = box.run(inputs);
    EXPECT_FALSE(r.hasError) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.pin(0).header(), c.header);
    // Only the first five characters are compared, since the case with missing columns appends
    // null fields after them.
    EXPECT_EQ(r.pin(0).rows.value(0).left(5), "x,1,d");
  }
}

// The missing x is appended at the end under its new name y, while a is renamed in place. Two rows
// pass through but the warning appears once.
TEST(ColumnRenameTest, AddedColumnsHoldNullsAndWarnOnce) {
  Box box = Box::make<ColumnRename>(element("", {"x", "a"}, {"y", "z"}));
  Result r = box.run({Table("a:U,b:K", {"p,1", "q,2"})});
  EXPECT_EQ(r.pin(0).header(), "z:U,b:K,y:U");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"p,1,\\N", "q,2,\\N"}));
  EXPECT_EQ(r.logTexts(2), QStringList{"Warning: column 'x' not found.\n"});
}

TEST(ColumnRenameTest, Errors) {
  // Four columns make >#3 the last valid position, so >#4 is the nearest one that must fail.
  const Table t("a:U,b:U,c:U,d:U", {"1,2,3,4"});
  struct Case {
    const char* name;
    QString xml;
    std::vector<Table> pin1;
    const char* message;
  } cases[] = {
      {"position past the end", element("", {">#4"}, {"x"}), {}, "ERROR: invalid column index (4)"},
      {"negative position", element("", {">#-1"}, {"x"}), {}, "ERROR: invalid column index (-1)"},
      {"position that is no number",
       element("", {">#x"}, {"y"}),
       {},
       "ERROR: invalid column index (x)"},
      {"missing without addMissingColumns",
       element(" addMissingColumns='0'", {"zz"}, {"x"}),
       {},
       "ERROR: column 'zz' not found.\n"},
      {"quick rename missing",
       element("", {}, {}, "<QuickRename prefix='p'><i>zz</i></QuickRename>"),
       {},
       "ERROR Quick Rename: column 'zz' not found.\n"},
      {"narrow pin 1",
       element("", {}, {}),
       {Table("a:U", {"x"})},
       "ERROR: Table on pin 1 must have at least 2 columns: The first column is the column name "
       "\"before\" and the second column is the column name \"after\".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<ColumnRename>(c.xml);
    std::vector<Table> inputs{t};
    for (const Table& p : c.pin1) inputs.push_back(p);
    Result r = box.run(inputs);
    EXPECT_TRUE(r.hasError);
    // An error aborts the run before any row reaches the output.
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_TRUE(r.logged(1, c.message)) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
}

// The after list is shorter, so b is left with an empty new name. Construction only logs the
// mismatch; the run is what refuses it, already at initialisation.
TEST(ColumnRenameTest, EmptyNewNameStopsBeforeTheRun) {
  Box box = Box::make<ColumnRename>(element("", {"a", "b"}, {"x"}));
  EXPECT_EQ(box.constructionLog().size(), 1u);
  EXPECT_EQ(box.constructionLog()[0].text,
            "ColumnRename: inconsistent size for before&after vectors");
  Result r = box.run({Table("a:U,b:U", {"1,2"})});
  EXPECT_TRUE(r.initFailed);
  EXPECT_TRUE(r.logged(1, "ERROR: column 'b' is renamed to ''.\n"));
}

// Without a mode attribute, documents from version 3.87 on get mode 1 and older ones keep mode 0,
// so 3.86 and 3.87 stand on either side of the border. A document that states no version, or an
// action built without globals, is treated like a new one.
TEST(ColumnRenameTest, ModeDefaultFollowsTheDocumentVersion) {
  struct Case {
    double version;  // 0: none stated
    bool withGlobals;
    char mode;
  } cases[] = {{0, false, 1},  {0, true, 1},    {3.87, true, 1},
               {4.1, true, 1}, {3.86, true, 0}, {2.5, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    GlobalParameters gp;
    gp.documentVersion = c.version;
    ColumnRename action(XMLNode::emptyNode(), c.withGlobals ? &gp : nullptr);
    EXPECT_EQ(action.mode, c.mode);
  }
}

TEST(ColumnRenameTest, SaveAndParallel) {
  const QString xml =
      "<ColumnRename version='2.08' addMissingColumns='0' caseMode='2' mode='0'><before>\n"
      "<i>a</i></before><after>\n<i>b</i></after>\n<QuickRename prefix='p' replace='r'>"
      "<i>q</i></QuickRename>\n</ColumnRename>\n";
  EXPECT_EQ(Box::make<ColumnRename>(xml).saved(), xml);
  // The mode is written even when it was not given, so the saved element no longer depends on the
  // version rule for its default.
  EXPECT_TRUE(Box::make<ColumnRename>("<ColumnRename/>")
                  .saved()
                  .startsWith("<ColumnRename version='3.87' mode='1'>"));

  Table t("id:K,v:U");
  QStringList rows;
  for (int i = 0; i < 200; ++i) {
    t.addRow(QString("%1,v%1").arg(i));
    rows << QString("%1,v%1,\\N").arg(i);
  }
  Box box = Box::make<ColumnRename>(element("", {"v"}, {"w"}));
  // Pin 1 is read by position, not by header: its first column holds the old name although it is
  // called b. The missing zz becomes the null column extra, and all four instances have to add it
  // for the headers to agree.
  Result four = box.runParallel({t, Table("b:U,a:U", {"zz,extra"})}, 4, "id");
  EXPECT_FALSE(four.hasError);
  EXPECT_EQ(four.pin(0).header(), "id:K,w:U,extra:U");
  EXPECT_TRUE(harness::sameRowMultiset(four.rowsOfAllInstances(0), rows));
}

}  // namespace
