#pragma once
// Status: the result of an engine operation that can fail for expected reasons (a missing
// file, a malformed line). The message names the place: file, line and column where known.

#include <QString>
#include <utility>

class Status {
 public:
  Status() = default;  // success
  static Status ok() { return Status(); }
  static Status error(QString message) { return Status(std::move(message), true); }

  bool isOk() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const QString& message() const { return message_; }

 private:
  Status(QString message, bool failed) : message_(std::move(message)), failed_(failed) {}
  QString message_;
  bool failed_ = false;
};
