#pragma once
// RarDecoder: the RAR decoder calls the RAR reader needs, over libarchive loaded at run time
// (private to io/). libarchive is loaded with dlopen the first time a RAR archive is opened,
// once per process, and released when the process unloads the engine; a failed load is
// retried at the next open.
//
// Calls, in the order the reader makes them:
//   openArchive(path)        the archive, by its 8-bit path, for extraction
//   setCallback(cb, user)    where the member's data goes; cb answers 1 to go on, -1 to stop
//   readHeader(&header)      the first member's header: its unpacked size in 32-bit halves
//   processFile()            the member in test mode: its data goes to the callback in pieces
//                            of at most kMaxPiece bytes, nothing is written to disk, and the
//                            data is checked against the member's size and (RAR 4, whose
//                            stored members libarchive does not check) its CRC-32
//   closeArchive()
// Thread safety: one decoder is used by one thread at a time; loading is thread-safe.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

struct archive;

namespace kestrilo::io {

struct RarHeader {
  std::uint32_t unpackedSizeHigh = 0;
  std::uint32_t unpackedSizeLow = 0;
  bool sizeKnown = false;
};

using RarDataCallback = int (*)(void* user, const char* data, std::size_t size);

class RarDecoder {
 public:
  static constexpr std::size_t kMaxPiece = 1u << 20;
  enum class Outcome { kDone, kStopped, kFailed };

  RarDecoder() = default;
  ~RarDecoder() { closeArchive(); }
  RarDecoder(const RarDecoder&) = delete;
  RarDecoder& operator=(const RarDecoder&) = delete;

  // Loads the library if needed; false with *error naming it.
  static bool load(QString* error);
  // For tests: the library name the next load tries (the default when null).
  static void setLibraryNameForTesting(const char* name);

  bool openArchive(const QByteArray& path, QString* error);
  void setCallback(RarDataCallback callback, void* user);
  bool readHeader(RarHeader* header, QString* error);
  Outcome processFile(QString* error);
  void closeArchive();

 private:
  QString lastError() const;

  struct archive* archive_ = nullptr;
  RarDataCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::uint64_t size_ = 0;
  bool sizeKnown_ = false;
  std::uint32_t expectedCrc_ = 0;
  bool crcKnown_ = false;
};

}  // namespace kestrilo::io
