// ListFiles on generated directory trees against a model of its listing order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <random>

#include "actions/files/ListFiles.h"
#include "tests/fixtures/ContainerFixtures.h"
#include "tests/harness/ActionHarness.h"

namespace {

class ListFilesTest : public testing::Test {
 protected:
  // The canonical path resolves links in the temporary directory's own path. The closing slash
  // lets relative names be appended directly, and lets paths() cut the prefix by length.
  void SetUp() override { root_ = QDir(dir_.path()).canonicalPath() + "/"; }

  // An mtime of 0 leaves the file's times as they are. Otherwise both access and modification time
  // are set to that second.
  void file(const QString& rel, int size = 1, qint64 mtime = 0) {
    ASSERT_TRUE(fixtures::writeFile(root_ + rel, QByteArray(size, 'x')));
    if (mtime) {
      struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(root_ + rel).constData(), times, 0), 0);
    }
  }
  void dir(const QString& rel) { ASSERT_TRUE(QDir().mkpath(root_ + rel)); }
  // The target is used as given, so callers pass a full path, while rel is placed under the root.
  // The target need not exist.
  void link(const QString& target, const QString& rel) {
    ASSERT_TRUE(QFile::link(target, root_ + rel));
  }

  harness::Result list(const QString& attributes, const harness::RunOptions& options = {}) {
    auto box = harness::Box::make<ListFiles>(QString("<ListFiles %1/>").arg(attributes));
    return box.run({}, options);
  }
  // Cuts root_ off by length alone, so each listed path is expected to start with it.
  QStringList paths(const harness::Result& r) const {
    QStringList p;
    for (int i = 0; i < r.pin(0).rowCount(); ++i) p << r.pin(0).u(i, 0).mid(root_.size());
    return p;
  }

  QTemporaryDir dir_;
  QString root_;
};

// The model: entries of a directory by name ignoring case, then the queued subdirectories,
// each directory's subdirectories queued in reverse name order, each directory once.
QStringList modelListing(const QString& root, bool recurse, int type) {
  auto byName = [](QFileInfoList l) {
    // Names that differ only in case compare equal and may come out in either order, so the test
    // trees must not contain such pairs.
    std::sort(l.begin(), l.end(), [](const QFileInfo& a, const QFileInfo& b) {
      return a.fileName().toLower() < b.fileName().toLower();
    });
    return l;
  };
  QStringList out;
  QStringList queue{root};
  // The root counts as seen from the start, so a link back to it is listed as an entry but not
  // entered again.
  QStringList seen{QFileInfo(root).canonicalFilePath()};
  bool first = true;
  while (!queue.isEmpty()) {
    const QString d = queue.takeFirst();
    // QDir::Hidden is not among the flags, so names with a leading dot are left out. Dead links
    // may still come through and are dropped below.
    const QFileInfoList all = byName(QDir(d).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Unsorted));
    if (recurse) {
      QFileInfoList subs;
      for (const QFileInfo& e : all)
        if (e.isDir()) subs << e;
      for (int i = subs.size() - 1; i >= 0; --i) {
        // Directories are told apart by their resolved path, so one reached through several links
        // is entered once, under the name queued first. With "cycle" and "cycleLink" side by side,
        // the reverse order queues "cycleLink" first, and the contents appear under that name.
        const QString c = subs[i].canonicalFilePath();
        if (c.isEmpty() || seen.contains(c)) continue;
        seen << c;
        // Keeps the name by which the directory was reached, since the listing shows that path and
        // not the resolved one.
        queue << d + subs[i].fileName() + "/";
      }
    }
    for (const QFileInfo& e : all) {
      const bool isDir = e.isDir();
      if (!e.exists()) continue;  // a dead link
      // Type 0 lists files, 1 directories and 2 both. isDir() follows links, so a link to a
      // directory counts as a directory.
      if ((type == 0 && !isDir) || (type == 1 && isDir) || type == 2)
        out << (d + e.fileName()).mid(root.size());
    }
    first = false;
  }
  (void)first;
  return out;
}

