/*
 * Runs Graphviz's dot engine in memory on a DOT text and copies the positions out. layOutGraph()
 * parses the text, lays it out and then walks the nodes and their outgoing edges, using the names
 * "b<i>" and ids "e<i>" to find the slot each result belongs in. Messages from Graphviz gather in
 * a global string, which failure() adds to the returned error.
 */
#include "cli/report/GraphLayout.h"

#include <graphviz/gvc.h>

#include <memory>

// The dot layout engine, linked in rather than found through Graphviz's plug-in configuration
// file, which a machine may lack.
extern "C" gvplugin_library_t gvplugin_dot_layout_LTX_library;

namespace {
QString gErrors;

int collectError(char* message) {
  gErrors += QString::fromUtf8(message);
  return 0;
}

struct ContextDeleter {
  void operator()(GVC_t* gvc) const { gvFreeContext(gvc); }
};

// The layout has to be freed while the graph and its context still exist, hence this order.
// `laidOut` is set only after gvLayout() succeeds, so a graph that was merely parsed is just
// closed.
struct GraphDeleter {
  GVC_t* gvc;
  bool laidOut = false;
  void operator()(Agraph_t* graph) const {
    if (laidOut) gvFreeLayout(gvc, graph);
    agclose(graph);
  }
};

// Index N of a name "<prefix>N", -1 when it is not one.
int indexIn(const char* name, char prefix, int count) {
  // The name is null for an edge without an id attribute. With a count of 20, "b12" gives 12 and
  // "b20" gives -1, so a result of 0 or more can be used as an index directly.
  if (!name || name[0] != prefix) return -1;
  bool ok = false;
  int index = QString::fromLatin1(name + 1).toInt(&ok);
  return ok && index >= 0 && index < count ? index : -1;
}

Status failure(const char* what) {
  QString message = gErrors.trimmed();
  gErrors.clear();
  return Status::error(QString("the graph's layout failed: %1%2")
                           .arg(what, message.isEmpty() ? QString() : ": " + message));
}
}  // namespace

Status layOutGraph(const QString& dot, int boxCount, int edgeCount, GraphLayout* layout) {
  // The list of built-in plug-ins ends with a null entry.
  lt_symlist_t builtins[] = {{"gvplugin_dot_layout_LTX_library", &gvplugin_dot_layout_LTX_library},
                             {nullptr, nullptr}};
  gErrors.clear();
  agseterr(AGWARN);
  agseterrf(collectError);
  // Declared before the graph so that it is destroyed after it; the graph's deleter still uses the
  // context.
  std::unique_ptr<GVC_t, ContextDeleter> gvc(gvContextPlugins(builtins, 0));
  if (!gvc) return failure("Graphviz did not start");
  QByteArray text = dot.toUtf8();
  std::unique_ptr<Agraph_t, GraphDeleter> graph(agmemread(text.constData()),
                                                GraphDeleter{gvc.get()});
  if (!graph) return failure("the document does not parse");
  if (gvLayout(gvc.get(), graph.get(), "dot") != 0) return failure("dot could not lay it out");
  graph.get_deleter().laidOut = true;

  const boxf bounds = GD_bb(graph.get());
  const double top = bounds.UR.y;
  // Graphviz's y axis points up, so y is measured down from the top edge: in bounds from (0, 0) to
  // (200, 100), the point (50, 80) becomes (50, 20).
  auto place = [&](pointf p) { return QPointF(p.x - bounds.LL.x, top - p.y); };
  layout->size = QSizeF(bounds.UR.x - bounds.LL.x, bounds.UR.y - bounds.LL.y);
  // Each slot starts with default values, so a box or edge the layout does not mention keeps an
  // empty place.
  layout->boxes.assign(static_cast<std::size_t>(boxCount), BoxPlace());
  layout->edges.assign(static_cast<std::size_t>(edgeCount), EdgePlace());
  for (Agnode_t* node = agfstnode(graph.get()); node; node = agnxtnode(graph.get(), node)) {
    int b = indexIn(agnameof(node), 'b', boxCount);
    // Node coordinates are in points but widths and heights in inches, hence the factor 72.
    if (b >= 0)
      layout->boxes[b] = {place(ND_coord(node)), QSizeF(ND_width(node) * 72, ND_height(node) * 72)};
    // Going by outgoing edges meets each edge once, at its tail node.
    for (Agedge_t* edge = agfstout(graph.get(), node); edge; edge = agnxtout(graph.get(), edge)) {
      int e = indexIn(agget(edge, const_cast<char*>("id")), 'e', edgeCount);
      if (e < 0 || !ED_spl(edge) || ED_spl(edge)->size < 1) continue;
      EdgePlace& out = layout->edges[e];
      const bezier& curve = ED_spl(edge)->list[0];
      for (int i = 0; i < curve.size; ++i) out.path.push_back(place(curve.list[i]));
      // Without an arrow head at the end, the tip falls on the last point of the path.
      out.arrowTip = curve.eflag ? place(curve.ep) : out.path.back();
      if (ED_label(edge) && ED_label(edge)->set)
        out.hasLabel = true, out.label = place(ED_label(edge)->pos);
      if (ED_tail_label(edge) && ED_tail_label(edge)->set)
        out.hasTailLabel = true, out.tailLabel = place(ED_tail_label(edge)->pos);
      if (ED_head_label(edge) && ED_head_label(edge)->set)
        out.hasHeadLabel = true, out.headLabel = place(ED_head_label(edge)->pos);
    }
  }
  gErrors.clear();
  return Status::ok();
}
