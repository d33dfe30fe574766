#pragma once
// KestriloProcess: the end-to-end tests' way to run the kestrilo executable of this build, and
// the scratch directory they write graphs and tables into.
//
// runKestrilo waits at most `timeoutMs` (in `workingDirectory` when one is given); a run that takes
// longer is killed and reported as a test failure ("kestrilo hangs") with exit -1. A crash gives
// exit -2. csvDataRows: the rows a graph wrote into a CSV file. ScratchDir: a fresh temporary
// directory, removed with everything in it when destroyed.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kestrilo_cli_test {

struct ProcessResult {
  int exit = -1;
  QString out;
  QString err;
};

inline QString kestriloBinary() {
  return QString(KESTRILO_BINARY_DIR) + "/kestrilo";
}

inline ProcessResult runKestrilo(const QStringList& args, int timeoutMs = 60000,
                                 const QString& workingDirectory = QString()) {
  QProcess process;
  if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
  process.start(kestriloBinary(), args);
  ProcessResult r;
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    ADD_FAILURE() << "kestrilo hangs: " << args.join(' ').toStdString();
    return r;
  }
  r.exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
  r.out = QString::fromUtf8(process.readAllStandardOutput());
  r.err = QString::fromUtf8(process.readAllStandardError());
  return r;
}

// How many files in `directory` the process `pid` holds open (unnamed ones included, which the
// engine writes before linking them into place, and its spill files), the file named `except`
// left out.
inline int openFilesIn(qint64 pid, const QString& directory, const QString& except = QString()) {
  int count = 0;
  const QString fds = QString("/proc/%1/fd").arg(pid);
  for (const QFileInfo& fd : QDir(fds).entryInfoList(QDir::System | QDir::Files)) {
    const QFileInfo target(fd.symLinkTarget());
    if (target.absolutePath() == directory && target.fileName() != except) ++count;
  }
  return count;
}

// The whole file as UTF-8; empty when it cannot be read.
inline QString readTextFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

// The data lines of a CSV file (its header line left out); one "<missing FILE>" line when the
// file cannot be read.
inline QStringList csvDataRows(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {"<missing " + path + ">"};
  QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  if (!lines.isEmpty()) lines.removeFirst();
  return lines;
}

class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool isValid() const { return dir_.isValid(); }
  QString root() const { return dir_.path(); }
  QString path(const QString& name) const { return dir_.filePath(name); }
  // Writes `text` as UTF-8 to the file `name`; returns its path.
  QString write(const QString& name, const QString& text) const {
    QFile file(path(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path(name).toStdString();
    file.write(text.toUtf8());
    return path(name);
  }
  QString read(const QString& name) const { return readTextFile(path(name)); }
  bool exists(const QString& name) const { return QFile::exists(path(name)); }

 private:
  QTemporaryDir dir_;
};

}  // namespace kestrilo_cli_test
