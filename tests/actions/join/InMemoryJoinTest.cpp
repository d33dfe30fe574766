/*
 * Checks the InMemoryJoin action, which looks up each row of pin 0 in a table loaded from pin 1
 * and appends the matching rows' columns. Mode jm 0 keeps an unmatched row with nulls, and jm 1
 * drops it. A generator builds both tables together with the expected output, including the order
 * of rows that share a key, and lone, run-by-run and parallel executions are compared with it.
 * Hand-written cases cover column selection, prefixes, empty pins, block limits, errors,
 * description-only passes and saving. The generator and the XML builder must be called with the
 * same jm and column selection, because the expected rows depend on both.
 */
#include <gtest/gtest.h>

#include <random>

#include "actions/join/InMemoryJoin.h"
#include "tests/actions/join/LookupChecks.h"
#include "tests/actions/join/LookupModel.h"
#include "tests/actions/join/RunsEngine.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using lookup_model::Key;

namespace {

// --- generated tables against the plain model

struct Generated {
  Table master;
  Table slave;
  // Joined rows in master order; a master row whose key the slave holds several times gives that
  // many consecutive rows.
  QStringList expected;
};

// Master "m1:K,mkey:T,m2:U" (m1 a partition value 0..5), slave "s1:U,key:T,s2:K,s3:F".
// The slave draws its keys, with repeats, from part of the pool, so that keys are missing on
// either side.
// Which slave columns the join copies: all (copyAll 1), a list with a text (records of
// varying size) or a list of numbers only (fixed-size records).
enum class Selection { kAll, kWithText, kNumbersOnly };

// Builds the slave part of an output row, with the fields in the order of the <i> list in joinXml.
// For kWithText that is s3 before s1, the reverse of the slave's own columns, so a join that
// ignored the list's order would fail. Slave row 3 gives 1.5,r3.
QString selectedFields(Selection selection, const QString& s1, const QString& s2,
                       const QString& s3) {
  switch (selection) {
    case Selection::kAll:
      return QString("%1,%2,%3").arg(s1, s2, s3);
    case Selection::kWithText:
      return QString("%1,%2").arg(s3, s1);
    case Selection::kNumbersOnly:
      return QString("%1,%2").arg(s2, s3);
  }
  // Reached only by a value outside the three enumerators, each of which returns above.
  return QString();
}

Generated generate(char type, unsigned seed, int jm, Selection selection, int masterRows,
                   int slaveRows) {
  std::mt19937 rng(seed);
  const std::vector<Key> pool = lookup_model::keyPool(type);
  std::vector<Key> slavePool;
  // Keeps about two thirds of the keys. The master draws from the full pool, so some of its keys
  // can have no slave row.
  for (const Key& k : pool)
    if (rng() % 3 != 0) slavePool.push_back(k);
  // The draws below take a remainder by the pool's size, which must not be zero.
  if (slavePool.empty()) slavePool.push_back(pool[0]);

  Generated g;
  g.slave = Table(QString("s1:U,key:%1,s2:K,s3:F").arg(type));
  // The keys of all slave rows in appending order. Repeats matter here, because the position in
  // this list is the slave row's number.
  std::vector<Key> appended;
  QStringList slaveParts;  // the selected slave fields of each slave row
  for (int i = 0; i < slaveRows; ++i) {
    const Key& key = slavePool[rng() % slavePool.size()];
    appended.push_back(key);
    // The values follow from the row number, so a wrong match shows in the output: slave row 3
    // holds r3, 9 and 1.5.
    const QString s1 = QString("r%1").arg(i), s2 = QString::number(i * 3),
                  s3 = QString::number(i * 0.5);
    g.slave.addRow(QString("%1,%2,%3,%4").arg(s1, key.text, s2, s3));
    slaveParts << selectedFields(selection, s1, s2, s3);
  }
  // The order of rows with equal keys depends on the whole set of keys, not on one key alone: the
  // golden cases show 5 5 7 giving appending order and 5 5 6 261 reverse order. That is why the
  // model gets the full list and not one key's rows.
  const auto chains = lookup_model::chainOrder(appended);
  // One null for each copied slave column: three with copyAll, two for either list.
  const QString nulls = selection == Selection::kAll ? "\\N,\\N,\\N" : "\\N,\\N";

  g.master = Table(QString("m1:K,mkey:%1,m2:U").arg(type));
  for (int i = 0; i < masterRows; ++i) {
    const Key& key = pool[rng() % pool.size()];
    const QString row = QString("%1,%2,m%3").arg(rng() % 6).arg(key.text).arg(i);
    g.master.addRow(row);
    auto it = chains.find(key);
    if (it == chains.end()) {
      // An unmatched row survives only in mode 0; in mode 1 it adds nothing to the expected
      // output.
      if (jm == 0) g.expected << row + "," + nulls;
      continue;
    }
    // The numbers in a chain index slaveParts, so the fields come out as they were selected when
    // the row was appended.
    for (int s : it->second) g.expected << row + "," + slaveParts[s];
  }
  return g;
}

QString joinXml(int jm, Selection selection) {
  // The lists name the slave key on purpose. The join leaves it out of the output, so the expected
  // rows hold two slave fields and not three.
  const char* list = selection == Selection::kAll        ? ""
                     : selection == Selection::kWithText ? "<i>s3</i><i>key</i><i>s1</i>"
                                                         : "<i>s2</i><i>key</i><i>s3</i>";
  return QString(
             "<InMemoryJoin jm='%1' mainKey='mkey' slaveKey='key' copyAll='%2'>%3</InMemoryJoin>")
      .arg(jm)
      .arg(selection == Selection::kAll ? 1 : 0)
      .arg(list);
}

TEST(InMemoryJoinTest, MatchesThePlainModelOnGeneratedTables) {
  for (char type : {'K', 'F', 'U'})
    for (int jm : {0, 1})
      for (Selection selection : {Selection::kAll, Selection::kWithText, Selection::kNumbersOnly})
        for (unsigned seed = 1; seed <= 12; ++seed) {
          SCOPED_TRACE(QString("type %1 jm %2 selection %3 seed %4")
                           .arg(type)
                           .arg(jm)
                           .arg(static_cast<int>(selection))
                           .arg(seed)
                           .toStdString());
          // The slave grows from 12 rows at seed 1 to 89 at seed 12, which makes repeated keys and
          // longer chains more likely at the higher seeds.
          Generated g = generate(type, seed, jm, selection, 150, 5 + 7 * seed);
          Box box = Box::make<InMemoryJoin>(joinXml(jm, selection));
          Result r = box.run({g.master, g.slave});
          ASSERT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
          EXPECT_TRUE(harness::sameRows(r.pin(0), g.expected));
          // Without any output row the pin may have no description, as the golden cases with an
          // empty header show, so the header is checked only when rows are expected.
          if (!g.expected.isEmpty()) {
            const QString slaveHeader = selection == Selection::kAll        ? "s1:U,s2:K,s3:F"
                                        : selection == Selection::kWithText ? "s3:F,s1:U"
                                                                            : "s2:K,s3:F";
            EXPECT_EQ(r.pin(0).header(),
                      QString("m1:K,mkey:%1,m2:U,%2").arg(type).arg(slaveHeader));
          }
        }
}

// Master rows read in place from the engine's runs, whatever their lengths against the runs
// of rows looked up together.
TEST(InMemoryJoinTest, RunsOfRowsMatchThePlainModel) {
  for (char type : {'K', 'U'})
    for (int jm : {0, 1})
      for (Selection selection : {Selection::kAll, Selection::kNumbersOnly})
        for (int maxRun : {1, 7, 150}) {
          SCOPED_TRACE(QString("type %1 jm %2 selection %3 runs of up to %4")
                           .arg(type)
                           .arg(jm)
                           .arg(static_cast<int>(selection))
                           .arg(maxRun)
                           .toStdString());
          // As maxRun is added to the seed, each run length has its own tables. The two selections
          // cover records of varying size and of fixed size.
          Generated g = generate(type, 40 + maxRun, jm, selection, 300, 60);
          joinmodel::RunsEngine engine({&g.master, &g.slave}, maxRun, maxRun);
          ASSERT_TRUE(joinmodel::runOnEngine<InMemoryJoin>(&engine, joinXml(jm, selection)));
          EXPECT_TRUE(
              harness::sameRows(engine.rows(), joinmodel::canonicalRows(engine, g.expected)));
        }
}

TEST(InMemoryJoinTest, ParallelInstancesGiveTheLoneRunsRows) {
  for (char type : {'K', 'F', 'U'})
    for (int jm : {0, 1})
      for (unsigned seed = 1; seed <= 3; ++seed) {
        // Seeds 1 and 3 copy all columns and seed 2 only numbers, so both record layouts are
        // shared between instances without another loop.
        const Selection selection = seed % 2 ? Selection::kAll : Selection::kNumbersOnly;
        Generated g = generate(type, 100 + seed, jm, selection, 200, 40);
        Box lone = Box::make<InMemoryJoin>(joinXml(jm, selection));
        Result alone = lone.run({g.master, g.slave});
        // Ties the lone run to the model, chain order included, before the parallel runs are
        // compared with it.
        ASSERT_TRUE(harness::sameRows(alone.pin(0), g.expected));
        for (int instances : {1, 2, 8}) {
          SCOPED_TRACE(QString("type %1 jm %2 seed %3 instances %4")
                           .arg(type)
                           .arg(jm)
                           .arg(seed)
                           .arg(instances)
                           .toStdString());
          Box box = Box::make<InMemoryJoin>(joinXml(jm, selection));
          Result r = box.runParallel({g.master, g.slave}, instances, "m1");
          ASSERT_EQ(r.instances.size(), static_cast<std::size_t>(instances));
          EXPECT_EQ(r.hasError, 0);
          EXPECT_EQ(r.runState, kRunGoing);
          EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), alone.pin(0).rows));
          // Comparing all rows as one collection says nothing about order. Rows start with m1, the
          // partition column, so grouping on it also checks the order inside each partition,
          // including that of rows with equal keys.
          EXPECT_TRUE(lookup_model::byFirstField(r.rowsOfAllInstances(0)) ==
                      lookup_model::byFirstField(alone.pin(0).rows))
              << "order within a partition";
          for (const harness::InstanceResult& inst : r.instances)
            if (inst.pins[0].described) {
              // An instance that got no rows may leave its pin undescribed, so only existing
              // descriptions have to agree with the lone run.
              EXPECT_EQ(inst.pins[0].header(), alone.pin(0).header());
            }
        }
      }
}