TEST_F(ListFilesTest, GeneratedTreesMatchTheModelForEveryTypeWithAndWithoutRecursion) {
  // Files, empty and nested directories, links to files and directories, a link cycle, a dead
  // link and names beyond ASCII.
  std::mt19937 rng(99);
  const QStringList names = {"Alpha",        "beta",     "Gamma.txt", "d\u00e9j\u00e0",
                             "\u65e5\u672c", "zeta.csv", "Omega",     "mu.dat"};
  // A std::function, because the lambda has to call itself. About a third of the names are used at
  // each level, and from depth 3 on only files are made, which ends the recursion.
  std::function<void(const QString&, int)> grow = [&](const QString& base, int depth) {
    for (const QString& n : names) {
      if (rng() % 3 != 0) continue;
      if (depth < 3 && rng() % 2) {
        dir(base + n);
        grow(base + n + "/", depth + 1);
      } else {
        file(base + n, static_cast<int>(rng() % 100));
      }
    }
  };
  grow("", 0);
  // Added after the random part, so these special entries exist whatever the generator produced.
  dir("empty");
  dir("cycle/inner");
  link(root_ + "cycle", "cycle/inner/back");  // back up the tree: a cycle
  link(root_ + "cycle", "cycleLink");
  file("target.txt");
  link(root_ + "target.txt", "fileLink");
  link(root_ + "nowhere", "dead");
  for (int type : {0, 1, 2}) {
    for (bool recurse : {false, true}) {
      SCOPED_TRACE(QString("type %1 recurse %2").arg(type).arg(recurse).toStdString());
      const auto r = list(QString("directory='%1' type='%2' recurse='%3'")
                              .arg(root_)
                              .arg(type)
                              .arg(recurse ? 1 : 0));
      EXPECT_FALSE(r.hasError);
      EXPECT_EQ(paths(r), modelListing(root_, recurse, type));
    }
  }
}

TEST_F(ListFilesTest, RecursionVisitsSubdirectoriesInReverseNameOrderAfterTheOwnEntries) {
  dir("a/x");
  dir("a/y");
  file("a/f1");
  file("a/x/f2");
  file("a/y/f3");
  // The directory is given without a closing slash and no type is set, so only files are expected:
  // first a's own f1, then y before x.
  const auto r = list(QString("directory='%1a' recurse='1'").arg(root_));
  EXPECT_EQ(paths(r), QStringList({"a/f1", "a/y/f3", "a/x/f2"}));
}

