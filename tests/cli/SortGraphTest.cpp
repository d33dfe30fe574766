// Sort end to end through the kestrilo binary: unsorted CSV files sorted and joined, a sorted
// output that the reader's sort check accepts, describe and actions, bad settings and bad
// disks with their exit status, and nothing left behind.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <map>
#include <random>

#include "tests/cli/KestriloProcess.h"

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

namespace {

// One order as written to orders.csv. The texts are kept exactly as they go into the file, so the
// expected output can be put together from them without formatting a number again; the key is
// numeric because the model sorts by it.
struct Order {
  unsigned key;
  QString item;
  QString amount;
};

// Orders with repeated keys and customers with unique ones, both in no order.
void makeTables(int orders, QString* ordersCsv, QString* customersCsv, std::vector<Order>* rows,
                std::map<unsigned, QString>* customers) {
  // A fixed seed gives the same order rows on each run, so a failure can be repeated.
  std::mt19937 rng(20261225);
  *ordersCsv = "key,item,amount\n";
  for (int i = 0; i < orders; ++i) {
    // With 5000 orders over keys 0 to 399, a key has about twelve orders. The item holds the row
    // number, so two orders with equal keys that changed places show up in the output; its é takes
    // the text outside ASCII.
    Order o{static_cast<unsigned>(rng() % 400), QString("item%1é").arg(i),
            QString::number(rng() % 1000) + ".5"};
    rows->push_back(o);
    *ordersCsv += QString("%1,%2,%3\n").arg(o.key).arg(o.item, o.amount);
  }
  std::vector<unsigned> keys;
  // Steps of 1 to 3 leave gaps between the customer keys, so that some orders find no customer in
  // the join.
  for (unsigned k = 0; k < 400; k += 1 + rng() % 3) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  *customersCsv = "key,name\n";
  // The map gets the same name as the CSV row, for the model to look up by key later.
  for (unsigned k : keys) {
    (*customers)[k] = QString("name %1 ü").arg(k);
    *customersCsv += QString("%1,%2\n").arg(k).arg((*customers)[k]);
  }
}

// Two sorts feed one join, both with the same extra settings. sortSettings is pasted into the
// elements as raw attribute text, so it must be well-formed XML; an empty text leaves the defaults
// in force. The prefix for the second input is what turns its column name into customer_name in
// the output.
QString graphText(const QString& sortSettings) {
  return "<Graph>\n"
         "  <ReadCSV id='orders' file='orders.csv' columns='key:K,item:U,amount:F'/>\n"
         "  <ReadCSV id='customers' file='customers.csv' columns='key:K,name:U'/>\n"
         "  <Sort id='ordersByKey' in='orders' by='key:0' " +
         sortSettings +
         "/>\n"
         "  <Sort id='customersByKey' in='customers' by='key:0' " +
         sortSettings +
         "/>\n"
         "  <Join id='join' in='ordersByKey,customersByKey' joinMode='0' keyA='key'>\n"
         "    <SlaveKeys><i>key</i></SlaveKeys>\n"
         "    <Prefixes><i/><i>customer_</i></Prefixes>\n"
         "  </Join>\n"
         "  <WriteCSV id='out' in='join' file='out.csv'/>\n"
         "</Graph>\n";
}

// The joined output must equal a model computed in memory, byte order of rows included. As the
// model's sort is stable, orders with equal keys have to come out in the order in which they were
// read.
TEST(SortGraphTest, UnsortedFilesSortedAndJoinedMatchTheModel) {
  ScratchDir dir;
  QString orders, customers;
  std::vector<Order> rows;
  std::map<unsigned, QString> names;
  makeTables(5000, &orders, &customers, &rows, &names);
  dir.write("orders.csv", orders);
  dir.write("customers.csv", customers);
  // The model: a stable sort on the key, then each order with its customer.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Order& a, const Order& b) { return a.key < b.key; });
  QString expected = "key,item,amount,customer_name\n";
  // An order whose key has no customer keeps its row and ends in an empty field, as in
  // "5,item7é,12.5,". Asking count() first keeps operator[] from adding such a key to the map.
  for (const Order& o : rows)
    expected += QString("%1,%2,%3,%4\n")
                    .arg(o.key)
                    .arg(o.item, o.amount, names.count(o.key) ? names[o.key] : QString());
  // The second round sorts with the smallest memory the box accepts. The rows do not fit in it:
  // 5000 keys of four bytes already take 20000 bytes, more than 16K. Both rounds must give the
  // same output.
  for (const char* settings : {"", "memory='16K'"}) {
    SCOPED_TRACE(settings);
    // Without this, the second round could pass on the output that the first one left.
    QFile::remove(dir.path("out.csv"));
    ProcessResult r = runKestrilo(
        {"run", dir.write("g.xml", graphText(settings)), "--quiet", "--temp-dir", dir.root()});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(dir.read("out.csv"), expected);
    // The scratch directory is the spill directory as well, so a leftover of the run would lie
    // beside the CSV files.
    EXPECT_EQ(QDir(dir.root()).entryList({"kestrilo-run-*"}, QDir::AllEntries).size(), 0);
  }
}

// Two runs in a row: the first writes a sorted file, the second reads it back with a declared sort
// and must accept or refuse that declaration. The reader thus checks the order independently of
// the box that made it.
TEST(SortGraphTest, ASortedOutputPassesTheReadersCheckOfItsSort) {
  ScratchDir dir;
  std::mt19937 rng(7);
  QString csv = "k,name\n";
  // 4000 rows over 50 keys give about 80 rows for a key, so the second sort column decides much of
  // the order and a wrong claim about it cannot go unnoticed.
  for (int i = 0; i < 4000; ++i)
    csv += QString("%1,%2\n").arg(rng() % 50).arg(QString("n%1").arg(rng() % 300) + "日");
  dir.write("in.csv", csv);
  dir.write("sort.xml",
            "<Graph>\n"
            "  <ReadCSV id='in' file='in.csv' columns='k:K,name:U'/>\n"
            "  <Sort id='s' in='in' by='k:9,name:A' memory='16K'/>\n"
            "  <WriteCSV id='out' in='s' file='sorted.csv'/>\n"
            "</Graph>\n");
  ProcessResult sorted = runKestrilo({"run", dir.path("sort.xml"), "--quiet"});
  ASSERT_EQ(sorted.exit, 0) << sorted.err.toStdString();
  // A declared sort passes when the file's real order implies it. The file is in order k:9,name:A,
  // so its first part k:9 alone holds too; k:0 contradicts the first column, and name:Z
  // contradicts the order of names among equal keys.
  struct Case {
    const char* sort;
    int exit;
  } cases[] = {{"k:9,name:A", 0}, {"k:9", 0}, {"k:0", 1}, {"k:9,name:Z", 1}};
  // The sorted file stays as it is through the loop; check.xml and copy.csv are written anew for a
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    dir.write("check.xml", QString("<Graph>\n"
                                   "  <ReadCSV id='in' file='sorted.csv' columns='k:K,name:U' "
                                   "sort='%1'/>\n"
                                   "  <WriteCSV id='out' in='in' file='copy.csv'/>\n"
                                   "</Graph>\n")
                               .arg(c.sort));
    ProcessResult check = runKestrilo({"run", dir.path("check.xml"), "--quiet"});
    EXPECT_EQ(check.exit, c.exit) << check.err.toStdString();
  }
}

