#pragma once
// How an action reports a problem while it runs.
//
// An error is logged at level 1, sets the action's hasError and writes kRunAborted into the
// run state, which every instance of every box watches; the step then returns true. A warning
// is logged at level 2, sets hasWarning, and the action goes on. Messages are complete texts
// (built with QString::arg), ending with "\n" where the action's template does.

#include <QString>

class ActionItem;

// Returns true, the value a step returns after an error: `return abortWithError(this, m);`.
bool abortWithError(ActionItem* action, const QString& message);
// The same for an error whose message was already logged (by a lookup helper, say). True.
bool abortLoggedRun(ActionItem* action);
void logWarning(ActionItem* action, const QString& message);
// True once any instance has stopped the run.
bool runStopped(const ActionItem* action);
