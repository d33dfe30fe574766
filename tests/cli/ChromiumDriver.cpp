/*
 * Runs one browser process and exchanges DevTools messages with it over two pipes. start() spawns
 * the browser, creates a page target and attaches to it, and the session id it gets goes into
 * later page commands, so start() has to succeed before the page methods are used. Those methods
 * go through command(), which sends one request and then calls receive() until the answer with the
 * same id turns up; events met on the way are dropped, except that a load event sets loaded_ for
 * open(). The first failure stays in error_ and is not cleared, so the calls that report
 * error_.isEmpty() keep returning false after it.
 */
#include "tests/cli/ChromiumDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QStringList>
#include <vector>

extern char** environ;

namespace {
qint64 now() {
  return QDateTime::currentMSecsSinceEpoch();
}

// A descriptor above the ones the child is given (3 and 4), closed on exec.
int highDescriptor(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number from 10 up. If a pipe end stayed at 3 or 4, the
  // child's first dup2 could overwrite the descriptor that the second one still has to copy.
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}
}  // namespace

QString ChromiumDriver::findBrowser() {
  const QString configured = qEnvironmentVariable("KESTRILO_CHROMIUM");
  if (!configured.isEmpty()) return configured;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const QString path = QStandardPaths::findExecutable(name);
    if (!path.isEmpty()) return path;
  }
  return QString();
}

ChromiumDriver::~ChromiumDriver() {
  if (pid_ > 0) {
    // Asks for an orderly exit first, then polls every 20 ms for up to 3 s before SIGKILL. Either
    // way the child is reaped before the members are destroyed, so the browser has ended by the
    // time profile_ goes.
    if (toBrowser_ >= 0) command("Browser.close", {}, false);
    const qint64 until = now() + 3000;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
  }
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
}

bool ChromiumDriver::fail(const QString& message) {
  // Keeps the first message: later failures are often only consequences of it.
  if (error_.isEmpty()) error_ = message;
  return false;
}

