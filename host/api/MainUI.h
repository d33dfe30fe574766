#pragma once
// Logging: MainUI::addLog is how actions and the engine report errors (level 1), warnings
// (level 2) and information (level 4). Every message is recorded by the LogSink with its level
// and the id of the box whose thread logged it; a listener (the command line) may print them.
// Thread-safe.

#include <QString>
#include <functional>
#include <mutex>
#include <vector>

struct LogEntry {
  int level;
  QString box;  // id of the box that logged it, empty for the engine itself
  QString text;
};

class LogSink {
 public:
  static LogSink& instance();

  void add(int level, const QString& text);
  // The entries kept since the last clear(): the first kMaxKeptEntries of them.
  std::vector<LogEntry> entries() const;
  // Entries logged past the cap (they reached the listener but were not kept).
  std::size_t dropped() const;
  static constexpr std::size_t kMaxKeptEntries = 100000;
  void clear();
  // Called for every new entry, under the sink's lock: keep it short and do not log from it.
  void setListener(std::function<void(const LogEntry&)> listener);

  // The box id that messages from this thread are attributed to.
  static void setCurrentBox(const QString& id);
  static const QString& currentBox();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
  std::size_t dropped_ = 0;
  std::function<void(const LogEntry&)> listener_;
};

// Attributes log messages of this thread to `id` while in scope.
class LogScope {
 public:
  explicit LogScope(const QString& id);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  QString previous_;
};

class MainUI {
 public:
  static void addLog(int level, const QString& text);
  // The interactive user interface; null in the console engine.
  static MainUI* get() { return nullptr; }
};
