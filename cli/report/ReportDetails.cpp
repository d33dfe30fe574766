/*
 * Builds the HTML fragments of the run report that describe single boxes and edges, and the table
 * of all boxes. Everything is read from a ReportModel, and boxes and edges are identified by their
 * index in it: the same numbers appear in the links, the section ids and the data-index
 * attributes, so they must agree. A model whose graph has not run gives the same structure, with
 * dashes for the figures or the parts about the run left out. Texts from the graph, the log and
 * the rows pass through html() before they are joined to markup.
 */
#include "cli/report/ReportDetails.h"

#include <QStringList>
#include <algorithm>

#include "cli/report/ReportModel.h"
#include "cli/report/ReportText.h"
#include "cli/report/RowSamples.h"

namespace {
// Longer texts are cut in the rows' table, so that one huge value cannot swell the page.
constexpr int kCellCharacters = 200;
// A box that warns on every row would otherwise fill its details with the same message.
constexpr std::size_t kMessagesPerBox = 100;

// Gives a link to the box followed by the pin number outside it, as in "sort:0". All values go in
// through one arg() call, so a "%1" inside a box id is not taken for a placeholder.
QString boxLink(const ReportModel& model, int box, int pin) {
  return QString("<a href=\"#box-%1\" data-select=\"box-%1\">%2</a>:%3")
      .arg(QString::number(box), html(model.boxes[box].id), QString::number(pin));
}

// The text goes in as it is, without escaping; the callers here pass only the fixed words "from "
// and "to ".
QString edgeLink(int edge, const QString& text) {
  return QString("<a href=\"#edge-%1\" data-select=\"edge-%1\">%2</a>")
      .arg(QString::number(edge), text);
}

// The result also ends up in the class name "level-…", so a new word here needs a matching style.
// Levels other than 1 and 2 count as info.
QString levelName(int level) {
  return level == 1 ? "error" : level == 2 ? "warning" : "info";
}

QString messageList(const std::vector<LogEntry>& messages) {
  if (messages.empty()) return "<p class=\"none\">No messages.</p>\n";
  QString out = "<ol class=\"messages\">\n";
  // With 250 messages the first 100 are listed and the line below the list counts the other 150.
  const std::size_t shown = std::min(messages.size(), kMessagesPerBox);
  for (std::size_t i = 0; i < shown; ++i) {
    const LogEntry& entry = messages[i];
    out += QString("<li class=\"level-%1\">%2</li>\n")
               .arg(levelName(entry.level), html(entry.text.trimmed()));
  }
  out += "</ol>\n";
  if (shown < messages.size())
    out += QString("<p class=\"none\">%1 more in the log.</p>\n")
               .arg(grouped(messages.size() - shown));
  return out;
}

// One line per pin of one side of the box: its rows and the edges that meet it there.
QString pinRows(const ReportModel& model, int box, bool input) {
  // The length of the row counts decides how many pins are listed, so an unwired pin gets a line
  // too.
  const ReportBox& b = model.boxes[box];
  const std::vector<std::uint64_t>& rows = input ? b.rowsIn : b.rowsOut;
  QString out;
  for (std::size_t p = 0; p < rows.size(); ++p) {
    QStringList edges;
    // All edges are searched for each pin. The loop index is the edge number used in the link, so
    // it has to be the index in model.edges. An output pin read by three boxes matches three times
    // and lists all of them.
    for (std::size_t e = 0; e < model.edges.size(); ++e) {
      const GraphEdge& w = model.edges[e].wiring;
      const bool here = input ? w.toBox == box && w.toPin == static_cast<int>(p)
                              : w.fromBox == box && w.fromPin == static_cast<int>(p);
      // The link names the far end of the edge: the source for an input pin, the reader for an
      // output pin.
      if (here)
        edges << edgeLink(static_cast<int>(e), input ? "from " : "to ") +
                     (input ? boxLink(model, w.fromBox, w.fromPin)
                            : boxLink(model, w.toBox, w.toPin));
    }
    // A pin without edges says "not connected" on the input side and "not read" on the output
    // side. The count is a dash when there was no run, to keep it apart from a run with 0 rows.
    out += QString("<tr><th>%1 %2</th><td class=\"num\">%3</td><td>%4</td></tr>\n")
               .arg(QString(input ? "in" : "out"), QString::number(p),
                    model.ran ? grouped(rows[p]) : QString("\u2013"),
                    !edges.isEmpty() ? edges.join(", ")
                    : input          ? QString("not connected")
                                     : QString("not read"));
  }
  return out;
}

// One line per instance, numbered by position; number 0 is marked as the master.
QString instanceTable(const ReportBox& box) {
  QString out =
      "<table class=\"instances\"><thead><tr><th>instance</th><th>rows in</th><th>rows out</th>"
      "<th>wall</th><th>CPU</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < box.instances.size(); ++i) {
    const InstanceReport& instance = box.instances[i];
    out += QString(
               "<tr><th>%1%2</th><td class=\"num\">%3</td><td class=\"num\">%4</td>"
               "<td class=\"num\">%5</td><td class=\"num\">%6</td></tr>\n")
               .arg(QString::number(i), QString(i == 0 ? " (master)" : ""),
                    grouped(instance.rowsIn), grouped(instance.rowsOut),
                    duration(instance.wallSeconds), duration(instance.cpuSeconds));
  }
  return out + "</tbody></table>\n";
}

