/*
 * Checks the MultiJoin action, which looks up the rows of pin 0 in the tables on its other pins
 * and appends the columns it finds. generate() makes random tables and definitions from a seed and
 * works out the expected rows with a plain scan, and two tests hold lone and parallel runs against
 * that model. Hand-written tables then pin down the join rules, the log texts, the description
 * pass and the saved XML. A Box is built from an XML string and run on tables indexed by pin, and
 * its Result is compared by rows, header and log. One test replaces the block allocator's system
 * and has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "actions/join/MultiJoin.h"
#include "storage/BigBlockAllocator.h"
#include "tests/actions/join/LookupChecks.h"
#include "tests/actions/join/LookupModel.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using lookup_model::Key;

namespace {

// --- generated tables against the plain model

// The equalities of the slave maps: 'K' by value, 'F' as doubles (no NaN equals anything),
// texts by content with the null text apart.
bool sameKey(char type, const Key& a, const Key& b) {
  // Doubles are compared by value: -0.0 (0x8000000000000000) finds 0.0 although the bytes differ,
  // and a NaN does not match even the same bits. The copies read 8 bytes, so both keys must come
  // from fKey; the empty Key that keysOf holds for a non-key column must not get here.
  if (type == 'F') {
    double x, y;
    std::memcpy(&x, a.bytes.data(), 8);
    std::memcpy(&y, b.bytes.data(), 8);
    return x == y;
  }
  // A null K key carries the bytes of 4294967295 and no nullText flag, so it equals that integer.
  // The null text and the empty text both have no bytes, and nullText alone keeps them apart.
  return a == b;
}

// One Join element as the model sees it. The slave is found at slaves[pin - 1], because pin 0
// holds the main rows and has no ModelSlave.
struct ModelDefinition {
  int pin;
  int mainKey;   // index of the main key column: mk0, mk1
  int slaveKey;  // column of the slave key on its pin
  bool copyAll;
  bool inner;
  std::vector<int> listed;   // slave columns named in the list (copyAll 0), repeats allowed
  std::vector<int> columns;  // brought in: ascending, the slave key left out
};

// One slave pin: "x:U,key:T,y:K,alt:T,z:F" rotated by the pin number, so that the keys sit in
// different places; rows hold keys with repeats (the last row read is the match).
struct ModelSlave {
  QStringList names;
  QStringList types;
  std::vector<QStringList> rows;         // field texts
  // Runs parallel to rows: entry r belongs to row r, and its inner vector has one Key per column
  // in the rotated order.
  std::vector<std::vector<Key>> keysOf;  // per row: the key of each column (or empty Key)
};

// A complete case: inputs[0] is the main table and inputs[1] to inputs[3] are the slaves. The
// expected rows follow the order of the main rows, so the comparison can be made row by row.
struct Generated {
  std::vector<Table> inputs;
  QString xml;
  QStringList expected;
  QString header;
};

// Builds the slaves first, then the definitions, then the main rows, whose expected output is
// worked out as they are drawn. The random draws come from one generator in a fixed order, so a
// seed gives the same case again; adding or moving a draw changes what follows it for that seed.
Generated generate(char type, unsigned seed, int masterRows) {
  std::mt19937 rng(seed);
  const std::vector<Key> pool = lookup_model::keyPool(type);
  const QString t(QChar::fromLatin1(type));
  Generated g;
  std::vector<ModelSlave> slaves(3);
  g.inputs.resize(4);
  for (int p = 1; p <= 3; ++p) {
    ModelSlave& s = slaves[p - 1];
    QStringList names = {"x", "key", "y", "alt", "z"};
    QStringList types = {"U", t, "K", t, "F"};
    // Rotates left by p, and types in step with names so that a column keeps its type. Pin 1 gets
    // key,y,alt,z,x and pin 3 gets alt,z,x,key,y.
    std::rotate(names.begin(), names.begin() + p, names.end());
    std::rotate(types.begin(), types.begin() + p, types.end());
    QStringList header;
    for (int c = 0; c < 5; ++c) {
      s.names << QString("p%1%2").arg(p).arg(names[c]);
      s.types << types[c];
      header << s.names[c] + ":" + types[c];
    }
    Table table(header.join(','));
    // Pin 3 is empty for one seed in four: its definitions are then disabled.
    const int rows = (p == 3 && seed % 4 == 0) ? 0 : 3 + static_cast<int>(rng() % 12);
    // A filled slave has 3 to 14 rows. Its keys come from 9 (F) or 10 (K, U) pool entries, so a
    // slave with more rows than that is sure to repeat a key.
    for (int i = 0; i < rows; ++i) {
      QStringList fields;
      std::vector<Key> keys(5);
      for (int c = 0; c < 5; ++c) {
        if (names[c] == "x") fields << QString("r%1_%2").arg(p).arg(i);
        // x and y tell both pin and row, so a value taken from the wrong place shows up in the
        // comparison: row 3 of pin 2 holds r2_3 and 3 * 7 + 2 = 23.
        if (names[c] == "y") fields << QString::number(i * 7 + p);
        if (names[c] == "z") fields << QString::number(i * 0.25);
        if (names[c] == "key" || names[c] == "alt") {
          keys[c] = pool[rng() % (pool.size() - 2)];  // two keys stay absent from every slave
          fields << keys[c].text;
        }
      }
      table.addRow(fields.join(','));
      s.rows.push_back(fields);
      s.keysOf.push_back(keys);
    }
    // An empty slave is still stored with its header, so the pin has columns but no rows.
    g.inputs[p] = table;
  }

  // Definitions: random pins, keys (key or alt), lists and inner flags.
  std::vector<ModelDefinition> defs;
  const int defCount = 1 + static_cast<int>(rng() % 4);
  // The two settings are needed for random definitions. Slave keys repeat, which the uniqueness
  // check would report as an error, and a list may be empty or name just the slave key, which
  // leaves no column to output.
  QString xml = "<MultiJoin nPinIn='4' checkUniquePKInSlaves='0' allowKeyOnly='1'>";
  for (int d = 0; d < defCount; ++d) {
    ModelDefinition def;
    def.pin = 1 + static_cast<int>(rng() % 3);
    const ModelSlave& s = slaves[def.pin - 1];
    def.mainKey = static_cast<int>(rng() % 2);
    const QString keyName = rng() % 3 ? "key" : "alt";
    // Looks the position up by name, because the rotation moves it: "key" is column 0 on pin 1, 4
    // on pin 2 and 3 on pin 3.
    def.slaveKey = static_cast<int>(s.names.indexOf(QString("p%1%2").arg(def.pin).arg(keyName)));
    def.copyAll = rng() % 2;
    def.inner = rng() % 4 == 0;
    QString list;
    if (!def.copyAll) {
      // Draws 0 to 3 names, possibly with repeats and possibly the slave key itself. The XML keeps
      // them as drawn, so the action has to do its own sorting and removal.
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        const int c = static_cast<int>(rng() % 5);
        def.listed.push_back(c);
        list += "<i>" + s.names[c] + "</i>";
      }
    }
    std::vector<int> columns;
    if (def.copyAll)
      for (int c = 0; c < 5; ++c) columns.push_back(c);
    else
      columns = def.listed;
    // std::unique removes equal neighbours only, so the sort has to come first. With slave key 0,
    // a list of 4, 0, 4 becomes 0, 4, 4, then 0, 4, and finally 4.
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    columns.erase(std::remove(columns.begin(), columns.end(), def.slaveKey), columns.end());
    def.columns = columns;
    // The prefix carries the definition's number, which keeps the output names apart when two
    // definitions bring the same column from the same pin.
    xml += QString(
               "<Join pin='%1' mainKey='mk%2' slaveKey='%3' prefix='d%4_' copyAll='%5' "
               "inner='%6'>%7</Join>")
               .arg(def.pin)
               .arg(def.mainKey)
               .arg(s.names[def.slaveKey])
               .arg(d)
               .arg(def.copyAll ? 1 : 0)
               .arg(def.inner ? 1 : 0)
               .arg(list);
    defs.push_back(def);
  }
  g.xml = xml + "</MultiJoin>";

  QStringList header = {"id:K", "mk0:" + t, "mk1:" + t};
  for (int d = 0; d < defCount; ++d) {
    const ModelSlave& s = slaves[defs[d].pin - 1];
    // A definition on an empty pin adds no columns. The later ones keep their own number in the
    // prefix, since d counts the skipped definition too.
    if (s.rows.empty()) continue;
    for (int c : defs[d].columns) header << QString("d%1_").arg(d) + s.names[c] + ":" + s.types[c];
  }
  g.header = header.join(',');

  g.inputs[0] = Table(QString("id:K,mk0:%1,mk1:%1").arg(type));
  for (int i = 0; i < masterRows; ++i) {
    // Elements of a braced list are evaluated from left to right, so the two draws have a fixed
    // order and the seed stays reproducible.
    const Key keys[2] = {pool[rng() % pool.size()], pool[rng() % pool.size()]};
    QString row = QString("%1,%2,%3").arg(i).arg(keys[0].text, keys[1].text);
    g.inputs[0].addRow(row);
    bool dropped = false;
    for (const ModelDefinition& def : defs) {
      const ModelSlave& s = slaves[def.pin - 1];
      // Comes before the search, so that an inner definition on an empty pin leaves the main row
      // alone instead of dropping it.
      if (s.rows.empty()) continue;  // disabled
      int found = -1;
      // Runs to the end without a break, so a later match replaces an earlier one and the row read
      // last wins. With the key in rows 2 and 5, found ends as 5.
      for (std::size_t r = 0; r < s.rows.size(); ++r)
        if (sameKey(type, s.keysOf[r][def.slaveKey], keys[def.mainKey]))
          found = static_cast<int>(r);
      // One failed inner definition drops the main row, whatever earlier definitions have already
      // appended to it; the partly built text is then not added to expected.
      if (found < 0 && def.inner) {
        dropped = true;
        break;
      }
      // A failed lookup still appends one null per column, which keeps the later definitions'
      // values under their own headers.
      for (int c : def.columns) row += "," + (found < 0 ? QString("\\N") : s.rows[found][c]);
    }
    if (!dropped) g.expected << row;
  }
  return g;
}

// Runs 120 generated cases, 40 seeds for each of the three key types.
TEST(MultiJoinTest, MatchesThePlainModelOnGeneratedTables) {
  int nonEmpty = 0;
  for (char type : {'K', 'F', 'U'})
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(QString("type %1 seed %2").arg(type).arg(seed).toStdString());
      Generated g = generate(type, seed, 120);
      // Adds the definitions to a failure message; together with the type and seed they are enough
      // to rebuild the case.
      SCOPED_TRACE(g.xml.toStdString());
      Box box = Box::make<MultiJoin>(g.xml);
      Result r = box.run(g.inputs);
      // A fatal check: it leaves the whole test, so the remaining seeds and types are not run
      // after the first error.
      ASSERT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
      EXPECT_TRUE(harness::sameRows(r.pin(0), g.expected));
      // Without an output row the action gives no description, so there is no header to compare.
      if (!g.expected.isEmpty()) {
        ++nonEmpty;
        EXPECT_EQ(r.pin(0).header(), g.header);
      }
    }
  // Guards the test itself: if inner definitions dropped nearly everything, comparisons of empty
  // outputs would pass and prove little.
  EXPECT_GT(nonEmpty, 100);
}

TEST(MultiJoinTest, ParallelInstancesGiveTheLoneRunsRows) {
  for (char type : {'K', 'F', 'U'})
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(QString("type %1 seed %2").arg(type).arg(seed).toStdString());
      // Seeds 501 to 504 lie outside the range of the lone-run test, and 504 is a multiple of 4,
      // so it covers an empty pin 3.
      Generated g = generate(type, 500 + seed, 300);
      Result alone =
          lookup_checks::expectParallelRunsGiveTheLoneRows<MultiJoin>(g.xml, g.inputs, "id");
      // Agreement between the runs is not enough, as they could be wrong in the same way; the lone
      // run is therefore held against the model as well.
      EXPECT_TRUE(harness::sameRows(alone.pin(0), g.expected));
    }
}

TEST(MultiJoinTest, ParallelRunWhereOnlyOneInstanceHasRows) {
  // The master's part of pin 0 is often empty; it must still read the slave pins.
  Table slave("k:K,v:U", {"1,one", "2,two"});
  for (int value = 0; value < 8; ++value) {
    SCOPED_TRACE(value);
    // Both main rows carry the same p, the column the run is split on, so they stay together. Key
    // 1 is found and key 3 is not, which shows a match and a null fill from the same instance.
    Table master("p:K,k:K", {QString("%1,1").arg(value), QString("%1,3").arg(value)});
    Box box = Box::make<MultiJoin>("<MultiJoin><Join mainKey='k' slaveKey='k'/></MultiJoin>");
    Result r = box.runParallel({master, slave}, 4, "p");
    EXPECT_EQ(r.hasError, 0);
    EXPECT_TRUE(harness::sameRowMultiset(
        r.rowsOfAllInstances(0), {QString("%1,1,one").arg(value), QString("%1,3,\\N").arg(value)}));
  }
}

// --- golden cases

struct GoldenCase {
  // Names the rule under test and is printed with a failure.
  const char* name;
  QString xml;
  std::vector<Table> inputs;
  const char* header;  // empty: no output row
  QStringList expected;
};

// Uses non-fatal checks and a new Box per case, so one failing rule does not hide the others. The
// header is compared even for an empty result, where it must be the empty string.
void runGoldenCases(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<MultiJoin>(c.xml);
    Result r = box.run(c.inputs);
    EXPECT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.pin(0).header(), QString(c.header));
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
  }
}

TEST(MultiJoinTest, JoinsAsTheRulesSay) {
  // The key k stands last and the names are in alphabetical order, so pin order can be told from
  // list order. B is unique too and serves as the key in one case, where main key 20 finds row a2
  // and brings A, C and k.
  const Table abc("A:U,B:K,C:F,k:K", {"a1,10,1.5,1", "a2,20,2.5,2"});
  // Output columns follow the order of the definitions, not of the pins. In the case with several
  // pins the join on pin 2 is listed first, so c.w precedes k.B, and main row 3,x finds x but no k
  // of 3, giving 3,x,0.5,\N.
  runGoldenCases({
      {"two definitions on one pin and key, each with its own columns",
       "<MultiJoin><Join mainKey='m' slaveKey='k' prefix='x.' copyAll='0'><i>A</i></Join>"
       "<Join mainKey='m' slaveKey='k' prefix='y.' copyAll='0'><i>C</i></Join></MultiJoin>",
       {Table("m:K", {"2", "3"}), abc},
       "m:K,x.A:U,y.C:F",
       {"2,a2,2.5", "3,\\N,\\N"}},
      {"a list C, A gives A then C; the key in the list is left out",
       "<MultiJoin><Join mainKey='m' slaveKey='k' copyAll='0'><i>C</i><i>k</i><i>A</i><i>C</i>"
       "</Join></MultiJoin>",
       {Table("m:K", {"1"}), abc},
       "m:K,A:U,C:F",
       {"1,a1,1.5"}},
      {"copyAll brings every column but the key, in pin order",
       "<MultiJoin><Join mainKey='m' slaveKey='B' prefix='s_'/></MultiJoin>",
       {Table("m:K,n:U", {"20,x"}), abc},
       "m:K,n:U,s_A:U,s_C:F,s_k:K",
       {"20,x,a2,2.5,2"}},
      {"an inner definition drops the main rows it does not find",
       "<MultiJoin><Join mainKey='m' slaveKey='k' inner='1' copyAll='0'><i>A</i></Join>"
       "</MultiJoin>",
       {Table("m:K", {"1", "5", "2", "1"}), abc},
       "m:K,A:U",
       {"1,a1", "2,a2", "1,a1"}},
      {"an inner definition on a pin without rows is disabled",
       "<MultiJoin nPinIn='3'><Join pin='2' mainKey='m' slaveKey='k' inner='1'/>"
       "<Join pin='1' mainKey='m' slaveKey='k' copyAll='0'><i>A</i></Join></MultiJoin>",
       {Table("m:K", {"1", "5"}), abc, Table("k:K,v:U")},
       "m:K,A:U",
       {"1,a1", "5,\\N"}},
      {"a main text 12 finds a slave integer 12 (colAsKey); 12.5 and abc find nothing",
       "<MultiJoin><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:U", {"12", "12.5", "abc", "\\N"}), Table("k:K,v:U", {"12,twelve", "\\N,null"})},
       "m:U,v:U",
       {"12,twelve", "12.5,\\N", "abc,\\N", "\\N,null"}},
      {"a main double finds an integer key when it is a whole number",
       "<MultiJoin><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:F", {"3", "3.5", "-1", "\\N"}), Table("k:K,v:U", {"3,three"})},
       "m:F,v:U",
       {"3,three", "3.5,\\N", "-1,\\N", "\\N,\\N"}},
      {"a main integer finds a text key by its decimal text",
       "<MultiJoin><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:K", {"7", "\\N"}), Table("k:U,v:K", {"7,1", "07,2", "\\N,3"})},
       "m:K,v:K",
       {"7,1", "\\N,3"}},
      {"F keys: a null slave key is never found; -0 finds 0; NaN finds nothing",
       "<MultiJoin><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:F", {"\\N", "-0", "0", "nan", "2"}),
        Table("k:F,v:U", {"\\N,null", "0,zero", "nan,nan", "2,two"})},
       "m:F,v:U",
       {"\\N,\\N", "-0,zero", "0,zero", "nan,\\N", "2,two"}},
      {"texts: null finds null, the empty text finds the empty text",
       "<MultiJoin><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:U", {"\\N", "\"\"", "\"\\N\"", "a"}),
        Table("k:U,v:K", {"\"\",1", "\\N,2", "a,3"})},
       "m:U,v:K",
       {"\\N,2", "\"\",1", "\"\\N\",\\N", "a,3"}},
      {"checkUniquePKInSlaves 0: the row read last is the match",
       "<MultiJoin checkUniquePKInSlaves='0'><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:K", {"7"}), Table("k:K,v:U", {"7,first", "8,eight", "7,last"})},
       "m:K,v:U",
       {"7,last"}},
      {"allowKeyOnly: an inner definition without columns only filters",
       "<MultiJoin allowKeyOnly='1'><Join mainKey='m' slaveKey='k' copyAll='0' inner='1'/>"
       "</MultiJoin>",
       {Table("m:K,n:U", {"1,a", "9,b", "2,c"}), abc},
       "m:K,n:U",
       {"1,a", "2,c"}},
      {"definitions on several pins and keys; the output declares pin 0's sort",
       "<MultiJoin nPinIn='3'><Join pin='2' mainKey='b' slaveKey='code' prefix='c.'/>"
       "<Join pin='1' mainKey='a' slaveKey='k' prefix='k.' copyAll='0'><i>B</i></Join>"
       "</MultiJoin>",
       {Table("a:K,b:U sort=a:0", {"1,x", "2,y", "3,x"}), abc,
        Table("w:F,code:U", {"0.5,x", "0.75,z"})},
       "a:K,b:U,c.w:F,k.B:K sort=a:0",
       {"1,x,0.5,10", "2,y,\\N,20", "3,x,0.5,\\N"}},
      {"a row larger than a block gets a block of its own",
       "<MultiJoin dataBlockSize='1'><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:K", {"1", "2", "3"}),
        Table("k:K,t:U", {"1,a", "2,\"" + QString(3000, 'b') + "\"", "3,c"})},
       "m:K,t:U",
       {"1,a", "2,\"" + QString(3000, 'b') + "\"", "3,c"}},
      {"no definition: pin 0 as it is", "<MultiJoin/>", {Table("m:K", {"1"}), abc}, "m:K", {"1"}},
      {"empty pin 0: nothing, not even a description",
       "<MultiJoin><Join mainKey='m' slaveKey='k'/></MultiJoin>",
       {Table("m:K"), abc},
       "",
       {}},
  });
}

TEST(MultiJoinTest, WarnsAboutUnusedAndEmptyPins) {
  Box box = Box::make<MultiJoin>(
      "<MultiJoin nPinIn='4'><Join pin='1' mainKey='m' slaveKey='k'/>"
      "<Join pin='3' mainKey='m' slaveKey='k'/></MultiJoin>");
  // Pins 2 and 3 are both empty, but pin 2 has no definition and is reported as unused, while pin
  // 3 has one and is reported for its missing rows.
  Result r =
      box.run({Table("m:K", {"1"}), Table("k:K,v:U", {"1,one"}), Table("k:K"), Table("k:K,w:U")});
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.hasWarning, 1);
  EXPECT_EQ(r.logTexts(2), QStringList({"Pin 2 is unused?", "No rows on pin 3?"}));
  // The definition on pin 3 is disabled, so the row has no null for the column w.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,one"}));
}

TEST(MultiJoinTest, BadInputStopsTheRun) {
  // Joins are numbered from 1 in the messages and pins from 0. For the duplicate K key, the null
  // in the fourth row is stored as 4294967295 and repeats the second row before the fifth repeats
  // key 1. In the last case row 3 repeats 10 in b before row 4 repeats 1 in a, so b is reported
  // although a belongs to the first definition.
  const lookup_checks::StopCase cases[] = {
      {"a pin beyond nPinIn",
       "<MultiJoin><Join mainKey='k' slaveKey='k'/><Join pin='2'/></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "No enough input pin to compute join 2 (minimum required number of pin=3)."},
      {"pin 0",
       "<MultiJoin><Join pin='0' mainKey='k' slaveKey='k'/></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "Invalid join 1 (computed on pin=0?)."},
      {"listed column missing",
       "<MultiJoin><Join mainKey='k' slaveKey='k' copyAll='0'><i>v</i><i>zz</i></Join></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "Cannot find column 'zz' on pin 1."},
      {"main key missing",
       "<MultiJoin><Join mainKey='zz' slaveKey='k'/></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "Cannot find column 'zz' on pin 0."},
      {"slave key missing",
       "<MultiJoin><Join mainKey='k' slaveKey='zz'/></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "Cannot find column 'zz' on pin 1."},
      {"no column to output",
       "<MultiJoin><Join mainKey='k' slaveKey='k'/><Join mainKey='k' slaveKey='k' copyAll='0'>"
       "<i>k</i></Join></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a"},
       1,
       "No column to output for join '2'"},
      {"duplicate K key",
       "<MultiJoin><Join mainKey='k' slaveKey='k'/></MultiJoin>",
       "k:K",
       "k:K,v:U",
       {"1,a", "4294967295,b", "2,c", "\\N,d", "1,e"},
       1,
       "Error: Primary key in column 'k' on pin 1 is not unique: Duplicate value is :'4294967295'"},
      {"duplicate F key: -0 repeats 0 (QString::arg writes it 0); NaNs repeat nothing",
       "<MultiJoin><Join mainKey='k' slaveKey='s'/></MultiJoin>",
       "k:F",
       "s:F,v:U",
       {"nan,x", "nan,y", "0.000125,a", "0,b", "-0,c"},
       1,
       "Error: Primary key in column 's' on pin 1 is not unique: Duplicate value is :'0'"},
      {"duplicate F key in format g",
       "<MultiJoin><Join mainKey='k' slaveKey='s'/></MultiJoin>",
       "k:F",
       "s:F,v:U",
       {"0.000125,a", "123456789,b", "0.000125,c"},
       1,
       "Error: Primary key in column 's' on pin 1 is not unique: Duplicate value is :'0.000125'"},
      {"duplicate U key",
       "<MultiJoin><Join mainKey='k' slaveKey='k'/></MultiJoin>",
       "k:U",
       "k:U,v:U",
       {"\\N,a", "\"\",b", "x,c", "\"\",d"},
       1,
       "Error: Primary key in column 'k' on pin 1 is not unique: Duplicate value is :''"},
      {"the repetition read first is reported, whatever its key column",
       "<MultiJoin><Join mainKey='k' slaveKey='a'/><Join mainKey='k' slaveKey='b'/></MultiJoin>",
       "k:K",
       "a:K,b:K",
       {"1,10", "2,20", "3,10", "1,30"},
       1,
       "Error: Primary key in column 'b' on pin 1 is not unique: Duplicate value is :'10'"},
  };
  for (const lookup_checks::StopCase& c : cases) lookup_checks::expectStopsTheRun<MultiJoin>(c, 1);
}

TEST(MultiJoinTest, UnusableSettingsFailBeforeTheRun) {
  for (const char* xml : {"<MultiJoin dataBlockSize='0'/>", "<MultiJoin nPinIn='0'/>"}) {
    SCOPED_TRACE(xml);
    Box box = Box::make<MultiJoin>(xml);
    Result r = box.run({Table("k:K", {"1"}), Table("k:K", {"1"})});
    // The settings must be refused at initialisation, with exactly one error logged.
    EXPECT_TRUE(r.initFailed);
    EXPECT_EQ(r.logTexts(1).size(), 1);
  }
}

// A system whose mappings all fail, and whose sleeps do not wait.
void* failMapping(std::size_t) {
  return nullptr;
}
void noSleep(int) {}

TEST(MultiJoinTest, FailedAllocationStopsTheRunWithAnError) {
  // The replacement stays in force until it is set back, so it has to be restored after the run;
  // otherwise later tests in this process would get failing mappings too.
  const kestrilo::BigBlockSystem previous =
      kestrilo::setBigBlockSystem(kestrilo::BigBlockSystem{&failMapping, &noSleep});
  Box box = Box::make<MultiJoin>("<MultiJoin><Join mainKey='k' slaveKey='k'/></MultiJoin>");
  Result r = box.run({Table("k:K", {"1", "2"}), Table("k:K,v:U", {"1,a"})});
  kestrilo::setBigBlockSystem(previous);
  EXPECT_EQ(r.runState, kRunAborted);
  EXPECT_EQ(r.hasError, 1);
  EXPECT_EQ(r.logTexts(1), QStringList({"MultiJoin: Memory Allocation Error"}));
  // Main key 1 has a match, yet no row may come out once the allocation has failed.
  EXPECT_EQ(r.pin(0).rowCount(), 0);
}

TEST(MultiJoinTest, DescriptionOnlyPassEmitsTheFirstRowWithNulls) {
  RunOptions describeOnly;
  describeOnly.mustComputeFull = false;
  const QString xml =
      "<MultiJoin><Join mainKey='k' slaveKey='k' prefix='s_' copyAll='0'><i>v</i></Join>"
      "</MultiJoin>";
  // Main key 1 does have a slave row with 2.5. The expected null thus shows that this pass
  // describes the columns without using the lookup result.
  const std::vector<Table> inputs = {Table("k:K,x:U", {"1,a", "2,b", "3,c", "4,d"}),
                                     Table("k:K,v:F", {"1,2.5"})};
  Box box = Box::make<MultiJoin>(xml);
  Result r = box.run(inputs, describeOnly);
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.pin(0).header(), "k:K,x:U,s_v:F");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,a,\\N"}));
  Box parallel = Box::make<MultiJoin>(xml);
  Result p = parallel.runParallel(inputs, 4, "k", describeOnly);
  EXPECT_EQ(p.hasError, 0);
  // An instance that described its output must have sent exactly one row; instances without a
  // description are passed over.
  for (const harness::InstanceResult& inst : p.instances)
    if (inst.pins[0].described) {
      EXPECT_EQ(inst.pins[0].header(), "k:K,x:U,s_v:F");
      EXPECT_EQ(inst.pins[0].rowCount(), 1);
    }
}

TEST(MultiJoinTest, CanAlwaysRunInParallel) {
  lookup_checks::expectCanRunInParallel<MultiJoin>("<MultiJoin/>", true);
}

// --- save

TEST(MultiJoinTest, SavesOnlyWhatDiffersFromTheDefaults) {
  // The second case writes the default values out in full and they vanish on saving, while pin,
  // mainKey, slaveKey and prefix are written even when empty or default. In the third case a
  // Lookup element is read as a definition and saved as Join, the empty list entry is kept, and
  // the escaped characters in the key and prefix survive.
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<MultiJoin/>", "<MultiJoin version='2.08'>\n</MultiJoin>\n"},
      {"<MultiJoin nPinIn='2' dataBlockSize='10240' checkUniquePKInSlaves='1' allowKeyOnly='0'>"
       "<Join pin='1' mainKey='a' slaveKey='b' prefix='' copyAll='1' inner='0'/></MultiJoin>",
       "<MultiJoin version='2.08'>\n  <Join pin='1' mainKey='a' slaveKey='b' prefix=''>\n"
       "    </Join>\n</MultiJoin>\n"},
      {"<MultiJoin nPinIn='3' dataBlockSize='64' checkUniquePKInSlaves='0' allowKeyOnly='1'>"
       "<Lookup pin='2' mainKey='a&amp;b' slaveKey='s' prefix='p&lt;' copyAll='0' inner='1'>"
       "<i>x</i><i/></Lookup><Join mainKey='m'/></MultiJoin>",
       "<MultiJoin version='3.56' dataBlockSize='64' nPinIn='3' checkUniquePKInSlaves='0'"
       " allowKeyOnly='1'>\n  <Join pin='2' mainKey='a&amp;b' slaveKey='s' prefix='p&lt;'"
       " copyAll='0' inner='1'>\n  <i>x</i><i/>\n  </Join>\n  <Join pin='1' mainKey='m'"
       " slaveKey='' prefix=''>\n    </Join>\n</MultiJoin>\n"},
  };
  for (const Case& c : cases) lookup_checks::expectSavesAs<MultiJoin>(c.xml, c.saved);
}

}  // namespace
