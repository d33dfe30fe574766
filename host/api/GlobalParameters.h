#pragma once
// GlobalParameters: what every box of a loaded graph shares.
//
// Variables are set before the run starts (graph <Var> elements, then -D overrides) and read
// only afterwards, so boxes on any thread may expand them without a lock.

#include <QHash>
#include <QString>

#include "host/api/RunContext.h"

class GlobalParameters {
 public:
  GlobalParameters() = default;
  GlobalParameters(const GlobalParameters&) = delete;
  GlobalParameters& operator=(const GlobalParameters&) = delete;

  RunContext* runContext() { return &run_; }
  int runState() const { return run_.runState.load(); }

  void setVariable(const QString& name, const QString& value) { variables_[name] = value; }
  const QHash<QString, QString>& variables() const { return variables_; }

  // Version of the loaded graph document (its root's "version" attribute, 0 when absent).
  double documentVersion = 0.0;
  // Path of the graph document; relative file settings resolve against its directory.
  QString documentPath;
  // The contract file of the run, empty when none is set.
  QString contractFile;
  // Directory for temporary files of the run (spills); empty means the system default.
  QString tempDirectory;

 private:
  RunContext run_;
  QHash<QString, QString> variables_;
};

// Replaces every ${NAME} by the variable's value. An unknown variable is left as written and
// reported in *unknown (when given). "$${" writes a literal "${".
QString expandVariables(const QString& text, const GlobalParameters* gp, QStringList* unknown);
// expandVariables, then a relative path is taken relative to the graph document's directory.
QString expandFilePath(const QString& text, const GlobalParameters* gp, QStringList* unknown);
