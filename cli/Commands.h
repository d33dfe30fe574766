#pragma once
// The commands of the kestrilo executable. Each takes the arguments after its name and
// returns the exit status: 0 success, 1 the run failed, 2 a usage or graph error, 130 the run
// was interrupted (Ctrl-C, SIGTERM or SIGHUP).

#include <QString>
#include <QStringList>
#include <atomic>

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
int previewCommand(const QStringList& args);

// The engine's boxes and the action pack (module from ActionLibrary::defaultModulePath()).
// A module that does not load is a warning: the engine's boxes still work.
void loadActions(ActionLibrary* library);
// Prints log messages on stderr as they come (box id first); safe from any thread. Once
// `*mute` is set, messages are no longer printed (they are still logged).
void printLogOnStderr(const std::atomic<bool>* mute = nullptr);
// Writes to stderr under the lock the log printer takes.
void writeStderr(const QString& text);
// Catches SIGINT, SIGTERM and SIGHUP: the first signal sets the flag returned (the run stops), a
// second one ends the process at once.
const std::atomic<bool>* catchInterrupts();
// Message on stderr and the usage status.
int usageError(const QString& message, const char* command);
