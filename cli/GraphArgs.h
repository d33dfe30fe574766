#pragma once
// The arguments of the commands that load a graph (run, describe, resave, preview), and the
// steps they share: loading the graph, writing to stdout, the exit status of a pass.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class ActionLibrary;
class Graph;
class GraphRunner;
class Status;

struct GraphArgs {
  QString graph;
  QStringList positional;  // the arguments after GRAPH that are not options
  QList<QPair<QString, QString>> defines;
  bool quiet = false;
  QString output;
  QString tempDirectory;
  int blockKiB = 256;
  int edgeBlocks = 4;
  bool dot = false;
  QString report;
  int reportRows = 20;
  int rows = 20;
  bool csv = false;
};

// Which options a command takes besides -D.
enum GraphOptions : unsigned {
  kRunOptions = 1,       // --quiet, --temp-dir, --block-size, --edge-blocks
  kResaveOutput = 2,     // -o FILE
  kDotOption = 4,        // --dot
  kReportOptions = 8,    // --report FILE, --report-rows N
  kPreviewOptions = 16,  // -n N, --csv
};

// Parses the arguments of a graph command that takes up to `positional` arguments after
// GRAPH; returns -1 to go on, else the exit status (after --help, or a usage error).
int parseGraphArgs(const QStringList& args, const char* command, const char* help, unsigned options,
                   int positional, GraphArgs* out);

// Loads the action pack and the graph; on failure prints the reason and returns kExitUsage
// (with the reason in *failure when given), else -1.
int loadGraph(const GraphArgs& args, ActionLibrary* library, Graph* graph,
              QString* failure = nullptr);

void writeStdout(const QByteArray& bytes);

// The exit status of a finished pass; `pass` names it in the failure message.
int passExit(const GraphRunner& runner, const Status& status, const char* pass);
