// A graph run end to end: two sorted CSV files joined in mode 2 (full outer, first match) and
// written back, exact against a stored expected file.

#include <gtest/gtest.h>

#include <QFile>

#include "tests/cli/KestriloProcess.h"

namespace {

const QString kData = QString(KESTRILO_SOURCE_DIR) + "/tests/cli/data/join";

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::readTextFile;
using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

TEST(JoinGraphTest, FullOuterJoinOfTwoSortedCsvFiles) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.path("joined.csv");
  ProcessResult r = runKestrilo({"run", kData + "/graph.xml", "-D", "OUT=" + out, "--quiet"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_EQ(readTextFile(out).toStdString(), readTextFile(kData + "/expected.csv").toStdString());
}

TEST(JoinGraphTest, UnsortedInputStopsTheRun) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  // The same graph with the master's declared sort taken away.
  QString graph = readTextFile(kData + "/graph.xml");
  graph.replace("columns='key:K,name:U,city:U' sort='key:0'", "columns='key:K,name:U,city:U'");
  graph.replace("file='customers.csv'", "file='" + kData + "/customers.csv'");
  graph.replace("file='orders.csv'", "file='" + kData + "/orders.csv'");
  dir.write("graph.xml", graph);
  const QString out = dir.path("joined.csv");
  ProcessResult r = runKestrilo({"run", dir.path("graph.xml"), "-D", "OUT=" + out});
  EXPECT_EQ(r.exit, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("ERROR: table on pin 0 is not sorted on column 'key'."))
      << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(out));
}

}  // namespace
