// kestrilo: runs, describes and re-saves data-flow graphs.

#include <signal.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <cstdio>

#include "cli/Commands.h"

namespace {
const char kUsage[] =
    "Usage: kestrilo COMMAND [ARGS]\n"
    "Runs data-flow graphs of CSV and row-file sources, actions and sinks.\n"
    "\n"
    "Commands:\n"
    "  run GRAPH [-D NAME=VALUE]... [--quiet]   run a graph (--report FILE.html: a report)\n"
    "  describe GRAPH [-D NAME=VALUE]...        print every box's output pins (--dot: Graphviz)\n"
    "  resave GRAPH [-o FILE]                   write the graph back through every box\n"
    "  preview GRAPH BOX[:PIN] [-n N] [--csv]   the first rows of one output pin\n"
    "  actions                                  list the boxes this engine can build\n"
    "\n"
    "Options:\n"
    "  --help      this text (also after a command)\n"
    "  --version   the version\n"
    "\n"
    "Exit status: 0 success, 1 the run failed, 2 usage or graph error, 130 interrupted.\n"
    "The action pack is loaded from $KESTRILO_PLUGIN, else beside the executable.\n";
}  // namespace

int main(int argc, char** argv) {
  // A write past the file-size limit then fails with an error the run reports (exit 1), instead
  // of the signal ending the process with no word and temporary files left behind.
  signal(SIGXFSZ, SIG_IGN);
  // Files being written and spill files have no name on disk, so each is held by a descriptor
  // until committed or read back (a spilling sort holds one per run): as many as allowed.
  if (rlimit files; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  if (args.isEmpty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const QString command = args.takeFirst();
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("kestrilo %s\n", kVersion);
    return kExitOk;
  }
  if (command == "run") return runCommand(args);
  if (command == "describe") return describeCommand(args);
  if (command == "resave") return resaveCommand(args);
  if (command == "actions") return actionsCommand(args);
  if (command == "preview") return previewCommand(args);
  return usageError(QString("unknown command '%1'").arg(command), nullptr);
}