TEST(InMemoryJoinTest, ParallelRunWhereOnlyOneInstanceHasRows) {
  // One partition value: its instance is often not the master, whose pin 0 is then empty but
  // who must still load pin 1 for the clones.
  Table slave("k:K,v:U", {"1,one", "2,two", "1,uno"});
  for (int value = 0; value < 8; ++value) {
    SCOPED_TRACE(value);
    Table master("p:K,k:K", {QString("%1,1").arg(value), QString("%1,3").arg(value)});
    for (const char* xml : {"<InMemoryJoin mainKey='k' slaveKey='k'/>",
                            "<InMemoryJoin jm='1' mainKey='k' slaveKey='k'/>"}) {
      Box box = Box::make<InMemoryJoin>(xml);
      Result r = box.runParallel({master, slave}, 4, "p");
      // Key 1 occurs twice in the slave, so its master row gives two output rows. They are
      // compared without regard to order.
      QStringList expected = {QString("%1,1,one").arg(value), QString("%1,1,uno").arg(value)};
      // The first XML names no jm and so runs in the default mode 0, where key 3, absent from the
      // slave, still gives a row with a null v.
      if (QString(xml).indexOf("jm") < 0) expected << QString("%1,3,\\N").arg(value);
      EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), expected));
      EXPECT_EQ(r.hasError, 0);
    }
  }
}

