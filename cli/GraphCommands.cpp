// run, describe and resave: the commands that load a graph document.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QFile>
#include <QSaveFile>
#include <atomic>
#include <cstdio>

#include "cli/Commands.h"
#include "host/ActionLibrary.h"
#include "host/api/MainUI.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"

namespace {
std::atomic<bool> gInterrupted{false};

void onSignal(int) {
  gInterrupted.store(true);
}

// The first signal asks the run to stop; a second one ends the process at once.
void catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct GraphArgs {
  QString graph;
  QList<QPair<QString, QString>> defines;
  bool quiet = false;
  QString output;
  QString tempDirectory;
  int blockKiB = 256;
  int edgeBlocks = 4;
};

const char kRunHelp[] =
    "Usage: kestrilo run GRAPH [-D NAME=VALUE]... [--quiet] [options]\n"
    "Runs the graph. -D sets a variable (overriding the graph's <Var>).\n"
    "  --quiet            no progress line and no summary (messages are still printed)\n"
    "  --temp-dir DIR     directory for the run's spill files (default: the system's)\n"
    "  --block-size KIB   size of the blocks rows travel in (default 256)\n"
    "  --edge-blocks N    blocks an edge holds in memory before it waits or spills (default 4)\n"
    "Exit status: 0 success, 1 the run failed, 2 usage or graph error, 130 interrupted.\n";
const char kDescribeHelp[] =
    "Usage: kestrilo describe GRAPH [-D NAME=VALUE]...\n"
    "Prints every box's output pins (column names, meta-types, declared sort) from a\n"
    "description-only pass that reads no whole table. No output file is written.\n";
const char kResaveHelp[] =
    "Usage: kestrilo resave GRAPH [-D NAME=VALUE]... [-o FILE]\n"
    "Loads every box and writes the document back through each box's own save, to FILE or\n"
    "to standard output.\n";

// Parses the arguments of a graph command; returns -1 to go on, else the exit status.
int parseGraphArgs(const QStringList& args, const char* command, const char* help, bool runOptions,
                   GraphArgs* out) {
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    auto value = [&](QString* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    QString v;
    if (a == "--help" || a == "-h") {
      std::fputs(help, stdout);
      return kExitOk;
    } else if (a == "-D" || (a.startsWith("-D") && a.size() > 2)) {
      if (a == "-D" && !value(&v)) return usageError("-D needs NAME=VALUE", command);
      if (a != "-D") v = a.mid(2);
      int eq = v.indexOf('=');
      if (eq <= 0) return usageError(QString("-D needs NAME=VALUE, not '%1'").arg(v), command);
      out->defines.append(qMakePair(v.left(eq), v.mid(eq + 1)));
    } else if (runOptions && a == "--quiet") {
      out->quiet = true;
    } else if (runOptions && a == "--temp-dir") {
      if (!value(&out->tempDirectory)) return usageError("--temp-dir needs a directory", command);
    } else if (runOptions && (a == "--block-size" || a == "--edge-blocks")) {
      bool ok = false;
      int n = value(&v) ? v.toInt(&ok) : 0;
      if (!ok || n < 1 || n > (1 << 20))
        return usageError(QString("%1 needs a whole number of 1 or more").arg(a), command);
      (a == "--block-size" ? out->blockKiB : out->edgeBlocks) = n;
    } else if (!runOptions && a == "-o" && QString(command) == "resave") {
      if (!value(&out->output)) return usageError("-o needs a file", command);
    } else if (a.startsWith("-") && a != "-") {
      return usageError(QString("unknown option '%1'").arg(a), command);
    } else if (out->graph.isEmpty()) {
      out->graph = a;
    } else {
      return usageError(QString("unexpected argument '%1'").arg(a), command);
    }
  }
  if (out->graph.isEmpty()) return usageError("no graph file given", command);
  return -1;
}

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
  int width = ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col - 1 : 79;
  if (line.size() > width) line = line.left(width - 3) + "...";
  return line;
}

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

int loadGraph(const GraphArgs& args, ActionLibrary* library, Graph* graph) {
  loadActions(library);
  Status loaded = graph->loadFile(args.graph, *library, args.defines);
  if (!loaded) {
    writeStderr("kestrilo: " + loaded.message() + "\n");
    return kExitUsage;
  }
  return -1;
}

void writeStdout(const QByteArray& bytes) {
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
}

// The exit status of a finished pass; `pass` names it in the failure message.
int passExit(const GraphRunner& runner, const Status& status, const char* pass) {
  if (runner.report().interrupted) return kExitInterrupted;
  if (!status) {
    writeStderr(QString("kestrilo: the %1 failed: %2\n").arg(pass, status.message()));
    return kExitRunFailed;
  }
  return kExitOk;
}
}  // namespace

int runCommand(const QStringList& argList) {
  GraphArgs args;
  if (int done = parseGraphArgs(argList, "run", kRunHelp, true, &args); done >= 0) return done;
  printLogOnStderr();
  ActionLibrary library;
  Graph graph;
  if (int done = loadGraph(args, &library, &graph); done >= 0) return done;

  catchInterrupts();
  RunOptions options;
  options.interrupt = &gInterrupted;
  options.tempDirectory = args.tempDirectory;
  options.blockBytes = static_cast<std::size_t>(args.blockKiB) * 1024;
  options.blocksPerEdge = args.edgeBlocks;
  GraphRunner runner(&graph, options);
  const bool live = !args.quiet && isatty(2);
  if (live)
    runner.setProgressListener(
        [](const RunReport& report) { writeStderr("\r\033[K" + progressLine(report)); });
  Status status = runner.run();
  if (live) writeStderr("\r\033[K");
  if (!args.quiet) writeStderr(summary(runner.report()));
  return passExit(runner, status, "run");
}

int describeCommand(const QStringList& argList) {
  GraphArgs args;
  if (int done = parseGraphArgs(argList, "describe", kDescribeHelp, false, &args); done >= 0)
    return done;
  printLogOnStderr();
  ActionLibrary library;
  Graph graph;
  if (int done = loadGraph(args, &library, &graph); done >= 0) return done;
  catchInterrupts();
  RunOptions options;
  options.mustComputeFull = false;
  options.interrupt = &gInterrupted;
  GraphRunner runner(&graph, options);
  Status status = runner.run();
  QString text;
  for (int b : graph.order()) {
    const BoxReport& box = runner.report().boxes[b];
    text += QString("%1 (%2)\n").arg(box.id, box.type);
    for (std::size_t p = 0; p < box.outputs.size(); ++p)
      text += QString("  pin %1: %2\n").arg(p).arg(pinText(box.outputs[p].get()));
  }
  writeStdout(text.toUtf8());
  return passExit(runner, status, "description pass");
}

int resaveCommand(const QStringList& argList) {
  GraphArgs args;
  if (int done = parseGraphArgs(argList, "resave", kResaveHelp, false, &args); done >= 0)
    return done;
  printLogOnStderr();
  ActionLibrary library;
  Graph graph;
  if (int done = loadGraph(args, &library, &graph); done >= 0) return done;
  QByteArray bytes = graph.save().toUtf8();
  if (args.output.isEmpty()) {
    writeStdout(bytes);
    return kExitOk;
  }
  QSaveFile file(args.output);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    writeStderr(QString("kestrilo: cannot write '%1': %2\n").arg(args.output, file.errorString()));
    return kExitRunFailed;
  }
  return kExitOk;
}
