/*
 * Turns the report model and a finished layout into inline SVG, in two stages that share their
 * text. reportLayoutStyle() first measures each box from the lines boxLines() gives and collects
 * the edge labels, which the layout needs to make room. reportGraphSvg() then draws edges and
 * boxes at the places the layout chose, using the same lines and labels. Both stages need the same
 * model, and boxes and edges are matched to their places by index alone.
 */
#include "cli/report/ReportGraphSvg.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

#include "cli/report/GraphLayout.h"
#include "cli/report/ReportModel.h"
#include "cli/report/ReportText.h"

namespace {
// Blank border around the drawing. Layout coordinates don't include it, so it is added wherever a
// position is written, and twice to the width and height of the whole.
constexpr double kMargin = 12.0;
// boxSize() and drawBox() both step by this height and padding; if one used other values, the text
// would no longer fit its box.
constexpr double kLineHeight = 16.0;
constexpr double kPadding = 9.0;
// Widths of an average character, in points, of the box's first line (bold) and of the others.
constexpr double kTitleChar = 7.9;
constexpr double kTextChar = 6.7;

// The text of one box, used both to measure it and to draw it.
struct BoxLines {
  QString title;
  QStringList lines;
};

BoxLines boxLines(const ReportModel& model, const ReportBox& box) {
  BoxLines out;
  out.title = box.id;
  out.lines << (box.parallel > 1 ? box.type + " \u00d7" + QString::number(box.parallel) : box.type);
  // Without a run the counts and times are all zero and would read as results, so the box shows
  // just its id and type.
  if (!model.ran) return out;
  QStringList rows;
  // A box without input pins gets no "in" figure at all, while one whose pins read nothing shows
  // "in 0".
  if (!box.rowsIn.empty()) rows << "in " + grouped(box.totalIn());
  if (!box.rowsOut.empty()) rows << "out " + grouped(box.totalOut());
  if (!rows.isEmpty()) out.lines << rows.join(" \u00b7 ");
  out.lines << QString("%1 \u00b7 cpu %2").arg(duration(box.wallSeconds), duration(box.cpuSeconds));
  return out;
}

// Estimates the size from character counts, as no font is at hand to measure with. A longest line
// of 20 characters takes 20 * 6.7 = 134, plus 18 of padding gives 152; short texts still get 120.
// A title with three lines below it is 16 * 4 + 18 = 82 high.
QSizeF boxSize(const BoxLines& lines) {
  double width = lines.title.size() * kTitleChar + 34.0;  // room for a badge
  for (const QString& line : lines.lines) width = std::max(width, line.size() * kTextChar);
  width = std::max(width + 2 * kPadding, 120.0);
  return QSizeF(std::ceil(width), kLineHeight * (1 + lines.lines.size()) + 2 * kPadding);
}

// QString::number() ignores the user's locale, so the decimal separator is the point that SVG
// requires.
QString number(double value) {
  return QString::number(value, 'f', 1);
}

QString point(const QPointF& p) {
  return number(p.x() + kMargin) + "," + number(p.y() + kMargin);
}

// Writes the path as a start point followed by cubic Bézier segments of three points each: 7
// points give one "M" and two "C". The loop's condition drops an incomplete last group instead of
// reading past the end. The path must hold at least one point, which drawEdge() checks.
QString pathData(const std::vector<QPointF>& path) {
  QString d = "M" + point(path[0]);
  for (std::size_t i = 1; i + 2 < path.size(); i += 3)
    d += " C" + point(path[i]) + " " + point(path[i + 1]) + " " + point(path[i + 2]);
  return d;
}

QString arrowHead(const QPointF& from, const QPointF& tip) {
  QPointF d = tip - from;
  double length = std::hypot(d.x(), d.y());
  // Without a direction there is no triangle to draw, and the division below would be by almost
  // zero.
  if (length < 0.01) return QString();
  // The unit vector along the arrow, turned by 90 degrees and scaled to 4, which makes the base 8
  // wide. From (0,0) to a tip at (10,0) the base corners lie at (0,4) and (0,-4).
  QPointF across(-d.y() / length * 4.0, d.x() / length * 4.0);
  return QString("<polygon class=\"arrow\" points=\"%1 %2 %3\"/>")
      .arg(point(tip), point(from + across), point(from - across));
}

// Errors win over warnings, so a box with both is in state "error", and its badge counts the
// errors alone.
QString boxState(const ReportBox& box) {
  return box.errors > 0 ? "error" : box.warnings > 0 ? "warning" : "ok";
}

QString drawBox(const ReportModel& model, int index, const BoxPlace& place) {
  const ReportBox& box = model.boxes[index];
  const BoxLines lines = boxLines(model, box);
  const QString state = boxState(box);
  // The layout gives the centre of the box, whereas an SVG rect is placed by its top left corner.
  const double left = place.centre.x() - place.size.width() / 2 + kMargin;
  const double top = place.centre.y() - place.size.height() / 2 + kMargin;
  QString label = box.id + " (" + box.type + ")";
  if (box.errors) label += QString(", %1 error(s)").arg(box.errors);
  if (box.warnings) label += QString(", %1 warning(s)").arg(box.warnings);
  // One pass of arg(): an id holding "%1" must not be taken for a place holder.
  QString out = QString(
                    "<g class=\"box state-%1\" id=\"box-%2\" data-kind=\"box\" data-index=\"%2\" "
                    "data-box=\"%3\" data-type=\"%4\" data-rows-in=\"%5\" data-rows-out=\"%6\" "
                    "data-errors=\"%7\" data-warnings=\"%8\" tabindex=\"0\" role=\"button\" "
                    "aria-label=\"%9\">")
                    .arg(state, QString::number(index), html(box.id), html(box.type),
                         QString::number(box.totalIn()), QString::number(box.totalOut()),
                         QString::number(box.errors), QString::number(box.warnings), html(label));
  out +=
      QString("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" rx=\"6\"/>")
          .arg(number(left), number(top), number(place.size.width()), number(place.size.height()));
  // An SVG text's y is its baseline, not its top, hence the 12 below the padding. The badge uses
  // the same baseline and so stands on the title's line.
  double y = top + kPadding + 12.0;
  out += QString("<text class=\"title\" x=\"%1\" y=\"%2\">%3</text>")
             .arg(number(left + kPadding), number(y), html(lines.title));
  for (int i = 0; i < lines.lines.size(); ++i) {
    y += kLineHeight;
    // The first line below the title is the type; those after it exist only when the graph ran.
    out += QString("<text class=\"%1\" x=\"%2\" y=\"%3\">%4</text>")
               .arg(QString(i == 0 ? "type" : "figures"), number(left + kPadding), number(y),
                    html(lines.lines[i]));
  }
  if (state != "ok") {
    const int count = state == "error" ? box.errors : box.warnings;
    out += QString("<text class=\"badge\" x=\"%1\" y=\"%2\" text-anchor=\"end\">%3 %4</text>")
               .arg(number(left + place.size.width() - kPadding), number(top + kPadding + 12.0),
                    QString(state == "error" ? "\u2716" : "\u26a0"), QString::number(count));
  }
  return out + "</g>\n";
}

QString drawEdge(const ReportModel& model, int index, const EdgePlace& place) {
  const ReportEdge& edge = model.edges[index];
  // An edge without a path is left out of the drawing; pathData() and the arrow head below both
  // need at least one point.
  if (place.path.empty()) return QString();
  const ReportBox& from = model.boxes[edge.wiring.fromBox];
  const ReportBox& to = model.boxes[edge.wiring.toBox];
  QString classes = "edge";
  if (edge.spilledBlocks > 0) classes += " spilled";
  // Zero rows mean an empty edge only after a run; before it they just mean that nothing was
  // counted.
  if (model.ran && edge.rows == 0) classes += " empty";
  const QString label = from.id + ":" + QString::number(edge.wiring.fromPin) + " to " + to.id +
                        ":" + QString::number(edge.wiring.toPin) + ", " + grouped(edge.rows) +
                        " rows";
  const QString d = pathData(place.path);
  QString out =
      QString(
          "<g class=\"%1\" id=\"edge-%2\" data-kind=\"edge\" data-index=\"%2\" "
          "data-from=\"%3\" data-from-pin=\"%4\" data-to=\"%5\" data-to-pin=\"%6\" "
          "data-rows=\"%7\" data-spilled=\"%8\" tabindex=\"0\" role=\"button\" "
          "aria-label=\"%9\">")
          .arg(classes, QString::number(index), html(from.id), QString::number(edge.wiring.fromPin),
               html(to.id), QString::number(edge.wiring.toPin), QString::number(edge.rows),
               QString::number(edge.spilledBlocks), html(label));
  // The same curve is written twice under two classes, so that each can be styled apart from the
  // other.
  out += QString("<path class=\"hit\" d=\"%1\"/><path class=\"line\" d=\"%1\"/>").arg(d);
  // The curve stops at its last point, and the head covers the stretch from there to the tip.
  out += arrowHead(place.path.back(), place.arrowTip);
  if (place.hasLabel)
    out += QString("<text class=\"count\" x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>")
               .arg(number(place.label.x() + kMargin), number(place.label.y() + kMargin + 4.0),
                    html(edgeLabel(model, index)));
  // The small shift down in y compensates for text standing on its baseline, so the number sits
  // around the point and not above it.
  auto pinLabel = [&](const QPointF& at, int pin) {
    return QString("<text class=\"pin\" x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>")
        .arg(number(at.x() + kMargin), number(at.y() + kMargin + 3.0), QString::number(pin));
  };
  if (place.hasTailLabel) out += pinLabel(place.tailLabel, edge.wiring.fromPin);
  if (place.hasHeadLabel) out += pinLabel(place.headLabel, edge.wiring.toPin);
  return out + "</g>\n";
}
}  // namespace

