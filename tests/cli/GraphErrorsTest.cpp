// Graph mistakes through the kestrilo binary: each is refused before any row is read (exit 2),
// with a message naming the box and the attribute, and leaves no file behind.

#include <gtest/gtest.h>

#include <QDir>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

// A single table of faulty graphs is run against one small input, and each run must be refused
// with its own message. The fixture creates the input and an empty spill directory before the
// test, and after each run it lists whatever else has appeared in either place. Since all cases
// share the directory, a file left by one of them would also fail the cases after it.
class GraphErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    dir_.write("in.csv", "k,v\n1,a\n2,b\n");
    // This directory is handed to the runs as --temp-dir, which keeps spill files where leftovers
    // can see them.
    QDir(dir_.root()).mkdir("tmp");
  }
  // Files left in the scratch directory besides the input, the graph and the spill directory.
  QStringList leftovers() const {
    QStringList all =
        QDir(dir_.root()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    // The known names are removed before the contents of tmp are added, so a file in tmp that
    // happens to bear one of these names would still be reported.
    for (const char* known : {"in.csv", "g.xml", "tmp"}) all.removeAll(known);
    all += QDir(dir_.path("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    return all;
  }
  ScratchDir dir_;
};

TEST_F(GraphErrorsTest, MistakesAreGraphErrorsThatWriteNothing) {
  // The message is a fragment looked for anywhere in the error output, so it may stop before a
  // part that varies, such as the full path in the case of two sinks. That case names one file as
  // out.csv and ./out.csv, so comparing the attribute texts alone would not find the clash.
  const struct {
    const char* what;
    const char* boxes;
    const char* message;
  } cases[] = {
      {"a flag that does not parse",
       "<ReadCSV id='r' file='in.csv' skipBadLines='on'/><WriteCSV id='w' in='r' file='out.csv'/>",
       "box 'r' (ReadCSV): 'skipBadLines' must be 0 or 1, not 'on'"},
      {"a number that does not parse",
       "<ReadCSV id='r' file='in.csv' threads='abc'/><WriteCSV id='w' in='r' file='out.csv'/>",
       "box 'r' (ReadCSV): 'threads' must be a whole number"},
      {"a level that does not parse",
       "<ReadCSV id='r' file='in.csv'/><WriteRows id='w' in='r' file='out.rows' compress='abc'/>",
       "box 'w' (WriteRows): 'compress' must be a whole number from 0 to 9, not 'abc'"},
      {"a block size in another notation",
       "<ReadCSV id='r' file='in.csv'/><WriteRows id='w' in='r' file='out.rows' blockSize='1e6'/>",
       "box 'w' (WriteRows): 'blockSize' must be a whole number"},
      {"a bad separator",
       "<ReadCSV id='r' file='in.csv'/><WriteCSV id='w' in='r' file='out.csv' sep='::'/>",
       "box 'w' (WriteCSV): the separator '::' (the 'sep' attribute)"},
      {"an undefined variable in a file name",
       "<ReadCSV id='r' file='in.csv'/><WriteCSV id='w' in='r' file='${OUT}'/>",
       "box 'w' (WriteCSV): 'file' uses the variable 'OUT', not defined"},
      {"two sinks of one file",
       "<ReadCSV id='r' file='in.csv'/><WriteCSV id='w' in='r' file='out.csv'/>"
       "<WriteCSV id='v' in='r' file='./out.csv'/>",
       "box 'v' (WriteCSV) writes the file"},
      {"a parallel count past the bound",
       "<ReadCSV id='r' file='in.csv'/><Accumulator id='a' in='r' colAcc='k' parallel='100000'/>"
       "<WriteCSV id='w' in='a' file='out.csv'/>",
       "box 'a': 'parallel' must be a whole number from 1 to 256, not '100000'"},
      {"the largest parallel count",
       "<ReadCSV id='r' file='in.csv'/><InMemoryJoin id='a' in='r,r' mainKey='k' slaveKey='k' "
       "parallel='2147483647'/><WriteCSV id='w' in='a' file='out.csv'/>",
       "'parallel' must be a whole number from 1 to 256, not '2147483647'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The graph is rewritten for each case under the same name. File names inside it are relative,
    // and the graph lies next to in.csv.
    const QString graph = dir_.write("g.xml", QString("<Graph>%1</Graph>").arg(c.boxes));
    const auto r = runKestrilo({"run", graph, "--quiet", "--temp-dir", dir_.path("tmp")});
    EXPECT_EQ(r.exit, 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // Comparing with an empty list, rather than counting, makes a failure print the names of the
    // stray files.
    EXPECT_EQ(leftovers(), QStringList());
  }
}

}  // namespace
