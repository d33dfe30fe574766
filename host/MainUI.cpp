/*
 * Collects log messages and ties each to the box set on the logging thread. MainUI::addLog hands a
 * message to the single LogSink, which notes errors in the thread's ErrorRecord, keeps the entry
 * up to a cap and passes it to the listener. Box and record are thread-local, so a new thread has
 * neither until they are set there, usually through a LogScope.
 */
#include "host/api/MainUI.h"

namespace {
thread_local QString tCurrentBox;
thread_local ErrorRecord* tErrors = nullptr;
}  // namespace

void ErrorRecord::note(const QString& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!any_) {
      any_ = true;
      first_ = text;
    }
  }
  // Runs after this record's lock is released, so a thread does not hold two records' locks at
  // once. The parent keeps its own first error, which may be an earlier one from elsewhere.
  if (parent_) parent_->note(text);
}

bool ErrorRecord::any() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return any_;
}

QString ErrorRecord::first() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_;
}

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

void LogSink::add(int level, const QString& text) {
  if (level == 1 && tErrors) tErrors->note(text);
  LogEntry entry{level, tCurrentBox, text};
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared pointer keeps the listener alive through the call below even if setListener
    // replaces it meanwhile. A replaced listener can therefore still be called shortly after
    // setListener returns.
    listener = listener_;
    // A box that warns on every row must not grow the run's memory without bound: past the
    // cap, entries still reach the listener but are only counted.
    if (entries_.size() < kMaxKeptEntries)
      entries_.push_back(entry);
    else
      ++dropped_;
  }
  // Outside the lock: a slow listener (a terminal) stalls only the thread that logs.
  if (listener) (*listener)(entry);
}

std::size_t LogSink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::vector<LogEntry> LogSink::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<LogEntry> LogSink::entriesFrom(std::size_t first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A position past the end, as after clear, gives an empty list rather than an invalid range.
  if (first >= entries_.size()) return {};
  return std::vector<LogEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                               entries_.end());
}

std::size_t LogSink::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void LogSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  dropped_ = 0;
}

void LogSink::setListener(std::function<void(const LogEntry&)> listener) {
  // An empty function becomes a null pointer, which add tests for before calling.
  auto shared = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(shared);
}

void LogSink::setCurrentBox(const QString& id) {
  tCurrentBox = id;
}

const QString& LogSink::currentBox() {
  return tCurrentBox;
}

// Scopes on a thread must end in reverse order, as each destructor puts back what its constructor
// found. Without a record of its own, an inner scope goes on reporting to the outer one's.
LogScope::LogScope(const QString& id, ErrorRecord* errors)
    : previous_(tCurrentBox), previousErrors_(tErrors) {
  tCurrentBox = id;
  if (errors) tErrors = errors;
}

LogScope::~LogScope() {
  tCurrentBox = previous_;
  tErrors = previousErrors_;
}

void MainUI::addLog(int level, const QString& text) {
  LogSink::instance().add(level, text);
}
