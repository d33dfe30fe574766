// Stopping a run from outside: SIGINT (Ctrl-C), SIGTERM and SIGHUP (a closed terminal) each
// stop it the same way: exit 130, no output under its final name, no temporary beside it and
// no spill file left. SIGKILL, which no process can handle, leaves nothing either: the files
// being written have no name until they are committed.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QThread>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::kestriloBinary;
using kestrilo_cli_test::openFilesIn;
using kestrilo_cli_test::ScratchDir;

QStringList entries(const QString& path) {
  return QDir(path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
}

// Rows without end into a Sort that spills every few KiB and straight into a second sink:
// when the signal comes, the sort has its run files and that sink its file open.
const char kEndlessSortGraph[] =
    "<Graph><InsertKey id='k' isInfinite='1' maxRows='2000000000'/>"
    "<Sort id='s' in='k' by='Key:D' memory='64K'/>"
    "<WriteCSV id='w' in='s' file='out.csv'/>"
    "<WriteCSV id='live' in='k' file='live.csv'/></Graph>";

TEST(SignalsTest, SigintSigtermAndSighupStopARunLeavingNothing) {
  const struct {
    int signal;
    bool handled;  // exit 130 with an error message; else killed outright
  } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    ScratchDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir(dir.root()).mkdir("tmp");
    const QString graph = dir.write("g.xml", kEndlessSortGraph);
    QProcess process;
    process.start(kestriloBinary(), {"run", graph, "--quiet", "--temp-dir", dir.path("tmp")});
    ASSERT_TRUE(process.waitForStarted());
    // Until the sort has spilled and the sink has its file open, so that there is something
    // to leave behind.
    for (int i = 0; i < 500 && (openFilesIn(process.processId(), dir.path("tmp")) == 0 ||
                                openFilesIn(process.processId(), dir.root()) == 0);
         ++i)
      QThread::msleep(20);
    EXPECT_GT(openFilesIn(process.processId(), dir.path("tmp")), 0);
    EXPECT_GT(openFilesIn(process.processId(), dir.root()), 0);
    ::kill(static_cast<pid_t>(process.processId()), c.signal);
    ASSERT_TRUE(process.waitForFinished(30000));
    if (c.handled) {
      EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(process.exitCode(), 130);
      EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError()).contains("ERROR"));
    } else {
      EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    }
    EXPECT_EQ(entries(dir.path("tmp")), QStringList());
    EXPECT_EQ(entries(dir.root()), QStringList({"g.xml", "tmp"}));
  }
}

}  // namespace
