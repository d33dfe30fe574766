/*
 * Assembles the whole HTML document as one string, from the head with its inlined style sheet down
 * to the script. The header states the outcome, then come the drawing, the details sections, the
 * table of boxes and the log. Texts from outside, such as ids, messages and paths, go through
 * html() before they are joined to the markup. The drawing is the one step that can fail, and its
 * failure becomes a paragraph while the rest of the page is still written.
 */
#include "cli/report/ReportPage.h"

#include <QFile>
#include <algorithm>

#include "cli/Commands.h"
#include "cli/report/GraphLayout.h"
#include "cli/report/ReportDetails.h"
#include "cli/report/ReportGraphSvg.h"
#include "cli/report/ReportModel.h"
#include "cli/report/ReportText.h"

namespace {
// A run that logs on every row keeps the page to a size a browser opens at once.
constexpr std::size_t kLogEntriesShown = 5000;

// The page's style sheet and script, compiled into the executable (cli/report/report.qrc).
QString resource(const char* name) {
  // A resource that cannot be opened gives an empty string, so the page is still produced, without
  // its style or script.
  QFile file(QString(":/report/") + name);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

// The order of the tests matters: `ok` is also false for a graph that did not load, so that case
// has to be settled first, and an interruption is reported as such whatever `ok` says.
QString statusOf(const ReportModel& model) {
  if (!model.loadError.isEmpty()) return "not-loaded";
  if (model.interrupted) return "interrupted";
  return model.ok ? "ok" : "failed";
}

QString header(const ReportModel& model) {
  const QString status = statusOf(model);
  // The headline is inserted as markup further down, so the load error and the failure message are
  // escaped here, while it is put together.
  QString headline;
  if (status == "not-loaded")
    headline = "The graph did not load: " + html(model.loadError);
  else if (status == "interrupted")
    headline = "The run was interrupted after " + duration(model.seconds) + ".";
  else if (status == "failed")
    headline = "The run failed after " + duration(model.seconds) +
               (model.failure.isEmpty() ? QString(".") : ": " + html(model.failure));
  else
    headline = "The run succeeded in " + duration(model.seconds) + ".";
  QString out = "<header>\n<h1>" + html(model.graphPath) + "</h1>\n";
  out += QString("<p class=\"file\">run report \u00b7 %1 \u00b7 kestrilo %2</p>\n")
             .arg(model.started.toString(Qt::ISODate), QString(kVersion));
  out += QString("<p id=\"run-status\" class=\"status status-%1\" data-status=\"%1\">%2</p>\n")
             .arg(status, headline);
  if (model.ran) {
    // Counted over the whole log and not by adding up the boxes, because messages that no box owns
    // count too. Entries beyond the display limit are included, those the log dropped are not.
    std::uint64_t errors = 0, warnings = 0;
    for (const LogEntry& entry : model.log) {
      errors += entry.level == 1;
      warnings += entry.level == 2;
    }
    out += QString(
               "<dl class=\"totals\"><div><dt>time</dt><dd>%1</dd></div><div><dt>peak "
               "memory</dt><dd>%2</dd></div><div><dt>blocks</dt><dd>%3</dd></div><div>"
               "<dt>spilled blocks</dt><dd>%4</dd></div><div><dt>errors</dt><dd>%5</dd>"
               "</div><div><dt>warnings</dt><dd>%6</dd></div></dl>\n")
               .arg(duration(model.seconds), memorySize(model.peakMemoryKiB), grouped(model.blocks),
                    grouped(model.spilledBlocks), grouped(errors), grouped(warnings));
  }
  return out + "</header>\n";
}

QString drawing(const ReportModel& model, const Graph* graph) {
  if (!graph) return QString();
  // The layout is computed with the sizes and labels of this model, and the same model is drawn
  // below, so the boxes fit the places they are given.
  const DotLayoutStyle style = reportLayoutStyle(model);
  GraphLayout layout;
  Status laidOut =
      layOutGraph(dotDocument(*graph, model.title, &style), static_cast<int>(model.boxes.size()),
                  static_cast<int>(model.edges.size()), &layout);
  QString out = "<section id=\"graph\" aria-label=\"graph\">\n";
  if (laidOut)
    out += reportGraphSvg(model, layout);
  else
    out += "<p class=\"status status-failed\">" + html(laidOut.message()) + "</p>\n";
  out += "<p class=\"hint\">Click a box or an edge for its details.</p>\n";
  return out + "</section>\n";
}

QString details(const ReportModel& model) {
  QString out = "<aside id=\"details\" aria-live=\"polite\">\n";
  out +=
      "<p id=\"details-hint\">Click a box or an edge in the graph to see its counts, "
      "times, messages and first rows.</p>\n";
  // Each section is written for every box and edge, even those the drawing left out.
  for (std::size_t b = 0; b < model.boxes.size(); ++b) out += boxDetail(model, static_cast<int>(b));
  for (std::size_t e = 0; e < model.edges.size(); ++e)
    out += edgeDetail(model, static_cast<int>(e));
  return out + "</aside>\n";
}

QString logSection(const ReportModel& model) {
  QString out = "<section id=\"log\">\n<h2>Log</h2>\n";
  if (model.log.empty()) out += "<p class=\"none\">Nothing was logged.</p>\n";
  out += "<ol class=\"log\">\n";
  const std::size_t shown = std::min(model.log.size(), kLogEntriesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const LogEntry& entry = model.log[i];
    const QString level = entry.level == 1 ? "error" : entry.level == 2 ? "warning" : "info";
    QString who;
    // The name becomes a link only if the entry was logged under the id of a box in the model. A
    // message that was matched to a box by its text alone gets no link here.
    for (std::size_t b = 0; b < model.boxes.size(); ++b)
      if (!entry.box.isEmpty() && model.boxes[b].id == entry.box)
        who = QString("<a class=\"who\" href=\"#box-%1\" data-select=\"box-%1\">%2</a> ")
                  .arg(QString::number(b), html(entry.box));
    out +=
        QString("<li class=\"level-%1\">%2%3</li>\n").arg(level, who, html(entry.text.trimmed()));
  }
  out += "</ol>\n";
  // Adds the entries cut off here to those the log itself dropped: with 5,200 kept and 30 dropped,
  // 5,200 - 5,000 + 30 = 230 are reported as not shown.
  const std::size_t left = model.log.size() - shown + model.logDropped;
  if (left > 0)
    out += QString("<p class=\"none\">%1 more entries are not shown.</p>\n").arg(grouped(left));
  return out + "</section>\n";
}
}  // namespace

// The page is joined with + and not with arg(), so a "%1" in the style sheet, the script or a
// message stays as it is. With a null graph the drawing and the table are left out, and the header
// gives the reason.
QByteArray reportPage(const ReportModel& model, const Graph* graph) {
  QString page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + html(model.title) + " \u2013 kestrilo run report</title>\n";
  page += "<style>\n" + resource("report.css") + "</style>\n</head>\n<body>\n";
  page += header(model);
  page += "<main>\n" + drawing(model, graph) + details(model) + "</main>\n";
  if (graph)
    page += "<section id=\"summary\">\n<h2>Boxes</h2>\n<div class=\"table-scroll\">" +
            boxTable(model) + "</div>\n</section>\n";
  page += logSection(model);
  // The script's text never holds "</": it cannot close its element early.
  page += "<script>\n" + resource("report.js") + "</script>\n</body>\n</html>\n";
  return page.toUtf8();
}