TEST_F(ListFilesTest, ColumnsFlagsSizeAndTimes) {
  dir("sub");
  file("data.bin", 1234, 1700000000);
  file(".hidden", 3);
  auto r =
      list(QString("directory='%1' type='2' getSize='1' dtFormat='yyyy-MM-dd hh:mm'").arg(root_));
  const auto& pin = r.pin(0);
  EXPECT_EQ(pin.header(),
            "filePath:U,fileName:U,created:U,modified:U,lastAccessed:U,absolutePath:U,isDir:K,"
            "isHidden:K,isReadable:K,isWritable:K,isExecutable:K,size:F");
  // The two rows come in name order, "data.bin" before "sub", and the checks below rely on that.
  ASSERT_EQ(pin.rowCount(), 2);  // hidden entries are not listed
  EXPECT_EQ(pin.u(0, 1), "data.bin");
  EXPECT_EQ(pin.u(0, 0), root_ + "data.bin");
  EXPECT_EQ(pin.u(0, 5), QDir(root_).absolutePath());
  // Formatted here from the same second in local time, so the check holds in any time zone.
  EXPECT_EQ(pin.u(0, 3), QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy-MM-dd hh:mm"));
  EXPECT_EQ(pin.k(0, 6), 0u);
  EXPECT_EQ(pin.k(0, 8), 1u);
  EXPECT_EQ(pin.f(0, 11), 1234.0);
  EXPECT_EQ(pin.u(1, 1), "sub");
  EXPECT_EQ(pin.k(1, 6), 1u);
  EXPECT_EQ(pin.k(1, 10), 1u);
  // Without getSize the size column is missing, which leaves 11 columns instead of 12.
  r = list(QString("directory='%1'").arg(root_));
  EXPECT_EQ(r.pin(0).meta.columnCount(), 11);
}

TEST_F(ListFilesTest, FirstAndLastEntriesBySizeAndTime) {
  // Size and time rank the files differently: "large" is the biggest but the oldest, "medium" is
  // the newest and "small" the smallest. A pick by the wrong key or from the wrong end can thus
  // show up as another name.
  file("small", 1, 1600000000);
  file("large", 300, 1500000000);
  file("medium", 20, 1700000000);
  // QDir sorts by size and by time from the largest and the newest.
  const struct {
    int sort;
    QStringList rows;
  } cases[] = {
      {0, {"large", "medium", "small"}},
      {2, {"large", "medium", "small"}},
      {4, {"large"}},
      {5, {"medium"}},
      {6, {"large"}},
      {7, {"small"}},
      {8, {"large"}},
      {9, {"small"}},
      {42, {"large", "medium", "small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    const auto r = list(QString("directory='%1' sort='%2'").arg(root_).arg(c.sort));
    QStringList names;
    for (int i = 0; i < r.pin(0).rowCount(); ++i) names << r.pin(0).u(i, 1);
    EXPECT_EQ(names, c.rows);
  }
}

TEST_F(ListFilesTest, EmptyAndMissingDirectories) {
  dir("empty");
  // An empty directory passes silently with nothing = 0, logs at level 2 with 1, and logs an error
  // at level 1 and aborts with 2. A missing directory gives the same message as an empty one.
  const struct {
    QString directory;
    int nothing;
    int level;  // 0: no message
    bool aborts;
  } cases[] = {
      {root_ + "empty", 0, 0, false},
      {root_ + "empty", 1, 2, false},
      {root_ + "empty", 2, 1, true},
      {root_ + "missing", 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString("%1 nothing %2").arg(c.directory).arg(c.nothing).toStdString());
    const auto r = list(QString("directory='%1' nothing='%2'").arg(c.directory).arg(c.nothing));
    EXPECT_EQ(r.pin(0).rowCount(), 0);
    // The message names the directory with a closing slash, although the attribute is given
    // without one.
    const QString dir = c.directory + "/";
    if (c.level == 0) {
      EXPECT_TRUE(r.log.empty());
    } else {
      const QString prefix = c.level == 1 ? "Error: " : "";
      EXPECT_TRUE(r.logged(c.level, prefix + QString("Empty directory '%1'").arg(dir)));
    }
    EXPECT_EQ(r.runState == kRunAborted, c.aborts);
    EXPECT_EQ(r.hasError != 0, c.aborts);
  }
}

TEST_F(ListFilesTest, BackslashesTrailingSeparatorAndDoubleStars) {
  file("a.csv");
  file("b.txt");
  // The same directory written with backslashes and no separator at the end. It must yield the
  // same listing, and the doubled star must act like a single one.
  QString windows = root_;
  windows.chop(1);
  windows.replace('/', '\\');
  const auto plain = list(QString("directory='%1' filter='*.csv'").arg(root_));
  const auto written = list(QString("directory='%1' filter='**.csv'").arg(windows));
  EXPECT_EQ(paths(plain), QStringList({"a.csv"}));
  EXPECT_EQ(paths(written), paths(plain));
}

TEST_F(ListFilesTest, DescriptionOnlyPassStopsAfterOneRow) {
  file("one");
  file("two");
  harness::RunOptions options;
  // Two files exist, so a single row shows that the listing stopped early and was not merely
  // short.
  options.mustComputeFull = false;
  const auto r = list(QString("directory='%1'").arg(root_), options);
  EXPECT_EQ(r.pin(0).rowCount(), 1);
}

// Attributes left at their defaults are not saved, so a bare element gains only its version. The
// others come out in a fixed order, whatever their order in the input.
TEST(ListFilesSave, DefaultsNonDefaultsAndRoundTrip) {
  const struct {
    const char* element;
    const char* saved;
  } cases[] = {
      {"<ListFiles/>", "<ListFiles version='2.37'/>\n"},
      {"<ListFiles directory='/data' filter='*.csv' sort='7' type='2' nothing='1' getSize='1' "
       "recurse='1' dtFormat='yyyy'/>",
       "<ListFiles version='2.37' filter='*.csv' directory='/data' sort='7' type='2' "
       "nothing='1' getSize='1' recurse='1'/>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto box = harness::Box::make<ListFiles>(c.element);
    EXPECT_EQ(box.saved(), c.saved);
    // Loading the saved text and saving it again must reproduce it exactly.
    EXPECT_EQ(harness::Box::make<ListFiles>(box.saved()).saved(), c.saved);
  }
}

}  // namespace
