// run, describe and resave: the commands that load a graph document.

#include <sys/ioctl.h>
#include <unistd.h>

#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>
#include <memory>

#include "cli/Commands.h"
#include "cli/GraphArgs.h"
#include "cli/GraphDot.h"
#include "cli/report/ReportFile.h"
#include "cli/report/RowSamples.h"
#include "host/ActionLibrary.h"
#include "host/LogText.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"

namespace {
const char kRunHelp[] =
    "Usage: kestrilo run GRAPH [-D NAME=VALUE]... [--quiet] [options]\n"
    "Runs the graph. -D sets a variable (overriding the graph's <Var>).\n"
    "  --quiet            no progress line and no summary (messages are still printed)\n"
    "  --temp-dir DIR     directory for the run's spill files (default: the system's)\n"
    "  --block-size KIB   size of the blocks rows travel in (default 256)\n"
    "  --edge-blocks N    blocks an edge holds in memory before it waits or spills (default 4)\n"
    "  --report FILE      write an HTML report of the run (the graph drawn, counts, times,\n"
    "                     messages, the first rows of every edge), also when the run fails\n"
    "  --report-rows N    rows of each edge the report shows (default 20)\n"
    "Exit status: 0 success, 1 the run failed, 2 usage or graph error, 130 interrupted.\n";
const char kDescribeHelp[] =
    "Usage: kestrilo describe GRAPH [-D NAME=VALUE]... [--dot]\n"
    "Prints every box's output pins (column names, meta-types, declared sort) from a\n"
    "description-only pass that reads no whole table. No output file is written.\n"
    "  --dot   print the graph as a Graphviz document instead (no pass is run)\n";
const char kResaveHelp[] =
    "Usage: kestrilo resave GRAPH [-D NAME=VALUE]... [-o FILE]\n"
    "Loads every box and writes the document back through each box's own save, to FILE or\n"
    "to standard output.\n";

// Gives text such as "id:K, name:U  sorted id:A". A null meta reads "(no rows)", which differs
// from a meta with zero columns. A sort on a column outside the meta is shown by number, such as
// "#7", rather than indexing past the names.
QString pinText(const RowMeta* meta) {
  if (!meta) return "(no rows)";
  QStringList columns;
  for (int i = 0; i < meta->columnCount(); ++i)
    columns << QString("%1:%2").arg(meta->names[i], QChar(meta->metas[i].type));
  QString text = columns.isEmpty() ? QString("(no columns)") : columns.join(", ");
  if (!meta->sorts.empty()) {
    QStringList sorts;
    for (const SortInfos& s : meta->sorts)
      sorts << QString("%1:%2").arg(s.column >= 0 && s.column < meta->columnCount()
                                        ? meta->names[s.column]
                                        : QString("#%1").arg(s.column),
                                    QChar(s.sortType));
    text += "  sorted " + sorts.join(", ");
  }
  return text;
}

// A source is shown by the rows it put out, any other box by the rows it took in. The percentage
// appears only for a source whose completion is not negative, and it is truncated: 0.429 shows as
// 42%.
QString progressLine(const RunReport& report) {
  QStringList parts;
  for (const BoxReport& box : report.boxes) {
    QString part = QString("%1 %2").arg(box.id).arg(box.source ? box.rowsOut : box.rowsIn);
    if (box.source && box.completion >= 0.0f)
      part += QString(" (%1%)").arg(static_cast<int>(box.completion * 100.0f));
    parts << part;
  }
  QString line = QString("%1 s | ").arg(report.seconds, 0, 'f', 1) + parts.join(" | ");
  // A line wider than the terminal would wrap, and "\r" could no longer redraw it.
  winsize size{};
  // One column is left free, so an 80-column terminal gives 79, and a longer line is cut to 76
  // characters plus "...". If the size query fails, or reports 10 columns or fewer, 79 is used.
  int width = ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col - 1 : 79;
  if (line.size() > width) line = line.left(width - 3) + "...";
  return line;
}

// A box with several instances gets its count after the id, such as "sort (x4)". Peak memory is
// converted from KiB, so 1536 prints as 1.5 MiB.
QString summary(const RunReport& report) {
  QString text = QString("%1 %2 %3 %4\n")
                     .arg("box", -20)
                     .arg("type", -20)
                     .arg("rows in", 14)
                     .arg("rows out", 14);
  for (const BoxReport& box : report.boxes) {
    QString id = box.instances > 1 ? QString("%1 (x%2)").arg(box.id).arg(box.instances) : box.id;
    text += QString("%1 %2 %3 %4\n")
                .arg(id, -20)
                .arg(box.type, -20)
                .arg(box.rowsIn, 14)
                .arg(box.rowsOut, 14);
  }
  text += QString("%1 in %2 s, peak memory %3 MiB, %4 blocks (%5 spilled)\n")
              .arg(report.ok ? "done" : "failed")
              .arg(report.seconds, 0, 'f', 2)
              .arg(report.peakMemoryKiB / 1024.0, 0, 'f', 1)
              .arg(report.blocks)
              .arg(report.spilledBlocks);
  return text;
}

// Rows kept per output pin for the report: `rows` of each pin an edge reads, none of others.
std::vector<std::vector<int>> reportLimits(const Graph& graph, int rows) {
  // Indexed by box, then by output pin, in the order of graph.boxes(). Every pin starts at 0 and
  // the edges then raise the ones they read; two edges from the same pin just store the same limit
  // twice.
  std::vector<std::vector<int>> limits;
  // The clamp keeps a negative pin count from turning into a huge vector size when cast to size_t.
  for (const GraphBox& box : graph.boxes())
    limits.emplace_back(static_cast<std::size_t>(std::max(0, box.action->outputPinCount)), 0);
  for (const GraphEdge& edge : graphEdges(graph))
    if (edge.fromPin < static_cast<int>(limits[edge.fromBox].size()))
      limits[edge.fromBox][edge.fromPin] = rows;
  return limits;
}
}  // namespace