// The sort order that describe prints comes from the box's settings: the input rows are in another
// order and are not sorted for it.
TEST(SortGraphTest, DescribeShowsTheSortAndActionsListTheBox) {
  ScratchDir dir;
  dir.write("in.csv", "k,name,x\n2,b,1.5\n1,a,2\n");
  dir.write("g.xml",
            "<Graph>\n"
            "  <ReadCSV id='in' file='in.csv' columns='k:K,name:U,x:F'/>\n"
            "  <Sort id='s' in='in' by='name:Z,k:I'/>\n"
            "  <WriteCSV id='out' in='s' file='out.csv'/>\n"
            "</Graph>\n");
  ProcessResult described = runKestrilo({"describe", dir.path("g.xml")});
  ASSERT_EQ(described.exit, 0) << described.err.toStdString();
  EXPECT_TRUE(described.out.contains("s (Sort)\n  pin 0: k:K, name:U, x:F  sorted name:Z, k:I\n"))
      << described.out.toStdString();
  // Describing a graph must not run it, so its output file may not appear.
  EXPECT_FALSE(dir.exists("out.csv"));

  ProcessResult actions = runKestrilo({"actions"});
  ASSERT_EQ(actions.exit, 0);
  // The expected line is built with the widths of the listing: a positive width aligns right and a
  // negative one left. "-" thus ends in column 5, and "Sort" is padded with blanks to 22
  // characters.
  EXPECT_TRUE(actions.out.contains(
      QString("%1  %2  %3  %4\n").arg("-", 5).arg("Sort", -22).arg(1, 2).arg(1, 3)))
      << actions.out.toStdString();
}

