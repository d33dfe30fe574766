// A graph run end to end: two sorted CSV files joined in mode 2 (full outer, first match) and
// written back, exact against a stored expected file.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

const QString kData = QString(KESTRILO_SOURCE_DIR) + "/tests/cli/data/join";

QString readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

struct ProcessRun {
  int exit = -1;
  QString err;
};

ProcessRun kestrilo(const QStringList& args) {
  QProcess process;
  process.start(QString(KESTRILO_BINARY_DIR) + "/kestrilo", args);
  ProcessRun r;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    ADD_FAILURE() << "kestrilo hangs";
    return r;
  }
  r.exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
  r.err = QString::fromUtf8(process.readAllStandardError());
  return r;
}

TEST(JoinGraphTest, FullOuterJoinOfTwoSortedCsvFiles) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath("joined.csv");
  ProcessRun r = kestrilo({"run", kData + "/graph.xml", "-D", "OUT=" + out, "--quiet"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_EQ(readAll(out).toStdString(), readAll(kData + "/expected.csv").toStdString());
}

TEST(JoinGraphTest, UnsortedInputStopsTheRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The same graph with the master's declared sort taken away.
  QString graph = readAll(kData + "/graph.xml");
  graph.replace("columns='key:K,name:U,city:U' sort='key:0'", "columns='key:K,name:U,city:U'");
  graph.replace("file='customers.csv'", "file='" + kData + "/customers.csv'");
  graph.replace("file='orders.csv'", "file='" + kData + "/orders.csv'");
  QFile file(dir.filePath("graph.xml"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(graph.toUtf8());
  file.close();
  const QString out = dir.filePath("joined.csv");
  ProcessRun r = kestrilo({"run", dir.filePath("graph.xml"), "-D", "OUT=" + out});
  EXPECT_EQ(r.exit, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("ERROR: table on pin 0 is not sorted on column 'key'."))
      << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(out));
}

}  // namespace
