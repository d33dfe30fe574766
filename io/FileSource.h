#pragma once
// FileSource: the bytes of a file, uncompressed, whatever container holds them.
//
// The kind is chosen from the name (case-sensitive suffix and marker tests, in this order):
//   NAME.rar                 the first member of a RAR archive (libarchive, loaded at run time)
//   NAME.gz                  a gzip stream (zlib; a file that is not gzip passes unchanged)
//   ARCHIVE.zip@MEMBER       a member of a zip archive; ARCHIVE.xlsx@MEMBER likewise; a name
//   NAME.zip                 that ends with ".zip" (or an empty MEMBER) opens the first member
//   NAME.Z                   a Unix compress (LZW) stream
//   anything else            a plain file (a pipe works too, without seek)
// So "a.ZIP" is a plain file. Zip member names are matched exactly: bytes below 0x80 as
// themselves, others as IBM code page 850, or as UTF-8 when the entry says so.
//
// Errors: a failed open leaves the source closed (isOpen() false) and error() tells why;
// gzip and compress open failures read "Cannot open file 'NAME' for read.". A failing read
// returns -1: corrupted or truncated data is an error, never bytes reported as good. RAR
// reading needs libarchive.so.13 (Debian libarchive13); without it the open fails naming it.
//
// RAR data is unpacked by a worker thread into a 5 MiB ring that read() drains; the worker
// runs at most 1 MiB plus one piece ahead. close() (and the destructor) stops the worker and
// waits for it, so no thread outlives the source.
//
// Seek: plain files seek; the other kinds restart and decompress forward to the position.
//
// Thread safety: one thread uses a source at a time; progress() may be read from any thread.

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

#include "io/ByteStream.h"

namespace kestrilo::io {

enum class SourceKind : int { kRar = 0, kGzip = 1, kZipMember = 2, kCompress = 3, kPlain = 4 };

// How a name is opened: its kind, the file to open and, for zip, the member ("" for the
// first one).
struct SourceName {
  SourceKind kind = SourceKind::kPlain;
  QString path;
  QString member;
};
SourceName classifySourceName(const QString& name);

class SourceReader;

class FileSource : public ByteStream {
 public:
  FileSource();
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Closes what was open, then opens `name`; returns isOpen(). An empty name opens nothing.
  bool open(const QString& name);
  void close();
  bool isOpen() const { return reader_ != nullptr; }

  SourceKind kind() const { return name_.kind; }
  const QString& path() const { return name_.path; }  // the archive for a zip member
  const QString& member() const { return name_.member; }

  // The uncompressed size of a zip member; otherwise the size of the file on disk (of the
  // compressed file for the other kinds); -2 when unknown (a pipe, nothing open).
  double totalSize() const { return totalSize_; }
  // Fraction of the source read, in [0, 1]: of the member (zip, RAR) or of the file on disk.
  float progress() const { return progress_.load(std::memory_order_relaxed); }
  std::int64_t bytesRead() const { return bytesRead_; }
  // Whether seek() can work: the file on disk is a regular file.
  bool canSeek() const { return canSeek_; }

  std::int64_t read(char* buffer, std::size_t n) override;
  bool seek(std::int64_t position) override;
  const QString& error() const override { return error_; }

 private:
  void updateProgress();

  SourceName name_;
  std::unique_ptr<SourceReader> reader_;
  double totalSize_ = -2;
  std::int64_t bytesRead_ = 0;
  bool canSeek_ = false;
  std::atomic<float> progress_{0.0f};
  QString error_;
};

}  // namespace kestrilo::io
