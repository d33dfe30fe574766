/*
 * Runs the RegularExpressionTest action through the harness on small typed tables and checks where
 * each row ends up. A row goes to pin 0 when its whole value matches and to pin 1 otherwise, while
 * the action attribute can turn this into a 0/1 column or leave one output pin. Each box is built
 * from XML, given variables if needed, and only then run, and the checks read its pins, log and
 * run state. Further tests cover errors, the saved XML, a description-only run and a run split
 * over four instances.
 */
#include <gtest/gtest.h>

#include "actions/text/RegularExpressionTest.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;

namespace {

TEST(RegularExpressionTestTest, RoutesOrFlags) {
  // "\N" is the null value and a pair of quotes the empty text. The second column matters only
  // when the expression is read per row. A match must cover the whole value: "a+" accepts "aaa"
  // but not "aab", and a trailing space is enough to fail the e-mail pattern.
  const Table t("v:U,re:U", {"ann@mail.com,a+", "ann@mail.com ,x", "no-at.com,.*", "\\N,x",
                             "\"\",.*", "aaa,a+", "aab,a+"});
  struct Case {
    const char* name;
    const char* xml;
    QStringList pin0, pin1;
  } cases[] = {
      {"default e-mail pattern, whole value",
       "<RegularExpressionTest column='v'/>",
       {"ann@mail.com,a+"},
       {"\"ann@mail.com \",x", "no-at.com,.*", "\\N,x", "\"\",.*", "aaa,a+", "aab,a+"}},
      {"null counts as a match with nullIsFalse 0",
       "<RegularExpressionTest column='v' regexp='a+' nullIsFalse='0'/>",
       {"\\N,x", "aaa,a+"},
       {"ann@mail.com,a+", "\"ann@mail.com \",x", "no-at.com,.*", "\"\",.*", "aab,a+"}},
      {"expression per row",
       "<RegularExpressionTest column='v' dynamicRE='1' recol='re'/>",
       {"no-at.com,.*", "\"\",.*", "aaa,a+"},
       {"ann@mail.com,a+", "\"ann@mail.com \",x", "\\N,x", "aab,a+"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Box::make<RegularExpressionTest>(c.xml).run({t});
    // Both pins are compared, and the two lists of a case add up to the seven input rows, so a
    // lost or doubled row shows up.
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.pin0));
    EXPECT_TRUE(harness::sameRows(r.pin(1), c.pin1));
  }
  // With action 1 the seven rows stay together on pin 0 and the outcome goes into the new column
  // named by result. The null row gets 0 because nullIsFalse is not switched off here.
  Result flagged = Box::make<RegularExpressionTest>(
                       "<RegularExpressionTest column='v' regexp='[a-z]+' action='1' result='ok'/>")
                       .run({t});
  EXPECT_EQ(flagged.pin(0).header(), "v:U,re:U,ok:K");
  EXPECT_TRUE(harness::sameRows(
      flagged.pin(0), {"ann@mail.com,a+,0", "\"ann@mail.com \",x,0", "no-at.com,.*,0", "\\N,x,0",
                       "\"\",.*,0", "aaa,a+,1", "aab,a+,1"}));
}

// An unknown column or a bad fixed expression aborts the run, unlike a bad expression that comes
// from a row.
TEST(RegularExpressionTestTest, ErrorsAndVariables) {
  const Table t("v:U", {"x"});
  struct Case {
    const char* xml;
    const char* message;
  } cases[] = {
      {"<RegularExpressionTest column='w'/>", "ERROR: column 'w' not found.\n"},
      {"<RegularExpressionTest column='v' dynamicRE='1' recol='r'/>",
       "ERROR: column 'r' not found.\n"},
      {"<RegularExpressionTest column='v' regexp='(x'/>",
       "ERROR: Regular expression '(x' is invalid: unexpected end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Result r = Box::make<RegularExpressionTest>(c.xml).run({t});
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_TRUE(r.logged(1, c.message)) << r.logTexts().join("|").toStdString();
  }
  // The variable has to be set between making and running the box, since the expression becomes
  // "x" only through it.
  Box box = Box::make<RegularExpressionTest>("<RegularExpressionTest column='v' regexp='${P}'/>");
  box.setVariable("P", "x");
  EXPECT_EQ(box.run({t}).pin(0).rowCount(), 1);
  // An invalid expression from a row matches nothing.
  Result r = Box::make<RegularExpressionTest>(
                 "<RegularExpressionTest column='v' dynamicRE='1' recol='v'/>")
                 .run({Table("v:U", {"(", "a"})});
  // The row "a" matches itself and goes to pin 0, which leaves only "(" here.
  EXPECT_TRUE(harness::sameRows(r.pin(1), {
                                              "(",
                                          }));
  EXPECT_FALSE(r.hasError);
}

TEST(RegularExpressionTestTest, SaveDescribeAndParallel) {
  // Attributes left at their defaults, such as nullIsFalse and dynamicRE, are not written, while
  // the default pattern is.
  EXPECT_EQ(Box::make<RegularExpressionTest>("<RegularExpressionTest/>").saved(),
            QString("<RegularExpressionTest version='2.08' result='' regexp='") +
                RegularExpressionTest::kEmailPattern + "' column=''/>\n");
  // The text is already in saved form, with the attributes in writing order and the ampersand
  // escaped, so saving must give it back unchanged.
  const QString xml =
      "<RegularExpressionTest version='2.08' nullIsFalse='0' action='2' result='r' "
      "dynamicRE='1' regexp='a&amp;b' recol='c' column='v'/>\n";
  EXPECT_EQ(Box::make<RegularExpressionTest>(xml).saved(), xml);
  EXPECT_EQ(Box::make<RegularExpressionTest>(xml).action().outputPinCount, 1);

  RunOptions describe;
  // Without a full computation both pins must still be described, so that later steps know their
  // columns.
  describe.mustComputeFull = false;
  Result d = Box::make<RegularExpressionTest>("<RegularExpressionTest column='v'/>")
                 .run({Table("v:U", {"a", "b"})}, describe);
  EXPECT_TRUE(d.pin(0).described);
  EXPECT_TRUE(d.pin(1).described);

  Table t("id:K,v:U");
  QStringList matched, other;
  // Multiples of 3 get a value without an at sign, which makes 100 rows for pin 1 and 200 for pin
  // 0.
  for (int i = 0; i < 300; ++i) {
    const QString v = i % 3 ? QString("u%1@x.org").arg(i) : QString("bad %1").arg(i);
    t.addRow(QString("%1,%2").arg(i).arg(v));
    (i % 3 ? matched : other) << QString("%1,%2").arg(i).arg(v);
  }
  Box box = Box::make<RegularExpressionTest>("<RegularExpressionTest column='v'/>");
  Result four = box.runParallel({t}, 4, "id");
  // The split leaves no fixed row order across instances, so the rows are compared as a multiset.
  EXPECT_TRUE(harness::sameRowMultiset(four.rowsOfAllInstances(0), matched));
  EXPECT_TRUE(harness::sameRowMultiset(four.rowsOfAllInstances(1), other));
}

}  // namespace
