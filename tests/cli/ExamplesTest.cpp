// Every example graph under examples/ runs as shipped: each folder's graph.xml is run with
// every output variable pointed into a scratch directory, and each output whose folder holds
// an expected file of the same name must equal it byte for byte.
//
// Convention of an example folder: graph.xml declares its outputs as <Var name='OUT...'
// value='FILE'/> (OUT, OUT2, OUT_MATCHED, ...); expected outputs are stored under the same FILE
// names in the folder's expected/ subfolder. Inputs are files of the folder, named relative to
// the graph.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "tests/cli/KestriloProcess.h"

using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

namespace {

QString examplesRoot() {
  return QString(KESTRILO_SOURCE_DIR) + "/examples";
}

QByteArray readBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ExamplesTest, EveryExampleRunsAndGivesItsExpectedOutputs) {
  const QStringList folders =
      QDir(examplesRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  ASSERT_FALSE(folders.isEmpty());
  const QRegularExpression outVar("<Var\\s+name=['\"](OUT\\w*)['\"]\\s+value=['\"]([^'\"]+)['\"]");
  for (const QString& folder : folders) {
    SCOPED_TRACE(folder.toStdString());
    const QString dir = examplesRoot() + "/" + folder;
    const QString graph = dir + "/graph.xml";
    ASSERT_TRUE(QFile::exists(graph)) << "every example folder has a graph.xml";
    const QString text = QString::fromUtf8(readBytes(graph));
    ScratchDir scratch;
    QStringList args{"run", graph, "--quiet"};
    QStringList outputs;
    for (auto it = outVar.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      args << "-D" << m.captured(1) + "=" + scratch.path(m.captured(2));
      outputs << m.captured(2);
    }
    EXPECT_FALSE(outputs.isEmpty()) << "an example names its outputs with OUT variables";
    const auto r = runKestrilo(args);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    for (const QString& name : outputs) {
      SCOPED_TRACE(name.toStdString());
      EXPECT_TRUE(scratch.exists(name));
      const QString expected = dir + "/expected/" + name;
      if (QFile::exists(expected)) {
        EXPECT_EQ(readBytes(scratch.path(name)), readBytes(expected));
      }
    }
  }
}

}  // namespace
