// A run whose spill files cannot be written any more (the disk refuses to grow them, or their
// directory cannot be made) stops with a clear error and exit 1, and leaves no file behind:
// neither the output nor a spill file.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::kestriloBinary;
using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::ScratchDir;

// FilterOnKey drains pin 1 before it reads pin 0; both come from one source, so pin 0's rows
// must go to a spill file meanwhile.
const char kGraph[] =
    "<Graph>\n"
    "  <ReadCSV id='s' file='%1'/>\n"
    "  <FilterOnKey id='f' in='s,s' slaveKey='k'><i>k</i></FilterOnKey>\n"
    "  <WriteCSV id='w' in='f' file='%2'/>\n"
    "</Graph>\n";

class SpillFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    QByteArray csv = "k,label\n";
    for (int i = 0; i < 100000; ++i) csv += QByteArray::number(i) + ",label of row\n";
    QFile file(dir_.path("in.csv"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(csv);
    file.close();
    dir_.write("g.xml", QString(kGraph).arg(dir_.path("in.csv"), dir_.path("out.csv")));
    QDir(dir_.root()).mkdir("tmp");
  }
  // kestrilo run on the graph with small blocks and short edges, through `prefix` (a
  // program and its arguments that run the command given after them).
  ProcessResult run(const QStringList& prefix, const QString& tempDir) {
    QStringList args = prefix;
    args << kestriloBinary() << "run" << dir_.path("g.xml") << "--quiet"
         << "--temp-dir" << tempDir << "--block-size"
         << "4"
         << "--edge-blocks"
         << "1";
    QProcess process;
    process.start(args.takeFirst(), args);
    ProcessResult r;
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
  QStringList entries(const QString& dir) const {
    return QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
  }

  ScratchDir dir_;
};

TEST_F(SpillFailureTest, AFullDiskStopsTheRunAndLeavesNoFile) {
  // Files may grow to 64 KiB: the spill file meets the limit mid-run.
  ProcessResult r = run({"prlimit", "--fsize=65536", "--"}, dir_.path("tmp"));
  EXPECT_EQ(r.exit, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("cannot write spill file")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("File too large")) << r.err.toStdString();
  EXPECT_EQ(entries(dir_.path("tmp")), QStringList());
  EXPECT_EQ(entries(dir_.root()), (QStringList{"g.xml", "in.csv", "tmp"}));
}

TEST_F(SpillFailureTest, ASpillDirectoryThatCannotBeMadeStopsTheRunAndLeavesNoFile) {
  // A file where the spill directory's parent should be: no one can make the directory, not
  // even root.
  dir_.write("blocked", "");
  ProcessResult r = run({"env"}, dir_.path("blocked/tmp"));
  EXPECT_EQ(r.exit, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("cannot keep spill files in '" + dir_.path("blocked/tmp") + "': '" +
                             dir_.path("blocked") + "' is a file, not a directory"))
      << r.err.toStdString();
  EXPECT_EQ(entries(dir_.root()), (QStringList{"blocked", "g.xml", "in.csv", "tmp"}));
}

}  // namespace
