// JoinInput end to end: row files written by one kestrilo run, merged with a master table by
// another, against a plain model; damaged and missing files.

#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <random>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// SetUp makes three row files with a first run of the executable and works out in memory what
// merging them with the master must give. Each test then calls merge with a list of files and
// prefixes, which starts a second run over those files and writes out.csv. Both runs go through
// the same graph.xml, rewritten each time, so the row files on disk are what links them. Tests may
// alter a row file or the list between the two runs.
class JoinInputGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    makeFiles();
  }
  QString path(const QString& name) const { return dir_.path(name); }
  // The data rows of a CSV file written by the graph.
  QStringList rowsOf(const QString& name) const {
    return kestrilo_cli_test::csvDataRows(path(name));
  }
  ProcessResult run(const QString& boxes) {
    dir_.write("graph.xml", "<Graph>\n" + boxes + "</Graph>\n");
    return runKestrilo({"run", path("graph.xml"), "--quiet"});
  }
  // Each line of the list is a file and the prefix for its columns; the order of the lines sets
  // the order of the joined columns. The caller ends every line with a line break, as the header
  // added here does.
  ProcessResult merge(const QString& list) {
    dir_.write("list.csv", "filenames,prefix\n" + list);
    return run(QString("  <ReadCSV id='m' file='%1' columns='id:K,name:U' sort='id:0'/>\n"
                       "  <ReadCSV id='l' file='%2' columns='filenames:U,prefix:U'/>\n"
                       "  <JoinInput id='j' in='m,l' keyA='id' keyBconstant='id' prefix='prefix' "
                       "doubleBuffering='1'/>\n"
                       "  <WriteCSV id='out' in='j' file='%3'/>\n")
                   .arg(path("master.csv"), path("list.csv"), path("out.csv")));
  }

  // Three monthly files "id,total" sorted on id with repeated ids (the first row of an id is
  // the one joined), written as row files by a first run; a master of ids with repeats.
  void makeFiles() {
    std::mt19937 rng(3);
    QString boxes;
    for (int f = 0; f < 3; ++f) {
      QString csv = "id,total\n";
      int id = 0;
      for (int r = 0; r < 200; ++r) {
        // Steps of 0, 1 or 2 keep the ids rising, as the declared sort on id requires, while
        // giving both repeats and gaps.
        id += static_cast<int>(rng() % 3);
        // Totals tell file and row apart: row 15 of file 2 has 2015, so a value taken from the
        // wrong place shows.
        const QString total = QString::number(f * 1000 + r);
        csv += QString("%1,%2\n").arg(id).arg(total);
        // With ids 1, 1, 3 and totals 0, 1, 2, the map keeps 0 for id 1 and 2 for id 3.
        if (!first_[f].count(id)) first_[f][id] = total;
      }
      dir_.write(QString("m%1.csv").arg(f), csv);
      // The first arg replaces every %1, which links each writer to its own reader; the paths then
      // fill %2 and %3.
      boxes += QString(
                   "  <ReadCSV id='r%1' file='%2' columns='id:K,total:K' sort='id:0'/>\n"
                   "  <WriteRows id='w%1' in='r%1' file='%3' blockSize='4096'/>\n")
                   .arg(f)
                   .arg(path(QString("m%1.csv").arg(f)), path(QString("m%1.rows").arg(f)));
    }
    ProcessResult r = run(boxes);
    // A fatal failure here also keeps the test body from running, since makeFiles is called from
    // SetUp.
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    QString master = "id,name\n";
    int id = 0;
    for (int i = 0; i < 300; ++i) {
      id += static_cast<int>(rng() % 2);
      master += QString("%1,n%2\n").arg(id).arg(i);
      QString row = QString("%1,n%2").arg(id).arg(i);
      // An id that a file lacks gives an empty field, not a dropped row: without a match in the
      // first file a row may read "5,n9,,1004,2006".
      for (int f = 0; f < 3; ++f) row += "," + (first_[f].count(id) ? first_[f][id] : QString());
      expected_ << row;
    }
    dir_.write("master.csv", master);
  }

  kestrilo_cli_test::ScratchDir dir_;
  std::map<int, QString> first_[3];
  QStringList expected_;
};

TEST_F(JoinInputGraphTest, MergesRowFilesAsTheModelSays) {
  ProcessResult r = merge(QString("%1,jan_\n%2,feb_\n%3,mar_\n")
                              .arg(path("m0.rows"), path("m1.rows"), path("m2.rows")));
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_EQ(rowsOf("out.csv").join('\n').toStdString(), expected_.join('\n').toStdString());
  QFile out(path("out.csv"));
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  // rowsOf leaves the header out, so it is checked on its own: a joined column is named by its
  // prefix plus its own name, and the files' id column is not repeated.
  EXPECT_EQ(out.readLine().trimmed(), "id,name,jan_total,feb_total,mar_total");
}

TEST_F(JoinInputGraphTest, MissingFileIsLeftOutWithAWarning) {
  ProcessResult r =
      merge(QString("%1,jan_\n%2,x_\n%3,feb_\n%4,mar_\n")
                .arg(path("m0.rows"), path("absent.rows"), path("m1.rows"), path("m2.rows")));
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("WARNING: cannot open file '" + path("absent.rows") + "'?"))
      << r.err.toStdString();
  // The same rows as with three good files are expected, so the absent file must not add an empty
  // column between those of its neighbours.
  EXPECT_EQ(rowsOf("out.csv").join('\n').toStdString(), expected_.join('\n').toStdString());
}

TEST_F(JoinInputGraphTest, DamagedFileStopsTheRunWithExitOne) {
  QFile file(path("m1.rows"));
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  QByteArray bytes = file.readAll();
  // Flipping one bit keeps the file's length, so the damage has to be noticed from the content.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  // Reading has moved the position to the end; without going back, the changed bytes would be
  // appended after the intact ones.
  file.seek(0);
  file.write(bytes);
  // Closing flushes the buffered bytes, so the run started next reads the damaged file.
  file.close();
  ProcessResult r = merge(QString("%1,jan_\n%2,feb_\n").arg(path("m0.rows"), path("m1.rows")));
  EXPECT_EQ(r.exit, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("ERROR: row file '" + path("m1.rows") + "'")) << r.err.toStdString();
  EXPECT_FALSE(QFile::exists(path("out.csv")));
}

}  // namespace
