// The run report opened in headless Chromium: every box and edge is in the page with the counts
// of the run (computed here from the generated tables), a click on a box shows its details, a
// failed run marks the failing box, the page reflows on a narrow screen and shows every detail
// in print, and it loads nothing. A screenshot of the report is kept in the build directory
// (README's picture) and checked for being more than a blank page.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>
#include <map>

#include "tests/cli/ChromiumDriver.h"
#include "tests/cli/KestriloProcess.h"
#include "tests/cli/PngPixels.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;

constexpr int kOrders = 300;
constexpr int kCustomers = 40;

// ReadCSV with a malformed line skipped (a warning), an in-memory join, a parallel Accumulator
// and a sink; `accumulate` names the column to sum (a missing one fails the run).
QString reportGraph(const QString& accumulate, const QString& customersId) {
  const QString id = customersId.toHtmlEscaped();
  return QString(
             "<Graph>\n"
             "  <Var name='OUT' value='totals.csv'/>\n"
             "  <ReadCSV id='orders' file='orders.csv' columns='customer:K,region:U,amount:F'"
             " skipBadLines='1'/>\n"
             "  <ReadCSV id=\"%1\" file='customers.csv' columns='id:K,name:U'/>\n"
             "  <InMemoryJoin id='join' in=\"orders,%1\" mainKey='customer' slaveKey='id'"
             " jm='0'/>\n"
             "  <Accumulator id='running' in='join' colAcc='%2' colPartition='region'"
             " outColName='total' parallel='2' partition='region'/>\n"
             "  <WriteCSV id='out' in='running' file='${OUT}'/>\n"
             "</Graph>\n")
      .arg(id, accumulate);
}

struct BoxCounts {
  QString type;
  qint64 in;
  qint64 out;
};

class RunReportBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new QString(ChromiumDriver::findBrowser()); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }

  void SetUp() override {
    if (browser_->isEmpty())
      GTEST_SKIP() << "Chromium is not installed (scripts/setup-deps installs the Debian package "
                      "chromium): the report's browser test is skipped.";
    ASSERT_TRUE(dir_.isValid());
    QString orders = "customer,region,amount\n";
    const char* regions[] = {"north", "south", "east", "west"};
    for (int i = 0; i < kOrders; ++i) {
      orders += QString("%1,%2,%3\n").arg((i * 7) % 50 + 1).arg(regions[i % 4]).arg(i * 0.5);
      if (i == kOrders / 2) orders += "not,a,row,of,three\n";
    }
    dir_.write("orders.csv", orders);
    QString customers = "id,name\n";
    for (int i = 1; i <= kCustomers; ++i) customers += QString("%1,name %2\n").arg(i).arg(i);
    dir_.write("customers.csv", customers);
  }

  // Runs the graph with a report and opens the report in the browser.
  void runAndOpen(const QString& graph, const QStringList& options, int expectedExit) {
    dir_.write("graph.xml", graph);
    ProcessResult r =
        runKestrilo(QStringList{"run", "graph.xml", "--quiet", "--report", "report.html"} + options,
                    60000, dir_.root());
    ASSERT_EQ(r.exit, expectedExit) << r.err.toStdString();
    ASSERT_TRUE(driver_.start(*browser_, 1280, 860)) << driver_.error().toStdString();
    ASSERT_TRUE(driver_.open(QUrl::fromLocalFile(dir_.path("report.html")).toString()))
        << driver_.error().toStdString();
  }

  QJsonValue js(const QString& expression) {
    QJsonValue value = driver_.evaluate(expression);
    EXPECT_TRUE(driver_.error().isEmpty()) << driver_.error().toStdString();
    return value;
  }

  // Clicks the middle of the element the selector finds.
  void clickOn(const QString& selector) {
    QJsonObject box = js(QString("(() => { const r = document.querySelector(\"%1\")"
                                 ".getBoundingClientRect(); return {x: r.x + r.width / 2, "
                                 "y: r.y + r.height / 2}; })()")
                             .arg(selector))
                          .toObject();
    ASSERT_TRUE(driver_.click(box.value("x").toDouble(), box.value("y").toDouble()))
        << driver_.error().toStdString();
  }

  QString visibleDetails() {
    return js("[...document.querySelectorAll('.detail')].filter(d => "
              "getComputedStyle(d).display !== 'none').map(d => d.id).join(' ')")
        .toString();
  }

  static QString* browser_;
  kestrilo_cli_test::ScratchDir dir_;
  ChromiumDriver driver_;
};

