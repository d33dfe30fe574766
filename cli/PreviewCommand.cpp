// preview: the first rows of one output pin, from a run of only the boxes that pin needs, stopped
// as soon as it has made them.

#include <QHash>
#include <atomic>
#include <cstdio>

#include "cli/Commands.h"
#include "cli/GraphArgs.h"
#include "cli/PreviewTable.h"
#include "cli/report/RowSamples.h"
#include "host/ActionLibrary.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/graph/Graph.h"
#include "host/run/GraphRunner.h"

namespace {
const char kPreviewHelp[] =
    "Usage: kestrilo preview GRAPH BOX[:PIN] [-n N] [--csv] [-D NAME=VALUE]...\n"
    "Runs only the boxes that output pin PIN (default 0) of BOX reads from, until the pin has\n"
    "made N rows, and prints them: an aligned table with column names and meta-types (null\n"
    "reads null; a text that could be misread is quoted), or CSV as WriteCSV writes it.\n"
    "The run is stopped there; no output file is written.\n"
    "  -n N     rows to show (default 20)\n"
    "  --csv    print CSV instead of the table\n"
    "Exit status: 0 success, 1 the run failed, 2 usage or graph error (an unknown box or pin),\n"
    "130 interrupted.\n";

struct Target {
  int box = -1;
  int pin = 0;
};

// BOX or BOX:PIN; a whole id that names a box wins over a pin suffix.
Status findTarget(const Graph& graph, const QString& text, Target* target) {
  // The whole text is tried as an id first: if a box is called "a:1", then "a:1" means pin 0 of
  // that box.
  target->box = graph.indexOf(text);
  target->pin = 0;
  QString id = text;
  if (target->box < 0) {
    // The last colon splits, so an id may hold colons itself: "a:b:2" is pin 2 of box "a:b". An
    // empty or non-numeric suffix fails in toInt() and is reported below.
    const int colon = text.lastIndexOf(':');
    if (colon >= 0) {
      bool ok = false;
      target->pin = text.mid(colon + 1).toInt(&ok);
      id = text.left(colon);
      if (!ok || target->pin < 0)
        return Status::error(QString("'%1' is not BOX or BOX:PIN").arg(text));
      target->box = graph.indexOf(id);
    }
  }
  if (target->box < 0) return Status::error(QString("the graph has no box '%1'").arg(id));
  const GraphBox& box = graph.boxes()[target->box];
  const int pins = std::max(0, box.action->outputPinCount);
  // Valid pins run from 0 to pins - 1. previewCommand() indexes its limits by this pin without
  // another check.
  if (target->pin >= pins)
    return Status::error(
        pins == 0
            ? QString("box '%1' (%2) has no output pin").arg(box.id, box.type)
            : QString("box '%1' (%2) has no output pin %3 (it has %4)")
                  .arg(box.id, box.type, QString::number(target->pin), QString::number(pins)));
  return Status::ok();
}

// Keeps `target` and the boxes it reads from, directly or not; the others are dropped, so they
// neither run nor write. Returns the target's new index.
int keepUpstreamOf(Graph* graph, int target) {
  // Walks backwards from the target along the wired inputs with an explicit stack, marking what it
  // reaches.
  std::vector<GraphBox>& boxes = graph->boxes();
  std::vector<bool> needed(boxes.size(), false);
  std::vector<int> pending{target};
  while (!pending.empty()) {
    const int b = pending.back();
    pending.pop_back();
    // A box that feeds several others is pushed once for each of them; the mark makes sure its
    // inputs are followed only once.
    if (needed[b]) continue;
    needed[b] = true;
    for (const PinSource& source : boxes[b].inputs)
      if (source.box >= 0) pending.push_back(source.box);
  }
  std::vector<int> renumbered(boxes.size(), -1);
  std::vector<GraphBox> kept;
  // Kept boxes stay in their old order and close up. With target 3 reading only box 1, the boxes
  // kept are 1 and 3, renumbered 0 and 1, and the function returns 1. The boxes are moved out, so
  // the old list must not be read after this loop.
  for (std::size_t b = 0; b < boxes.size(); ++b)
    if (needed[b]) {
      renumbered[b] = static_cast<int>(kept.size());
      kept.push_back(std::move(boxes[b]));
    }
  // Each wired source of a kept box was marked too, so the lookup never gives -1 here.
  for (GraphBox& box : kept)
    for (PinSource& source : box.inputs)
      if (source.box >= 0) source.box = renumbered[source.box];
  // The boxes were checked when the document loaded; a subset of them passes again.
  Status assembled = graph->assemble(std::move(kept));
  (void)assembled;
  return renumbered[target];
}
}  // namespace