// --- golden cases

TEST(InMemoryJoinTest, JoinsAsTheRulesSay) {
  // Three cases pin down the order of equal keys. A single key 7 with three rows comes out in
  // reverse, keys 5 5 7 in appending order, and keys 5 5 6 261 in reverse again. A change to the
  // key index that alters these orders changes the results users get, even though the set of rows
  // stays the same.
  struct Case {
    const char* name;
    const char* xml;
    const char* masterHeader;
    QStringList master;
    const char* slaveHeader;
    QStringList slave;
    // With pin 1 empty, jm 0 passes pin 0 through under its prefixed names: the slave columns are
    // missing altogether instead of being null, and the sort mark follows the renamed column.
    const char* header;  // empty: no output row
    QStringList expected;
  } cases[] = {
      {"jm 0: an absent key gives nulls of each meta-type",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:K",
       {"1", "2"},
       "a:K,k:K,b:F,c:U",
       {"10,1,1.5,x"},
       "k:K,a:K,b:F,c:U",
       {"1,10,1.5,x", "2,\\N,\\N,\\N"}},
      {"jm 1: an absent key gives no row",
       "<InMemoryJoin jm='1' mainKey='k' slaveKey='k'/>",
       "k:K",
       {"1", "2", "1"},
       "k:K,a:U",
       {"1,x"},
       "k:K,a:U",
       {"1,x", "1,x"}},
      {"three rows of one key, the only key: reverse order of appending",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:K",
       {"7"},
       "k:K,a:U",
       {"7,first", "7,second", "7,third"},
       "k:K,a:U",
       {"7,third", "7,second", "7,first"}},
      {"keys 5 5 7: one node, appending order",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:K",
       {"5", "7"},
       "k:K,a:U",
       {"5,first", "5,second", "7,seven"},
       "k:K,a:U",
       {"5,first", "5,second", "7,seven"}},
      {"keys 5 5 6 261: two nodes, reverse order",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:K",
       {"5", "261"},
       "k:K,a:U",
       {"5,first", "5,second", "6,six", "261,x"},
       "k:K,a:U",
       {"5,second", "5,first", "261,x"}},
      {"copyAll 0 with the slave key in the list: the key is not copied",
       "<InMemoryJoin mainKey='m' slaveKey='k' copyAll='0'><i>b</i><i>k</i><i>a</i></InMemoryJoin>",
       "m:U",
       {"x"},
       "a:K,k:U,b:U",
       {"1,x,bee"},
       "m:U,b:U,a:K",
       {"x,bee,1"}},
      {"prefixes name both sides; they are not expanded",
       "<InMemoryJoin mainKey='k' slaveKey='k' prefixMain='M_' prefixSlave='$(S)'/>",
       "k:U,v:K",
       {"a,1"},
       "k:U,v:K",
       {"a,2"},
       "M_k:U,M_v:K,$(S)v:K",
       {"a,1,2"}},
      {"texts: null finds null, empty finds empty, nothing else",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:U",
       {"\\N", "\"\"", "\"\\N\"", "a"},
       "k:U,v:K",
       {"\"\",1", "\\N,2", "a,3"},
       "k:U,v:K",
       {"\\N,2", "\"\",1", "\"\\N\",\\N", "a,3"}},
      {"F keys by their bits: -0.0 and NaNs apart, null finds null",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:F",
       {"0", "-0", "nan", "0x7ff8000000000001", "\\N", "1"},
       "k:F,v:K",
       {"-0,1", "nan,2", "\\N,3", "1,4"},
       "k:F,v:K",
       {"0,\\N", "-0,1", "nan,2", "0x7ff8000000000001,\\N", "\\N,3", "1,4"}},
      {"slave with only its key: no slave column",
       "<InMemoryJoin jm='1' mainKey='k' slaveKey='k'/>",
       "k:K,x:U",
       {"1,a", "2,b"},
       "k:K",
       {"2", "2"},
       "k:K,x:U",
       {"2,b", "2,b"}},
      {"empty pin 1, jm 0: pin 0 under prefixed names",
       "<InMemoryJoin mainKey='k' slaveKey='k' prefixMain='p.'/>",
       "k:K,x:U sort=k:0",
       {"1,a", "2,b"},
       "k:K,v:U",
       {},
       "p.k:K,p.x:U sort=p.k:0",
       {"1,a", "2,b"}},
      {"empty pin 1, jm 1: nothing",
       "<InMemoryJoin jm='1' mainKey='k' slaveKey='k'/>",
       "k:K",
       {"1"},
       "k:K,v:U",
       {},
       "",
       {}},
      {"empty pin 0: nothing, not even a description",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:K",
       {},
       "k:K,v:U",
       {"1,a"},
       "",
       {}},
      {"a record that fills a 1024-byte block after its link",
       "<InMemoryJoin dataBlockSize='1' mainKey='k' slaveKey='k'/>",
       "k:K",
       {"1", "2"},
       "k:K,x:K,t:U",
       {"1,7,\"" + QString(507, 'a') + "\"", "2,8,b"},
       "k:K,x:K,t:U",
       {"1,7,\"" + QString(507, 'a') + "\"", "2,8,b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = lookup_checks::runGoldenCase<InMemoryJoin>(c.xml, c.masterHeader, c.master,
                                                          c.slaveHeader, c.slave);
    // A pin that was not described is expected to give an empty header, which also proves that no
    // description was sent for the cases without output.
    EXPECT_EQ(r.pin(0).header(), QString(c.header));
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
  }
}

TEST(InMemoryJoinTest, BadInputStopsTheRun) {
  // The last case uses the same 507-character text as the golden record that just fills a block;
  // the additional null text column n takes it over the limit. A small row comes first, so the
  // failure hits after a record has already been stored.
  const lookup_checks::StopCase cases[] = {
      {"main key missing",
       "<InMemoryJoin mainKey='zz' slaveKey='k'/>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "Cannot find column 'zz' on pin 0."},
      {"slave key missing",
       "<InMemoryJoin mainKey='k' slaveKey='zz'/>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "Cannot find column 'zz' on pin 1."},
      {"key meta-types differ",
       "<InMemoryJoin mainKey='k' slaveKey='k'/>",
       "k:K",
       "k:U,v:U",
       {"1,a"},
       4,
       "Metatype of keys do not match (K<>U)."},
      {"listed slave column missing",
       "<InMemoryJoin mainKey='k' slaveKey='k' copyAll='0'><i>v</i><i>zz</i></InMemoryJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "cannot find column 'zz'"},
      {"a record one byte too large for a 1024-byte block",
       "<InMemoryJoin dataBlockSize='1' mainKey='k' slaveKey='k'/>",
       "k:K",
       "k:K,x:K,n:U,t:U",
       {"2,8,\\N,b", "1,7,\\N,\"" + QString(507, 'a') + "\""},
       1,
       "Memory Buffer Size is too small"},
  };
  for (const lookup_checks::StopCase& c : cases)
    lookup_checks::expectStopsTheRun<InMemoryJoin>(c, 1);
}

TEST(InMemoryJoinTest, UnsupportedSettingsFailBeforeTheRun) {
  // A join mode other than 0 and 1 and a block size of zero are refused at initialization, with a
  // single error logged, so no row is read under settings the join cannot honour.
  for (const char* xml : {"<InMemoryJoin jm='2' mainKey='k' slaveKey='k'/>",
                          "<InMemoryJoin dataBlockSize='0' mainKey='k' slaveKey='k'/>"}) {
    SCOPED_TRACE(xml);
    Box box = Box::make<InMemoryJoin>(xml);
    Result r = box.run({Table("k:K", {"1"}), Table("k:K", {"1"})});
    EXPECT_TRUE(r.initFailed);
    EXPECT_EQ(r.logTexts(1).size(), 1);
  }
}

TEST(InMemoryJoinTest, DescriptionOnlyPassEmitsOneRow) {
  RunOptions describeOnly;
  describeOnly.mustComputeFull = false;
  Table master("k:K,x:U", {"1,a", "2,b"});
  // The first slave row has key 9, which no master row has, while the row that matches key 1 comes
  // second. This tells a description pass from a real join.
  Table slave("v:F,k:K", {"2.5,9", "3.5,1"});
  for (const char* xml : {"<InMemoryJoin mainKey='k' slaveKey='k' prefixSlave='s_'/>",
                          "<InMemoryJoin jm='1' mainKey='k' slaveKey='k' prefixSlave='s_'/>"}) {
    SCOPED_TRACE(xml);
    Box box = Box::make<InMemoryJoin>(xml);
    Result r = box.run({master, slave}, describeOnly);
    EXPECT_EQ(r.pin(0).header(), "k:K,x:U,s_v:F");
    // The pass pairs the first rows of both pins without comparing keys: it gives 2.5 from the
    // slave's first row, where a full join would give 3.5 for key 1. Mode 1 emits the row as well,
    // although the keys differ.
    EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,a,2.5"}));
    EXPECT_EQ(r.hasError, 0);
  }
  // Every instance describes its output; none hangs.
  Box box = Box::make<InMemoryJoin>("<InMemoryJoin mainKey='k' slaveKey='k'/>");
  Result r = box.runParallel({Table("k:K,x:U", {"1,a", "2,b", "3,c", "4,d"}), slave}, 4, "k",
                             describeOnly);
  EXPECT_EQ(r.hasError, 0);
  for (const harness::InstanceResult& inst : r.instances)
    if (inst.pins[0].described) {
      EXPECT_EQ(inst.pins[0].header(), "k:K,x:U,v:F");
    }
}

TEST(InMemoryJoinTest, CanRunInParallelForBothModes) {
  // Mode 2 is the one the join refuses at initialization, so it must not be offered for parallel
  // runs either.
  for (auto [jm, expected] : {std::pair{0, true}, {1, true}, {2, false}})
    lookup_checks::expectCanRunInParallel<InMemoryJoin>(QString("<InMemoryJoin jm='%1'/>").arg(jm),
                                                        expected);
}

// --- save

TEST(InMemoryJoinTest, SavesOnlyWhatDiffersFromTheDefaults) {
  // Both keys are written even when empty. Values equal to the defaults disappear even if the XML
  // gave them, as the last case shows for jm 0, dataBlockSize 10240 and copyAll 1. An empty <i/>
  // in the list is kept, and escaped characters are escaped again.
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<InMemoryJoin/>", "<InMemoryJoin version='2.08'  mainKey='' slaveKey=''/>\n"},
      {"<InMemoryJoin jm='1' dataBlockSize='64' mainKey='a&amp;b' slaveKey='s' prefixMain='m'"
       " prefixSlave='p' copyAll='0'><i>x</i><i/><i>y&lt;</i></InMemoryJoin>",
       "<InMemoryJoin version='2.08' jm='1' dataBlockSize='64'  mainKey='a&amp;b' slaveKey='s'"
       " prefixMain='m' prefixSlave='p' copyAll='0'>\n  <i>x</i><i/><i>y&lt;</i>\n"
       "  </InMemoryJoin>\n"},
      {"<InMemoryJoin jm='0' dataBlockSize='10240' copyAll='1' mainKey='k' slaveKey='k'/>",
       "<InMemoryJoin version='2.08'  mainKey='k' slaveKey='k'/>\n"},
  };
  for (const Case& c : cases) lookup_checks::expectSavesAs<InMemoryJoin>(c.xml, c.saved);
}

}  // namespace

namespace {

TEST(InMemoryJoinTest, FixedSizeRecordLargerThanABlockStopsTheRun) {
  // 128 'F' columns pack into 1024 bytes: one block of 1024 bytes holds 1020 after its link.
  for (int columns : {127, 128}) {
    SCOPED_TRACE(columns);
    QStringList header = {"k:K"};
    QStringList row = {"1"};
    for (int c = 0; c < columns; ++c) {
      header << QString("f%1:F").arg(c);
      row << QString::number(c);
    }
    Box box = Box::make<InMemoryJoin>("<InMemoryJoin dataBlockSize='1' mainKey='k' slaveKey='k'/>");
    Result r = box.run({Table("k:K", {"1"}), Table(header.join(','), {row.join(',')})});
    // At 8 bytes a column, 127 columns take 1016 bytes and fit into 1020, while 128 take 1024 and
    // do not.
    const bool tooLarge = columns * 8 > 1020;
    // Comparing with the flag checks both directions: the message must appear for 128 columns and
    // must not appear for 127.
    EXPECT_EQ(r.logged(1, "Memory Buffer Size is too small"), tooLarge);
    EXPECT_EQ(r.hasError, tooLarge ? 1 : 0);
    EXPECT_EQ(r.pin(0).rowCount(), tooLarge ? 0 : 1);
  }
}

}  // namespace

namespace {

TEST(InMemoryJoinTest, ParallelRunWithAnEmptyPinOne) {
  const Table master = lookup_checks::partitionedMaster(60, 5);
  for (int jm : {0, 1}) {
    SCOPED_TRACE(jm);
    Box box = Box::make<InMemoryJoin>(
        QString("<InMemoryJoin jm='%1' mainKey='k' slaveKey='k' prefixMain='m_'/>").arg(jm));
    Result r = box.runParallel({master, Table("k:K,v:U")}, 4, "p");
    EXPECT_EQ(r.hasError, 0);
    // No key can match an empty slave, so mode 0 passes all 60 master rows and mode 1 none.
    EXPECT_EQ(r.rowsOfAllInstances(0).size(), jm == 0 ? 60 : 0);
    for (const harness::InstanceResult& inst : r.instances) {
      if (inst.pins[0].described) {
        // The empty slave's column v does not appear. This is the prefixed master header alone, in
        // either mode and in whichever instance describes its pin.
        EXPECT_EQ(inst.pins[0].header(), "m_p:K,m_k:K");
      }
    }
  }
}

}  // namespace