bool ChromiumDriver::start(const QString& browser, int width, int height) {
  if (!profile_.isValid()) return fail("no profile directory");
  int commands[2], answers[2];
  if (pipe(commands) != 0 || pipe(answers) != 0) return fail("no pipe");
  const int childIn = highDescriptor(commands[0]);
  toBrowser_ = highDescriptor(commands[1]);
  fromBrowser_ = highDescriptor(answers[0]);
  const int childOut = highDescriptor(answers[1]);
  // Process-wide. Without it, writing to a browser that has exited would kill the test process;
  // with it write() fails and send() reports that.
  signal(SIGPIPE, SIG_IGN);

  QStringList args = {browser,
                      "--headless",
                      "--disable-gpu",
                      "--disable-quic",
                      "--no-first-run",
                      "--disable-background-networking",
                      "--disable-component-update",
                      "--disable-sync",
                      "--disable-extensions",
                      "--remote-debugging-pipe",
                      "--user-data-dir=" + profile_.path(),
                      QString("--window-size=%1,%2").arg(width).arg(height)};
  if (geteuid() == 0) args << "--no-sandbox";
  args << "about:blank";
  std::vector<QByteArray> bytes;
  for (const QString& a : args) bytes.push_back(a.toLocal8Bit());
  // argv points into the buffers of `bytes`, so that vector is filled completely first and must
  // stay alive and unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (QByteArray& b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves 3 and 4 without close-on-exec, so these two survive the exec while the
  // high-numbered originals are closed by it.
  posix_spawn_file_actions_adddup2(&actions, childIn, 3);
  posix_spawn_file_actions_adddup2(&actions, childOut, 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends; otherwise read() would not see end of file
  // when the browser exits.
  close(childIn);
  close(childOut);
  if (spawned != 0) {
    pid_ = -1;
    return fail("cannot start " + browser);
  }

  // Sent to the browser itself (inPage false), because session_ is still empty until the attach
  // below has answered.
  QJsonObject created = command("Target.createTarget", {{"url", "about:blank"}}, false);
  const QString target = created.value("targetId").toString();
  if (target.isEmpty()) return fail("no page target: " + error_);
  QJsonObject attached =
      command("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false);
  session_ = attached.value("sessionId").toString();
  if (session_.isEmpty()) return fail("cannot attach to the page");
  // Needed for open(): load events are reported only once the Page domain is enabled.
  command("Page.enable", {});
  command("Runtime.enable", {});
  return setViewport(width, height) && error_.isEmpty();
}

bool ChromiumDriver::setViewport(int width, int height) {
  command("Emulation.setDeviceMetricsOverride",
          {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  return error_.isEmpty();
}

bool ChromiumDriver::setMedia(const QString& media) {
  command("Emulation.setEmulatedMedia", {{"media", media}});
  return error_.isEmpty();
}

bool ChromiumDriver::open(const QString& url) {
  // Reset before navigating, since the load event may arrive while command() is still waiting for
  // the navigate answer; the loop below then ends at once. Otherwise the load gets a fresh
  // deadline of its own.
  loaded_ = false;
  command("Page.navigate", {{"url", url}});
  if (!error_.isEmpty()) return false;
  const qint64 deadline = now() + timeoutMs_;
  QJsonObject message;
  while (!loaded_) {
    if (!receive(&message, deadline)) return fail("the page did not load: " + url);
  }
  return true;
}

QJsonValue ChromiumDriver::evaluate(const QString& expression) {
  QJsonObject result =
      command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  // A script that throws still gets a normal protocol answer, so command() does not see it as an
  // error and it is checked here.
  if (result.contains("exceptionDetails")) {
    fail("the page's script failed: " +
         QString::fromUtf8(QJsonDocument(result.value("exceptionDetails").toObject()).toJson()));
    return QJsonValue();
  }
  return result.value("result").toObject().value("value");
}

bool ChromiumDriver::click(double x, double y) {
  // The pointer moves to the point first, with click count 0; the press and release with count 1
  // then form the click.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"})
    command("Input.dispatchMouseEvent", {{"type", type},
                                         {"x", x},
                                         {"y", y},
                                         {"button", "left"},
                                         {"clickCount", QString(type) == "mouseMoved" ? 0 : 1}});
  return error_.isEmpty();
}

QByteArray ChromiumDriver::screenshot() {
  QJsonObject shot = command("Page.captureScreenshot", {{"format", "png"}});
  return QByteArray::fromBase64(shot.value("data").toString().toLatin1());
}

QJsonObject ChromiumDriver::command(const QString& method, const QJsonObject& params, bool inPage) {
  const int id = nextId_++;
  QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
  if (inPage) message.insert("sessionId", session_);
  if (!send(message)) return {};
  const qint64 deadline = now() + timeoutMs_;
  QJsonObject answer;
  while (receive(&answer, deadline)) {
    // Events carry no id and read as -1, which never equals an id counted up from 1. Late answers
    // to earlier commands are skipped the same way.
    if (answer.value("id").toInt(-1) != id) continue;
    if (answer.contains("error")) {
      fail(method + ": " + answer.value("error").toObject().value("message").toString());
      return {};
    }
    return answer.value("result").toObject();
  }
  fail(method + ": no answer");
  return {};
}

bool ChromiumDriver::send(const QJsonObject& message) {
  QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
  bytes.append('\0');
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  // A pipe may take only part of a long message, so the rest is written in further rounds.
  while (left > 0) {
    ssize_t n = write(toBrowser_, data, static_cast<std::size_t>(left));
    if (n <= 0) return fail("the browser is gone");
    data += n;
    left -= n;
  }
  return true;
}

bool ChromiumDriver::receive(QJsonObject* message, qint64 deadline) {
  for (;;) {
    // One read may hold several messages or part of one. After `{"id":1}`, a zero byte and `{"me`,
    // the first is returned and `{"me` stays in pending_ until its end arrives. Messages already
    // buffered are returned even when the deadline has passed.
    const int end = pending_.indexOf('\0');
    if (end >= 0) {
      *message = QJsonDocument::fromJson(pending_.left(end)).object();
      pending_.remove(0, end + 1);
      if (message->value("method").toString() == "Page.loadEventFired") loaded_ = true;
      return true;
    }
    const qint64 wait = deadline - now();
    if (wait <= 0) return false;
    pollfd p{fromBrowser_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait)) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(fromBrowser_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<int>(n));
  }
}
