// Stopping a run from outside: SIGINT (Ctrl-C), SIGTERM and SIGHUP (a closed terminal) each
// stop it the same way: exit 130, no output under its final name, no temporary beside it and
// no spill file left.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QThread>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::kestriloBinary;
using kestrilo_cli_test::ScratchDir;

QStringList entries(const QString& path) {
  return QDir(path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
}

// Rows without end into a Sort that spills every few KiB: when the signal comes, the sink has
// its temporary open and the sort its run files.
const char kEndlessSortGraph[] =
    "<Graph><InsertKey id='k' isInfinite='1' maxRows='2000000000'/>"
    "<Sort id='s' in='k' by='Key:D' memory='64K'/>"
    "<WriteCSV id='w' in='s' file='out.csv'/></Graph>";

TEST(SignalsTest, SigintSigtermAndSighupStopARunLeavingNothing) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ScratchDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir(dir.root()).mkdir("tmp");
    const QString graph = dir.write("g.xml", kEndlessSortGraph);
    QProcess process;
    process.start(kestriloBinary(), {"run", graph, "--quiet", "--temp-dir", dir.path("tmp")});
    ASSERT_TRUE(process.waitForStarted());
    // Until the sort has spilled, so that there is something to remove.
    for (int i = 0; i < 200 && entries(dir.path("tmp")).isEmpty(); ++i) QThread::msleep(20);
    ::kill(static_cast<pid_t>(process.processId()), signal);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 130);
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError()).contains("ERROR"));
    EXPECT_EQ(entries(dir.path("tmp")), QStringList());
    EXPECT_EQ(entries(dir.root()), QStringList({"g.xml", "tmp"}));
  }
}

}  // namespace
