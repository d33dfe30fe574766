#include "host/api/MainUI.h"

namespace {
thread_local QString tCurrentBox;
}

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

void LogSink::add(int level, const QString& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogEntry entry{level, tCurrentBox, text};
  if (listener_) listener_(entry);
  // A box that warns on every row must not grow the run's memory without bound: past the
  // cap, entries still reach the listener but are only counted.
  if (entries_.size() < kMaxKeptEntries)
    entries_.push_back(std::move(entry));
  else
    ++dropped_;
}

std::size_t LogSink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::vector<LogEntry> LogSink::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void LogSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  dropped_ = 0;
}

void LogSink::setListener(std::function<void(const LogEntry&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

void LogSink::setCurrentBox(const QString& id) {
  tCurrentBox = id;
}

const QString& LogSink::currentBox() {
  return tCurrentBox;
}

LogScope::LogScope(const QString& id) : previous_(tCurrentBox) {
  tCurrentBox = id;
}

LogScope::~LogScope() {
  tCurrentBox = previous_;
}

void MainUI::addLog(int level, const QString& text) {
  LogSink::instance().add(level, text);
}
