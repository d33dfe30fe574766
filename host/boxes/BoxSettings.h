#pragma once
// BoxSettings: how the engine's boxes read their attributes. A value that does not parse still
// gives the default (so that the box can be built and saved), but the first such value is
// kept as a problem naming the attribute, which the box's checkSettings (host/SettingsCheck.h)
// reports: the graph is refused, instead of a run with a default the user did not ask for.

#include <QString>
#include <climits>

#include "host/Status.h"
#include "host/api/XMLNode.h"

class GlobalParameters;

class BoxSettings {
 public:
  explicit BoxSettings(const XMLNode& node) : node_(node) {}

  // The text as written, or `def` when absent.
  QString text(const char* name, const QString& def);
  // 0 or 1 (also true/false, yes/no, and any whole number, non-zero for 1).
  char flag(const char* name, char def);
  // A whole number from `min` to `max`.
  int number(const char* name, int def, int min = INT_MIN, int max = INT_MAX);

  // Ok, or the first attribute that did not parse.
  const Status& problem() const { return problem_; }

 private:
  void note(const QString& message);
  const XMLNode& node_;
  Status problem_;
};

// A file attribute's problem, or ok: empty, or naming a variable that is not defined (the file
// would be written under a name with "${...}" in it).
Status checkFileSetting(const QString& attribute, const QString& value,
                        const GlobalParameters* globals);
