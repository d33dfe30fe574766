#pragma once
// Logging: MainUI::addLog is how actions and the engine report errors (level 1), warnings
// (level 2) and information (level 4). Every message is recorded by the LogSink with its level
// and the id of the box whose thread logged it; a listener (the command line) may print them.
// Thread-safe.

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct LogEntry {
  int level;
  QString box;  // id of the box that logged it, empty for the engine itself
  QString text;
};

// The first error (level 1) logged on the threads that carry it (LogScope), kept apart from
// the log, whose cap may drop it. A record may forward to a parent (a box's record to its
// run's), so that the run knows its first error too. Thread-safe.
class ErrorRecord {
 public:
  explicit ErrorRecord(ErrorRecord* parent = nullptr) : parent_(parent) {}
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;

  void note(const QString& text);
  bool any() const;
  // The first error's text, null when there was none.
  QString first() const;

 private:
  ErrorRecord* parent_;
  mutable std::mutex mutex_;
  bool any_ = false;
  QString first_;
};

class LogSink {
 public:
  static LogSink& instance();

  void add(int level, const QString& text);
  // The entries kept since the last clear(): the first kMaxKeptEntries of them.
  std::vector<LogEntry> entries() const;
  // Entries kept from index `first` on (none when `first` is past the end).
  std::vector<LogEntry> entriesFrom(std::size_t first) const;
  // How many entries are kept, without copying them.
  std::size_t size() const;
  // Entries logged past the cap (they reached the listener but were not kept).
  std::size_t dropped() const;
  static constexpr std::size_t kMaxKeptEntries = 100000;
  void clear();
  // Called for every new entry, on the thread that logs it, after the sink's lock is let go
  // (so calls from several threads may overlap); it must not log itself.
  void setListener(std::function<void(const LogEntry&)> listener);

  // The box id that messages from this thread are attributed to.
  static void setCurrentBox(const QString& id);
  static const QString& currentBox();

 private:
  using Listener = std::function<void(const LogEntry&)>;
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
  std::size_t dropped_ = 0;
  std::shared_ptr<const Listener> listener_;
};

// Attributes log messages of this thread to `id` while in scope, and notes its errors in
// `errors` when given.
class LogScope {
 public:
  explicit LogScope(const QString& id, ErrorRecord* errors = nullptr);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  QString previous_;
  ErrorRecord* previousErrors_;
};

class MainUI {
 public:
  static void addLog(int level, const QString& text);
  // The interactive user interface; null in the console engine.
  static MainUI* get() { return nullptr; }
};
