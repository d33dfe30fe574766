#pragma once
// The commands of the kestrilo executable. Each takes the arguments after its name and
// returns the exit status: 0 success, 1 the run failed, 2 a usage or graph error, 130 the run
// was interrupted (Ctrl-C or SIGTERM).

#include <QString>
#include <QStringList>

class ActionLibrary;

inline constexpr char kVersion[] = "0.1.0";
inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

int runCommand(const QStringList& args);
int describeCommand(const QStringList& args);
int resaveCommand(const QStringList& args);
int actionsCommand(const QStringList& args);

// The engine's boxes and the action pack (module from ActionLibrary::defaultModulePath()).
// A module that does not load is a warning: the engine's boxes still work.
void loadActions(ActionLibrary* library);
// Prints log messages on stderr as they come (box id first); safe from any thread.
void printLogOnStderr();
// Writes to stderr under the lock the log printer takes.
void writeStderr(const QString& text);
// Message on stderr and the usage status.
int usageError(const QString& message, const char* command);
