// How the boxes treat the paths they are given: a path through a regular file is reported as
// such, not as a missing directory; a sink's file that is a symbolic link is written through.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

// Both tests write small graphs into a scratch directory, run the executable on them, and judge
// the run by its exit status, its error text and the files on disk. The cases of a test share one
// directory, so whatever one case leaves behind is still there for the next. In the first test a
// regular file stands where a path needs a directory; in the second the links are laid before any
// run, and the last case writes through a link that an earlier case has already used.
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
    // A bad path inside a box ends the run with 1, while the same mistake in the path of the graph
    // itself, tried after the loop, gives 2.
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains(QString("'%1' is a file, not a directory").arg(file)))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("does not exist")) << r.err.toStdString();
    // These two names cover the sinks of the three reader cases; the two writer cases aim below
    // in.csv instead.
    EXPECT_FALSE(dir.exists("o.csv") || dir.exists("o.rows"));
  }
  const auto r = runKestrilo({"run", dir.path("in.csv/g.xml")});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(r.err.contains(QString("'%1' is a file, not a directory").arg(file)))
      << r.err.toStdString();
}

TEST(FilePathsTest, ASinkWritesThroughASymbolicLink) {
  ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  dir.write("in.csv", "k\n1\n2\n");
  ASSERT_TRUE(QDir().mkpath(dir.path("real")));
  const struct {
    const char* sink;
    const char* link;
    const char* points;  // relative to the link's directory
    const char* target;
  } cases[] = {
      {"WriteCSV", "out.csv", "real/data.csv", "real/data.csv"},    // an older file
      {"WriteRows", "out.rows", "real/new.rows", "real/new.rows"},  // dangling
      {"WriteCSV", "chain.csv", "out.csv", "real/data.csv"},        // a link to a link
  };
  // Of the two targets only this one exists before the runs, so out.csv leads to a file with old
  // content and out.rows to nothing.
  dir.write("real/data.csv", "older\n");
  for (const auto& c : cases)
    ASSERT_EQ(::symlink(c.points, QFile::encodeName(dir.path(c.link)).constData()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const QString graph = dir.write(
        "g.xml", QString("<Graph><ReadCSV id='r' file='in.csv'/><%1 id='w' in='r' file='%2'/>"
                         "</Graph>")
                     .arg(c.sink, c.link));
    const auto r = runKestrilo({"run", graph, "--quiet"});
    EXPECT_EQ(r.exit, 0) << r.err.toStdString();
    // A sink that replaced the link by a new file would still leave the right rows under the
    // link's name; this check tells the two apart.
    EXPECT_TRUE(QFileInfo(dir.path(c.link)).isSymLink());
    EXPECT_TRUE(QFileInfo(dir.path(c.target)).isFile());
    EXPECT_FALSE(QFileInfo(dir.path(c.target)).isSymLink());
    if (QString(c.sink) == "WriteCSV") {
      EXPECT_EQ(dir.read(c.target), "k\n1\n2\n");
    }
  }
  // Hidden entries are listed too, so a temporary file left beside the targets would make the list
  // differ.
  EXPECT_EQ(QDir(dir.path("real")).entryList(QDir::Files | QDir::Hidden),
            (QStringList{"data.csv", "new.rows"}));
}

}  // namespace
