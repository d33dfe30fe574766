#pragma once
// ReportModel: everything the run report shows, gathered once the run is over (or once the
// graph failed to load): the boxes with their counts, times and messages, the edges with their
// counts, spills and first rows, the run's totals and its log.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <vector>

#include "cli/GraphDot.h"
#include "host/api/MainUI.h"
#include "host/run/GraphRunner.h"

class Graph;
class RowSamples;
struct RowSample;

struct ReportBox {
  QString id;
  QString type;
  int line = 0;
  int parallel = 1;
  QString partition;
  std::vector<std::uint64_t> rowsIn;      // per input pin
  std::vector<std::uint64_t> rowsOut;     // per output pin
  double wallSeconds = 0.0;               // the longest of its instances
  double cpuSeconds = 0.0;                // all its instances
  std::vector<InstanceReport> instances;  // [0] the master
  std::vector<LogEntry> messages;
  int errors = 0;
  int warnings = 0;

  std::uint64_t totalIn() const;
  std::uint64_t totalOut() const;
};

struct ReportEdge {
  GraphEdge wiring;
  std::uint64_t rows = 0;  // rows the consumer read from it
  std::uint64_t spilledBlocks = 0;
  const RowSample* sample = nullptr;  // the first rows of the producer's pin
};

struct ReportModel {
  QString graphPath;
  QString title;      // the graph file's name
  QString loadError;  // set when the graph did not load
  QDateTime started;
  bool ran = false;
  bool ok = false;
  bool interrupted = false;
  QString failure;
  double seconds = 0.0;
  long peakMemoryKiB = 0;
  std::uint64_t blocks = 0;
  std::uint64_t spilledBlocks = 0;
  int rowsPerEdge = 0;  // the first rows kept per edge at most
  std::vector<ReportBox> boxes;
  std::vector<ReportEdge> edges;
  std::vector<LogEntry> log;
  std::size_t logDropped = 0;
};

// The model of a run of `graph` (null when it did not load; `run` null when it did not run).
// `log` is what the log kept from the start of the load on; messages of a box are those
// logged under its id.
ReportModel buildReportModel(const QString& graphPath, const Graph* graph, const RunReport* run,
                             const RowSamples* samples, std::vector<LogEntry> log,
                             std::size_t logDropped);