// Empty before a run, otherwise for instance "1 row" or "1,234 rows · spilled". The layout
// reserves room for this very text and drawEdge() draws it.
QString edgeLabel(const ReportModel& model, int index) {
  const ReportEdge& edge = model.edges[index];
  if (!model.ran) return QString();
  QString label = grouped(edge.rows) + (edge.rows == 1 ? " row" : " rows");
  if (edge.spilledBlocks > 0) label += " \u00b7 spilled";
  return label;
}

// Sizes and labels are pushed in the model's order, as they carry no id that would tell which box
// or edge they belong to.
DotLayoutStyle reportLayoutStyle(const ReportModel& model) {
  DotLayoutStyle style;
  for (const ReportBox& box : model.boxes) style.boxSizes.push_back(boxSize(boxLines(model, box)));
  for (std::size_t e = 0; e < model.edges.size(); ++e)
    style.edgeLabels.push_back(edgeLabel(model, static_cast<int>(e)));
  return style;
}

QString reportGraphSvg(const ReportModel& model, const GraphLayout& layout) {
  const double width = layout.size.width() + 2 * kMargin;
  const double height = layout.size.height() + 2 * kMargin;
  QString out = QString(
                    "<svg class=\"graph\" "
                    "viewBox=\"0 0 %1 %2\" width=\"%1\" height=\"%2\" role=\"img\" "
                    "aria-label=\"the graph of %3\">\n")
                    .arg(number(width), number(height), html(model.title));
  // SVG paints in document order, so the edges go first and the boxes cover them where they meet.
  // Each loop stops at the shorter of the two lists, so a layout with fewer places than the model
  // leaves the rest undrawn.
  for (std::size_t e = 0; e < model.edges.size() && e < layout.edges.size(); ++e)
    out += drawEdge(model, static_cast<int>(e), layout.edges[e]);
  for (std::size_t b = 0; b < model.boxes.size() && b < layout.boxes.size(); ++b)
    out += drawBox(model, static_cast<int>(b), layout.boxes[b]);
  return out + "</svg>\n";
}
