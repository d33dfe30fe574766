#pragma once
// Sinks that write files implement this beside ActionItem: the runner commits their output
// only when the whole run succeeded, and discards it otherwise, so that a failed or
// interrupted run never leaves a partial file under the final name.

#include <QString>

class FileSink {
 public:
  virtual ~FileSink() = default;
  // Makes the output visible under its final name. False with *error on failure.
  virtual bool commitOutput(QString* error) = 0;
  // Removes whatever was written. Safe to call more than once, and after commitOutput.
  virtual void discardOutput() = 0;
};