QString* RunReportBrowserTest::browser_ = nullptr;

TEST_F(RunReportBrowserTest, EveryBoxAndEdgeWithTheRunsCountsAndDetailsOnClick) {
  runAndOpen(reportGraph("amount", "customers"), {}, 0);
  EXPECT_EQ(js("document.getElementById('run-status').dataset.status").toString(), "ok");

  const std::map<QString, BoxCounts> boxes = {
      {"orders", {"ReadCSV", 0, kOrders}},
      {"customers", {"ReadCSV", 0, kCustomers}},
      {"join", {"InMemoryJoin", kOrders + kCustomers, kOrders}},
      {"running", {"Accumulator", kOrders, kOrders}},
      {"out", {"WriteCSV", kOrders, 0}},
  };
  QJsonArray shown = js("[...document.querySelectorAll('svg.graph g.box')].map(g => ({id: "
                        "g.dataset.box, type: g.dataset.type, rowsIn: +g.dataset.rowsIn, "
                        "rowsOut: +g.dataset.rowsOut, state: g.getAttribute('class')}))")
                         .toArray();
  ASSERT_EQ(shown.size(), static_cast<int>(boxes.size()));
  for (const QJsonValue& v : shown) {
    const QJsonObject box = v.toObject();
    const QString id = box.value("id").toString();
    SCOPED_TRACE(id.toStdString());
    ASSERT_EQ(boxes.count(id), 1u);
    EXPECT_EQ(box.value("type").toString(), boxes.at(id).type);
    EXPECT_EQ(box.value("rowsIn").toDouble(), boxes.at(id).in);
    EXPECT_EQ(box.value("rowsOut").toDouble(), boxes.at(id).out);
    // The malformed line is the one warning; nothing failed.
    EXPECT_EQ(box.value("state").toString(), id == "orders" ? "box state-warning" : "box state-ok");
  }

  struct EdgeCase {
    const char* from;
    int fromPin;
    const char* to;
    int toPin;
    qint64 rows;
  } edges[] = {{"orders", 0, "join", 0, kOrders},
               {"customers", 0, "join", 1, kCustomers},
               {"join", 0, "running", 0, kOrders},
               {"running", 0, "out", 0, kOrders}};
  QJsonArray shownEdges =
      js("[...document.querySelectorAll('svg.graph g.edge')].map(g => [g.dataset.from, "
         "+g.dataset.fromPin, g.dataset.to, +g.dataset.toPin, +g.dataset.rows, "
         "+g.dataset.spilled, g.querySelector('text.count').textContent])")
          .toArray();
  ASSERT_EQ(shownEdges.size(), 4);
  for (const EdgeCase& e : edges) {
    SCOPED_TRACE(QString("%1 -> %2").arg(e.from, e.to).toStdString());
    bool found = false;
    for (const QJsonValue& v : shownEdges) {
      const QJsonArray edge = v.toArray();
      if (edge[0].toString() != e.from || edge[2].toString() != e.to) continue;
      found = true;
      EXPECT_EQ(edge[1].toInt(), e.fromPin);
      EXPECT_EQ(edge[3].toInt(), e.toPin);
      EXPECT_EQ(edge[4].toDouble(), e.rows);
      EXPECT_EQ(edge[5].toInt(), 0);
      EXPECT_EQ(edge[6].toString(), QString("%1 rows").arg(e.rows));
    }
    EXPECT_TRUE(found);
  }

  // Nothing is selected at first; a click on the join shows its details alone.
  EXPECT_EQ(visibleDetails(), "");
  clickOn("g.box[data-box='join'] rect");
  EXPECT_EQ(visibleDetails(), "detail-box-2");
  const QString joinDetail = js("document.getElementById('detail-box-2').innerText").toString();
  EXPECT_TRUE(joinDetail.contains("InMemoryJoin")) << joinDetail.toStdString();
  EXPECT_TRUE(joinDetail.contains(QString::number(kCustomers))) << joinDetail.toStdString();
  EXPECT_TRUE(js("document.getElementById('box-2').classList.contains('selected')").toBool());
  clickOn("g.box[data-box='orders'] rect");
  EXPECT_EQ(visibleDetails(), "detail-box-0");
  EXPECT_TRUE(js("document.getElementById('detail-box-0').innerText")
                  .toString()
                  .contains("malformed line"));

  // An edge: the first 20 rows with the columns' names and meta-types, nulls apart.
  clickOn("g.edge[data-from='join'] text.count");
  const QString edgeDetail = visibleDetails();
  ASSERT_TRUE(edgeDetail.startsWith("detail-edge-")) << edgeDetail.toStdString();
  EXPECT_EQ(
      js(QString("document.querySelectorAll('#%1 table.rows tbody tr').length").arg(edgeDetail))
          .toInt(),
      20);
  EXPECT_EQ(js(QString("[...document.querySelectorAll('#%1 table.rows thead th')].map(t => "
                       "t.textContent).join('|')")
                   .arg(edgeDetail))
                .toString(),
            "#|customer K|region U|amount F|name U");
  // Order 6 has customer 43, who is not among the customers: a null name.
  EXPECT_EQ(
      js(QString("document.querySelector('#%1 table.rows tbody tr:nth-child(7) td:last-child')"
                 ".className")
             .arg(edgeDetail))
          .toString(),
      "null");

  // Nothing was fetched: the page stands alone.
  EXPECT_EQ(js("performance.getEntriesByType('resource').length").toInt(), 0);

  PngPixels pixels;
  const QByteArray png = driver_.screenshot();
  ASSERT_TRUE(decodePng(png, &pixels)) << "the screenshot is no PNG";
  std::map<std::uint32_t, int> colours;
  for (std::uint32_t p : pixels.rgba) ++colours[p];
  int background = 0;
  for (const auto& c : colours) background = std::max(background, c.second);
  EXPECT_GT(colours.size(), 20u) << "the screenshot has hardly any colours";
  EXPECT_LT(background, static_cast<int>(pixels.rgba.size() * 0.97)) << "the screenshot is blank";
  QFile keep(QString(KESTRILO_BINARY_DIR) + "/run-report.png");
  if (keep.open(QIODevice::WriteOnly)) keep.write(png);

  // A narrow screen: the page does not overflow sideways, the details come under the graph.
  ASSERT_TRUE(driver_.setViewport(390, 800));
  EXPECT_LE(js("document.documentElement.scrollWidth").toInt(), 392);
  EXPECT_TRUE(js("document.getElementById('details').getBoundingClientRect().top >= "
                 "document.getElementById('graph').getBoundingClientRect().bottom")
                  .toBool());
}