// Exit 2 goes with a setting that is wrong by itself, such as an unknown order letter or too
// little memory. Exit 1 goes with one that only the input's columns or the disk can show to be
// wrong.
TEST(SortGraphTest, BadSettingsAndSpillDirectoriesStopWithTheirExitStatus) {
  ScratchDir dir;
  QString csv = "k,x\n";
  // 7919 shares no factor with 1000, so the keys run through all of 0 to 999 in a scattered order
  // (0, 919, 838 and so on) and repeat after 1000 rows: three rows for a key.
  for (int i = 0; i < 3000; ++i) csv += QString("%1,%2.5\n").arg((i * 7919) % 1000).arg(i);
  dir.write("in.csv", csv);
  // sort is the raw attribute text of the Sort box, extra is added to the command line, and
  // message is a part that the error output must contain.
  struct Case {
    const char* name;
    QString sort;
    QStringList extra;
    int exit;
    QString message;
  } cases[] = {
      {"unknown column",
       "by='nope:0'",
       {},
       1,
       "s: ERROR in 'Sort': the column 'nope' of 'by' is not on the input (its columns: k, x)."},
      {"unknown order letter",
       "by='k:X'",
       {},
       2,
       "g.xml:3: box 's' (Sort): 'by' entry 'k:X': the order must be one of 0, 9, A, Z, I, D"},
      {"order the meta-type cannot have",
       "by='x:A'",
       {},
       1,
       "s: ERROR in 'Sort': 'by' entry 'x:A': the order 'A' cannot apply to a column of "
       "meta-type 'F'."},
      {"memory too small",
       "by='k:0' memory='1K'",
       {},
       2,
       "box 's' (Sort): 'memory' must be a number of bytes of at least 16K"},
      {"missing spill directory",
       "by='k:0' memory='16K'",
       {"--temp-dir", dir.path("no/such/dir")},
       1,
       "cannot keep spill files in '" + dir.path("no/such/dir") + "': it does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Sort box has to stay on the third line of the document, since one of the expected
    // messages begins with g.xml:3.
    dir.write("g.xml",
              "<Graph>\n"
              "  <ReadCSV id='in' file='in.csv' columns='k:K,x:F'/>\n"
              "  <Sort id='s' in='in' " +
                  c.sort +
                  "/>\n"
                  "  <WriteCSV id='out' in='s' file='out.csv'/>\n"
                  "</Graph>\n");
    ProcessResult r = runKestrilo(QStringList{"run", dir.path("g.xml"), "--quiet"} + c.extra);
    EXPECT_EQ(r.exit, c.exit) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_FALSE(dir.exists("out.csv"));
  }
}

// A file size limit (ulimit -f, SIGXFSZ ignored) makes spill writes fail as a full disk does.
TEST(SortGraphTest, ASpillThatCannotBeWrittenStopsTheRunAndLeavesNoFile) {
  ScratchDir dir;
  QString csv = "k,t\n";
  // 7919 is odd and so shares no factor with 65536: the 60000 keys all differ. The largest
  // product, 59999 * 7919, is about 475 million and still fits an int.
  for (int i = 0; i < 60000; ++i) csv += QString("%1,text %2\n").arg((i * 7919) % 65536).arg(i);
  dir.write("in.csv", csv);
  // The directory must exist beforehand, or the run would stop at the missing directory and not
  // reach a write that fails.
  ASSERT_TRUE(QDir(dir.root()).mkdir("spills"));
  dir.write("g.xml",
            "<Graph>\n"
            "  <ReadCSV id='in' file='in.csv' columns='k:K,t:U'/>\n"
            "  <Sort id='s' in='in' by='t:Z' memory='1M'/>\n"
            "  <WriteCSV id='out' in='s' file='out.csv'/>\n"
            "</Graph>\n");
  // The shell sets the limit and then replaces itself by kestrilo, so the exit code read below is
  // kestrilo's own. An ignored signal stays ignored across exec; a write beyond the limit of 51200
  // bytes then returns an error instead of killing the process. in.csv is larger but was written
  // before, outside the limit.
  QProcess process;
  // 100 blocks of 512 bytes per file: less than one spilled run, more than the output's head.
  process.start("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 100; exec \"$0\" \"$@\"",
                            kestrilo_cli_test::kestriloBinary(), "run", dir.path("g.xml"),
                            "--quiet", "--temp-dir", dir.path("spills")});
  ASSERT_TRUE(process.waitForFinished(60000));
  const QString err = QString::fromUtf8(process.readAllStandardError());
  EXPECT_EQ(process.exitCode(), 1) << err.toStdString();
  // The text stops after the directory because the name of the row file that follows is not known
  // here.
  EXPECT_TRUE(err.contains("s: ERROR in 'Sort': cannot write row file '" + dir.path("spills")))
      << err.toStdString();
  EXPECT_TRUE(err.contains("File too large")) << err.toStdString();
  EXPECT_FALSE(dir.exists("out.csv"));
  // The directory itself belongs to the test and stays; it must be empty.
  EXPECT_TRUE(
      QDir(dir.path("spills")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

}  // namespace
