#pragma once
// The run report's drawing of the graph: boxes and arrows as inline SVG, placed by the Graphviz
// layout. Each box is a <g class="box"> and each edge a <g class="edge"> with the counts in
// data- attributes (data-rows-in, data-rows-out, data-rows, data-spilled) and data-index, the
// index of its details section; boxes that logged errors or warnings carry the class
// "state-error" or "state-warning".

#include <QString>

#include "cli/GraphDot.h"

struct GraphLayout;
struct ReportModel;

// The sizes the drawing needs for each box and the labels of the edges, for the layout.
DotLayoutStyle reportLayoutStyle(const ReportModel& model);
// The <svg> element.
QString reportGraphSvg(const ReportModel& model, const GraphLayout& layout);
// The label of an edge ("1,234 rows", "... spilled").
QString edgeLabel(const ReportModel& model, int edge);
