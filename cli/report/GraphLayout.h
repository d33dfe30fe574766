#pragma once
// GraphLayout: where the run report draws each box and edge, computed by Graphviz's dot
// layout (libgvc, libcgraph) from the layout form of cli/GraphDot.h.
//
// Coordinates are in points with the origin at the top left (y grows downwards, as in SVG).
// An edge is a cubic Bezier path: `path` holds 1 + 3k points; the arrow head runs from the
// path's last point to `arrowTip`.
//
// Not thread-safe: Graphviz keeps global state. Call from one thread at a time.

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <vector>

#include "host/Status.h"

struct BoxPlace {
  QPointF centre;
  QSizeF size;
};

struct EdgePlace {
  std::vector<QPointF> path;
  QPointF arrowTip;
  bool hasLabel = false;
  QPointF label;
  bool hasTailLabel = false;
  QPointF tailLabel;
  bool hasHeadLabel = false;
  QPointF headLabel;
};

struct GraphLayout {
  QSizeF size;
  std::vector<BoxPlace> boxes;   // by box index
  std::vector<EdgePlace> edges;  // by edge index
};

// Lays out a document with `boxCount` nodes "b<i>" and `edgeCount` edges of id "e<i>".
// Fails with Graphviz's message for a document it cannot read or lay out.
Status layOutGraph(const QString& dot, int boxCount, int edgeCount, GraphLayout* layout);
