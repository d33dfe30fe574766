/*
 * Runs the Join action on small text tables and compares the rows, header, log lines and run state
 * with literal expectations. Settings go from joinXml into runJoin, which builds a fresh Box and
 * runs it, and the checks read output pin 0 of the Result. Tests that set a variable, run twice or
 * look at saved settings build their Box themselves. The only state the tests share is the two
 * constant table headers. The merging modes rely on sorted keys, so the rows of a new case must be
 * written in the order that its header declares.
 */
#include <gtest/gtest.h>

#include "actions/join/Join.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;

namespace {

// The texts go into the XML unescaped, so `extra` must begin with a space and hold whole
// attributes, as in " closeB='1'", and a key with & must already be written as an entity. The
// defaults leave pin 0's names as they are and put s_ before those of pin 1.
QString joinXml(int mode, const QString& extra = "", const QString& key = "k",
                const QString& slaveKeys = "<i>k</i>", const QString& prefixes = "<i/><i>s_</i>") {
  // The mode fills %1 first. The four texts then replace %2 to %5 in a single call, so a percent
  // sign inside one of them is not taken for another marker.
  return QString(
             "<Join joinMode='%1' keyA='%2'%3><SlaveKeys>%4</SlaveKeys><Prefixes>%5"
             "</Prefixes></Join>")
      .arg(mode)
      .arg(key, extra, slaveKeys, prefixes);
}

// Each call builds a new action, so nothing carries over between cases. Settings that log a line
// while being read fail here; tests that expect such a line must make their own Box.
Result runJoin(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  Box box = Box::make<Join>(xml);
  EXPECT_TRUE(box.constructionLog().empty());
  return box.run(inputs, options);
}

// A header lists name:type pairs, then the sort column with its sort type. Both tables call their
// key k, which matches the default keyA and SlaveKeys of joinXml.
const char* kMaster = "k:K,a:U sort=k:0";
const char* kSlave = "k:K,b:U sort=k:0";

// --- the modes on small tables

TEST(JoinTest, ModesOnSmallTables) {
  // Rows are comma-separated field texts with the key first, and \N stands for null.
  struct Case {
    const char* name;
    int mode;
    // Pin 0's rows are given in key order except in the side by side case, where 7 comes before 3:
    // mode 5 compares no keys and puts the first slave row, 9,s1, next to every master row.
    QStringList master;
    QStringList slave;
    // The order of the rows counts as well. In mode 2 with master keys 1, 1, 2 and slave keys 1,
    // 1, 3, both masters take s1; s2 was never joined, so it follows them as 1,\N,s2 and stands
    // before 2,m3,\N. A row made from a slave alone carries the slave's key in the master's key
    // column and nulls in the other master columns.
    QStringList expected;
  } cases[] = {
      {"inner joins the first slave row of a key",
       1,
       {"1,m1", "1,m2", "2,m3"},
       {"1,s1", "1,s2", "3,s3"},
       {"1,m1,s1", "1,m2,s1"}},
      {"full outer, first match",
       2,
       {"1,m1", "1,m2", "2,m3"},
       {"1,s1", "1,s2", "3,s3"},
       {"1,m1,s1", "1,m2,s1", "1,\\N,s2", "2,m3,\\N", "3,\\N,s3"}},
      {"left outer, all matches",
       6,
       {"1,m1", "1,m2"},
       {"1,s1", "1,s2"},
       {"1,m1,s1", "1,m1,s2", "1,m2,s1", "1,m2,s2"}},
      {"inner, all matches: a key without slaves gives nothing",
       7,
       {"1,m1", "2,m2", "3,m3"},
       {"1,s1", "3,s3", "3,s4"},
       {"1,m1,s1", "3,m3,s3", "3,m3,s4"}},
      {"exclusive", 4, {"1,m1", "2,m2"}, {"2,s2", "3,s3"}, {"1,m1,\\N", "3,\\N,s3"}},
      {"exclusive 10 as 4",
       10,
       {"1,m1", "2,m2", "2,m3", "5,m5"},
       {"0,s0", "2,s2", "2,s3"},
       {"0,\\N,s0", "1,m1,\\N", "5,m5,\\N"}},
      {"anti-join", 3, {"1,m1", "2,m2", "2,m3", "4,m4"}, {"2,s2", "3,s3"}, {"1,m1", "4,m4"}},
      {"anti-join 9 as 3", 9, {"1,m1", "5,m5"}, {"1,s1"}, {"5,m5"}},
      {"left outer first match",
       0,
       {"1,m1", "2,m2", "2,m3", "4,m4"},
       {"2,s2", "2,s3", "3,s3"},
       {"1,m1,\\N", "2,m2,s2", "2,m3,s2", "4,m4,\\N"}},
      {"full outer all matches",
       8,
       {"1,m1", "2,m2", "2,m3"},
       {"0,s0", "2,s2", "2,s3", "4,s4"},
       {"0,\\N,s0", "1,m1,\\N", "2,m2,s2", "2,m2,s3", "2,m3,s2", "2,m3,s3", "4,\\N,s4"}},
      {"side by side", 5, {"7,m1", "3,m2"}, {"9,s1", "1,s2"}, {"7,m1,9,s1", "3,m2,9,s1"}},
      {"cross product",
       11,
       {"1,m1", "2,m2"},
       {"5,s1", "6,s2"},
       {"1,m1,5,s1", "1,m1,6,s2", "2,m2,5,s1", "2,m2,6,s2"}},
      {"anti-join with an empty pin 1", 3, {"1,m1", "2,m2"}, {}, {"1,m1", "2,m2"}},
      {"cross product with an empty pin 1", 11, {"1,m1"}, {}, {}},
      {"inner with an empty pin 1", 1, {"1,m1"}, {}, {}},
      {"pin 1 ends first in mode 2",
       2,
       {"1,m1", "5,m5", "6,m6"},
       {"1,s1", "2,s2"},
       {"1,m1,s1", "2,\\N,s2", "5,m5,\\N", "6,m6,\\N"}},
      {"pin 0 ends first in mode 8",
       8,
       {"1,m1"},
       {"1,s1", "2,s2", "2,s3"},
       {"1,m1,s1", "2,\\N,s2", "2,\\N,s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runJoin(joinXml(c.mode), {Table(kMaster, c.master), Table(kSlave, c.slave)});
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    // An unmatched key or an empty pin 1 is an ordinary result, so the run must go on and log
    // nothing, even where no row comes out.
    EXPECT_EQ(r.runState, kRunGoing);
    EXPECT_TRUE(r.log.empty()) << r.logTexts().join("").toStdString();
  }
}

// Pin 1 has its key in the second column here, which shows where that key goes. Modes 5 and 11
// keep it as s_k at its own place after s_b, mode 1 drops it because it equals m_k, and mode 3 has
// no slave columns at all. The sort entry must follow the renamed key, so it reads m_k.
TEST(JoinTest, OutputNamesTypesAndSort) {
  struct Case {
    int mode;
    const char* header;
  } cases[] = {
      {1, "m_k:K,m_a:U,s_b:U sort=m_k:0"},
      {3, "m_k:K,m_a:U sort=m_k:0"},
      {5, "m_k:K,m_a:U,s_b:U,s_k:K sort=m_k:0"},
      {11, "m_k:K,m_a:U,s_b:U,s_k:K sort=m_k:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Master key 1 has a partner and key 2 has none, so both the inner join and the anti-join make
    // a row, and with it a header to compare.
    Result r = runJoin(joinXml(c.mode, "", "k", "<i>k</i>", "<i>m_</i><i>s_</i>"),
                       {Table(kMaster, {"1,x", "2,z"}), Table("b:U,k:K sort=k:0", {"y,1"})});
    EXPECT_EQ(r.pin(0).header(), c.header);
  }
}

// The slave key sits between b and c, so copying the slave's fields must skip a column in the
// middle. For a slave row without a partner the key moves to the front: z,3,2 becomes 3,\N,z,2.
TEST(JoinTest, SlaveKeyInsideTheRowIsLeftOutOfItsPart) {
  struct Case {
    int mode;
    QStringList expected;
  } cases[] = {
      {2, {"1,m1,x,0.5", "1,\\N,y,1.5", "2,m2,\\N,\\N", "3,\\N,z,2"}},
      {6, {"1,m1,x,0.5", "1,m1,y,1.5", "2,m2,\\N,\\N"}},
      {8, {"1,m1,x,0.5", "1,m1,y,1.5", "2,m2,\\N,\\N", "3,\\N,z,2"}},
      {4, {"2,m2,\\N,\\N", "3,\\N,z,2"}},
  };
  // Slave keys are 1, 1, 3 and master keys 1, 2. The second slave row of key 1 comes out alone in
  // mode 2, joined in modes 6 and 8, and not at all in mode 4, since its key has a master.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Result r =
        runJoin(joinXml(c.mode), {Table(kMaster, {"1,m1", "2,m2"}),
                                  Table("b:U,k:K,c:F sort=k:0", {"x,1,0.5", "y,1,1.5", "z,3,2"})});
    EXPECT_EQ(r.pin(0).header(), "k:K,a:U,s_b:U,s_c:F sort=k:0");
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
  }
}

TEST(JoinTest, PrefixesExpandVariables) {
  Box box = Box::make<Join>(joinXml(1, "", "k", "<i>k</i>", "<i>${P}</i><i>s_</i>"));
  // The variable gets its value after the action has read its settings, so expanding the prefix in
  // the constructor would be too early.
  box.setVariable("P", "left.");
  Result r = box.run({Table(kMaster, {"1,x"}), Table(kSlave, {"1,y"})});
  EXPECT_EQ(r.pin(0).header(), "left.k:K,left.a:U,s_b:U sort=left.k:0");
}

// SlaveKeys starts at pin 1 while Prefixes starts at pin 0, so id and p2_ both belong to pin 2.
// Each slave pin is matched on its own: key 2 is missing on pin 1 and gives a null there, yet
// still finds 0.5 on pin 2. Key 3 occurs twice on pin 2 and takes the first value, 1.5.
TEST(JoinTest, SeveralSlavePinsInMode0) {
  const QString xml = joinXml(0, "", "k", "<i>k</i><i>id</i>", "<i/><i>p1_</i><i>p2_</i>");
  Box box = Box::make<Join>(xml);
  EXPECT_EQ(box.action().inputPinCount, 3);
  Result r = box.run({Table(kMaster, {"1,a", "2,b", "3,c"}), Table(kSlave, {"1,x", "3,z"}),
                      Table("id:K,v:F sort=id:0", {"2,0.5", "3,1.5", "3,2.5"})});
  EXPECT_EQ(r.pin(0).header(), "k:K,a:U,p1_b:U,p2_v:F sort=k:0");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,a,x,\\N", "2,b,\\N,0.5", "3,c,z,1.5"}));
}

// Pin 1 has a header but no rows, so p1_b is left out of the output instead of being filled with
// nulls. Pin 2 must still use its own key name and prefix and not move up into pin 1's place.
TEST(JoinTest, SlavePinWithoutRowsContributesNothing) {
  const QString xml = joinXml(0, "", "k", "<i>k</i><i>id</i>", "<i/><i>p1_</i><i>p2_</i>");
  Result r = runJoin(
      xml, {Table(kMaster, {"1,a"}), Table(kSlave, {}), Table("id:K,v:F sort=id:0", {"1,0.5"})});
  EXPECT_EQ(r.pin(0).header(), "k:K,a:U,p2_v:F sort=k:0");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,a,0.5"}));
}

TEST(JoinTest, EmptyPin0PassesPin1ThroughInTheModesThatOutputSlaveRows) {
  for (int mode : {2, 4, 8, 10}) {
    SCOPED_TRACE(mode);
    Result r = runJoin(joinXml(mode, "", "k", "<i>k</i>", "<i>m_</i><i>s_</i>"),
                       {Table(kMaster, {}), Table(kSlave, {"1,x", "2,y"})});
    // The key column comes from pin 1 but gets pin 0's prefix, as it would in a joined row, while
    // b keeps s_. The master's column a is absent, so these rows are narrower than those of a run
    // with master rows.
    EXPECT_EQ(r.pin(0).header(), "m_k:K,s_b:U sort=m_k:0");
    EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,x", "2,y"}));
  }
  for (int mode : {0, 1, 3, 5, 6, 7, 9, 11}) {
    SCOPED_TRACE(mode);
    Result r = runJoin(joinXml(mode), {Table(kMaster, {}), Table(kSlave, {"1,x"})});
    // The other modes need a master row for any output, so the pin is not even described, and this
    // is no error.
    EXPECT_FALSE(r.pin(0).described);
    EXPECT_EQ(r.runState, kRunGoing);
  }
  // Passing pin 1 through still needs its key column. The message differs from the one for a
  // missing slave key when pin 0 has rows, which names the pin.
  Result missing =
      runJoin(joinXml(8, "", "k", "<i>nope</i>"), {Table(kMaster, {}), Table(kSlave, {"1,x"})});
  EXPECT_TRUE(missing.logged(1, "ERROR: column 'nope' not found.\n"));
  EXPECT_EQ(missing.runState, kRunAborted);
}

// The row only shows the columns. Master key 1 does not meet slave key 7, yet mode 1 gives 1,x,\N
// where a full run would give nothing, and the second master row does not appear.
TEST(JoinTest, DescriptionOnlyPassMakesOneRow) {
  struct Case {
    int mode;
    QStringList expected;
  } cases[] = {
      {1, {"1,x,\\N"}}, {6, {"1,x,\\N"}}, {3, {"1,x"}}, {5, {"1,x,7,y"}}, {11, {"1,x,7,y"}},
  };
  RunOptions describe;
  describe.mustComputeFull = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Result r = runJoin(joinXml(c.mode), {Table(kMaster, {"1,x", "2,z"}), Table(kSlave, {"7,y"})},
                       describe);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
  }
}

// Both runs use the same action object, so a read position or a group of slave rows left over from
// the first run would change the second.
TEST(JoinTest, ASecondRunGivesTheSameRows) {
  for (int mode : {0, 2, 4, 6, 8, 11}) {
    SCOPED_TRACE(mode);
    Box box = Box::make<Join>(joinXml(mode));
    const std::vector<Table> inputs = {Table(kMaster, {"1,a", "1,b", "2,c"}),
                                       Table(kSlave, {"0,w", "1,x", "1,y", "3,z"})};
    Result first = box.run(inputs);
    Result second = box.run(inputs);
    // Two empty results would also be equal, so the first run must have made rows.
    EXPECT_GT(first.pin(0).rowCount(), 0);
    EXPECT_EQ(first.pin(0).rows, second.pin(0).rows);
  }
}

// --- closeB: how far the slave pins are read

// An action downstream cannot see how far pins were read; the harness's step count can: each
// step makes at most one row, so draining is visible as the absence of a hang and of errors,
// and the rows stay exact.
TEST(JoinTest, CloseBKeepsTheRowsUnchanged) {
  // In these modes a slave row without a partner never reaches the output, so reading less of pin
  // 1 must not change the rows.
  for (int mode : {0, 1, 3, 6, 7, 9}) {
    SCOPED_TRACE(mode);
    QStringList master = {"1,a", "4,b"};
    // Keys 2 and 3 have to be skipped between the masters 1 and 4, and key 9 is still left on pin
    // 1 when pin 0 ends.
    QStringList slave = {"1,x", "2,y", "3,z", "9,w"};
    Result off = runJoin(joinXml(mode), {Table(kMaster, master), Table(kSlave, slave)});
    Result on =
        runJoin(joinXml(mode, " closeB='1'"), {Table(kMaster, master), Table(kSlave, slave)});
    EXPECT_EQ(off.pin(0).rows, on.pin(0).rows);
    EXPECT_EQ(on.runState, kRunGoing);
  }
}

// --- key orders, as the merge meets them

TEST(JoinTest, KeyOrdersOfEachSortAndMetaType) {
  // A joined row shows the master's own key text, so 10 meeting 10.0 comes out as 10. The key
  // 4294967291 is 2^32 - 5, which a signed 32-bit comparison would put before 7. With U:0 the
  // masters abc, abc and xyz all count as null, so each meets both null slaves: six rows, and a
  // seventh for key 1. The slave group must therefore be kept although the master's text changes.
  struct Case {
    const char* name;
    int mode;
    const char* type;  // key meta-type and sort, "K:0"
    QStringList master;
    QStringList slave;
    QStringList expected;
  } cases[] = {
      {"K missing values are one key",
       1,
       "K:0",
       {"4294967295,m"},
       {"4294967294,s"},
       {"4294967295,m,s"}},
      {"K unsigned: -5 comes after 7",
       1,
       "K:0",
       {"7,a", "4294967291,b"},
       {"7,x", "4294967291,y"},
       {"7,a,x", "4294967291,b,y"}},
      {"K descending",
       1,
       "K:9",
       {"9,a", "2,b", "\\N,c"},
       {"9,x", "4294967294,y"},
       {"9,a,x", "\\N,c,y"}},
      {"F null meets null", 1, "F:0", {"\\N,m"}, {"\\N,s"}, {"\\N,m,s"}},
      {"F default NaN meets itself, before -1e300",
       1,
       "F:0",
       {"nan,a", "-1e300,b"},
       {"nan,x", "-1e300,y"},
       {"nan,a,x", "-1e300,b,y"}},
      {"F -0 meets 0", 6, "F:0", {"-0,a"}, {"0,x", "0,y"}, {"-0,a,x", "-0,a,y"}},
      {"U numbers: 10 equals 10.0", 1, "U:0", {"10,a"}, {"10.0,x"}, {"10,a,x"}},
      {"U numbers: 9 before 10", 1, "U:0", {"9,a", "10,b"}, {"9,x", "10,y"}, {"9,a,x", "10,b,y"}},
      {"U numbers: a master that is no number meets a null slave",
       1,
       "U:0",
       {"abc,a"},
       {"\\N,x"},
       {"abc,a,x"}},
      {"U numbers: master texts that are no numbers stay one group",
       6,
       "U:0",
       {"abc,a", "abc,b", "xyz,c", "1,d"},
       {"\\N,s1", "\\N,s2", "1,s3"},
       {"abc,a,s1", "abc,a,s2", "abc,b,s1", "abc,b,s2", "xyz,c,s1", "xyz,c,s2", "1,d,s3"}},
      {"U numbers in mode 2: null and numbers",
       2,
       "U:0",
       {"\\N,a", "2,b"},
       {"\\N,x", "2.0,y"},
       {"\\N,a,x", "2,b,y"}},
      {"U text: 10 before 9, Ab before a",
       1,
       "U:A",
       {"10,a", "9,b", "Ab,c", "a,d"},
       {"10,x", "9,y", "Ab,z", "a,w"},
       {"10,a,x", "9,b,y", "Ab,c,z", "a,d,w"}},
      {"U text: the empty text after null, before the rest",
       1,
       "U:A",
       {"\\N,a", ",b", "A,c"},
       {"\\N,x", ",y", "A,z"},
       {"\\N,a,x", ",b,y", "A,c,z"}},
      {"U text descending", 1, "U:Z", {"b,a", "a,b", ",c"}, {"b,x", ",z"}, {"b,a,x", ",c,z"}},
      {"K as text: 100 before 20",
       1,
       "K:A",
       {"100,a", "20,b"},
       {"100,x", "20,y"},
       {"100,a,x", "20,b,y"}},
      {"K as text: missing is the null text",
       1,
       "K:A",
       {"4294967294,a", "7,b"},
       {"4294967295,x", "7,y"},
       {"4294967294,a,x", "7,b,y"}},
      {"K as text in mode 4",
       4,
       "K:A",
       {"100,a", "20,b"},
       {"100,x", "3,y"},
       {"20,b,\\N", "3,\\N,y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables get the same key type and sort type, because a difference in either stops the
    // run, as the bad input test shows.
    const QStringList type = QString(c.type).split(":");
    const QString master = QString("k:%1,a:U sort=k:%2").arg(type[0], type[1]);
    const QString slave = QString("k:%1,b:U sort=k:%2").arg(type[0], type[1]);
    Result r = runJoin(joinXml(c.mode), {Table(master, c.master), Table(slave, c.slave)});
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    EXPECT_EQ(r.runState, kRunGoing) << r.logTexts().join("").toStdString();
  }
}

// --- settings and save

TEST(JoinTest, MergeModeSelectsTheJoinMode) {
  // The index is the mergeMode and the value is the joinMode it turns into: 1 becomes 2, 2 becomes
  // 1 and 5 becomes 8. Both 0 and 7 give 0.
  const int expected[] = {0, 2, 1, 3, 4, 8, 5, 0};
  for (int merge = 0; merge < 8; ++merge) {
    SCOPED_TRACE(merge);
    Box box = Box::make<Join>(QString("<Join mergeMode='%1'/>").arg(merge));
    EXPECT_EQ(box.as<Join>().joinMode, expected[merge]);
  }
  Box unknown = Box::make<Join>("<Join mergeMode='12' joinMode='6'/>");
  EXPECT_EQ(unknown.as<Join>().joinMode, 6);
  // The next check reads entry 0, so the test must stop here if the log is empty.
  ASSERT_EQ(unknown.constructionLog().size(), 1u);
  EXPECT_EQ(unknown.constructionLog()[0].text,
            "WARNING: Join: unknown mergeMode 12 ignored; joinMode is used.\n");
  Box old = Box::make<Join>("<Join mergeMode='1' keyA='k'/>");
  // Saving writes only the translated joinMode and drops mergeMode. Lists that were not given are
  // saved as one empty slave key and two empty prefixes.
  EXPECT_EQ(old.saved(),
            "<Join version='2.08' joinMode='2' keyA='k'>\n<SlaveKeys><i/></SlaveKeys>\n"
            "<Prefixes><i/><i/></Prefixes>\n</Join>\n");
}

// The version depends on the settings in use: 2.28 for mode 11, 2.21 for closeB in mode 1,
// otherwise 2.08. The first case has both mode 11 and closeB and takes the higher one. closeB is
// written only when it is set.
TEST(JoinTest, SaveWritesTheVersionOfItsNewestSetting) {
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<Join joinMode='11' closeB='1' keyA='a&amp;b'><SlaveKeys><i>x</i><i/></SlaveKeys>"
       "<Prefixes><i>p</i><i>q</i></Prefixes></Join>",
       "<Join version='2.28' joinMode='11' keyA='a&amp;b' closeB='1'>\n<SlaveKeys><i>x</i><i/>"
       "</SlaveKeys>\n<Prefixes><i>p</i><i>q</i></Prefixes>\n</Join>\n"},
      {"<Join joinMode='1' closeB='1'/>",
       "<Join version='2.21' joinMode='1' keyA='' closeB='1'>\n<SlaveKeys><i/></SlaveKeys>\n"
       "<Prefixes><i/><i/></Prefixes>\n</Join>\n"},
      {"<Join joinMode='11'/>",
       "<Join version='2.28' joinMode='11' keyA=''>\n<SlaveKeys><i/></SlaveKeys>\n"
       "<Prefixes><i/><i/></Prefixes>\n</Join>\n"},
      {"<Join><Prefixes><i>only</i></Prefixes></Join>",
       "<Join version='2.08' joinMode='0' keyA=''>\n<SlaveKeys><i/></SlaveKeys>\n"
       "<Prefixes><i>only</i><i/><i/></Prefixes>\n</Join>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Box box = Box::make<Join>(c.xml);
    const QString saved = box.saved();
    EXPECT_EQ(saved, c.saved);
    // Loading the saved text and saving it again must change nothing, including the & in the key,
    // which has to be escaped anew.
    Box again = Box::make<Join>(saved);
    EXPECT_EQ(again.saved(), saved);
  }
}

// In modes 0 and 5 there is one input pin per Prefixes entry, pin 0 included. Mode 1 stays at two
// pins even with three prefixes, and without a Prefixes list mode 0 has two as well.
TEST(JoinTest, PinCountFollowsPrefixesInModes0And5) {
  struct Case {
    const char* xml;
    int pins;
  } cases[] = {
      {"<Join joinMode='0'><Prefixes><i/><i/><i/><i/></Prefixes></Join>", 4},
      {"<Join joinMode='5'><Prefixes><i/><i/><i/></Prefixes></Join>", 3},
      {"<Join joinMode='1'><Prefixes><i/><i/><i/></Prefixes></Join>", 2},
      {"<Join joinMode='0'/>", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Box box = Box::make<Join>(c.xml);
    EXPECT_EQ(box.action().inputPinCount, c.pins);
    EXPECT_EQ(box.action().variablePinCount, 1);
  }
}

// --- bad input

TEST(JoinTest, BadInputStopsTheRunWithAMessage) {
  // Each case breaks one thing and leaves the other settings usable. In the last one the two
  // tables agree with each other, and it is the pair of float key and alphabetic sort that is
  // refused.
  struct Case {
    const char* name;
    QString xml;
    const char* master;
    const char* slave;
    const char* message;
  } cases[] = {
      {"master key missing", joinXml(1, "", "nope"), kMaster, kSlave,
       "ERROR: column 'nope' not found.\n"},
      {"master not sorted", joinXml(1), "k:K,a:U", kSlave,
       "ERROR: table on pin 0 is not sorted on column 'k'.\n"},
      {"master sorted on another column", joinXml(1), "k:K,a:U sort=a:A", kSlave,
       "ERROR: table on pin 0 is not sorted on column 'k'.\n"},
      {"master sort type refused", joinXml(1), "k:K,a:U sort=k:I", kSlave,
       "ERROR: unsupported sort type on pin 0 (I).\n"},
      {"slave key missing", joinXml(1, "", "k", "<i>nope</i>"), kMaster, kSlave,
       "ERROR: key column 'nope' in slave table on Pin 1 not found.\n"},
      {"slave not sorted", joinXml(1), kMaster, "k:K,b:U",
       "ERROR: table on Pin 1 is not sorted on column 'k'.\n"},
      {"slave sort type refused", joinXml(1), kMaster, "k:K,b:U sort=k:D",
       "ERROR: unsupported sort type on Pin 1 (D).\n"},
      {"sort types differ", joinXml(1), "k:U,a:U sort=k:A", "k:U,b:U sort=k:0",
       "ERROR: Sort type on pin 0 and Pin 1 do not match (A!=0).\n"},
      {"meta-types differ", joinXml(1), kMaster, "k:F,b:U sort=k:0",
       "ERROR: The meta-type of Master Key Column and Column 'k' do not match (K!=F)"},
      {"alphabetic float key", joinXml(1), "k:F,a:U sort=k:A", "k:F,b:U sort=k:A",
       "ERROR: 'Alphabetic' Sort-type and Meta-type of Key is 'float': This is incompatible\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables get a row, since an empty pin 0 or pin 1 is handled differently and could end
    // the run without the expected message.
    Result r = runJoin(c.xml, {Table(c.master, {"1,x"}), Table(c.slave, {"1,y"})});
    EXPECT_TRUE(r.logged(1, c.message)) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    // The error must come before the first output row, not after part of the join has been passed
    // on.
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
}

TEST(JoinTest, FewerSlaveKeysThanSlavePinsIsRefused) {
  // Four prefixes make four pins in mode 0, so three slave pins stand against two key names.
  const QString xml = joinXml(0, "", "k", "<i>k</i><i>k</i>", "<i/><i/><i/><i/>");
  Box box = Box::make<Join>(xml);
  Result r = box.run({Table(kMaster, {"1,a"}), Table(kSlave, {"1,x"}), Table(kSlave, {"1,y"}),
                      Table(kSlave, {"1,z"})});
  // The counts are compared during initialization, before a merge starts.
  EXPECT_TRUE(r.initFailed);
  EXPECT_TRUE(
      r.logged(1, "ERROR: Join has 3 slave pins but SlaveKeys names only 2 key columns.\n"));
  EXPECT_EQ(r.runState, kRunAborted);
}

// Building the action with mode 12 logs nothing, which runJoin checks; the refusal comes at
// initialization. An unknown mergeMode, by contrast, is only warned about and joinMode is used.
TEST(JoinTest, UnknownJoinModeIsRefused) {
  Result r = runJoin("<Join joinMode='12' keyA='k'/>", {Table(kMaster, {"1,a"})});
  EXPECT_TRUE(r.initFailed);
  EXPECT_TRUE(r.logged(1, "ERROR: Join: unknown join mode 12.\n"));
}

}  // namespace
