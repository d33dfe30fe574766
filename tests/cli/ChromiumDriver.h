#pragma once
// ChromiumDriver: a headless Chromium driven through its DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on the browser's fd 3, answers on its fd 4, each a JSON
// text ended by a zero byte), for the tests that open the run report in a real browser.
//
// The browser starts with a fresh profile directory, no network services and no first-run
// pages; --no-sandbox is passed only when the test runs as root (Chromium refuses to start as
// root with its sandbox). It is found as $KESTRILO_CHROMIUM, else chromium, chromium-browser or
// google-chrome on PATH.
//
// Every call waits at most `timeoutMs`; a failed or late answer makes the call return false
// (or a null value) and sets error(). Not thread-safe.

#include <sys/types.h>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTemporaryDir>

class ChromiumDriver {
 public:
  // The browser's path, empty when none is installed.
  static QString findBrowser();

  ChromiumDriver() = default;
  ~ChromiumDriver();
  ChromiumDriver(const ChromiumDriver&) = delete;
  ChromiumDriver& operator=(const ChromiumDriver&) = delete;

  // Starts the browser and opens one page of `width` x `height` CSS pixels.
  bool start(const QString& browser, int width, int height);
  // Loads `url` and waits for its load event.
  bool open(const QString& url);
  // The value of a JavaScript expression (returned by value), null on failure.
  QJsonValue evaluate(const QString& expression);
  // A real left click at the page point (x, y).
  bool click(double x, double y);
  bool setViewport(int width, int height);
  // Lays the page out for "print" or "screen".
  bool setMedia(const QString& media);
  // The page as a PNG image, empty on failure.
  QByteArray screenshot();
  const QString& error() const { return error_; }

 private:
  QJsonObject command(const QString& method, const QJsonObject& params, bool inPage = true);
  bool send(const QJsonObject& message);
  // The next message, waiting until `deadline` (ms since epoch); false when none came.
  bool receive(QJsonObject* message, qint64 deadline);
  bool fail(const QString& message);

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  QByteArray pending_;
  QString session_;
  QString error_;
  int nextId_ = 1;
  bool loaded_ = false;
  QTemporaryDir profile_;
  int timeoutMs_ = 20000;
};