QString sortText(const RowMeta& meta) {
  QStringList keys;
  // Each key is the column name, a colon and the sort type's character. A column index outside the
  // row is shown by number instead of being looked up: index 7 in a row of three columns gives
  // "#7" before the colon.
  for (const SortInfos& s : meta.sorts)
    keys << (s.column >= 0 && s.column < meta.columnCount() ? meta.names[s.column]
                                                            : QString("#%1").arg(s.column)) +
                ":" + QChar(s.sortType);
  return keys.join(", ");
}

// Chooses the cell by null, then empty, then too long, then plain. Null must come first, because
// isEmpty() holds for a null string as well and the two would look alike.
QString cell(const QString& text, char type) {
  // The leading space lets this be appended to another class name, giving "value num" or "null
  // num".
  const QString number = type == 'K' || type == 'F' ? " num" : "";
  if (text.isNull()) return QString("<td class=\"null%1\">null</td>").arg(number);
  if (text.isEmpty()) return "<td class=\"empty\" title=\"the empty text\"></td>";
  // The text is cut before it is escaped, so the cut cannot fall inside an HTML entity and the
  // limit counts characters of the value itself.
  if (text.size() > kCellCharacters)
    return QString("<td class=\"cut\">%1\u2026</td>").arg(html(text.left(kCellCharacters)));
  return QString("<td class=\"value%1\">%2</td>").arg(number, html(text));
}

QString rowsTable(const ReportModel& model, const ReportEdge& edge) {
  const RowSample* sample = edge.sample;
  // Without a run the table is left out altogether, even when the model asks for rows.
  if (!model.ran) return QString();
  // An edge without sampled rows is mentioned only if rows were to be kept; with rowsPerEdge at 0,
  // saying that no rows crossed it could be wrong.
  if (!sample || !sample->meta || sample->rows.empty())
    return model.rowsPerEdge > 0 ? "<p class=\"none\">No rows crossed this edge.</p>\n" : QString();
  const RowMeta& meta = *sample->meta;
  // Carries its own leading comma, so an unsorted edge leaves no gap in the sentence below.
  const QString sorted = meta.sorts.empty() ? QString() : ", sorted by " + html(sortText(meta));
  // The sample may hold fewer rows than crossed the edge: 20 kept of 20 reads "All", 20 kept of
  // 500 reads "The first 20 of 500".
  const QString shown = sample->rows.size() >= edge.rows
                            ? QString("All %1 rows%2.").arg(grouped(edge.rows), sorted)
                            : QString("The first %1 of %2 rows%3.")
                                  .arg(grouped(sample->rows.size()), grouped(edge.rows), sorted);
  QString out = "<p class=\"shown\">" + shown + "</p>\n";
  out += "<div class=\"rows-scroll\"><table class=\"rows\"><thead><tr><th>#</th>";
  for (int c = 0; c < meta.columnCount(); ++c)
    out += QString("<th>%1 <span class=\"meta\">%2</span></th>")
               .arg(html(meta.names[c]), QString(QChar(meta.metas[c].type)));
  out += "</tr></thead><tbody>\n";
  for (std::size_t r = 0; r < sample->rows.size(); ++r) {
    // Rows are numbered from 1 for the reader, while the sample counts from 0.
    out += QString("<tr><th>%1</th>").arg(r + 1);
    const std::vector<QString> texts = sample->texts(r);
    if (static_cast<int>(texts.size()) != meta.columnCount())
      out += QString("<td colspan=\"%1\" class=\"cut\">(a row of another shape)</td>")
                 .arg(QString::number(meta.columnCount()));
    for (std::size_t c = 0; c < texts.size(); ++c) out += cell(texts[c], meta.metas[c].type);
    out += "</tr>\n";
  }
  return out + "</tbody></table></div>\n";
}
}  // namespace

