// What kestrilo prints on stderr: every message with its level word, so that a script that
// searches for ERROR finds every error, and long values quoted in a message cut short.

#include <gtest/gtest.h>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

// Runs the kestrilo executable on small graphs written into a scratch directory and checks the
// stderr text that comes back. One test walks a table of failing runs and looks at the level word
// line by line; the other makes a column name of 100000 characters and checks that the message
// quoting it stays short. The CSV tables and the graph have to be on disk before the run starts,
// because the child process reads them from there.
TEST(MessagesTest, EveryErrorOnStderrSaysError) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  dir.write("orders.csv", "order,product\n1,a\n2,b\n");
  dir.write("codes.csv", "code\na\n");
  const struct {
    const char* what;
    QStringList args;
    QString graph;
  } cases[] = {
      {"an action's error without a level word",
       {"run", "--quiet"},
       "<Graph><ReadCSV id='o' file='orders.csv'/><ReadCSV id='c' file='codes.csv'/>"
       "<FilterOnKey id='f' in='o,c' slaveKey=''><i>product</i></FilterOnKey>"
       "<WriteCSV id='w' in='f' file='out.csv'/></Graph>"},
      {"an action's error with its own level word",
       {"run", "--quiet"},
       "<Graph><ReadCSV id='o' file='orders.csv'/>"
       "<Accumulator id='a' in='o' colAcc='none' colPartition='order' outColName='s'/>"
       "<WriteCSV id='w' in='a' file='out.csv'/></Graph>"},
      {"a graph error", {"run", "--quiet"}, "<Graph><Nope id='x'/></Graph>"},
      {"a usage error", {"run", "--no-such-option"}, "<Graph/>"},
      {"a missing input",
       {"describe"},
       "<Graph><ReadCSV id='o' file='none.csv'/><WriteCSV id='w' in='o' file='out.csv'/></Graph>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString graph = dir.write("g.xml", c.graph);
    QStringList args = c.args;
    // Index 1 is the place straight after the subcommand, so {"run", "--quiet"} becomes run, graph
    // path, --quiet.
    args.insert(1, graph);
    const auto r = runKestrilo(args);
    EXPECT_NE(r.exit, 0);
    const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
    // Without this stop, a failing run that printed nothing would pass the loop below with no line
    // checked.
    ASSERT_FALSE(lines.isEmpty());
    // Every line but the usage hint names its level, once.
    for (const QString& line : lines) {
      if (line.startsWith("Try 'kestrilo")) continue;
      EXPECT_TRUE(line.contains("ERROR") || line.contains("WARNING")) << line.toStdString();
      // Counting the word with its colon catches a level word put in front of a message that
      // already has its own, which would give 2.
      EXPECT_LE(line.count("ERROR:"), 1) << line.toStdString();
    }
  }
}

TEST(MessagesTest, AHugeValueInAMessageIsCut) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString name(100000, 'n');
  dir.write("in.csv", "k\n1\n");
  const QString graph = dir.write(
      "g.xml", QString("<Graph><ReadCSV id='r' file='in.csv'/><Sort id='s' in='r' by='%1:0'/>"
                       "<WriteCSV id='w' in='s' file='out.csv'/></Graph>")
                   .arg(name));
  const auto r = runKestrilo({"run", graph, "--quiet"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(r.err.contains("ERROR")) << r.err.left(300).toStdString();
  EXPECT_TRUE(r.err.contains("... (100000 characters)")) << r.err.left(300).toStdString();
  // The limit holds for the whole of stderr, so the long name cannot appear in full in some other
  // line either.
  EXPECT_LT(r.err.size(), 2000);
}

}  // namespace
