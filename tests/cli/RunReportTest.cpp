// kestrilo run --report without a browser: the file is written for every outcome (a graph that
// does not load included), a path that cannot be written stops the command before the run, and
// the page stands alone (nothing to fetch, no file beside it).

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include "tests/cli/KestriloProcess.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

// Runs the kestrilo executable on small graphs and checks its exit code, its error output and the
// report's HTML as plain text. A fixture test first writes graph.xml with graph(), which puts a
// ReadCSV box named 'in' before the test's own boxes, then calls run() and mostly reads
// report.html back. The examples test at the end works without the fixture: it takes the graphs
// from the source tree and gives each a scratch directory for its outputs.
class RunReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // A value, a quoted empty text and a missing value, in this order: a limit of two rows shows
    // the empty text and leaves the null out.
    dir_.write("in.csv", "k,v\n1,a\n2,\"\"\n3,\n");
  }
  QString graph(const QString& boxes) {
    return dir_.write(
        "graph.xml",
        "<Graph>\n  <ReadCSV id='in' file='in.csv' columns='k:K,v:U'/>\n" + boxes + "</Graph>\n");
  }
  // Needs graph.xml from an earlier graph(). The extra arguments come last, so an option can be
  // left without its value, as {"--report"} is.
  ProcessResult run(const QStringList& extra) {
    return runKestrilo(QStringList{"run", dir_.path("graph.xml"), "--quiet"} + extra);
  }
  kestrilo_cli_test::ScratchDir dir_;
};

