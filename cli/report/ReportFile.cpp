/*
 * Holds the report file from before the graph is loaded until its page is whole. open() has to
 * come first: it opens the QSaveFile and records the start time and the log's position. After
 * that, writeRun() or writeLoadFailure() builds a model from those marks, renders it and hands the
 * page to commit().
 */
#include "cli/report/ReportFile.h"

#include <QFileInfo>

#include "cli/report/ReportModel.h"
#include "cli/report/ReportPage.h"
#include "host/api/MainUI.h"

ReportFile::ReportFile(QString graphPath) : graphPath_(std::move(graphPath)) {}

Status ReportFile::open(const QString& path) {
  QFileInfo info(path);
  if (info.isDir())
    return Status::error(QString("cannot write the report '%1': it is a directory").arg(path));
  file_.setFileName(path);
  if (!file_.open(QIODevice::WriteOnly))
    return Status::error(
        QString("cannot write the report '%1': %2").arg(path, file_.errorString()));
  started_ = QDateTime::currentDateTime();
  // Both marks are subtracted later, so entries logged or dropped before this point don't count
  // towards the report.
  firstLog_ = LogSink::instance().size();
  droppedBefore_ = LogSink::instance().dropped();
  return Status::ok();
}

Status ReportFile::writeLoadFailure(const QString& reason) {
  // Without a graph the model carries just the path, the title and the log.
  ReportModel model = buildReportModel(graphPath_, nullptr, nullptr, nullptr,
                                       LogSink::instance().entriesFrom(firstLog_),
                                       LogSink::instance().dropped() - droppedBefore_);
  model.loadError = reason;
  model.started = started_;
  return commit(reportPage(model, nullptr));
}

Status ReportFile::writeRun(const Graph& graph, const RunReport& run, const RowSamples* samples,
                            const QString& failure, int rowsPerEdge) {
  ReportModel model = buildReportModel(graphPath_, &graph, &run, samples,
                                       LogSink::instance().entriesFrom(firstLog_),
                                       LogSink::instance().dropped() - droppedBefore_);
  model.failure = failure;
  model.started = started_;
  model.rowsPerEdge = rowsPerEdge;
  return commit(reportPage(model, &graph));
}

Status ReportFile::commit(const QByteArray& page) {
  // A short write counts as a failure too, and then commit() is not reached, so the file at the
  // target path keeps its old content.
  if (file_.write(page) != page.size() || !file_.commit())
    return Status::error(
        QString("cannot write the report '%1': %2").arg(file_.fileName(), file_.errorString()));
  return Status::ok();
}
