// How the boxes treat the paths they are given: a path through a regular file is reported as
// such, not as a missing directory.

#include <gtest/gtest.h>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

TEST(FilePathsTest, APathThroughARegularFileIsReportedAsSuch) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  dir.write("in.csv", "k\n1\n");
  const QString file = dir.path("in.csv");
  const struct {
    const char* what;
    const char* boxes;
  } cases[] = {
      {"ReadCSV", "<ReadCSV id='r' file='in.csv/x.csv'/><WriteCSV id='w' in='r' file='o.csv'/>"},
      {"WriteCSV",
       "<ReadCSV id='r' file='in.csv'/><WriteCSV id='w' in='r' file='in.csv/a/o.csv'/>"},
      {"ReadRows",
       "<ReadRows id='r' file='in.csv/x.rows'/><WriteRows id='w' in='r' file='o.rows'/>"},
      {"WriteRows",
       "<ReadCSV id='r' file='in.csv'/><WriteRows id='w' in='r' file='in.csv/o.rows'/>"},
      {"ReadSquareFiles",
       "<ReadSquareFiles id='r' fileName='in.csv/x.dat' widths='3'/>"
       "<WriteRows id='w' in='r' file='o.rows'/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QString graph = dir.write("g.xml", QString("<Graph>%1</Graph>").arg(c.boxes));
    const auto r = runKestrilo({"run", graph, "--quiet"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains(QString("'%1' is a file, not a directory").arg(file)))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("does not exist")) << r.err.toStdString();
    EXPECT_FALSE(dir.exists("o.csv") || dir.exists("o.rows"));
  }
  const auto r = runKestrilo({"run", dir.path("in.csv/g.xml")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(r.err.contains(QString("'%1' is a file, not a directory").arg(file)))
      << r.err.toStdString();
}

}  // namespace