TEST_F(RunReportTest, WrittenForEveryOutcome) {
  struct {
    const char* name;
    QString boxes;
    int exit;
    const char* status;
    const char* shows;
  } cases[] = {
      {"success", "  <WriteCSV id='out' in='in' file='out.csv'/>\n", 0, "ok", "The run succeeded"},
      {"failure", "  <Accumulator id='acc' in='in' colAcc='nosuch' outColName='t'/>\n", 1, "failed",
       "nosuch"},
      {"load error", "  <WriteCSV id='out' in='missing' file='out.csv'/>\n", 2, "not-loaded",
       "input 'missing' names no box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph(c.boxes);
    // The cases share one directory: a report left by the case before could pass for one that this
    // run did not write.
    QFile::remove(dir_.path("report.html"));
    ProcessResult r = run({"--report", dir_.path("report.html")});
    EXPECT_EQ(r.exit, c.exit) << r.err.toStdString();
    const QString page = dir_.read("report.html");
    ASSERT_FALSE(page.isEmpty());
    EXPECT_TRUE(page.contains(QString("data-status=\"%1\"").arg(c.status)));
    EXPECT_TRUE(page.contains(c.shows)) << page.toStdString();
    // The closing tag at the very end shows that the page was not cut short.
    EXPECT_TRUE(page.endsWith("</html>\n"));
  }
}

TEST_F(RunReportTest, ThePageStandsAlone) {
  graph("  <WriteCSV id='out' in='in' file='out.csv'/>\n");
  ASSERT_EQ(run({"--report", dir_.path("report.html")}).exit, 0);
  const QString page = dir_.read("report.html");
  // The whole page is searched, so the graph's own text must hold none of these either. The space
  // before src= keeps a name that only ends in src, such as data-src=, from matching.
  for (const char* outside : {"http:", "https:", "<link", " src=", "@import", "url("})
    EXPECT_FALSE(page.contains(outside, Qt::CaseInsensitive)) << outside;
  EXPECT_TRUE(page.contains("<svg"));
  EXPECT_TRUE(page.contains("<style>"));
  EXPECT_TRUE(page.contains("<script>"));
  // The script's element ends where the page says, not inside a value.
  EXPECT_EQ(page.count("</script>"), 1);
  // Only the report and the graph's own files are in the directory.
  QStringList files = QDir(dir_.root()).entryList(QDir::Files | QDir::Hidden);
  files.sort();
  EXPECT_EQ(files, QStringList({"graph.xml", "in.csv", "out.csv", "report.html"}));
}

TEST_F(RunReportTest, AReportThatCannotBeWrittenStopsTheRunBeforeItStarts) {
  graph("  <WriteCSV id='out' in='in' file='out.csv'/>\n");
  // A directory under the report's name: the parent exists here, unlike in the first path, but the
  // name cannot be opened as a file.
  QDir(dir_.root()).mkdir("taken");
  for (const QString& where : {dir_.path("no/such/dir/report.html"), dir_.path("taken")}) {
    SCOPED_TRACE(where.toStdString());
    ProcessResult r = run({"--report", where});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(r.err.contains("cannot write the report")) << r.err.toStdString();
    EXPECT_FALSE(dir_.exists("out.csv")) << "the graph ran";
  }
  // The graph on disk is valid, so exit 2 comes from the arguments alone.
  struct {
    QStringList args;
    const char* message;
  } misuse[] = {{{"--report"}, "--report needs a file"},
                {{"--report-rows", "-1"}, "--report-rows needs a whole number"},
                {{"--report-rows", "x"}, "--report-rows needs a whole number"}};
  for (const auto& m : misuse) {
    SCOPED_TRACE(m.message);
    ProcessResult r = run(m.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(r.err.contains(m.message)) << r.err.toStdString();
  }
}

TEST_F(RunReportTest, RowsOfAnEdgeShowNullApartFromTheEmptyText) {
  graph("  <WriteCSV id='out' in='in' file='out.csv'/>\n");
  ASSERT_EQ(run({"--report", dir_.path("report.html"), "--report-rows", "2"}).exit, 0);
  const QString page = dir_.read("report.html");
  // The inner search finds the first table of rows, the outer one its body, which leaves the
  // header row out of the count below. Without such a table the result is -1 and the assertion
  // stops the test.
  const int table = page.indexOf("<tbody>", page.indexOf("<table class=\"rows\">"));
  ASSERT_GE(table, 0);
  const QString rows = page.mid(table, page.indexOf("</table>", table) - table);
  EXPECT_EQ(rows.count("<tr><th>"), 2) << "--report-rows 2";
  EXPECT_TRUE(rows.contains("<td class=\"value\">a</td>"));
  EXPECT_TRUE(rows.contains("<td class=\"empty\""));
  EXPECT_FALSE(rows.contains("class=\"null\""));
  // Without --report-rows the default limit reaches the third row, whose v is null.
  ASSERT_EQ(run({"--report", dir_.path("report.html")}).exit, 0);
  EXPECT_TRUE(dir_.read("report.html").contains("<td class=\"null\">null</td>"));
}

TEST_F(RunReportTest, AnEdgeThatSpilledIsMarked) {
  // FilterOnKey drains pin 1 before it reads pin 0, both fed by one source: pin 0's rows wait
  // in a spill file meanwhile.
  QString table = "k,v\n";
  // Both %1 take the same number: row 7 is "7,label of row 7".
  for (int i = 0; i < 5000; ++i) table += QString("%1,label of row %1\n").arg(i);
  dir_.write("in.csv", table);
  graph(
      "  <FilterOnKey id='f' in='in,in' slaveKey='k'><i>k</i></FilterOnKey>\n"
      "  <WriteCSV id='out' in='f' file='out.csv'/>\n");
  // The limits are set low so that the 5000 rows waiting for pin 0 do not fit in memory and have
  // to spill.
  ASSERT_EQ(
      run({"--report", dir_.path("report.html"), "--block-size", "4", "--edge-blocks", "1"}).exit,
      0);
  const QString page = dir_.read("report.html");
  // Captures the class, the pin, the rows and the spilled number, and relies on the page writing
  // the attributes in this order. data-to="f" leaves out the edge from the filter to the sink.
  const QRegularExpression edge(
      "<g class=\"([a-z ]+)\" id=\"edge-\\d+\"[^>]*data-to=\"f\" "
      "data-to-pin=\"(\\d)\" data-rows=\"(\\d+)\" data-spilled=\"(\\d+)\"");
  int edges = 0;
  for (auto it = edge.globalMatch(page); it.hasNext(); ++edges) {
    const auto m = it.next();
    SCOPED_TRACE(m.captured(0).toStdString());
    EXPECT_EQ(m.captured(3), "5000");
    const bool spilled = m.captured(4).toInt() > 0;
    EXPECT_EQ(spilled, m.captured(2) == "0") << "pin 0 waits while pin 1 is drained";
    EXPECT_EQ(m.captured(1), spilled ? "edge spilled" : "edge");
  }
  // Without this count a pattern that matches nothing would pass, since the checks in the loop
  // would not run.
  EXPECT_EQ(edges, 2);
  EXPECT_TRUE(page.contains("5,000 rows \u00b7 spilled"));
}

// Every example graph gives a report of a successful run with every box, and a preview of the
// box its first output reads.
TEST(RunReportExamplesTest, EveryExampleGivesAReportAndAPreview) {
  const QDir examples(QString(KESTRILO_SOURCE_DIR) + "/examples");
  const QRegularExpression outVar("<Var\\s+name=['\"](OUT\\w*)['\"]\\s+value=['\"]([^'\"]+)['\"]");
  // An element that opens at the start of a line and has an id. [^>]* also matches line breaks, so
  // the id may stand on a later line of the same tag.
  const QRegularExpression box("^\\s*<(\\w+)\\s[^>]*\\bid=['\"]([^'\"]+)['\"]",
                               QRegularExpression::MultilineOption);
  for (const QString& folder : examples.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString graph = examples.filePath(folder + "/graph.xml");
    if (!QFile::exists(graph)) continue;
    SCOPED_TRACE(folder.toStdString());
    kestrilo_cli_test::ScratchDir scratch;
    const QString text = kestrilo_cli_test::readTextFile(graph);
    QStringList args{"run", graph, "--quiet", "--report", scratch.path("report.html")};
    for (auto it = outVar.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      // Sends an output to the scratch directory instead of the graph's default: OUT with the
      // value totals.csv becomes OUT=<scratch>/totals.csv. + binds before <<, so -D and the pair
      // are two arguments.
      args << "-D" << m.captured(1) + "=" + scratch.path(m.captured(2));
    }
    ProcessResult r = runKestrilo(args);
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    const QString page = scratch.read("report.html");
    EXPECT_TRUE(page.contains("data-status=\"ok\""));
    QStringList ids;
    QString firstNonSink;
    for (auto it = box.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      if (m.captured(1) == "Var") continue;
      ids << m.captured(2);
      // The preview below gets the first box in file order whose element name does not start with
      // Write.
      if (firstNonSink.isEmpty() && !m.captured(1).startsWith("Write"))
        firstNonSink = m.captured(2);
    }
    // Equal counts rule out extra boxes; the loop below finds each id by name.
    EXPECT_EQ(page.count("<g class=\"box "), ids.size());
    for (const QString& id : ids)
      EXPECT_TRUE(page.contains("data-box=\"" + id.toHtmlEscaped() + "\"")) << id.toStdString();
    ProcessResult shown = runKestrilo({"preview", graph, firstNonSink, "-n", "3"});
    EXPECT_EQ(shown.exit, 0) << shown.err.toStdString();
    EXPECT_FALSE(shown.out.isEmpty());
  }
}

}  // namespace
