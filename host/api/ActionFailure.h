#pragma once
// How a box reports a problem while it runs: the actions of the pack and the engine's own boxes
// alike.
//
// An error is logged at level 1, sets the box's hasError and writes kRunAborted into the run
// state, which every instance of every box watches; the step then returns true. A warning is
// logged at level 2, sets hasWarning, and the box goes on. Messages are complete texts (built
// with QString::arg), ending with "\n" where the template does. Texts of our own take the form
// "ERROR in '<box type>': ..." (boxMessage), naming the setting, pin or column at fault.

#include <QString>

class ActionItem;

// Returns true, the value a step returns after an error: `return abortWithError(this, m);`.
// Safe outside a run (no run state): then it only logs and sets hasError.
bool abortWithError(ActionItem* action, const QString& message);
// The same for an error whose message was already logged (by a lookup helper, by the row-file
// reader). True.
bool abortLoggedRun(ActionItem* action);
void logWarning(ActionItem* action, const QString& message);
// True once any instance has stopped the run.
bool runStopped(const ActionItem* action);
// "<level> in '<box type>': <text>\n": `level` is "ERROR" or "WARNING".
QString boxMessage(const char* level, ActionItem* action, const QString& text);
