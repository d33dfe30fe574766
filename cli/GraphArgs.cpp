/*
 * Turns a graph command's arguments into a GraphArgs, loads the graph they name and maps a
 * finished pass to an exit status. Parsing and loading share one convention: -1 means go on, and
 * zero or more is a status the command must return at once. The option mask decides which branches
 * of the parser are open, so one loop serves all the commands. Failures are printed here, before
 * the status is returned.
 */
#include "cli/GraphArgs.h"

#include <cstdio>

#include "cli/Commands.h"
#include "host/ActionLibrary.h"
#include "host/LogText.h"
#include "host/Status.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"

namespace {
// A whole number of at least `least` (and at most 2^20) after option `name`, else -1.
int wholeNumber(const QString& text, int least) {
  // Text that is not an integer, or one outside the range, gives -1. That cannot be mistaken for a
  // value because callers pass a least of 0 or 1: with least 1, "0" and "1048577" both fail.
  bool ok = false;
  const int n = text.toInt(&ok);
  return ok && n >= least && n <= (1 << 20) ? n : -1;
}
}  // namespace

int parseGraphArgs(const QStringList& args, const char* command, const char* help, unsigned options,
                   int positional, GraphArgs* out) {
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    // Advances the loop index past the value, so the next pass does not read it as an option. The
    // value is taken as it stands, even if it begins with a dash.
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
      // Rejects a missing '=' (-1) and an empty name (0). Only the first '=' splits: "A=b=c"
      // defines A as "b=c", and "A=" gives an empty value.
      if (eq <= 0) return usageError(QString("-D needs NAME=VALUE, not '%1'").arg(v), command);
      out->defines.append(qMakePair(v.left(eq), v.mid(eq + 1)));
    } else if ((options & kRunOptions) && a == "--quiet") {
      out->quiet = true;
    } else if ((options & kRunOptions) && a == "--temp-dir") {
      if (!value(&out->tempDirectory)) return usageError("--temp-dir needs a directory", command);
    } else if ((options & kRunOptions) && (a == "--block-size" || a == "--edge-blocks")) {
      int n = value(&v) ? wholeNumber(v, 1) : -1;
      if (n < 0) return usageError(QString("%1 needs a whole number of 1 or more").arg(a), command);
      (a == "--block-size" ? out->blockKiB : out->edgeBlocks) = n;
    } else if ((options & kResaveOutput) && a == "-o") {
      if (!value(&out->output)) return usageError("-o needs a file", command);
    } else if ((options & kDotOption) && a == "--dot") {
      out->dot = true;
    } else if ((options & kReportOptions) && a == "--report") {
      if (!value(&out->report) || out->report.isEmpty())
        return usageError("--report needs a file", command);
    } else if ((options & kReportOptions) && a == "--report-rows") {
      out->reportRows = value(&v) ? wholeNumber(v, 0) : -1;
      if (out->reportRows < 0)
        return usageError("--report-rows needs a whole number of 0 or more", command);
    } else if ((options & kPreviewOptions) && (a == "-n" || a == "--rows")) {
      out->rows = value(&v) ? wholeNumber(v, 1) : -1;
      if (out->rows < 0)
        return usageError(QString("%1 needs a whole number of 1 or more").arg(a), command);
    } else if ((options & kPreviewOptions) && a == "--csv") {
      out->csv = true;
    } else if (a.startsWith("-") && a != "-") {
      // An option the mask does not allow fails its own branch and ends here as unknown. A lone
      // "-" passes on as an ordinary argument.
      return usageError(QString("unknown option '%1'").arg(a), command);
    } else if (out->graph.isEmpty()) {
      out->graph = a;
    } else if (out->positional.size() < positional) {
      out->positional << a;
    } else {
      return usageError(QString("unexpected argument '%1'").arg(a), command);
    }
  }
  if (out->graph.isEmpty()) return usageError("no graph file given", command);
  return -1;
}

int loadGraph(const GraphArgs& args, ActionLibrary* library, Graph* graph, QString* failure) {
  loadActions(library);
  Status loaded = graph->loadFile(args.graph, *library, args.defines);
  if (!loaded) {
    writeStderr("kestrilo: ERROR: " + cutLongQuotedValues(loaded.message()) + "\n");
    // The caller gets the message in full, while the printed one goes through cutLongQuotedValues.
    if (failure) *failure = loaded.message();
    return kExitUsage;
  }
  return -1;
}

void writeStdout(const QByteArray& bytes) {
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
}

int passExit(const GraphRunner& runner, const Status& status, const char* pass) {
  // Tested before the status, so an interrupted pass returns 130 without a failure message,
  // whatever its status says.
  if (runner.report().interrupted) return kExitInterrupted;
  if (!status) {
    // The box's message says its level word as the log does: once, its own when it has one.
    writeStderr(QString("kestrilo: the %1 failed: %2\n")
                    .arg(pass, readableLogText(1, status.message().trimmed())));
    return kExitRunFailed;
  }
  return kExitOk;
}
