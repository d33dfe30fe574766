/*
 * Runs InsertKey on small tables and compares header, rows, log and run state with literal
 * expectations. One form appends a counter and constant columns to the rows it reads; the other,
 * with isInfinite='1', has no input pin and makes maxRows rows of its own. Most tests build the
 * box from XML. The upper end of the counter is reached through CountedFrom, a subclass that moves
 * the counter after initCompute, because startCount cannot express values that high.
 */
#include <gtest/gtest.h>

#include "actions/reshape/InsertKey.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using reshape_checks::expectClean;
using reshape_checks::expectStopped;

namespace {

Result runInsert(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  return reshape_checks::run<InsertKey>(xml, inputs, options);
}

const Table& threeRows() {
  static const Table table("v:U", {"a", "b", "c"});
  return table;
}

// The start is read as a signed 32-bit number: 4294967301 is 2^32 + 5 and leaves 5, while
// 2147483648 has just bit 31 set, turns negative and ends at 0 like -5. A constant that does not
// fit its type becomes null ('abc' as F, -1 as K), ' 2.5' still parses, and a missing type or the
// type X gives a U column. An empty U constant stays an empty text, not a null.
TEST(InsertKeyTest, CountsAndAddsConstants) {
  struct Case {
    const char* name;
    QString xml;
    Table input;
    const char* header;
    QStringList expected;
  } cases[] = {
      {"defaults", "<InsertKey/>", threeRows(), "v:U,Key:K sort=Key:0", {"a,0", "b,1", "c,2"}},
      {"an input sort is kept",
       "<InsertKey columnName='n'/>",
       Table("v:U sort=v:A", {"a", "b"}),
       "v:U,n:K sort=v:A",
       {"a,0", "b,1"}},
      {"a negative start is 0",
       "<InsertKey startCount='-5'/>",
       threeRows(),
       "v:U,Key:K sort=Key:0",
       {"a,0", "b,1", "c,2"}},
      {"only the low 32 bits count",
       "<InsertKey startCount='4294967301'/>",
       threeRows(),
       "v:U,Key:K sort=Key:0",
       {"a,5", "b,6", "c,7"}},
      {"the largest start",
       "<InsertKey startCount='2147483647'/>",
       threeRows(),
       "v:U,Key:K sort=Key:0",
       {"a,2147483647", "b,2147483648", "c,2147483649"}},
      {"a bit 31 start is negative",
       "<InsertKey startCount='2147483648'/>",
       threeRows(),
       "v:U,Key:K sort=Key:0",
       {"a,0", "b,1", "c,2"}},
      {"a text key",
       "<InsertKey keyType='0' startCount='7'/>",
       threeRows(),
       "v:U,Key:U sort=Key:0",
       {"a,7", "b,8", "c,9"}},
      {"constants of each type",
       "<InsertKey insertKey='0'><c name='f' value='abc' type='F'/><c name='k' value='12' "
       "type='K'/><any name='u' value='hi'/><c name='g' value=' 2.5' type='F'/><c name='x' "
       "value='7' type='X'/><c name='n' value='-1' type='K'/></InsertKey>",
       Table("v:U", {"a", "b"}),
       "v:U,f:F,k:K,u:U,g:F,x:U,n:K",
       {"a,\\N,12,hi,2.5,7,\\N", "b,\\N,12,hi,2.5,7,\\N"}},
      {"key then constants",
       "<InsertKey><c name='c' value='' type='U'/></InsertKey>",
       Table("v:U", {"a"}),
       "v:U,Key:K,c:U sort=Key:0",
       {"a,0,\"\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runInsert(c.xml, {c.input});
    EXPECT_EQ(r.pin(0).header(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

TEST(InsertKeyTest, EmptyInputGivesNothing) {
  Result r = runInsert("<InsertKey/>", {Table("v:U")});
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_EQ(r.steps, 1);
  expectClean(r);
}

TEST(InsertKeyTest, EveryRunCountsFromTheStart) {
  // One box is run twice on purpose: a counter set up just once, at construction, would go on with
  // 6 in the second run.
  Box box = Box::make<InsertKey>("<InsertKey startCount='3'/>");
  for (int run = 0; run < 2; ++run) {
    Result r = box.run({threeRows()});
    EXPECT_TRUE(harness::sameRows(r.pin(0), {"a,3", "b,4", "c,5"}));
  }
}

TEST(InsertKeyTest, TheEndlessFormMakesMaxRowsRows) {
  struct Case {
    QString xml;
    const char* header;
    QStringList expected;
  } cases[] = {
      {"<InsertKey isInfinite='1' maxRows='3' startCount='10'/>",
       "Key:K sort=Key:0",
       {"10", "11", "12"}},
      {"<InsertKey isInfinite='1' maxRows='2' keyType='0'/>", "Key:U sort=Key:0", {"0", "1"}},
      {"<InsertKey isInfinite='1' maxRows='3' insertKey='0'><c name='c' value='x'/></InsertKey>",
       "c:U",
       {"x", "x", "x"}},
      {"<InsertKey isInfinite='1' maxRows='1'><c name='c' value='1' type='K'/></InsertKey>",
       "Key:K,c:K sort=Key:0",
       {"0,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.toStdString());
    Box box = Box::make<InsertKey>(c.xml);
    // The pin count has to be right as soon as the box is made, before a run, because it follows
    // from the isInfinite setting.
    EXPECT_EQ(box.action().inputPinCount, 0);
    Result r = box.run({});
    EXPECT_EQ(r.pin(0).header(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

// An endless source with nothing to stop it would run until the machine gives out.
TEST(InsertKeyTest, AnUnboundedEndlessSourceIsRefused) {
  for (const char* bound : {"", " maxRows='0'", " maxRows='-3'"}) {
    SCOPED_TRACE(bound);
    Result r = runInsert(QString("<InsertKey isInfinite='1'%1/>").arg(bound), {});
    EXPECT_TRUE(r.initFailed);
    EXPECT_EQ(r.steps, 0);
    expectStopped(r,
                  "ERROR in 'InsertKey': isInfinite='1' makes rows without end and nothing "
                  "in a graph stops a source; set maxRows to the number of rows to make.\n");
  }
}

// Starts the counter where a test wants it, as if that many rows had passed.
class CountedFrom : public InsertKey {
 public:
  CountedFrom(XMLNode node, GlobalParameters* gp, std::uint64_t from)
      : InsertKey(node, gp), from_(from) {}
  // The base class goes first because it sets up the counter for the run; in the other order it
  // could overwrite the value of from_. Its failure flag is passed on unchanged, so a refused
  // setup still counts as refused.
  bool initCompute() override {
    const bool failed = InsertKey::initCompute();
    startCountingAt(from_);
    return failed;
  }

 private:
  std::uint64_t from_;
};

Result runFrom(const QString& xml, std::uint64_t from, const std::vector<Table>& inputs) {
  XmlParseError error;
  auto action = std::make_unique<CountedFrom>(XMLNode::parseString(xml, &error), nullptr, from);
  Box box(std::move(action));
  return box.run(inputs);
}

TEST(InsertKeyTest, TheKCounterStopsBeforeTheNullAndTheTextCounterGoesOn) {
  // The last number a K key may take is 4294967294, as 2^32 - 1 is the null of that type. From
  // 4294967293 two rows fit, so a and b leave the box, c does not, and the run aborts with the
  // rows already written kept.
  Result k = runFrom("<InsertKey/>", 4294967293u, {threeRows()});
  EXPECT_TRUE(harness::sameRows(k.pin(0), {"a,4294967293", "b,4294967294"}));
  EXPECT_EQ(k.logTexts(1),
            QStringList{"ERROR in 'InsertKey': the 'K' key column 'Key' cannot count past "
                        "4294967294; keyType='0' gives a text key that counts on 64 bits.\n"});
  EXPECT_EQ(k.runState, kRunAborted);

  // The limit holds for the endless form as well: two of the five rows asked for come out.
  Result endless = runFrom("<InsertKey isInfinite='1' maxRows='5'/>", 4294967293u, {});
  EXPECT_TRUE(harness::sameRows(endless.pin(0), {"4294967293", "4294967294"}));
  EXPECT_EQ(endless.runState, kRunAborted);

  // Text keys cross the 32-bit border: the third row needs 4294967296, which is 2^32.
  Result text = runFrom("<InsertKey keyType='0'/>", 4294967294u, {threeRows()});
  EXPECT_TRUE(harness::sameRows(text.pin(0), {"a,4294967294", "b,4294967295", "c,4294967296"}));
  expectClean(text);
}

TEST(InsertKeyTest, CanRunInParallelOnlyWithoutTheCounter) {
  for (const char* insert : {"0", "1"}) {
    Box box = Box::make<InsertKey>(QString("<InsertKey insertKey='%1'/>").arg(insert));
    // Starts as the opposite of the expected answer, so a call that leaves canRun untouched fails
    // the check below.
    bool canRun = insert[0] == '1';
    EXPECT_EQ(box.action().canRunInParallel("any", &canRun), 0);
    EXPECT_EQ(canRun, insert[0] == '0');
  }
  Table input("g:K,v:U");
  for (int i = 0; i < 1000; ++i) input.addRow(QString("%1,v%2").arg(i % 7).arg(i));
  const QString xml = "<InsertKey insertKey='0'><c name='c' value='1.5' type='F'/></InsertKey>";
  reshape_checks::expectParallelLikeAlone<InsertKey>(xml, {input}, "g", 1, {3});
}

TEST(InsertKeyTest, DescriptionOnlyPass) {
  reshape_checks::expectDescribesLikeTheFullRun<InsertKey>("<InsertKey/>", {threeRows()});
  reshape_checks::expectDescribesLikeTheFullRun<InsertKey>(
      "<InsertKey isInfinite='1' maxRows='100'/>", {});
}

// Unset attributes are left out, except startCount and columnName, which are written with their
// defaults. A start of -5 is saved as typed although it counts from 0. Constants are saved as c
// elements whatever their element was called, and a missing name, value or type is written as
// empty, empty and U.
TEST(InsertKeyTest, SavesAndReadsBack) {
  reshape_checks::expectSaves<InsertKey>(
      "<InsertKey/>", "<InsertKey version='2.08' startCount='0' columnName='Key'/>\n");
  reshape_checks::expectSaves<InsertKey>(
      "<InsertKey isInfinite='1' maxRows='9' insertKey='0' keyType='0' startCount='-5' "
      "columnName='a&amp;b'><x name='n' value='v&lt;' type='F'/><c/></InsertKey>",
      "<InsertKey version='2.08' isInfinite='1' maxRows='9' insertKey='0' keyType='0' "
      "startCount='-5' columnName='a&amp;b'>\n  <c name='n' value='v&lt;' type='F'/>\n  <c "
      "name='' value='' type='U'/>\n</InsertKey>\n");
}

}  // namespace
