#pragma once
// ReportFile: where `kestrilo run --report FILE` writes its page. The file is opened (a
// temporary file beside FILE) before the graph is loaded, so that a path that cannot be written
// stops the command before anything runs; the page replaces FILE only once it is whole, after
// a successful run, a failed one and a graph that did not load alike.

#include <QDateTime>
#include <QSaveFile>
#include <QString>
#include <cstddef>

#include "host/Status.h"

class Graph;
class RowSamples;
struct RunReport;

class ReportFile {
 public:
  explicit ReportFile(QString graphPath);
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Also notes where the log stands: the page shows what is logged from here on.
  Status open(const QString& path);
  Status writeLoadFailure(const QString& reason);
  // `samples` may be null (no rows kept); `failure` is the run's failure message, if any.
  Status writeRun(const Graph& graph, const RunReport& run, const RowSamples* samples,
                  const QString& failure, int rowsPerEdge);

 private:
  Status commit(const QByteArray& page);

  QString graphPath_;
  QSaveFile file_;
  QDateTime started_;
  std::size_t firstLog_ = 0;
  std::size_t droppedBefore_ = 0;
};
