/*
 * Gathers graph, samples, log and run results into one model for the page to render. Boxes and
 * edges come first, then log messages are assigned to boxes, and run counts are added last. Boxes
 * keep the graph's order because edges and run results refer to them by index. Without a graph or
 * a run, the building stops early and the remaining fields keep their defaults.
 */
#include "cli/report/ReportModel.h"

#include <QFileInfo>
#include <QHash>
#include <algorithm>

#include "cli/report/RowSamples.h"
#include "host/api/ActionItem.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"

namespace {
// The box a message belongs to: the one it was logged under, else, for the loader's messages
// (logged before any box runs), the one box whose id it quotes.
int ownerOf(const LogEntry& entry, const QHash<QString, int>& boxes) {
  // An id that no box has gives -1, and the message then appears in the log alone.
  if (!entry.box.isEmpty()) return boxes.value(entry.box, -1);
  int owner = -1;
  for (auto it = boxes.begin(); it != boxes.end(); ++it)
    if (entry.text.contains("box '" + it.key() + "'")) {
      // A text that quotes two boxes belongs to neither. The closing quote is part of the search,
      // so "box 'ab'" does not match a box called "a".
      if (owner >= 0) return -1;
      owner = it.value();
    }
  return owner;
}

void addCounts(const RunReport& run, ReportModel* model) {
  for (std::size_t b = 0; b < model->boxes.size() && b < run.boxes.size(); ++b) {
    const BoxReport& from = run.boxes[b];
    ReportBox& box = model->boxes[b];
    // The vectors keep the pin counts set from the graph; pins the run reported nothing for stay
    // at 0, and surplus ones are ignored.
    box.rowsIn.assign(box.rowsIn.size(), 0);
    box.rowsOut.assign(box.rowsOut.size(), 0);
    for (std::size_t p = 0; p < from.rowsInPerPin.size() && p < box.rowsIn.size(); ++p)
      box.rowsIn[p] = from.rowsInPerPin[p];
    for (std::size_t p = 0; p < from.rowsOutPerPin.size() && p < box.rowsOut.size(); ++p)
      box.rowsOut[p] = from.rowsOutPerPin[p];
    box.instances = from.perInstance;
    for (const InstanceReport& instance : from.perInstance) {
      // Instances overlap in time, so wall times are not summed: two instances of 2 s and 3 s give
      // 3 s of wall time but 5 s of cpu time.
      box.wallSeconds = std::max(box.wallSeconds, instance.wallSeconds);
      box.cpuSeconds += instance.cpuSeconds;
    }
  }
  for (ReportEdge& edge : model->edges) {
    // An edge has no row count of its own here; it takes that of the consumer's input pin.
    const ReportBox& consumer = model->boxes[edge.wiring.toBox];
    if (edge.wiring.toPin < static_cast<int>(consumer.rowsIn.size()))
      edge.rows = consumer.rowsIn[edge.wiring.toPin];
    for (const EdgeReport& e : run.edges)
      if (e.toBox == edge.wiring.toBox && e.toPin == edge.wiring.toPin)
        edge.spilledBlocks = e.spilledBlocks;
  }
}
}  // namespace

std::uint64_t ReportBox::totalIn() const {
  std::uint64_t sum = 0;
  for (std::uint64_t rows : rowsIn) sum += rows;
  return sum;
}

std::uint64_t ReportBox::totalOut() const {
  std::uint64_t sum = 0;
  for (std::uint64_t rows : rowsOut) sum += rows;
  return sum;
}

ReportModel buildReportModel(const QString& graphPath, const Graph* graph, const RunReport* run,
                             const RowSamples* samples, std::vector<LogEntry> log,
                             std::size_t logDropped) {
  ReportModel model;
  model.graphPath = graphPath;
  model.title = QFileInfo(graphPath).fileName();
  model.log = std::move(log);
  model.logDropped = logDropped;
  if (!graph) return model;

  QHash<QString, int> ids;
  for (const GraphBox& box : graph->boxes()) {
    ReportBox out;
    out.id = box.id;
    out.type = box.type;
    out.line = box.line;
    out.parallel = box.parallel;
    out.partition = box.partition;
    // A negative pin count is taken as none; cast to size_t unchanged, it would ask for an
    // enormous vector.
    out.rowsIn.assign(static_cast<std::size_t>(std::max(0, box.action->inputPinCount)), 0);
    out.rowsOut.assign(static_cast<std::size_t>(std::max(0, box.action->outputPinCount)), 0);
    // Taken before the push_back, the size is the index this box is about to get.
    ids.insert(box.id, static_cast<int>(model.boxes.size()));
    model.boxes.push_back(std::move(out));
  }
  for (const GraphEdge& wiring : graphEdges(*graph)) {
    ReportEdge edge;
    edge.wiring = wiring;
    // The model merely points at the sample, so `samples` has to outlive it.
    if (samples) edge.sample = &samples->sample(wiring.fromBox, wiring.fromPin);
    model.edges.push_back(edge);
  }
  for (const LogEntry& entry : model.log) {
    int owner = ownerOf(entry, ids);
    if (owner < 0) continue;
    ReportBox& box = model.boxes[owner];
    box.messages.push_back(entry);
    // Level 1 is an error and level 2 a warning; the page reads the levels the same way.
    if (entry.level == 1) ++box.errors;
    if (entry.level == 2) ++box.warnings;
  }
  if (!run) return model;
  model.ran = true;
  model.ok = run->ok;
  model.interrupted = run->interrupted;
  model.seconds = run->seconds;
  model.peakMemoryKiB = run->peakMemoryKiB;
  model.blocks = run->blocks;
  model.spilledBlocks = run->spilledBlocks;
  addCounts(*run, &model);
  return model;
}
