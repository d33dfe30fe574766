#pragma once
// The graph as a Graphviz document (`kestrilo describe --dot`, and the layout of the run
// report): a digraph drawn from left to right, one node per box, one edge per wired input pin.
//
// Plain form: a node is named by its box id and labelled with the id and the type (and its
// instances and partition column when it runs in parallel); an edge carries the output and input
// pin numbers as tail and head labels where the box on that side has more than one pin.
// Layout form (DotLayoutStyle given): nodes are named "b<index>" and edges have the id
// "e<index>" (indexes into graph.boxes() and graphEdges()), so that a layout can be read back
// whatever the ids hold; nodes have the fixed sizes given, edges the labels given.
// Every name and text is quoted and escaped, so that any box id yields a valid document.

#include <QSizeF>
#include <QString>
#include <vector>

class Graph;

// One wired input pin: output pin `fromPin` of box `fromBox` feeds input pin `toPin` of
// `toBox` (indexes into Graph::boxes()).
struct GraphEdge {
  int fromBox = -1;
  int fromPin = 0;
  int toBox = -1;
  int toPin = 0;
};

// Every wired input pin, by consumer box in document order, then by pin.
std::vector<GraphEdge> graphEdges(const Graph& graph);

struct DotLayoutStyle {
  std::vector<QSizeF> boxSizes;     // in points, one per box
  std::vector<QString> edgeLabels;  // one per graphEdges() entry; empty: no label
};

// `title` names the document (the graph file's name).
QString dotDocument(const Graph& graph, const QString& title,
                    const DotLayoutStyle* layout = nullptr);
