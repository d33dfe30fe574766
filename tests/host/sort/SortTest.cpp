// The Sort box through the action harness (rows one at a time): every order against the model
// of SortModel.h, in memory and with spills, the input patterns that break sorts, settings,
// failures and what a run leaves behind.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <random>

#include "host/boxes/Sort.h"
#include "host/csv/RowSortCheck.h"
#include "tests/harness/ActionHarness.h"
#include "tests/host/sort/SortModel.h"

using harness::Box;
using harness::Result;
using harness::Table;
using sort_test::ModelKey;

namespace {

// Most tests build a Sort from its XML attributes with box(), run it on a table through the
// harness and compare the output pin with modelSorted() on the same table. modelKeys() turns the
// 'by' text of the box into the model's keys, so both sides work from one setting. The spill
// directory belongs to the fixture, which lets a test look for leftovers once the run is over.
class SortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(spill_.isValid()); }

  // The attributes are pasted into the XML as they are, so their values need single quotes.
  Box box(const QString& attributes) {
    Box b = Box::make<Sort>("<Sort id='s' " + attributes + "/>");
    b.globals().tempDirectory = spill_.path();
    return b;
  }
  // Sees only files that have a name; a deleted file that is still open does not show up here.
  QStringList filesLeft() const {
    return QDir(spill_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
  }

  QTemporaryDir spill_;
};

// The keys of a `by` text, resolved on the table's columns.
std::vector<ModelKey> modelKeys(const Table& table, const QString& by) {
  // "c1:9" becomes column 1, that column's type and '9'. The text must be well formed, with names
  // the table has: an entry without an order would fail at at(0), and variables are not expanded.
  std::vector<ModelKey> keys;
  for (const QString& entry : by.split(',')) {
    const int column = table.meta().indexOf(entry.section(':', 0, 0));
    keys.push_back(ModelKey{column, table.meta().metas[column].type,
                            entry.section(':', 1, 1).at(0).toLatin1()});
  }
  return keys;
}

// The rows follow the pin's declared sort as the engine checks it (host/csv/RowSortCheck.h).
::testing::AssertionResult passesTheSortCheck(const harness::PinOutput& pin) {
  // The check is set up from the sort the output pin declares, not from the keys the test asked
  // for, so a wrong declaration shows up as well as a wrong order.
  kestrilo::csv::RowSortCheck check;
  if (Status s = check.init(pin.meta.metas, pin.meta.sorts); !s.isOk())
    return ::testing::AssertionFailure() << s.message().toStdString();
  std::vector<const char*> values;
  for (int r = 0; r < pin.rowCount(); ++r) {
    values.clear();
    for (const std::string& v : pin.values[r]) values.push_back(v.data());
    // A negative result means the row is in order. Rows must be given in output order.
    if (check.check(values.data()) >= 0)
      return ::testing::AssertionFailure()
             << "row " << r << " (" << pin.rows[r].toStdString() << ") breaks the declared sort";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(SortTest, EveryOrderAndSeveralKeysMatchTheModelInMemoryAndWithSpills) {
  struct Case {
    const char* types;
    const char* by;
  } cases[] = {
      {"K", "c0:0"},
      {"K", "c0:9"},
      {"K", "c0:A"},
      {"K", "c0:Z"},
      {"K", "c0:I"},
      {"K", "c0:D"},
      {"F", "c0:0"},
      {"F", "c0:9"},
      {"F", "c0:I"},
      {"F", "c0:D"},
      {"U", "c0:0"},
      {"U", "c0:9"},
      {"U", "c0:A"},
      {"U", "c0:Z"},
      {"U", "c0:I"},
      {"U", "c0:D"},
      {"KU", "c0:0,c1:A"},
      {"UK", "c0:A,c1:9"},  // a key after a text: decided by the tail
      {"UFK", "c0:Z,c1:0,c2:I"},
      {"KKK", "c2:D,c0:A,c1:0"},
      {"FU", "c1:9,c0:D"},
      {"UU", "c0:A,c1:Z"},
      {"UU", "c1:0,c0:I"},
      // Six alphabetic K keys fill the key bytes; the seventh is compared in the tail.
      {"KKKKKKK", "c0:A,c1:Z,c2:A,c3:Z,c4:A,c5:Z,c6:0"},
  };
  // Each case gets a table of its own, the same in every test run. Adding a case in the middle
  // changes the tables of those after it.
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.types) + " by " + c.by);
    const Table input = sort_test::randomTable(c.types, 700, seed++);
    const QStringList expected = sort_test::modelSorted(input, modelKeys(input, c.by));
    // Both settings sort the same table, so the expected rows are worked out once.
    for (const char* memory : {"", "memory='16K'"}) {
      SCOPED_TRACE(memory);
      Box b = box(QString("by='%1' %2").arg(c.by, memory));
      Result r = b.run({input});
      ASSERT_FALSE(r.hasError) << r.logTexts().join("").toStdString();
      EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
      if (std::strlen(memory) > 0) {
        // Guards the test itself: if the rows fitted into memory, the second round would only
        // repeat the first.
        EXPECT_GT(b.as<Sort>().spilledRuns(), 1);
      }
      // Under '9' a NaN other than the default one fails any check of the order.
      if (!(QString(c.by).contains(":9") && QString(c.types).contains('F'))) {
        // The condition looks at the texts as a whole, so 'FU' by c1:9,c0:D is left out too,
        // although its '9' is on the text column.
        EXPECT_TRUE(passesTheSortCheck(r.pin(0)));
      }
      EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
    }
  }
}

