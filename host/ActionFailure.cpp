/*
 * Turns a problem in an action into log lines, flags on the action and, for errors, a change of
 * the run state. abortWithError logs and then calls abortLoggedRun, so both leave the same state
 * behind.
 */
#include "host/api/ActionFailure.h"

#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"

bool abortLoggedRun(ActionItem* action) {
  action->hasError = 1;
  if (action->runContext) action->runContext->runState.store(kRunAborted);
  return true;
}

bool abortWithError(ActionItem* action, const QString& message) {
  MainUI::addLog(1, message);
  return abortLoggedRun(action);
}

void logWarning(ActionItem* action, const QString& message) {
  MainUI::addLog(2, message);
  action->hasWarning = 1;
}

bool runStopped(const ActionItem* action) {
  // An action without a run context counts as not stopped.
  return action->runContext && action->runContext->runState.load() != kRunGoing;
}

QString boxMessage(const char* level, ActionItem* action, const QString& text) {
  QString message = QString("%1 in '%2': %3").arg(level, action->getTypeName(), text);
  if (!message.endsWith('\n')) message += '\n';
  return message;
}
