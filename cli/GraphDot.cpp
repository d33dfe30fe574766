/*
 * Turns a loaded graph into Graphviz DOT text. graphEdges() flattens the inputs of the boxes into
 * one list; dotDocument() writes the boxes first and then that list. An edge's position in the
 * list becomes its id in the layout form, so the order must stay the same for a layout to be
 * matched back to the graph.
 */
#include "cli/GraphDot.h"

#include "host/api/ActionItem.h"
#include "host/graph/Graph.h"

namespace {
// A double-quoted DOT string. Graphviz reads "\\" and "\"" back as escapes in labels; in
// names they stay as written, which is still a valid, distinct name.
QString quoted(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += '"';
  for (QChar c : text) {
    // The backslash is escaped as well as the quote, since a text ending in a backslash would
    // otherwise swallow the closing quote.
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r' || c == '\t')
      out += ' ';
    else
      out += c;
  }
  out += '"';
  return out;
}

// Graphviz takes node sizes in inches, and a point is 1/72 inch: 144 becomes "2.000".
QString points(double value) {
  return QString::number(value / 72.0, 'f', 3);
}

QString boxLabel(const GraphBox& box) {
  QString label = box.id + "\n" + box.type;
  if (box.parallel > 1) {
    label += QString(" \u00d7%1").arg(box.parallel);
    if (!box.partition.isEmpty()) label += " on " + box.partition;
  }
  return label;
}
}  // namespace

std::vector<GraphEdge> graphEdges(const Graph& graph) {
  std::vector<GraphEdge> edges;
  const std::vector<GraphBox>& boxes = graph.boxes();
  for (std::size_t b = 0; b < boxes.size(); ++b)
    for (std::size_t p = 0; p < boxes[b].inputs.size(); ++p) {
      const PinSource& source = boxes[b].inputs[p];
      // An unwired pin takes no edge number: if pins 0 and 2 of the first box are wired and pin 1
      // is not, they become edges 0 and 1.
      if (source.box < 0) continue;
      edges.push_back({source.box, source.pin, static_cast<int>(b), static_cast<int>(p)});
    }
  return edges;
}

QString dotDocument(const Graph& graph, const QString& title, const DotLayoutStyle* layout) {
  const std::vector<GraphBox>& boxes = graph.boxes();
  auto name = [&](int b) { return layout ? QString("b%1").arg(b) : quoted(boxes[b].id); };
  QString out = "digraph " + quoted(title) + " {\n";
  out += "  rankdir=LR;\n  nodesep=0.35;\n  ranksep=0.6;\n";
  out += layout ? "  node [shape=box, fixedsize=true, label=\"\"];\n"
                : "  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  out += "  edge [fontname=\"Helvetica\", fontsize=10];\n";
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const int i = static_cast<int>(b);
    if (layout) {
      // A box beyond the sizes given falls back to 144 by 54 points, written as 2.000 by 0.750.
      const QSizeF size = b < layout->boxSizes.size() ? layout->boxSizes[b] : QSizeF(144, 54);
      out += QString("  %1 [width=%2, height=%3];\n")
                 .arg(name(i), points(size.width()), points(size.height()));
    } else {
      out += QString("  %1 [label=%2];\n").arg(name(i), quoted(boxLabel(boxes[b])));
    }
  }
  const std::vector<GraphEdge> edges = graphEdges(graph);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const GraphEdge& edge = edges[e];
    QStringList attributes;
    if (layout) {
      attributes << QString("id=\"e%1\"").arg(e);
      if (e < layout->edgeLabels.size() && !layout->edgeLabels[e].isEmpty())
        attributes << "label=" + quoted(layout->edgeLabels[e]);
    }
    // Pin numbers appear only where there is a choice: with one output pin there is no tail label,
    // with two it is "0" or "1".
    if (boxes[edge.fromBox].action->outputPinCount > 1)
      attributes << QString("taillabel=\"%1\"").arg(edge.fromPin);
    if (boxes[edge.toBox].action->inputPinCount > 1)
      attributes << QString("headlabel=\"%1\"").arg(edge.toPin);
    out += QString("  %1 -> %2").arg(name(edge.fromBox), name(edge.toBox));
    if (!attributes.isEmpty()) out += " [" + attributes.join(", ") + "]";
    out += ";\n";
  }
  out += "}\n";
  return out;
}