int runCommand(const QStringList& argList) {
  GraphArgs args;
  if (int done = parseGraphArgs(argList, "run", kRunHelp, kRunOptions | kReportOptions, 0, &args);
      done >= 0)
    return done;
  printLogOnStderr();
  std::unique_ptr<ReportFile> report;
  if (!args.report.isEmpty()) {
    // Opened before the graph is loaded, so that a load failure can still be written to it and a
    // path that cannot be opened stops the command before any work.
    report = std::make_unique<ReportFile>(args.graph);
    if (Status opened = report->open(args.report); !opened)
      return usageError(opened.message(), "run");
  }
  auto reportFailed = [](const Status& written) {
    if (!written) writeStderr("kestrilo: ERROR: " + written.message() + "\n");
    return !written;
  };
  ActionLibrary library;
  Graph graph;
  QString loadFailure;
  if (int done = loadGraph(args, &library, &graph, &loadFailure); done >= 0) {
    // The result of writing the report is not used: the load failure's own status is returned
    // either way.
    if (report) reportFailed(report->writeLoadFailure(loadFailure));
    return done;
  }

  RunOptions options;
  // Installed only after loading, so until this point a signal keeps the action it had before.
  options.interrupt = catchInterrupts();
  options.tempDirectory = args.tempDirectory;
  options.blockBytes = static_cast<std::size_t>(args.blockKiB) * 1024;
  options.blocksPerEdge = args.edgeBlocks;
  std::unique_ptr<RowSamples> samples;
  if (report && args.reportRows > 0) {
    // With --report-rows 0 no sampler or observer is set up, and writeRun below receives a null
    // samples pointer.
    samples = std::make_unique<RowSamples>(reportLimits(graph, args.reportRows));
    // The lambda holds references to samples and graph, so both must outlive the runner; they are
    // declared before it and are therefore destroyed after it. The box id is turned back into the
    // graph index that reportLimits used.
    options.observerFor = [&](const QString& box, int) {
      return samples->observerFor(graph.indexOf(box));
    };
  }
  GraphRunner runner(&graph, options);
  // The progress line relies on "\r" and an erase sequence, so it is drawn only when stderr is a
  // terminal.
  const bool live = !args.quiet && isatty(2);
  if (live)
    runner.setProgressListener(
        [](const RunReport& report) { writeStderr("\r\033[K" + progressLine(report)); });
  Status status = runner.run();
  // Erases the last progress line, which has no newline, so the summary starts on a clean row.
  if (live) writeStderr("\r\033[K");
  if (!args.quiet) writeStderr(summary(runner.report()));
  int exit = passExit(runner, status, "run");
  // The report is written after failed and interrupted runs too. A write failure changes the
  // status only from 0 to 1: a run that already ended with 1 or 130 keeps that status, and the
  // error is still printed.
  if (report &&
      reportFailed(report->writeRun(graph, runner.report(), samples.get(),
                                    status ? QString() : status.message(), args.reportRows)) &&
      exit == kExitOk)
    exit = kExitRunFailed;
  return exit;
}

int describeCommand(const QStringList& argList) {
  GraphArgs args;
  if (int done = parseGraphArgs(argList, "describe", kDescribeHelp, kDotOption, 0, &args);
      done >= 0)
    return done;
  printLogOnStderr();
  ActionLibrary library;
  Graph graph;
  if (int done = loadGraph(args, &library, &graph); done >= 0) return done;
  // The graph must be loaded for this, but the command returns before a runner exists.
  if (args.dot) {
    writeStdout(dotDocument(graph, QFileInfo(args.graph).fileName()).toUtf8());
    return kExitOk;
  }
  RunOptions options;
  options.mustComputeFull = false;
  options.interrupt = catchInterrupts();
  GraphRunner runner(&graph, options);
  Status status = runner.run();
  QString text;
  // The order holds box indices, which also index the report's boxes, so the text follows
  // graph.order() rather than the order of the report.
  for (int b : graph.order()) {
    const BoxReport& box = runner.report().boxes[b];
    text += QString("%1 (%2)\n").arg(box.id, box.type);
    for (std::size_t p = 0; p < box.outputs.size(); ++p)
      text += QString("  pin %1: %2\n").arg(p).arg(pinText(box.outputs[p].get()));
  }
  // Printed before the status is examined, so a failed pass still shows what the report holds for
  // each box.
  writeStdout(text.toUtf8());
  return passExit(runner, status, "description pass");
}

int resaveCommand(const QStringList& argList) {
  GraphArgs args;
  if (int done = parseGraphArgs(argList, "resave", kResaveHelp, kResaveOutput, 0, &args); done >= 0)
    return done;
  printLogOnStderr();
  ActionLibrary library;
  Graph graph;
  if (int done = loadGraph(args, &library, &graph); done >= 0) return done;
  // The whole document is built in memory before the output file is opened.
  QByteArray bytes = graph.save().toUtf8();
  if (args.output.isEmpty()) {
    writeStdout(bytes);
    return kExitOk;
  }
  QSaveFile file(args.output);
  // QSaveFile writes to a temporary file and replaces the target only on commit. A failed open, a
  // short write or a failed commit therefore leaves an existing file as it was, which matters when
  // FILE is the graph that was just loaded.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    writeStderr(
        QString("kestrilo: ERROR: cannot write '%1': %2\n").arg(args.output, file.errorString()));
    return kExitRunFailed;
  }
  return kExitOk;
}