TEST_F(RunReportBrowserTest, FailedRunMarksTheFailingBoxAndShowsItsError) {
  // An id that is markup: the page shows it as text.
  const QString oddId = "customers <b>&\"list\"</b>";
  runAndOpen(reportGraph("nosuch", oddId), {"--report-rows", "3"}, 1);
  EXPECT_EQ(js("document.getElementById('run-status').dataset.status").toString(), "failed");
  EXPECT_TRUE(
      js("document.getElementById('run-status').textContent").toString().contains("nosuch"));
  EXPECT_EQ(js("[...document.querySelectorAll('g.box.state-error')].map(g => g.dataset.box)"
               ".join(',')")
                .toString(),
            "running");
  // The failing box is selected from the start, its error shown.
  EXPECT_EQ(visibleDetails(), "detail-box-3");
  EXPECT_TRUE(js("document.querySelector('#detail-box-3 li.level-error').textContent")
                  .toString()
                  .contains("nosuch"));
  EXPECT_EQ(js("document.querySelector('g.box[data-index=\"1\"]').dataset.box").toString(), oddId);
  EXPECT_EQ(js("document.querySelectorAll('svg.graph b').length").toInt(), 0);

  // --report-rows 3: three rows per edge.
  clickOn("g.edge[data-from='orders'] text.count");
  const QString edge = visibleDetails();
  ASSERT_TRUE(edge.startsWith("detail-edge-")) << edge.toStdString();
  EXPECT_EQ(
      js(QString("document.querySelectorAll('#%1 table.rows tbody tr').length").arg(edge)).toInt(),
      3);

  // In print every box's and edge's details are shown, the hint is not.
  ASSERT_TRUE(driver_.setMedia("print")) << driver_.error().toStdString();
  EXPECT_EQ(js("[...document.querySelectorAll('.detail')].filter(d => getComputedStyle(d).display "
               "=== 'none').length")
                .toInt(),
            0);
  EXPECT_EQ(js("document.querySelectorAll('.detail').length").toInt(), 5 + 4);
  EXPECT_EQ(js("getComputedStyle(document.getElementById('details-hint')).display").toString(),
            "none");
}

}  // namespace
