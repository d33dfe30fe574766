/*
 * Puts everything the commands print on stderr through one lock and turns termination signals into
 * a flag. The log listener, the module warning and usage errors all end in writeStderr, so their
 * texts do not interleave. The signal handler stays outside that path and only stores to an
 * atomic, which the caller polls through the pointer catchInterrupts returns.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "cli/Commands.h"
#include "host/ActionLibrary.h"
#include "host/LogText.h"
#include "host/api/MainUI.h"
#include "host/boxes/EngineBoxes.h"

namespace {
std::atomic<bool> gInterrupted{false};

void onSignal(int) {
  gInterrupted.store(true);
}

std::mutex& stderrMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void writeStderr(const QString& text) {
  std::lock_guard<std::mutex> lock(stderrMutex());
  QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

// The listener keeps the mute pointer, not its value, so the flag must outlive the listener.
void printLogOnStderr(const std::atomic<bool>* mute) {
  static const bool terminal = isatty(2);
  LogSink::instance().setListener([mute](const LogEntry& entry) {
    if (mute && mute->load()) return;
    QString text = logLine(entry);
    // A live progress line is cleared first.
    if (terminal) text = "\r\033[K" + text;
    writeStderr(text);
  });
}

void loadActions(ActionLibrary* library) {
  addEngineBoxes(library);
  Status loaded = library->loadModule(ActionLibrary::defaultModulePath());
  if (!loaded)
    writeStderr(
        QString("kestrilo: WARNING: the action pack is not loaded: %1\n").arg(loaded.message()));
}

const std::atomic<bool>* catchInterrupts() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  // Delivery restores the default action for that signal, so repeating it ends the process instead
  // of setting the flag again.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // A closed terminal (SIGHUP) and a polite kill (SIGTERM) stop the run as Ctrl-C does: the
  // sinks' temporaries and the spill files go with it.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  return &gInterrupted;
}

// A null command drops the word and its space, giving "Try 'kestrilo --help'".
int usageError(const QString& message, const char* command) {
  writeStderr(QString("kestrilo: ERROR: %1\nTry 'kestrilo %2--help'.\n")
                  .arg(message, command ? QString(command) + " " : QString()));
  return kExitUsage;
}
