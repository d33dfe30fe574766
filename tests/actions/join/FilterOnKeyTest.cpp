/*
 * Checks the FilterOnKey action, which sends a row of pin 0 unchanged to one of three output pins,
 * by whether all, some or none of its key columns hold a value found in the key column of pin 1.
 * Generated tables carry a routing predicted by a plain set lookup, and that prediction is held
 * against a lone run, an engine that hands out rows in runs of bounded length, and parallel
 * instances. Hand-written tables then cover nulls, float bits, truncation, bad input,
 * description-only passes and saving. The generator and the XML builder must get the same key
 * count and uniqueness flag, or the prediction no longer fits the run.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "actions/join/FilterOnKey.h"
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
  // Index 0 takes rows whose key columns were all found, 1 those with only some found, 2 those
  // with none. Within a pin the rows keep master order, which the lone-run tests compare too.
  QStringList expected[3];  // rows of each output pin
  QStringList masterRows;   // in order, with the pin each goes to
  // Parallel to masterRows: pins[i] is where masterRows[i] goes. The truncate test needs this
  // interleaving, which the three separate lists no longer show.
  std::vector<int> pins;
};

// Master "m1:K,a:T,b:T,m2:U" (m1 a partition value 0..5), slave "s:U,key:T". With `unique`
// the slave holds each key once, otherwise with repeats.
Generated generate(char type, unsigned seed, bool twoKeys, bool unique, int masterRows,
                   int slaveRows) {
  // The standard fixes the sequence of mt19937, and the code takes plain remainders instead of a
  // library distribution, so the seed in a failure trace reproduces the same tables. Adding or
  // moving a draw changes every table generated after it.
  std::mt19937 rng(seed);
  const std::vector<Key> pool = lookup_model::keyPool(type);
  Generated g;
  g.slave = Table(QString("s:U,key:%1").arg(type));
  // The whole model: a key is found exactly if it is in this set, so repeats in the slave make no
  // difference to the routing.
  std::set<Key> present;
  for (int i = 0; i < slaveRows; ++i) {
    const Key& key = pool[rng() % pool.size()];
    // A skipped draw still uses up its i, so with unique the row names have gaps and the slave may
    // hold fewer than slaveRows rows.
    if (unique && present.count(key)) continue;
    present.insert(key);
    g.slave.addRow(QString("r%1,%2").arg(i).arg(key.text));
  }
  g.master = Table(QString("m1:K,a:%1,b:%1,m2:U").arg(type));
  for (int i = 0; i < masterRows; ++i) {
    const Key& a = pool[rng() % pool.size()];
    const Key& b = pool[rng() % pool.size()];
    const QString row = QString("%1,%2,%3,m%4").arg(rng() % 6).arg(a.text, b.text).arg(i);
    g.master.addRow(row);
    // Counts key columns, not distinct keys: if a and b drew the same present key, both count and
    // found is 2.
    const int found = int(present.count(a)) + (twoKeys ? int(present.count(b)) : 0);
    const int keys = twoKeys ? 2 : 1;
    // With two keys of which only a is present, found is 1 and keys is 2, so the row goes to pin
    // 1. With one key found is 0 or 1, which leaves only pins 2 and 0.
    const int pin = found == keys ? 0 : found == 0 ? 2 : 1;
    g.expected[pin] << row;
    g.masterRows << row;
    g.pins.push_back(pin);
  }
  return g;
}

// The uniqueness check must be off for slaves generated with repeats, since a duplicate key stops
// the run when it is on. It is written out both ways because leaving the attribute out means on.
QString filterXml(bool twoKeys, bool unique) {
  return QString("<FilterOnKey slaveKey='key' checkUniquePKInSlaves='%1'>%2</FilterOnKey>")
      .arg(unique ? 1 : 0)
      .arg(twoKeys ? "<i>a</i><i>b</i>" : "<i>a</i>");
}

TEST(FilterOnKeyTest, MatchesThePlainModelOnGeneratedTables) {
  for (char type : {'K', 'F', 'U'})
    for (bool twoKeys : {false, true})
      for (bool unique : {false, true})
        for (unsigned seed = 1; seed <= 12; ++seed) {
          SCOPED_TRACE(QString("type %1 twoKeys %2 unique %3 seed %4")
                           .arg(type)
                           .arg(twoKeys)
                           .arg(unique)
                           .arg(seed)
                           .toStdString());
          // The slave grows with the seed, from 2 drawn rows at seed 1 to 24 at seed 12, so both
          // mostly absent and often present keys occur.
          Generated g = generate(type, seed, twoKeys, unique, 150, 2 * seed);
          Box box = Box::make<FilterOnKey>(filterXml(twoKeys, unique));
          Result r = box.run({g.master, g.slave});
          ASSERT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
          for (int pin = 0; pin < 3; ++pin) {
            EXPECT_TRUE(harness::sameRows(r.pin(pin), g.expected[pin])) << "pin " << pin;
            // The header is compared only where the pin was described; the row comparison above
            // applies either way.
            if (r.pin(pin).described) {
              EXPECT_EQ(r.pin(pin).header(), QString("m1:K,a:%1,b:%1,m2:U").arg(type));
            }
          }
        }
}

// Rows read in place from the engine's runs, whatever their lengths against the runs of
// rows looked up together; with truncate, row by row up to the first row for pin 2.
TEST(FilterOnKeyTest, RunsOfRowsMatchThePlainModel) {
  for (char type : {'K', 'U'})
    for (bool twoKeys : {false, true})
      for (bool truncate : {false, true})
        for (int maxRun : {1, 7, 150}) {
          SCOPED_TRACE(QString("type %1 twoKeys %2 truncate %3 runs of up to %4")
                           .arg(type)
                           .arg(twoKeys)
                           .arg(truncate)
                           .arg(maxRun)
                           .toStdString());
          // The seed follows maxRun (61, 67 and 210), so each run length also gets its own tables.
          // Runs of 1 and 7 split the 300 master rows unevenly against any larger grouping, and
          // 150 covers them in two.
          Generated g = generate(type, 60 + maxRun, twoKeys, false, 300, 40);
          joinmodel::RunsEngine engine({&g.master, &g.slave}, maxRun, maxRun);
          QString xml = filterXml(twoKeys, false);
          // The space after the name is part of the match: it hits the opening tag that filterXml
          // builds, and the closing tag is left alone.
          if (truncate) xml.replace("<FilterOnKey ", "<FilterOnKey truncate='1' ");
          ASSERT_TRUE(joinmodel::runOnEngine<FilterOnKey>(&engine, xml));
          // With truncate the rows end at the first one for pin 2, that one included.
          QStringList expected[3];
          for (int i = 0; i < g.masterRows.size(); ++i) {
            expected[g.pins[i]] << g.masterRows[i];
            // Breaking after the append keeps the row that ends the run. For pins 0, 1, 2, 0 the
            // model expects the first three rows and drops the fourth.
            if (truncate && g.pins[i] == 2) break;
          }
          for (int pin = 0; pin < 3; ++pin)
            EXPECT_TRUE(harness::sameRows(engine.rows(pin),
                                          joinmodel::canonicalRows(engine, expected[pin], pin)))
                << "pin " << pin;
        }
}

TEST(FilterOnKeyTest, ParallelInstancesGiveTheLoneRunsRows) {
  for (char type : {'K', 'F', 'U'})
    for (bool twoKeys : {false, true})
      for (unsigned seed = 1; seed <= 3; ++seed) {
        Generated g = generate(type, 200 + seed, twoKeys, false, 200, 8);
        Box lone = Box::make<FilterOnKey>(filterXml(twoKeys, false));
        Result alone = lone.run({g.master, g.slave});
        // Ties the lone run to the model first, so that the parallel runs below can be measured
        // against it.
        for (int pin = 0; pin < 3; ++pin)
          ASSERT_TRUE(harness::sameRows(alone.pin(pin), g.expected[pin]));
        for (int instances : {1, 2, 8}) {
          SCOPED_TRACE(QString("type %1 twoKeys %2 seed %3 instances %4")
                           .arg(type)
                           .arg(twoKeys)
                           .arg(seed)
                           .arg(instances)
                           .toStdString());
          Box box = Box::make<FilterOnKey>(filterXml(twoKeys, false));
          Result r = box.runParallel({g.master, g.slave}, instances, "m1");
          ASSERT_EQ(r.instances.size(), static_cast<std::size_t>(instances));
          EXPECT_EQ(r.hasError, 0);
          EXPECT_EQ(r.runState, kRunGoing);
          for (int pin = 0; pin < 3; ++pin) {
            // How the instances' outputs interleave is not fixed, so over all instances only the
            // collection of rows is compared, repeats included.
            EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(pin), alone.pin(pin).rows));
            // Output rows start with m1, the partition column, so grouping by the first field
            // compares order inside each partition, which the split must keep.
            EXPECT_TRUE(lookup_model::byFirstField(r.rowsOfAllInstances(pin)) ==
                        lookup_model::byFirstField(alone.pin(pin).rows))
                << "order within a partition, pin " << pin;
          }
        }
      }
}

TEST(FilterOnKeyTest, ParallelRunWhereOnlyOneInstanceHasRows) {
  Table slave("k:K", {"1", "2"});
  // Both master rows carry the same partition value, so one instance gets all the input and the
  // others none. Trying eight values moves that input around instead of relying on one placement.
  // Key 1 is in the slave and goes to pin 0, key 3 is not and goes to pin 2.
  for (int value = 0; value < 8; ++value) {
    SCOPED_TRACE(value);
    Table master("p:K,k:K", {QString("%1,1").arg(value), QString("%1,3").arg(value)});
    Box box = Box::make<FilterOnKey>("<FilterOnKey slaveKey='k'><i>k</i></FilterOnKey>");
    Result r = box.runParallel({master, slave}, 4, "p");
    EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(0), {QString("%1,1").arg(value)}));
    EXPECT_TRUE(harness::sameRowMultiset(r.rowsOfAllInstances(2), {QString("%1,3").arg(value)}));
    EXPECT_EQ(r.hasError, 0);
  }
}

// --- golden cases

TEST(FilterOnKeyTest, RoutesAsTheRulesSay) {
  // In these tables a bare \N is null, while the quoted form is a text of those two characters, so
  // the two do not find each other. F keys match by bit pattern: 0 misses a slave's -0, and a NaN
  // with another payload misses nan.
  struct Case {
    const char* name;
    const char* xml;
    const char* masterHeader;
    QStringList master;
    const char* slaveHeader;
    QStringList slave;
    // One list per output pin, in order. In the truncate case row 3,4 is the first with no key
    // found, so it is the last row out, and the later 1,1 and 5,5 appear nowhere.
    QStringList expected[3];
  } cases[] = {
      {"keys A, B: A found and B not goes to pin 1",
       "<FilterOnKey slaveKey='k'><i>A</i><i>B</i></FilterOnKey>",
       "A:K,B:K",
       {"1,2", "1,1", "3,4", "4,1"},
       "k:K",
       {"1"},
       {{"1,1"}, {"1,2", "4,1"}, {"3,4"}}},
      {"truncate: the action ends after the first pin-2 row",
       "<FilterOnKey slaveKey='k' truncate='1'><i>A</i><i>B</i></FilterOnKey>",
       "A:K,B:K",
       {"1,1", "1,2", "3,4", "1,1", "5,5"},
       "k:K",
       {"1"},
       {{"1,1"}, {"1,2"}, {"3,4"}}},
      {"empty pin 1: every row to pin 2",
       "<FilterOnKey slaveKey='k'><i>A</i></FilterOnKey>",
       "A:K",
       {"1", "2"},
       "k:K",
       {},
       {{}, {}, {"1", "2"}}},
      {"empty pin 1 with truncate: only the first row",
       "<FilterOnKey slaveKey='k' truncate='1'><i>A</i></FilterOnKey>",
       "A:K",
       {"1", "2"},
       "k:K",
       {},
       {{}, {}, {"1"}}},
      {"duplicates accepted with checkUniquePKInSlaves 0",
       "<FilterOnKey slaveKey='k' checkUniquePKInSlaves='0'><i>A</i></FilterOnKey>",
       "A:K",
       {"5", "6"},
       "k:K",
       {"5", "5"},
       {{"5"}, {}, {"6"}}},
      {"the older mainKey attribute names the single key",
       "<FilterOnKey slaveKey='k' mainKey='A'/>",
       "B:U,A:U",
       {"x,a", "y,b"},
       "k:U",
       {"a"},
       {{"x,a"}, {}, {"y,b"}}},
      {"texts: null finds null, empty finds empty",
       "<FilterOnKey slaveKey='k'><i>A</i></FilterOnKey>",
       "A:U",
       {"\\N", "\"\"", "\"\\N\"", "a"},
       "k:U",
       {"\\N", "\"\""},
       {{"\\N", "\"\""}, {}, {"\"\\N\"", "a"}}},
      {"F keys by their bits",
       "<FilterOnKey slaveKey='k'><i>A</i></FilterOnKey>",
       "A:F",
       {"0", "-0", "nan", "0x7ff8000000000001", "\\N"},
       "k:F",
       {"-0", "nan", "\\N"},
       {{"-0", "nan", "\\N"}, {}, {"0", "0x7ff8000000000001"}}},
      {"one key column listed twice",
       "<FilterOnKey slaveKey='k'><i>A</i><i>A</i></FilterOnKey>",
       "A:K",
       {"1", "2"},
       "k:K",
       {"1"},
       {{"1"}, {}, {"2"}}},
      {"empty pin 0: nothing",
       "<FilterOnKey slaveKey='k'><i>A</i></FilterOnKey>",
       "A:K",
       {},
       "k:K",
       {"1"},
       {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = lookup_checks::runGoldenCase<FilterOnKey>(c.xml, c.masterHeader, c.master,
                                                         c.slaveHeader, c.slave);
    for (int pin = 0; pin < 3; ++pin)
      EXPECT_TRUE(harness::sameRows(r.pin(pin), c.expected[pin])) << "pin " << pin;
  }
}

TEST(FilterOnKeyTest, BadInputStopsTheRun) {
  // The second case lacks both y and z and expects z to be named, so the order in which the action
  // looks up its keys is part of what is tested. The duplicate case leaves checkUniquePKInSlaves
  // out and so relies on the check being on by default.
  const lookup_checks::StopCase cases[] = {
      {"slave key missing",
       "<FilterOnKey slaveKey='zz'><i>k</i></FilterOnKey>",
       "k:K",
       "k:K",
       {"1"},
       1,
       "Cannot find column 'zz' on pin 1."},
      {"a listed key missing, the last one reported first",
       "<FilterOnKey slaveKey='k'><i>y</i><i>k</i><i>z</i></FilterOnKey>",
       "k:K",
       "k:K",
       {"1"},
       1,
       "Cannot find column 'z' on pin 0."},
      {"key meta-types differ",
       "<FilterOnKey slaveKey='k'><i>k</i></FilterOnKey>",
       "k:K",
       "k:F",
       {"1"},
       4,
       "Metatype of keys do not match (K<>F)."},
      {"a duplicate key on pin 1",
       "<FilterOnKey slaveKey='key'><i>k</i></FilterOnKey>",
       "k:K",
       "key:K",
       {"5", "1", "5"},
       1,
       "Error: Primary key in column 'key' on pin 1 is not unique: Duplicate value is :'5'"},
      {"no key column listed",
       "<FilterOnKey slaveKey='k'/>",
       "k:K",
       "k:K",
       {"1"},
       1,
       "FilterOnKey: no key column of pin 0 is set."},
  };
  for (const lookup_checks::StopCase& c : cases)
    lookup_checks::expectStopsTheRun<FilterOnKey>(c, 3);
}

// With mustComputeFull off the keys do not decide the routing: row 1,a reaches all three pins
// although key 1 is in the slave and a full run would send it to pin 0 alone. The sort mark of the
// header must survive on each pin.
TEST(FilterOnKeyTest, DescriptionOnlyPassPutsTheFirstRowOnEveryPin) {
  RunOptions describeOnly;
  describeOnly.mustComputeFull = false;
  Box box = Box::make<FilterOnKey>("<FilterOnKey slaveKey='k'><i>A</i></FilterOnKey>");
  Result r =
      box.run({Table("A:K,x:U sort=A:0", {"1,a", "2,b"}), Table("k:K", {"1"})}, describeOnly);
  for (int pin = 0; pin < 3; ++pin) {
    EXPECT_EQ(r.pin(pin).header(), "A:K,x:U sort=A:0");
    EXPECT_TRUE(harness::sameRows(r.pin(pin), {"1,a"}));
  }
  Box parallel = Box::make<FilterOnKey>("<FilterOnKey slaveKey='k'><i>A</i></FilterOnKey>");
  Result p = parallel.runParallel({Table("A:K", {"1", "2", "3", "4"}), Table("k:K", {"1"})}, 4, "A",
                                  describeOnly);
  EXPECT_EQ(p.hasError, 0);
  // Which rows the instances describe with is left open; pins 0 and 2 just have to carry the same
  // ones.
  EXPECT_EQ(p.rowsOfAllInstances(0), p.rowsOfAllInstances(2));
}

// Truncation ends at the first pin-2 row of the whole input, a position that an instance seeing
// only its own partitions cannot know.
TEST(FilterOnKeyTest, CanRunInParallelUnlessTruncating) {
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // bare {1, false} then converts to it.
  for (auto [truncate, expected] : {std::pair{0, true}, {1, false}})
    lookup_checks::expectCanRunInParallel<FilterOnKey>(
        QString("<FilterOnKey truncate='%1'/>").arg(truncate), expected);
}

// --- save

TEST(FilterOnKeyTest, SavesOnlyWhatDiffersFromTheDefaults) {
  // slaveKey is written even when empty. The older mainKey comes back as an <i> entry, and it is
  // dropped when the XML already lists keys.
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<FilterOnKey/>", "<FilterOnKey version='2.08' slaveKey=''>\n  </FilterOnKey>\n"},
      {"<FilterOnKey checkUniquePKInSlaves='0' truncate='1' approximate='0' slaveKey='s&apos;'>"
       "<i>a</i><i>b</i></FilterOnKey>",
       "<FilterOnKey version='2.08' checkUniquePKInSlaves='0' truncate='1' approximate='0'"
       " slaveKey='s&apos;'>\n  <i>a</i><i>b</i></FilterOnKey>\n"},
      {"<FilterOnKey slaveKey='s' mainKey='k'/>",
       "<FilterOnKey version='2.08' slaveKey='s'>\n  <i>k</i></FilterOnKey>\n"},
      {"<FilterOnKey slaveKey='s' mainKey='k'><i>a</i></FilterOnKey>",
       "<FilterOnKey version='2.08' slaveKey='s'>\n  <i>a</i></FilterOnKey>\n"},
  };
  for (const Case& c : cases) lookup_checks::expectSavesAs<FilterOnKey>(c.xml, c.saved);
}

}  // namespace

namespace {

TEST(FilterOnKeyTest, ParallelRunWithAnEmptyPinOne) {
  const Table master = lookup_checks::partitionedMaster(60, 5);
  Box box = Box::make<FilterOnKey>("<FilterOnKey slaveKey='k'><i>k</i></FilterOnKey>");
  Result r = box.runParallel({master, Table("k:K")}, 4, "p");
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.rowsOfAllInstances(0).size(), 0);
  EXPECT_EQ(r.rowsOfAllInstances(1).size(), 0);
  EXPECT_EQ(r.rowsOfAllInstances(2).size(), 60);
  // The text must be logged once for the whole run, not once for each of the four instances.
  EXPECT_EQ(r.logTexts(2).count("No rows on pin 1?"), 1);
}

}  // namespace