TEST_F(SortTest, OutputDeclaresTheSortAndKeepsTheColumns) {
  Box b = box("by='amount:9,name:A'");
  // The input's own declared sort on id must give way to the new one. Amount 2 comes first under
  // '9'; the two rows with 1.5 are then ordered by name, a before b, against their input order.
  Result r = b.run({Table("name:U,amount:F,id:K sort=id:0", {"b,1.5,1", "a,1.5,2", "c,2,3"})});
  ASSERT_FALSE(r.hasError);
  EXPECT_EQ(r.pin(0).header(), "name:U,amount:F,id:K sort=amount:9,name:A");
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"c,2,3", "a,1.5,2", "b,1.5,1"}));
}

TEST_F(SortTest, InputPatternsThatBreakSorts) {
  const char* types = "KU";
  const QString by = "c0:0,c1:A";
  const Table random = sort_test::randomTable(types, 900, 77);
  const QStringList sorted = sort_test::modelSorted(random, modelKeys(random, by));
  QStringList reversed = sorted;
  std::reverse(reversed.begin(), reversed.end());
  QStringList equal;
  // With all keys equal the output must be the input, row for row; the last column shows any
  // exchange.
  for (int i = 0; i < 900; ++i) equal << QString("7,same,%1").arg(i);
  // Must match the header randomTable() makes for "KU", since the rows of two of the cases come
  // from there.
  const QString header = "c0:K,c1:U,n:K";
  struct Case {
    const char* name;
    Table input;
  } cases[] = {
      {"sorted", Table(header, sorted)},
      {"reversed", Table(header, reversed)},
      {"all keys equal", Table(header, equal)},
      {"one row", Table(header, {"5,x,0"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked out anew for each input: rows with equal keys keep their input order, so the reversed
    // table does not sort to the same rows as the sorted one.
    const QStringList expected = sort_test::modelSorted(c.input, modelKeys(c.input, by));
    for (const char* memory : {"", "memory='16K'"}) {
      SCOPED_TRACE(memory);
      Result r = box(QString("by='%1' %2").arg(by, memory)).run({c.input});
      ASSERT_FALSE(r.hasError) << r.logTexts().join("").toStdString();
      EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    }
  }
}

TEST_F(SortTest, ManyRunsAndMergePassesGiveTheInMemoryOrder) {
  const Table input = sort_test::randomTable("KUF", 6000, 2026);
  const QString by = "c1:A,c0:9,c2:0";
  Box inMemory = box("by='" + by + "'");
  Result whole = inMemory.run({input});
  ASSERT_FALSE(whole.hasError);
  // Confirms that this run really is the in-memory reference the spilled runs are held against.
  EXPECT_EQ(inMemory.as<Sort>().spilledRuns(), 0);
  EXPECT_TRUE(harness::sameRows(whole.pin(0), sort_test::modelSorted(input, modelKeys(input, by))));
  // The thread count and the compression of spills may change how the work is done but not one row
  // of the result.
  for (const char* settings :
       {"memory='16K'", "memory='16K' threads='1'", "memory='20K' threads='3' spillCompress='1'"}) {
    SCOPED_TRACE(settings);
    Box spilling = box("by='" + by + "' " + settings);
    Result r = spilling.run({input});
    ASSERT_FALSE(r.hasError) << r.logTexts().join("").toStdString();
    EXPECT_GE(spilling.as<Sort>().spilledRuns(), 10);
    // Ten runs or more are meant to need at least one merge pass; a smaller table might no longer
    // reach that code.
    EXPECT_GE(spilling.as<Sort>().mergePasses(), 1);
    EXPECT_EQ(r.pin(0).rows, whole.pin(0).rows);
    EXPECT_TRUE(filesLeft().isEmpty()) << filesLeft().join(' ').toStdString();
  }
}

TEST_F(SortTest, RowsLargerThanAChunkGetAChunkOfTheirOwn) {
  std::mt19937 rng(12);
  QStringList rows;
  for (int i = 0; i < 60; ++i) {
    // Rows 0, 7, 14 up to 56, nine of the 60, get at least 20,000 UTF-16 units, 40,000 bytes, more
    // than the whole 16K budget. The others stay below 20 units.
    const int units =
        i % 7 == 0 ? 20000 + static_cast<int>(rng() % 5000) : static_cast<int>(rng() % 20);
    // Each text repeats a single letter, so long texts of the same letter, as in rows 0, 21 and
    // 42, agree for at least 20,000 units and differ only in length.
    rows << QString("%1,%2,%3").arg(rng() % 10).arg(QString(units, QChar(u'a' + i % 3))).arg(i);
  }
  const Table input("k:K,t:U,n:K", rows);
  const QString by = "t:Z,k:0";
  for (const char* memory : {"", "memory='16K'"}) {
    SCOPED_TRACE(memory);
    Result r = box(QString("by='%1' %2").arg(by, memory)).run({input});
    ASSERT_FALSE(r.hasError) << r.logTexts().join("").toStdString();
    EXPECT_TRUE(harness::sameRows(r.pin(0), sort_test::modelSorted(input, modelKeys(input, by))));
  }
}

TEST_F(SortTest, EmptyInputGivesNothingAndADescriptionPassOneRow) {
  Result empty = box("by='k:0' memory='16K'").run({Table("k:K,t:U")});
  EXPECT_FALSE(empty.hasError);
  EXPECT_EQ(empty.pin(0).rowCount(), 0);
  // A pin's description arrives with its first row: no row, no description.
  EXPECT_FALSE(empty.pin(0).described);

  harness::RunOptions describeOnly;
  // Without a full computation the sort gives one row, enough to carry the header with the
  // declared sort to the pin.
  describeOnly.mustComputeFull = false;
  Result described = box("by='t:Z'").run({Table("k:K,t:U", {"2,b", "1,a"})}, describeOnly);
  EXPECT_FALSE(described.hasError);
  EXPECT_EQ(described.pin(0).header(), "k:K,t:U sort=t:Z");
  EXPECT_EQ(described.pin(0).rowCount(), 1);
}

TEST_F(SortTest, KeysTheInputCannotHaveStopTheRun) {
  struct Case {
    const char* by;
    const char* message;
  } cases[] = {
      {"k:0,missing:A",
       "ERROR in 'Sort': the column 'missing' of 'by' is not on the input (its columns: k, "
       "amount, t).\n"},
      {"amount:A",
       "ERROR in 'Sort': 'by' entry 'amount:A': the order 'A' cannot apply to a column of "
       "meta-type 'F'.\n"},
      {"k:0,amount:Z",
       "ERROR in 'Sort': 'by' entry 'amount:Z': the order 'Z' cannot apply to a column of "
       "meta-type 'F'.\n"},
  };
  // These settings are well formed and fail only against the columns of the input. In the last
  // case the first key is good, so the entries after it must be checked too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.by);
    Result r = box(QString("by='%1'").arg(c.by)).run({Table("k:K,amount:F,t:U", {"1,2,x"})});
    EXPECT_TRUE(r.hasError);
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_TRUE(r.logged(1, c.message)) << r.logTexts().join("").toStdString();
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
}

TEST_F(SortTest, SettingsThatCannotWorkAreRefusedBeforeAnyRow) {
  struct Case {
    const char* attributes;
    const char* message;
  } cases[] = {
      {"", "'by' names no key"},
      {"by='k'", "'by' entry 'k' is not of the form name:order (0, 9, A, Z, I or D)"},
      {"by='k:X'", "'by' entry 'k:X': the order must be one of 0, 9, A, Z, I, D"},
      {"by='k:0' memory='1K'", "'memory' must be a number of bytes of at least 16K"},
      {"by='k:0' memory='lots'", "not 'lots'"},
      {"by='k:0' memory='99999999999G'", "not '99999999999G'"},
      {"by='k:0' threads='-1'", "'threads' must be 0 (automatic) to 256, not -1"},
      {"by='k:0' spillCompress='10'", "'spillCompress' must be 0 (raw) to 9, not 10"},
  };
  // 1K is 1024 bytes, below the 16,384 required. 99999999999G is about 1.07e20 bytes, more than 64
  // bits can hold, and must be refused rather than wrap round to a smaller number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Box b = box(c.attributes);
    Status s = b.as<Sort>().checkSettings();
    EXPECT_FALSE(s.isOk());
    EXPECT_TRUE(s.message().contains(c.message)) << s.message().toStdString();
    // The same settings must also stop a real run, at its start and with a single error in the
    // log.
    Result r = b.run({Table("k:K", {"1"})});
    EXPECT_TRUE(r.initFailed);
    EXPECT_EQ(r.logTexts(1).size(), 1);
    EXPECT_TRUE(r.logTexts(1).join("").startsWith("ERROR in 'Sort': "))
        << r.logTexts().join("").toStdString();
  }
  // The counterpart: valid settings, with the unit in lower case, pass the same check.
  EXPECT_TRUE(box("by='k:0' memory='64k' threads='2'").as<Sort>().checkSettings().isOk());
}

TEST_F(SortTest, MemoryTakesBytesAndUnits) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {{"65536", 65536},
               {"64K", 65536},
               {"64k", 65536},
               {" 3 M ", 3u << 20},
               {"2G", std::uint64_t{2} << 30}};
  for (const Case& c : cases) {
    // Starts at 0, which no case expects, so a parse that reports success without storing a number
    // is caught.
    std::uint64_t bytes = 0;
    EXPECT_TRUE(Sort::parseMemory(c.text, &bytes)) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  // A number is required, and it must be whole and without a sign; the unit is a single letter,
  // and T is not among those taken.
  for (const char* bad : {"", "K", "1.5M", "-4K", "4KB", "1T"}) {
    std::uint64_t bytes = 0;
    EXPECT_FALSE(Sort::parseMemory(bad, &bytes)) << bad;
  }
  EXPECT_GT(Sort::defaultMemory(), 0u);
}

TEST_F(SortTest, SavesWhatDiffersFromTheDefaults) {
  // Settings left at their defaults are not written, but the version is.
  EXPECT_EQ(box("by='k:0'").saved(), "<Sort id='s' version='1' by='k:0'/>\n");
  // Variables must be saved as references, not as their values. The comparison is on the exact
  // text, so the order of the attributes counts as well.
  const QString full =
      "<Sort id='s' version='1' by='${KEY}:A,t:Z' memory='${MEM}' threads='3' "
      "spillCompress='6'/>\n";
  Box b = Box::make<Sort>(full);
  EXPECT_EQ(b.saved(), full);
  EXPECT_TRUE(b.constructionLog().empty());
}

TEST_F(SortTest, SettingsExpandTheGraphsVariables) {
  Box b = box("by='${KEY}:9' memory='${MEM}'");
  // Set after the box is built, so the settings must be expanded when they are used, not in the
  // constructor.
  b.setVariable("KEY", "c0");
  b.setVariable("MEM", "16K");
  EXPECT_TRUE(b.as<Sort>().checkSettings().isOk());
  const Table input = sort_test::randomTable("K", 800, 9);
  Result r = b.run({input});
  ASSERT_FALSE(r.hasError) << r.logTexts().join("").toStdString();
  EXPECT_GT(b.as<Sort>().spilledRuns(), 1);
  // The model gets the expanded key, as modelKeys() knows nothing of variables.
  EXPECT_TRUE(harness::sameRows(r.pin(0), sort_test::modelSorted(input, modelKeys(input, "c0:9"))));
}

TEST_F(SortTest, IsNotRunInParallelInstances) {
  Box b = box("by='k:0'");
  // Starts as true, so only an answer from the box can turn it to false.
  bool canRun = true;
  b.action().canRunInParallel("k", &canRun);
  EXPECT_FALSE(canRun);
}

// The spill directory is checked before any box starts, so one that cannot be used stops the
// run there, with the runner's message.
TEST_F(SortTest, ASpillDirectoryThatCannotBeUsedStopsTheRun) {
  const Table input = sort_test::randomTable("KU", 3000, 5);
  const QString file = spill_.filePath("a-file");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // One directory does not exist, nor does its parent; the other path is an ordinary file.
  for (const QString& directory : {spill_.filePath("missing/deeper"), file}) {
    SCOPED_TRACE(directory.toStdString());
    Box b = Box::make<Sort>("<Sort id='s' by='c1:A' memory='16K'/>");
    b.globals().tempDirectory = directory;
    Result r = b.run({input});
    // The message is looked for in the result's failure text, not in the box's log.
    EXPECT_TRUE(r.failure.startsWith(QString("cannot keep spill files in '%1'").arg(directory)))
        << r.failure.toStdString();
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.pin(0).rowCount(), 0);
  }
}

// A spill directory on a small tmpfs: the disk fills while runs spill.
TEST_F(SortTest, AFullSpillDiskStopsTheRunAndLeavesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  QTemporaryDir mountPoint;
  ASSERT_TRUE(mountPoint.isValid());
  const QByteArray where = QFile::encodeName(mountPoint.path());
  if (::mount("tmpfs", where.constData(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // 16 bytes of K and F values a row make 320,000 bytes before any text, more than the 262,144 of
  // the tmpfs.
  const Table input = sort_test::randomTable("KUF", 20000, 11);
  Box b = Box::make<Sort>("<Sort id='s' by='c1:A' memory='64K'/>");
  b.globals().tempDirectory = mountPoint.path();
  Result r = b.run({input});
  // Listed before the unmount: afterwards the path shows the empty directory underneath, and the
  // check for leftovers would hold whatever the box had left.
  const QStringList left =
      QDir(mountPoint.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
  ::umount(where.constData());
  // The checks wait until the tmpfs is unmounted, and nothing between mount and unmount returns
  // early, so a failing check does not leave it mounted.
  EXPECT_TRUE(r.hasError);
  const QString log = r.logTexts(1).join("");
  EXPECT_TRUE(log.startsWith("ERROR in 'Sort': cannot write row file '" + mountPoint.path()))
      << log.toStdString();
  EXPECT_TRUE(log.contains("No space left on device")) << log.toStdString();
  EXPECT_EQ(r.pin(0).rowCount(), 0);
  EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

}  // namespace
