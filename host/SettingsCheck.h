#pragma once
// Boxes whose settings can be judged without any row implement this beside ActionItem: the
// graph loader calls checkSettings on every box it builds, so that a setting no run could use
// is a graph error (naming the document's line), not a failure of a run that already started.

#include "host/Status.h"

class SettingsCheck {
 public:
  virtual ~SettingsCheck() = default;
  // Ok, or the problem naming the setting (the loader adds the place and the box).
  virtual Status checkSettings() const = 0;
};