int previewCommand(const QStringList& argList) {
  GraphArgs args;
  // A result of zero or more is an exit status to return at once; a negative one means carry on.
  if (int done = parseGraphArgs(argList, "preview", kPreviewHelp, kPreviewOptions, 1, &args);
      done >= 0)
    return done;
  if (args.positional.isEmpty()) return usageError("no BOX or BOX:PIN given", "preview");
  // Set once the wanted rows are there, and read after the run to tell that deliberate stop from a
  // failure.
  std::atomic<bool> stopped{false};
  printLogOnStderr(&stopped);
  ActionLibrary library;
  Graph graph;
  if (int done = loadGraph(args, &library, &graph); done >= 0) return done;
  Target target;
  if (Status found = findTarget(graph, args.positional[0], &target); !found) {
    writeStderr("kestrilo: ERROR: preview: " + found.message() + "\n");
    return kExitUsage;
  }
  // From here on the index refers to the reduced graph; the limits, the observer and the sample
  // lookup below all rely on that.
  target.box = keepUpstreamOf(&graph, target.box);

  // One limit per output pin of each remaining box, all 0 except the previewed pin, which gets the
  // row count asked for.
  std::vector<std::vector<int>> limits;
  for (const GraphBox& box : graph.boxes())
    limits.emplace_back(static_cast<std::size_t>(std::max(0, box.action->outputPinCount)), 0);
  limits[target.box][target.pin] = args.rows;
  RowSamples samples(std::move(limits));
  RunContext* context = graph.globals()->runContext();
  samples.setOnFull([&] {
    // The flag is set before the run state changes, so that a run ended by this abort is already
    // known to be deliberate when run() returns.
    stopped.store(true);
    int going = kRunGoing;
    // Only a run still going is turned into an aborted one; if the state has already changed, the
    // exchange fails and leaves it alone.
    context->runState.compare_exchange_strong(going, kRunAborted);
  });
  RunOptions options;
  options.interrupt = catchInterrupts();
  options.commitOutput = false;
  // Only the previewed box gets an observer; the others get null. The box arrives by id, so it is
  // looked up again in the reduced graph.
  options.observerFor = [&](const QString& box, int) {
    return graph.indexOf(box) == target.box ? samples.observerFor(target.box) : nullptr;
  };
  GraphRunner runner(&graph, options);
  Status status = runner.run();
  // After a deliberate stop the run's status is not an error and is passed over. If the pin made
  // fewer rows than asked for, the flag is unset and the run has to pass the usual exit check.
  if (!stopped.load()) {
    if (int exit = passExit(runner, status, "run"); exit != kExitOk) return exit;
  }

  const RowSample& sample = samples.sample(target.box, target.pin);
  // Without column information there is nothing to print, and both printers below dereference it.
  // An empty pin is a warning, not a failure, so the exit status stays 0.
  if (!sample.meta) {
    writeStderr(QString("kestrilo: WARNING: preview: box '%1' made no row on pin %2\n")
                    .arg(graph.boxes()[target.box].id, QString::number(target.pin)));
    return kExitOk;
  }
  if (!args.csv) {
    writeStdout(alignedTable(sample).toUtf8());
    return kExitOk;
  }
  // The CSV is built in full before any of it is printed, so an error leaves standard output
  // empty.
  QByteArray csv;
  if (Status written = csvText(sample, &csv); !written) {
    writeStderr("kestrilo: ERROR: preview: " + written.message() + "\n");
    return kExitRunFailed;
  }
  writeStdout(csv);
  return kExitOk;
}
