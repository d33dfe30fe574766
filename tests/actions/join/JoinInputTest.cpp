/*
 * These tests run the JoinInput box on a sorted master table (pin 0) and a list of row files (pin
 * 1), and compare the rows, header, run state and log it leaves. The fixture writes tables to a
 * temporary directory and returns the list table that points at them, so the files exist before
 * the box runs. One test draws random sorted tables and works out the expected rows with a plain
 * linear search. The others use small hand-written tables, broken or damaged input, and the saved
 * XML.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <random>

#include "actions/join/JoinInput.h"
#include "host/rowfile/RowFileWriter.h"
#include "tests/actions/join/LookupChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;

namespace {

// Writes `table` as a row file (its description, declared sort included, as it stands).
void writeRowFile(const QString& path, const Table& table, std::uint32_t blockBytes = 1u << 20) {
  kestrilo::rowfile::RowFileWriter writer;
  kestrilo::rowfile::WriterOptions options;
  options.blockBytes = blockBytes;
  // An ASSERT macro needs a void function and leaves only that function. A failed write therefore
  // marks the test as failed, but the caller still carries on with whatever is on disk.
  ASSERT_TRUE(writer.open(path, table.meta(), options, kestrilo::rowfile::OpenMode::kReplace).ok())
      << path.toStdString();
  std::vector<const char*> cols;
  for (int r = 0; r < table.rowCount(); ++r) {
    cols.clear();
    // The writer takes one pointer per field, each to where that field starts in the row's value
    // buffer. The array is refilled for each row because the pointers belong to that row alone.
    for (int offset : table.offsets(r)) cols.push_back(table.values(r).data() + offset);
    ASSERT_TRUE(writer.append(cols.data()).ok());
  }
  // The file must be finished before a box or a QFile reads it, so this comes after the last
  // append and inside the helper.
  ASSERT_TRUE(writer.finish().ok());
}

// GoogleTest builds a new fixture for each test, so each test has its own directory, which is
// deleted with its files when the test ends. Within one test, repeated calls of files() reuse the
// names f0.rows, f1.rows and so on, which is why the writer opens in replace mode.
class JoinInputTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes to a directory that
  // was not created.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path(const QString& name) const { return dir_.filePath(name); }
  // Writes each table as a row file named f0.rows, f1.rows, ...; the file list of pin 1.
  Table files(const std::vector<Table>& tables, const QStringList& extra = {},
              const QString& header = "filenames:U") {
    Table list(header);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const QString name = path(QString("f%1.rows").arg(i));
      writeRowFile(name, tables[i]);
      // The path is quoted so that it stays one field. The matching entry of `extra` supplies the
      // remaining fields as raw text: with extra {"F."} the first row becomes "<path>",F. and a
      // file beyond the end of `extra` gets its path alone.
      list.addRow("\"" + name + "\"" +
                  (i < static_cast<std::size_t>(extra.size()) ? "," + extra[i] : ""));
    }
    return list;
  }
  QTemporaryDir dir_;
};

// --- generated tables against the plain model

// The rank of a key field under a sort type; equal ranks are equal keys.
struct Rank {
  // 0 for a null key and 1 for a value, so nulls equal each other and differ from 0 and from the
  // empty text, which share their number and text.
  int group;
  // Used by the numeric types and left at 0 for texts. A double holds 32-bit keys exactly, so
  // 2147483648 loses nothing.
  double number;
  QString text;
  bool operator==(const Rank& o) const {
    return group == o.group && number == o.number && text == o.text;
  }
  bool operator<(const Rank& o) const {
    if (group != o.group) return group < o.group;
    if (number != o.number) return number < o.number;
    return text < o.text;
  }
};

Rank rankOf(char type, const QString& field) {
  // For type K the value 4294967294 is another spelling of null: it gets the same rank as \N, so a
  // master row with one must match a file row with the other.
  if (field == "\\N" || (type == 'K' && field == "4294967294")) return {0, 0, {}};
  // The field "" in quotes stands for the empty text. It becomes a value of group 1, so it does
  // not match a null.
  if (type == 'U') return {1, 0, field == "\"\"" ? QString("") : field};
  return {1, field.toDouble(), {}};
}

struct KeyCase {
  char type;
  char sort;
  // The order of the entries is what makes the generated tables sorted, because sortedKeys()
  // compares positions and not keys. A new entry has to go in its sorted place.
  QStringList pool;  // key fields, ascending in the sort's ascending order
};

// In the first pool \N and 4294967294 are neighbours of equal rank, so a table holding both is
// still sorted. Nulls come first in each pool, and so last under the descending sorts.
const KeyCase kKeyCases[] = {
    {'K', '0', {"\\N", "4294967294", "0", "1", "2", "5", "9", "300", "2147483648"}},
    {'K', '9', {"\\N", "0", "1", "2", "5", "9", "300"}},
    {'F', '0', {"\\N", "-1.5", "0", "2", "3.25", "7"}},
    {'U', 'A', {"\\N", "\"\"", "A", "a", "ab", "b", "\u00e9"}},
    {'U', 'Z', {"\\N", "\"\"", "A", "a", "ab", "b"}},
};

struct Generated {
  Table master;
  std::vector<Table> files;
  // Runs parallel to `files`: entry f is the partition value of file f, or an empty string when
  // the run is not partitioned.
  QStringList partitions;
  QStringList expected;
};

// Keys drawn from the pool, in the sort's order (descending sorts reverse it).
QStringList sortedKeys(std::mt19937& rng, const KeyCase& k, int count) {
  std::vector<int> picks;
  // Picks are positions in the pool and may repeat, which gives duplicate keys. For the K pool
  // with sort 9, picks 3, 1, 3 are sorted to 1, 3, 3, reversed to 3, 3, 1, and give the keys 2, 2,
  // 0.
  for (int i = 0; i < count; ++i) picks.push_back(static_cast<int>(rng() % k.pool.size()));
  std::sort(picks.begin(), picks.end());
  if (k.sort == '9' || k.sort == 'Z') std::reverse(picks.begin(), picks.end());
  QStringList keys;
  for (int p : picks) keys << k.pool[p];
  return keys;
}

// Builds the tables and, beside them, a text copy of each file's rows from which the expected join
// is computed without JoinInput. All draws come from one generator in a fixed order, so adding or
// moving a draw changes the data of every later step for the same seed.
Generated generate(const KeyCase& k, bool partitioned, unsigned seed) {
  std::mt19937 rng(seed);
  const QString t(QChar::fromLatin1(k.type));
  const QString sort = QString(" sort=key:%1").arg(k.sort);
  Generated g;
  const int fileCount = 1 + static_cast<int>(rng() % 4);
  struct ModelFile {
    // Row i is kept as comma-joined text, and keys[i] is its key's rank; the two lists must grow
    // together, since a position found in one indexes the other.
    QStringList rows;  // fields
    std::vector<Rank> keys;
    int keyColumn;
  };
  std::vector<ModelFile> model;
  for (int f = 0; f < fileCount; ++f) {
    // In a partitioned run the files of a group share their columns; the key stays first.
    const int keyColumn = partitioned ? 0 : static_cast<int>(rng() % 3);
    // Files of one group must agree in column names, so a partitioned run uses a0 and b0
    // throughout. Otherwise the suffix is the file number, which shows in the output header which
    // file a column came from.
    QStringList names = {QString("a%1").arg(partitioned ? 0 : f),
                         QString("b%1").arg(partitioned ? 0 : f)};
    QStringList header = {names[0] + ":U", names[1] + ":K"};
    // With file 2 and key column 1 the header becomes a2:U,key:K,b2:K for a key of type K,
    // followed by the sort.
    header.insert(keyColumn, "key:" + t);
    Table table(header.join(',') + sort);
    ModelFile m{{}, {}, keyColumn};
    // One draw in six forces an empty file, and the second draw, 0 to 13, can give one too, so
    // files without rows are met often.
    const int rows = rng() % 6 == 0 ? 0 : static_cast<int>(rng() % 14);
    for (const QString& key : sortedKeys(rng, k, rows)) {
      // The first field names its file and row, such as f1r4, so a row taken from the wrong file
      // or the wrong duplicate shows up in the comparison.
      QStringList fields = {QString("f%1r%2").arg(f).arg(m.rows.size()),
                            QString::number(rng() % 100)};
      fields.insert(keyColumn, key);
      table.addRow(fields.join(','));
      m.rows << fields.join(',');
      m.keys.push_back(rankOf(k.type, key));
    }
    g.files.push_back(table);
    model.push_back(m);
    g.partitions << (partitioned ? QString("p%1").arg(rng() % 2) : QString());
  }
  // Groups: every present file alone, or runs of equal partition values.
  std::vector<std::vector<int>> groups;
  for (int f = 0; f < fileCount; ++f) {
    // A group is a run of neighbouring files with equal values, not all files that share a value:
    // p0, p1, p0 makes three groups. Empty files count here, so an empty p1 file in the middle
    // still keeps the two p0 files apart.
    const bool starts = !partitioned || f == 0 || g.partitions[f] != g.partitions[f - 1];
    if (starts) groups.emplace_back();
    // Files without rows add nothing to the model. File 0 opens a group in either mode, so back()
    // is valid here.
    if (!model[f].rows.isEmpty()) groups.back().push_back(f);
  }
  // A group whose files were all empty must add no columns to the expected rows, so it is removed
  // rather than filled with nulls.
  groups.erase(
      std::remove_if(groups.begin(), groups.end(), [](const auto& gr) { return gr.empty(); }),
      groups.end());

  g.master = Table("m:K,key:" + t + ",v:U" + sort);
  int i = 0;
  // Forty keys from a pool of at most nine are sure to repeat, so several master rows ask for the
  // same file row.
  for (const QString& key : sortedKeys(rng, k, 40)) {
    const QString row = QString("%1,%2,v%1").arg(i++).arg(key);
    g.master.addRow(row);
    QString out = row;
    const Rank rank = rankOf(k.type, key);
    for (const auto& group : groups) {
      QString part;
      // The first file in the group that has the key supplies the columns, and within it the first
      // row with that key. If file 0 has keys 1, 1, 3 and file 1 has 3, 5, then master key 1 takes
      // the first row of file 0, 3 also comes from file 0, 5 from file 1, and 7 finds nothing.
      for (int f : group) {
        const ModelFile& m = model[f];
        auto it = std::find(m.keys.begin(), m.keys.end(), rank);
        if (it == m.keys.end()) continue;
        QStringList fields = m.rows[it - m.keys.begin()].split(',');
        // The file's own key is dropped from the output, wherever it stood, because the master row
        // already carries it.
        fields.removeAt(m.keyColumn);
        part = fields.join(',');
        break;
      }
      // `part` is still a null string only when no file of the group matched. Each group has two
      // columns besides its key, hence two nulls.
      out += "," + (part.isNull() ? QString("\\N,\\N") : part);
    }
    g.expected << out;
  }
  return g;
}

TEST_F(JoinInputTest, MatchesThePlainModelOnGeneratedFiles) {
  for (const KeyCase& k : kKeyCases)
    for (bool partitioned : {false, true})
      for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(QString("type %1 sort %2 partitioned %3 seed %4")
                         .arg(k.type)
                         .arg(k.sort)
                         .arg(partitioned)
                         .arg(seed)
                         .toStdString());
        // The sort character is added as its code, so seed 1 with sort 0 gives 13 + 48 = 61. The
        // same case always gets the same tables, and the trace above is enough to repeat it.
        Generated g = generate(k, partitioned, seed * 13 + k.sort);
        Table list = files(g.files, g.partitions, "filenames:U,part:U");
        // Odd seeds run with double buffering and even ones without, so both ways of reading are
        // checked for each key case. The list has a `part` column in both modes, but only
        // partitioned runs name it.
        const QString xml =
            QString("<JoinInput keyA='key' keyBconstant='key'%1 doubleBuffering='%2'/>")
                .arg(partitioned ? " partition='part'" : "")
                .arg(seed % 2);
        Box box = Box::make<JoinInput>(xml);
        Result r = box.run({g.master, list});
        // A run with an error ends the whole test here, while a mere difference in rows lets the
        // remaining cases go on.
        ASSERT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
        EXPECT_TRUE(harness::sameRows(r.pin(0), g.expected));
      }
}

// --- golden cases

TEST_F(JoinInputTest, MergesAsTheRulesSay) {
  const QString xml = "<JoinInput keyA='k' keyBconstant='k' prefix='pre'/>";
  Table list =
      files({Table("k:K,a:U sort=k:0", {"1,x", "1,y", "3,z"})}, {"F."}, "filenames:U,pre:U");
  Box box = Box::make<JoinInput>(xml);
  Result r = box.run({Table("k:K,v:U sort=k:0", {"1,a", "1,b", "2,c"}), list});
  EXPECT_EQ(r.hasError, 0);
  // The file's key column is gone, and its other column carries the prefix that the list gives for
  // that file in the column named by `prefix`.
  EXPECT_EQ(r.pin(0).header(), "k:K,v:U,F.a:U sort=k:0");
  // Both master rows with key 1 get x, the first of the file's duplicates, and y is not used. Key
  // 2 has no match and keeps its row with a null; key 3 exists only in the file and yields no row.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,a,x", "1,b,x", "2,c,\\N"}));
}

TEST_F(JoinInputTest, EachFileKeyedByItsOwnColumnWhenKeysAreNotConstant) {
  Table list = files({Table("id:K,a:U sort=id:0", {"1,x", "2,y"}),
                      Table("b:U,code:K sort=code:0", {"q,2", "r,3"})},
                     {"id", "code"}, "filenames:U,keys:U");
  // With constantKey off, the key of each file is named in the list's `keys` column, the default
  // for keyBColumn: id for the first file, code for the second, where it is not the first column.
  Box box = Box::make<JoinInput>("<JoinInput keyA='k' constantKey='0' prefixA='m.'/>");
  Result r = box.run({Table("k:K sort=k:0", {"1", "2", "3"}), list});
  EXPECT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
  // The master prefix is applied to the declared sort as well as to the column, so the output
  // still names the column it is sorted on.
  EXPECT_EQ(r.pin(0).header(), "m.k:K,a:U,b:U sort=m.k:0");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,x,\\N", "2,y,q", "3,\\N,r"}));
}

TEST_F(JoinInputTest, GroupColumnsComeFromTheFirstFileThatMatches) {
  Table list =
      files({Table("k:K,a:U sort=k:0", {"1,first"}), Table("k:K,a:U sort=k:0", {"2,second"}),
             Table("k:K,a:U sort=k:0", {"2,other"})},
            {"g", "g", "h"}, "filenames:U,part:U");
  Box box = Box::make<JoinInput>("<JoinInput keyA='k' keyBconstant='k' partition='part'/>");
  Result r = box.run({Table("k:K sort=k:0", {"1", "2", "3"}), list});
  EXPECT_EQ(r.hasError, 0) << r.logTexts().join("|").toStdString();
  EXPECT_EQ(r.pin(0).header(), "k:K,a:U,a:U sort=k:0");
  // Files 0 and 1 form group g and share one output column; file 2 is group h with its own. Key 2
  // is missing from the first file of g, so the second one supplies it, and h is matched
  // independently.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,first,\\N", "2,second,other", "3,\\N,\\N"}));
}

TEST_F(JoinInputTest, FilesThatCannotBeOpenedAreLeftOutWithAWarning) {
  // Two ways to fail: a path that does not exist, and a path that is a directory.
  Table list("filenames:U", {"\"" + path("missing.rows") + "\"", "\"" + dir_.path() + "\""});
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    Box box = Box::make<JoinInput>(
        QString("<JoinInput keyA='k' keyBconstant='k' allowNullInput='%1'/>").arg(allow));
    Result r = box.run({Table("k:K,v:U sort=k:0", {"1,a", "2,b"}), list});
    QStringList warnings = {"WARNING: cannot open file '" + path("missing.rows") + "'?",
                            "WARNING: cannot open file '" + dir_.path() + "'?"};
    // When null input is allowed, the missing input is a third warning and the master rows pass
    // through with no columns added. Otherwise the same condition is a level-1 error that aborts
    // the run, and only the two file warnings stand at level 2.
    if (allow) {
      warnings << "MergeSortInput: Warning: no input files?";
      EXPECT_EQ(r.hasError, 0);
      EXPECT_EQ(r.pin(0).header(), "k:K,v:U sort=k:0");
      EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,a", "2,b"}));
      EXPECT_TRUE(r.logTexts(1).isEmpty()) << r.logTexts(1).join("|").toStdString();
    } else {
      EXPECT_EQ(r.runState, kRunAborted);
      EXPECT_EQ(r.logTexts(1), QStringList({"MergeSortInput: Error: no input files?"}));
    }
    EXPECT_EQ(r.logTexts(2), warnings);
  }
}

TEST_F(JoinInputTest, EmptyMasterGivesNothingAndOpensNoFile) {
  Box box = Box::make<JoinInput>("<JoinInput keyA='k' keyBconstant='k'/>");
  // The listed file does not exist, and trying to open it would log a warning. The empty log below
  // therefore shows that the list was not acted on, and the output does not even get a header.
  Result r = box.run({Table("k:K sort=k:0"), Table("filenames:U", {"nowhere.rows"})});
  EXPECT_EQ(r.hasError, 0);
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_TRUE(r.log.empty());
}

TEST_F(JoinInputTest, DescriptionOnlyPassEmitsTheFirstRowWithNulls) {
  Table list = files({Table("k:K,a:U sort=k:0", {"1,x"})});
  RunOptions describeOnly;
  describeOnly.mustComputeFull = false;
  Box box = Box::make<JoinInput>("<JoinInput keyA='k' keyBconstant='k'/>");
  Result r = box.run({Table("k:K sort=k:0", {"1", "2"}), list}, describeOnly);
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.pin(0).header(), "k:K,a:U sort=k:0");
  // Key 1 does have a match in the file, yet its column is null: this pass needs the file for its
  // columns only, and ends after the first of the two master rows.
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1,\\N"}));
}

// --- bad input

struct StopCase {
  const char* name;
  QString xml;
  Table master;
  // May be empty for cases that fail on the columns of pin 1; the loop below then adds a list row
  // of its own.
  std::vector<Table> files;
  // One entry per file for the second column of the list, so it is filled only when `listHeader`
  // declares that column.
  QStringList extra;
  QString listHeader;
  QString message;  // the first level-1 message
};

TEST_F(JoinInputTest, BadInputStopsTheRun) {
  const QString xml = "<JoinInput keyA='k' keyBconstant='k'/>";
  const Table master("k:K sort=k:0", {"1", "2", "3"});
  // The table is built inside the test because the messages contain paths in this fixture's
  // directory. f0.rows and f1.rows are the names files() gives to the first and second table.
  const StopCase cases[] = {
      {"file column missing",
       "<JoinInput keyA='k' fileColumn='nope'/>",
       master,
       {},
       {},
       "filenames:U",
       "Column 'nope' not found on Pin 1."},
      {"key column missing",
       "<JoinInput keyA='k' constantKey='0'/>",
       master,
       {},
       {},
       "filenames:U",
       "Column 'keys' not found on Pin 1."},
      {"prefix column missing",
       "<JoinInput keyA='k' prefix='p'/>",
       master,
       {},
       {},
       "filenames:U",
       "Column 'p' not found on Pin 1."},
      {"partition column missing",
       "<JoinInput keyA='k' partition='p'/>",
       master,
       {},
       {},
       "filenames:U",
       "Column 'p' not found on Pin 1."},
      {"master not sorted on its key",
       xml,
       Table("k:K,v:U sort=v:A", {"1,a"}),
       {Table("k:K sort=k:0", {"1"})},
       {},
       "filenames:U",
       "ERROR: table on pin 0 is not sorted on column 'k'.\n"},
      {"file not sorted on its key",
       xml,
       master,
       {Table("k:K,v:U", {"1,a"})},
       {},
       "filenames:U",
       "ERROR: table on File '" + path("f0.rows") + "' is not sorted on column 'k'.\n"},
      {"file sorted the other way",
       xml,
       master,
       {Table("k:K sort=k:9", {"1"})},
       {},
       "filenames:U",
       "ERROR: Sort type on pin 0 and File '" + path("f0.rows") + "' do not match (0!=9).\n"},
      {"key meta-types differ",
       xml,
       master,
       {Table("k:U sort=k:0", {"1"})},
       {},
       "filenames:U",
       "ERROR: The meta-type of Master Key Column and Column 'k' do not match (K!=U)"},
      {"file key missing",
       "<JoinInput keyA='k' keyBconstant='id'/>",
       master,
       {Table("k:K sort=k:0", {"1"})},
       {},
       "filenames:U",
       "ERROR: key column 'id' in slave table on File '" + path("f0.rows") + "' not found.\n"},
      {"group files with different column counts",
       "<JoinInput keyA='k' keyBconstant='k' partition='p'/>",
       master,
       {Table("k:K,a:U sort=k:0", {"1,x"}), Table("k:K,a:U,b:U sort=k:0", {"2,y,z"})},
       {"a", "a"},
       "filenames:U,p:U",
       "joinInput: Error: the number of columns between file '" + path("f0.rows") + "' and file '" +
           path("f1.rows") + "' is different (2!=3)"},
      {"group files with different names",
       "<JoinInput keyA='k' keyBconstant='k' partition='p'/>",
       master,
       {Table("k:K,a:U sort=k:0", {"1,x"}), Table("k:K,b:U sort=k:0", {"2,y"})},
       {"a", "a"},
       "filenames:U,p:U",
       "joinInput: Error: column's name mismatch between file '" + path("f0.rows") +
           "'(column name 1 is: 'a') and file '" + path("f1.rows") + "'(column name 1 is: 'b')"},
      {"group files with different meta-types",
       "<JoinInput keyA='k' keyBconstant='k' partition='p'/>",
       master,
       {Table("k:K,a:U sort=k:0", {"1,x"}), Table("k:K,a:F sort=k:0", {"2,1.5"})},
       {"a", "a"},
       "filenames:U,p:U",
       "joinInput: Error: column's type mismatch between file '" + path("f0.rows") +
           "'(column 'a' is of type 'U') and file '" + path("f1.rows") +
           "'(column 'a' is of type 'F''')"},
      {"file rows that break the declared sort",
       xml,
       Table("k:K sort=k:0", {"1", "2", "3", "4"}),
       {Table("k:K,a:U sort=k:0", {"1,x", "3,y", "2,z"})},
       {},
       "filenames:U",
       "ERROR in 'JoinInput': file '" + path("f0.rows") +
           "' is not sorted on column 'k' as it declares (row 3).\n"},
      {"master rows that break the declared sort",
       xml,
       Table("k:K sort=k:0", {"1", "3", "2"}),
       {Table("k:K,a:U sort=k:0", {"1,x"})},
       {},
       "filenames:U",
       "ERROR in 'JoinInput': the table on pin 0 is not sorted on column 'k' as it declares "
       "(row 3).\n"},
  };
  // In the two cases with broken sorts the header declares a sort that the rows do not follow, so
  // the fault shows only while rows are read; with keys 1, 3, 2 it is reported at row 3, counting
  // from 1. The file case has a longer master, up to key 4, so that the merge must read past the
  // file's key 3.
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Table list = files(c.files, c.extra, c.listHeader);
    if (c.files.empty())
      list.addRow("\"" + path("none.rows") + "\"" + (c.listHeader.contains(',') ? ",x" : ""));
    Box box = Box::make<JoinInput>(c.xml);
    Result r = box.run({c.master, list});
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    // Must be fatal, since first() may not be called on an empty list. Only the first error is
    // compared, so further level-1 messages do not fail the case.
    ASSERT_FALSE(r.logTexts(1).isEmpty());
    EXPECT_EQ(r.logTexts(1).first().toStdString(), c.message.toStdString());
  }
}

TEST_F(JoinInputTest, DamagedFilesStopTheRun) {
  // A file of several blocks: one with every key, so that each block is read.
  Table table("k:K,a:U sort=k:0");
  Table master("k:K sort=k:0");
  for (int i = 0; i < 3000; ++i) {
    table.addRow(QString("%1,text%1").arg(i));
    master.addRow(QString::number(i));
  }
  const QString good = path("good.rows");
  // The default block of 1 MiB would hold all 3000 short rows at once. Blocks of 4096 bytes spread
  // them out, so that damage to one block leaves others readable.
  writeRowFile(good, table, 4096);
  QFile in(good);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QByteArray bytes = in.readAll();
  in.close();
  // Returns a value, so it can use EXPECT but not ASSERT. The QFile closes when the lambda ends,
  // which puts the content on disk before the box opens it.
  auto variant = [&](const QString& name, const QByteArray& content) {
    QFile out(path(name));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
    return path(name);
  };
  QByteArray flipped = bytes;
  // XOR with a non-zero value is sure to change the byte. It lies two thirds into the file, for
  // 30000 bytes at index 20000, so blocks before it stay intact.
  flipped[flipped.size() * 2 / 3] = static_cast<char>(flipped[flipped.size() * 2 / 3] ^ 0x55);
  const struct {
    const char* name;
    QString file;
    const char* firstWords;  // of the reader's message, which names the file
    // The truncated file and the text file are refused before a row comes out. The flipped byte is
    // noticed only when its block is reached, after rows of earlier blocks have been joined.
    bool rowsBefore;         // rows come out before the damaged block
  } cases[] = {
      {"truncated", variant("cut.rows", bytes.left(bytes.size() - 100)), "ERROR: row file '",
       false},
      {"not a row file", variant("text.rows", "k,a\n1,x\n"), "ERROR: '", false},
      {"a corrupted block", variant("flip.rows", flipped), "ERROR: row file '", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box = Box::make<JoinInput>("<JoinInput keyA='k' keyBconstant='k'/>");
    Result r = box.run({master, Table("filenames:U", {"\"" + c.file + "\""})});
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.hasError, 1);
    // Exactly one error is expected, and the size has to be checked fatally because the next lines
    // index the list.
    ASSERT_EQ(r.logTexts(1).size(), 1) << r.logTexts().join("|").toStdString();
    EXPECT_TRUE(r.logTexts(1)[0].startsWith(c.firstWords)) << r.logTexts(1)[0].toStdString();
    EXPECT_TRUE(r.logTexts(1)[0].contains(c.file));
    EXPECT_EQ(r.pin(0).rowCount() > 0, c.rowsBefore);
    EXPECT_LT(r.pin(0).rowCount(), 3000);
  }
  // Skipping corrupted blocks: a warning, and the rows of the other blocks.
  Box box = Box::make<JoinInput>("<JoinInput keyA='k' keyBconstant='k' skipCorruptedBlocks='1'/>");
  Result r = box.run({master, Table("filenames:U", {"\"" + path("flip.rows") + "\""})});
  EXPECT_EQ(r.hasError, 0);
  EXPECT_EQ(r.hasWarning, 1);
  // Each master row is kept even where its file row was lost, so the count stays at 3000 and the
  // loss shows as nulls.
  EXPECT_EQ(r.pin(0).rowCount(), 3000);
  int missing = 0;
  // Column 1 is the file's `a`, after the master key in column 0. Each null is a key whose row lay
  // in a skipped block.
  for (int i = 0; i < r.pin(0).rowCount(); ++i) missing += r.pin(0).u(i, 1).isNull();
  EXPECT_GT(missing, 0);
  // The upper limit checks that reading went on after the damaged block: at least two thirds of
  // the rows must still find their match.
  EXPECT_LT(missing, 1000);
}

TEST_F(JoinInputTest, SavesOnlyWhatDiffersFromTheDefaults) {
  // In the expected texts version and keyA are written even when keyA is empty. The second case
  // spells out default values, which must vanish on saving; the third gives each attribute another
  // value, so all are kept, and the ampersand must come back escaped.
  struct Case {
    const char* xml;
    const char* saved;
  } cases[] = {
      {"<JoinInput/>", "<JoinInput version='2.08' keyA=''/>\n"},
      {"<JoinInput keyA='k' fileColumn='filenames' keyBColumn='keys' constantKey='1' "
       "allowNullInput='1' skipCorruptedBlocks='0' doubleBuffering='0'/>",
       "<JoinInput version='2.08' keyA='k'/>\n"},
      {"<JoinInput keyA='k&amp;' prefixA='m' fileColumn='f' keyBconstant='b' keyBColumn='kc' "
       "prefix='p' partition='q' constantKey='0' allowNullInput='0' skipCorruptedBlocks='1' "
       "doubleBuffering='1'/>",
       "<JoinInput version='2.08' keyA='k&amp;' prefixA='m' fileColumn='f' keyBconstant='b'"
       " keyBColumn='kc' prefix='p' partition='q' constantKey='0' allowNullInput='0'"
       " skipCorruptedBlocks='1' doubleBuffering='1'/>\n"},
  };
  for (const Case& c : cases) lookup_checks::expectSavesAs<JoinInput>(c.xml, c.saved);
}

}  // namespace
