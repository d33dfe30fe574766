// kestrilo describe --dot: every example graph, and a graph whose ids hold quotes, backslashes
// and markup, give a document that Graphviz parses, with a node per box and an edge per wired
// input pin (counted here from the graph document itself).

#include <graphviz/cgraph.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QXmlStreamReader>
#include <set>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

struct Shape {
  std::set<QString> boxes;
  int edges = 0;
};

// The boxes (elements under the root other than Var) and wired inputs of a graph document.
Shape shapeOf(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  QXmlStreamReader xml(&file);
  Shape shape;
  int depth = 0;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isEndElement()) --depth;
    if (!xml.isStartElement()) continue;
    if (++depth != 2 || xml.name() == QLatin1String("Var")) continue;
    shape.boxes.insert(xml.attributes().value("id").toString());
    for (const QString& entry : xml.attributes().value("in").toString().split(','))
      if (!entry.trimmed().isEmpty()) ++shape.edges;
  }
  return shape;
}

void expectParses(const QString& graphPath) {
  SCOPED_TRACE(graphPath.toStdString());
  ProcessResult r = runKestrilo({"describe", graphPath, "--dot"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  const QByteArray dot = r.out.toUtf8();
  Agraph_t* graph = agmemread(dot.constData());
  ASSERT_NE(graph, nullptr) << dot.toStdString();
  const Shape shape = shapeOf(graphPath);
  EXPECT_EQ(agnnodes(graph), static_cast<int>(shape.boxes.size()));
  EXPECT_EQ(agnedges(graph), shape.edges);
  EXPECT_TRUE(agisdirected(graph));
  // Every node's label starts with its box id (a backslash or quote escaped once).
  std::set<QString> labelled;
  for (Agnode_t* node = agfstnode(graph); node; node = agnxtnode(graph, node)) {
    QString label = QString::fromUtf8(agget(node, const_cast<char*>("label")));
    labelled.insert(label.section("\\n", 0, 0).replace("\\\\", "\\").replace("\\\"", "\""));
  }
  EXPECT_EQ(labelled, shape.boxes);
  agclose(graph);
}

TEST(DescribeDotTest, EveryExampleParsesWithGraphviz) {
  const QDir examples(QString(KESTRILO_SOURCE_DIR) + "/examples");
  int seen = 0;
  for (const QString& name : examples.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString graph = examples.filePath(name + "/graph.xml");
    if (!QFile::exists(graph)) continue;
    expectParses(graph);
    ++seen;
  }
  EXPECT_GT(seen, 10);
}

TEST(DescribeDotTest, IdsThatAreNotPlainNames) {
  kestrilo_cli_test::ScratchDir dir;
  ASSERT_TRUE(dir.isValid());
  dir.write("graph.xml",
            "<Graph>\n"
            "  <ReadCSV id='say &quot;hi&quot;' file='a.csv' columns='k:K'/>\n"
            "  <ReadCSV id='back\\slash\\' file='b.csv' columns='k:K'/>\n"
            "  <Join id='&lt;join&gt; -&gt; x' in='say &quot;hi&quot;,back\\slash\\' keyA='k'>"
            "<SlaveKeys><i>k</i></SlaveKeys></Join>\n"
            "  <WriteCSV id='digraph' in='&lt;join&gt; -&gt; x' file='out.csv'/>\n"
            "</Graph>\n");
  expectParses(dir.path("graph.xml"));
}

}  // namespace