// The section id is "detail-" followed by the data-select value that boxLink() writes, such as
// "detail-box-3" for "box-3". Changing one means changing the other.
QString boxDetail(const ReportModel& model, int box) {
  const ReportBox& b = model.boxes[box];
  QString out = QString(
                    "<section class=\"detail\" id=\"detail-box-%1\" data-kind=\"box\" "
                    "data-index=\"%1\">\n<h2><span class=\"id\">%2</span> "
                    "<span class=\"type\">%3</span></h2>\n")
                    .arg(QString::number(box), html(b.id), html(b.type));
  QString where = "line " + QString::number(b.line) + " of " + html(model.title);
  // The instance count, and the partition column if there is one, is added only for a box that
  // runs in parallel.
  if (b.parallel > 1)
    where += " \u00b7 " + QString::number(b.parallel) + " instances" +
             (b.partition.isEmpty() ? QString() : " on " + html(b.partition));
  out += "<p class=\"where\">" + where + "</p>\n";
  if (model.ran)
    out += QString(
               "<dl class=\"facts\"><dt>wall time</dt><dd>%1</dd><dt>CPU time</dt>"
               "<dd>%2</dd></dl>\n")
               .arg(duration(b.wallSeconds), duration(b.cpuSeconds));
  // Both sides share one table, input pins before output pins.
  out +=
      "<table class=\"pins\"><thead><tr><th>pin</th><th>rows</th><th>edges</th></tr>"
      "</thead><tbody>\n" +
      pinRows(model, box, true) + pinRows(model, box, false) + "</tbody></table>\n";
  // The table by instance appears only after a run and only with at least two instances.
  if (model.ran && b.instances.size() > 1) out += instanceTable(b);
  out += "<h3>Messages</h3>\n" + messageList(b.messages);
  return out + "</section>\n";
}

// The counterpart of boxDetail() for an edge, with the id "detail-edge-N" that edgeLink() points
// to. The heading links both ends, so a reader can move along the graph from box to box.
QString edgeDetail(const ReportModel& model, int edge) {
  const ReportEdge& e = model.edges[edge];
  QString out = QString(
                    "<section class=\"detail\" id=\"detail-edge-%1\" data-kind=\"edge\" "
                    "data-index=\"%1\">\n<h2>%2 \u2192 %3</h2>\n")
                    .arg(QString::number(edge), boxLink(model, e.wiring.fromBox, e.wiring.fromPin),
                         boxLink(model, e.wiring.toBox, e.wiring.toPin));
  // Zero spilled blocks reads "no"; otherwise the number of blocks is given.
  if (model.ran)
    out += QString(
               "<dl class=\"facts\"><dt>rows</dt><dd>%1</dd><dt>spilled</dt><dd>%2</dd>"
               "</dl>\n")
               .arg(grouped(e.rows), e.spilledBlocks == 0
                                         ? QString("no")
                                         : grouped(e.spilledBlocks) + " block(s) to disk");
  out += rowsTable(model, e);
  return out + "</section>\n";
}

// One line per box in model order, each linked to its detail section by the same index.
QString boxTable(const ReportModel& model) {
  QString out =
      "<table class=\"boxes\"><thead><tr><th>box</th><th>type</th><th>rows in</th>"
      "<th>rows out</th><th>wall</th><th>CPU</th><th>messages</th></tr></thead><tbody>\n";
  // Stands in for counts and times when the graph has not run, as a 0 would look like a result.
  const QString dash("\u2013");
  for (std::size_t b = 0; b < model.boxes.size(); ++b) {
    const ReportBox& box = model.boxes[b];
    QStringList messages;
    // Only counts above zero are listed, so a box without errors or warnings has an empty last
    // cell.
    if (box.errors) messages << QString("%1 error(s)").arg(box.errors);
    if (box.warnings) messages << QString("%1 warning(s)").arg(box.warnings);
    // Errors outrank warnings in the row's state: a box with 2 errors and 5 warnings gets
    // "state-error", while its last cell still lists both.
    out += QString(
               "<tr class=\"state-%1\"><th><a href=\"#box-%2\" data-select=\"box-%2\">%3</a>"
               "</th><td>%4</td><td class=\"num\">%5</td><td class=\"num\">%6</td>"
               "<td class=\"num\">%7</td><td class=\"num\">%8</td><td>%9</td></tr>\n")
               .arg(QString(box.errors     ? "error"
                            : box.warnings ? "warning"
                                           : "ok"),
                    QString::number(b), html(box.id), html(box.type),
                    model.ran ? grouped(box.totalIn()) : dash,
                    model.ran ? grouped(box.totalOut()) : dash,
                    model.ran ? duration(box.wallSeconds) : dash,
                    model.ran ? duration(box.cpuSeconds) : dash, messages.join(", "));
  }
  return out + "</tbody></table>\n";
}
