#pragma once
// Sinks that write files implement this beside ActionItem: the runner commits their output
// only when the whole run succeeded, and discards it otherwise, so that a failed or
// interrupted run never leaves a partial file under the final name.
//
// Commit in two phases, over every sink of the run: first prepareCommit on each (the whole
// output finished, synced and closed under its temporary name, and the final name checked);
// only when every one succeeded, commitOutput on each (the rename). A failure in the first
// phase leaves every final name untouched. A rename that fails in the second phase cannot
// undo the renames before it; the runner then discards the sinks not yet committed.

#include <QString>

#include "host/Status.h"

class FileSink {
 public:
  virtual ~FileSink() = default;
  // Makes the output durable under its temporary name and checks that it can be moved into
  // place, touching no final name. False with *error on failure.
  virtual bool prepareCommit(QString* error) = 0;
  // Makes the output visible under its final name (prepareCommit first, when it was not
  // called). False with *error on failure.
  virtual bool commitOutput(QString* error) = 0;
  // Removes whatever was written. Safe to call more than once, and after commitOutput.
  virtual void discardOutput() = 0;
  // The file the sink will write, its variables expanded; empty when it cannot tell. The graph
  // loader refuses two sinks with the same file (host/graph/Graph.h).
  virtual QString outputFile() const { return QString(); }
};

// Helpers of the sinks: fsync of a written file, and of the directory holding a path (which
// makes a rename into it durable; failures there are ignored, as some file systems refuse).
Status syncFile(const QString& path);
void syncDirectoryOf(const QString& path);
// Refuses a final name that is a directory or whose directory is gone.
Status checkFinalName(const QString& path);
