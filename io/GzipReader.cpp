// The gzip kind, through zlib's gz* functions: several members in a row are read as one
// stream, and a file that is not gzip passes through unchanged (zlib's transparent mode).
// The reference for the faster ISA-L reader (IsalGzipReader.cpp), and the fallback of a
// build without ISA-L.

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "io/PlainFile.h"
#include "io/SourceReader.h"

namespace kestrilo::io {

namespace {

// zlib's own buffer: large reads inflate straight into the caller's buffer.
constexpr unsigned kGzipBuffer = 256u << 10;

class GzipReader : public SourceReader {
 public:
  ~GzipReader() override { closeFile(); }

  bool open(const QString& path, QString* error) {
    path_ = path;
    PlainFile file;
    if (!file.open(path, error)) {
      *error = cannotOpenMessage(path);
      return false;
    }
    const int fd = file.release();
    gz_ = gzdopen(fd, "rb");
    if (!gz_) {
      ::close(fd);
      *error = cannotOpenMessage(path);
      return false;
    }
    gzbuffer(gz_, kGzipBuffer);
    return true;
  }

  std::int64_t read(char* buffer, std::size_t n, QString* error) override {
    std::size_t got = 0;
    while (got < n) {
      const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(n - got, INT_MAX / 2));
      const int r = gzread(gz_, buffer + got, ask);
      if (r < 0) return fail(error);
      got += static_cast<std::size_t>(r);
      if (static_cast<unsigned>(r) < ask) {
        // The end, or an end in the middle of a member (Z_BUF_ERROR): truncated data.
        int code = Z_OK;
        gzerror(gz_, &code);
        if (code != Z_OK) return fail(error);
        break;
      }
    }
    return static_cast<std::int64_t>(got);
  }

  bool seek(std::int64_t position, QString* error) override {
    // zlib rewinds and inflates forward to the position.
    if (gzseek64(gz_, static_cast<z_off64_t>(position), SEEK_SET) != position) {
      if (fail(error) >= 0 || error->isEmpty())
        *error = QString("%1: cannot seek to byte %2 of the gzip data").arg(path_).arg(position);
      return false;
    }
    return true;
  }

  double progress(std::int64_t, double totalSize) const override {
    return totalSize > 0 ? static_cast<double>(gzoffset64(gz_)) / totalSize : 0.0;
  }

 private:
  std::int64_t fail(QString* error) {
    int code = Z_OK;
    const char* what = gzerror(gz_, &code);
    if (code == Z_BUF_ERROR)
      *error = gzipTruncatedMessage(path_);
    else if (code == Z_ERRNO)
      *error = QString("%1: read failed").arg(path_);
    else
      *error = gzipCorruptedMessage(path_, QString::fromLatin1(what));
    return -1;
  }
  void closeFile() {
    if (gz_) gzclose_r(gz_);
    gz_ = nullptr;
  }

  QString path_;
  gzFile gz_ = nullptr;
};

}  // namespace

QString cannotOpenMessage(const QString& path) {
  return QString("Cannot open file '%1' for read.").arg(path);
}

QString gzipTruncatedMessage(const QString& path) {
  return QString("%1: the gzip data is truncated (it ends inside a compressed stream)").arg(path);
}

QString gzipCorruptedMessage(const QString& path, const QString& what) {
  return QString("%1: corrupted gzip data (%2)").arg(path, what);
}

std::unique_ptr<SourceReader> openZlibGzipReader(const QString& path, QString* error) {
  auto reader = std::make_unique<GzipReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

std::unique_ptr<SourceReader> openGzipReader(const QString& path, QString* error) {
#if KESTRILO_HAVE_ISAL
  return openIsalGzipReader(path, error);
#else
  return openZlibGzipReader(path, error);
#endif
}

}  // namespace kestrilo::io
