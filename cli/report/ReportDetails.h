#pragma once
// The run report's details: one <section class="detail"> per box (id "detail-box-<i>": pins
// and their counts, times, instances, messages) and per edge (id "detail-edge-<i>": count,
// spills and a table of the first rows, with column names and meta-types). On screen the script
// shows the one selected; in print every section is shown.

#include <QString>

struct ReportModel;

QString boxDetail(const ReportModel& model, int box);
QString edgeDetail(const ReportModel& model, int edge);
// A table of every box with its counts: the report's fallback when the layout failed, and its
// summary in print.
QString boxTable(const ReportModel& model);
