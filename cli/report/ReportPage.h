#pragma once
// The run report (`kestrilo run GRAPH --report FILE.html`): one self-contained HTML document,
// its style sheet, script and drawing inline; it loads nothing from the network or from other
// files. It shows the run's outcome and totals, the graph drawn from a Graphviz layout
// (cli/report/ReportGraphSvg.h), a details section per box and edge (cli/report/ReportDetails.h)
// and the log. A graph that did not load gives a page that says why.
//
// Elements the page's script and its tests rely on: #run-status (data-status "ok", "failed",
// "interrupted" or "not-loaded"), #graph holding the <svg>, #details with the sections and
// #details-hint, #log with one <li> per entry (class level-error, level-warning, level-info).

#include <QByteArray>

class Graph;
struct ReportModel;

// `graph` may be null (the graph did not load).
QByteArray reportPage(const ReportModel& model, const Graph* graph);
