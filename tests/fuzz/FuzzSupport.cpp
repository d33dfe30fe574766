/*
 * Gives the fuzz targets one scratch directory per process, writes input bytes to files in it, and
 * either clears the shared log or aborts.
 */
#include "tests/fuzz/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/api/MainUI.h"

namespace kestrilo_fuzz {

namespace {
QTemporaryDir& scratch() {
  // Destroyed at exit, with its files.
  static QTemporaryDir dir(QDir::tempPath() + "/kestrilo-fuzz-XXXXXX");
  return dir;
}
}  // namespace

QString scratchDirectory() {
  return scratch().path();
}

QString scratchFile(const QString& name, const std::uint8_t* data, std::size_t size) {
  const QString path = scratch().filePath(name);
  QFile file(path);
  // A reused name is truncated, so a 10-byte input keeps no tail of an earlier 50-byte one.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) !=
          static_cast<qint64>(size))
    fuzzFailure("cannot write the scratch file " + path);
  return path;
}

void fuzzFailure(const QString& what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what.toUtf8().constData());
  std::fflush(stderr);
  // abort runs no static destructors, so the scratch directory and its files stay on disk.
  std::abort();
}

void endOfInput() {
  LogSink::instance().clear();
}

}  // namespace kestrilo_fuzz
