#pragma once
// SourceReader: one kind of FileSource (private to io/). Each reader delivers the
// uncompressed bytes of its file in order; FileSource counts them and keeps the error.
//
// read() fills the buffer completely unless the data ends (0 at the end), or returns -1 with
// *error set. seek() restarts at an uncompressed position. progress() is the fraction read,
// for the kinds that know it better than bytes read / total size.

#include <QString>
#include <cstdint>
#include <memory>

namespace kestrilo::io {

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  virtual std::int64_t read(char* buffer, std::size_t n, QString* error) = 0;
  virtual bool seek(std::int64_t position, QString* error) = 0;
  // REQUIRES: called on the reading thread. `bytesRead` is FileSource's count.
  virtual double progress(std::int64_t bytesRead, double totalSize) const = 0;
  // The size FileSource reports: -1 to take the size of the file on disk.
  virtual double knownSize() const { return -1; }
};

// Factories: null with *error when the open fails.
std::unique_ptr<SourceReader> openPlainReader(const QString& path, QString* error);
// The gzip kind: ISA-L's inflate when the build has it (KESTRILO_HAVE_ISAL), else zlib's.
// Both give the same bytes and the same errors; the tests compare them.
std::unique_ptr<SourceReader> openGzipReader(const QString& path, QString* error);
std::unique_ptr<SourceReader> openZlibGzipReader(const QString& path, QString* error);
#if KESTRILO_HAVE_ISAL
std::unique_ptr<SourceReader> openIsalGzipReader(const QString& path, QString* error);
#endif
std::unique_ptr<SourceReader> openZipMemberReader(const QString& archive, const QString& member,
                                                  QString* error);
std::unique_ptr<SourceReader> openCompressReader(const QString& path, QString* error);
std::unique_ptr<SourceReader> openRarReader(const QString& path, QString* error);

// The message of a gzip or compress file that cannot be opened.
QString cannotOpenMessage(const QString& path);
// The messages of gzip data that ends inside a member, and of damaged gzip data (`what`
// says how).
QString gzipTruncatedMessage(const QString& path);
QString gzipCorruptedMessage(const QString& path, const QString& what);

}  // namespace kestrilo::io
