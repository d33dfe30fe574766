#pragma once
// PlainFile: a file descriptor opened for reading, with the engine's messages (private to
// io/). Every reader of io/ reads its file on disk through one.
//
// Messages start with the path: "PATH: cannot open the file: REASON", "PATH: is a
// directory, not a file", "PATH: read failed: REASON". Not thread-safe.

#include <QString>
#include <cstdint>

namespace kestrilo::io {

class PlainFile {
 public:
  PlainFile() = default;
  ~PlainFile();
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  bool open(const QString& path, QString* error);
  void close();
  // Gives the descriptor up to a new owner (zlib's gzdopen); the object is closed after it.
  int release();

  // Reads until n bytes or the end of the file; -1 on failure.
  std::int64_t read(char* buffer, std::size_t n, QString* error);
  bool seek(std::int64_t position, QString* error);
  std::int64_t position() const { return position_; }
  std::int64_t size() const { return size_; }  // -1 when not a regular file
  bool isRegular() const { return size_ >= 0; }
  const QString& path() const { return path_; }

 private:
  QString path_;
  int fd_ = -1;
  std::int64_t size_ = -1;
  std::int64_t position_ = 0;
};

}  // namespace kestrilo::io
