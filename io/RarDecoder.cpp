#include "io/RarDecoder.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <zlib.h>

#include <QFile>
#include <cstring>
#include <memory>
#include <mutex>

#include "io/PlainFile.h"

namespace kestrilo::io {

namespace {

constexpr const char* kLibraryName = "libarchive.so.13";
constexpr std::size_t kReadPiece = 256 * 1024;

// The libarchive functions the decoder calls, looked up by name; the declarations of
// <archive.h> give their types, nothing is linked.
struct ArchiveFunctions {
  decltype(&archive_read_new) readNew = nullptr;
  decltype(&archive_read_support_format_rar) supportRar = nullptr;
  decltype(&archive_read_support_format_rar5) supportRar5 = nullptr;
  decltype(&archive_read_open_filename) openFilename = nullptr;
  decltype(&archive_read_next_header) nextHeader = nullptr;
  decltype(&archive_read_data) readData = nullptr;
  decltype(&archive_read_free) readFree = nullptr;
  decltype(&archive_error_string) errorString = nullptr;
  decltype(&archive_entry_size) entrySize = nullptr;
  decltype(&archive_entry_size_is_set) entrySizeIsSet = nullptr;
};

class ArchiveLibrary {
 public:
  ~ArchiveLibrary() {
    if (handle_) dlclose(handle_);
  }

  // The functions, loading the library on the first call; null with *error on failure.
  const ArchiveFunctions* get(QString* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_) return &functions_;
    const char* name = testName_ ? testName_ : kLibraryName;
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      *error = QString("ERROR: unable to load %1 (RAR archives need the package libarchive13): %2")
                   .arg(QString::fromLatin1(name), QString::fromLocal8Bit(dlerror()));
      return nullptr;
    }
    ArchiveFunctions f;
    const char* missing = nullptr;
    auto bind = [&](auto* slot, const char* symbol) {
      void* p = dlsym(handle, symbol);
      if (!p && !missing) missing = symbol;
      *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(p);
    };
    bind(&f.readNew, "archive_read_new");
    bind(&f.supportRar, "archive_read_support_format_rar");
    bind(&f.supportRar5, "archive_read_support_format_rar5");
    bind(&f.openFilename, "archive_read_open_filename");
    bind(&f.nextHeader, "archive_read_next_header");
    bind(&f.readData, "archive_read_data");
    bind(&f.readFree, "archive_read_free");
    bind(&f.errorString, "archive_error_string");
    bind(&f.entrySize, "archive_entry_size");
    bind(&f.entrySizeIsSet, "archive_entry_size_is_set");
    if (missing) {
      *error = QString("ERROR: unable to link %1 functions (%2 is missing)")
                   .arg(QString::fromLatin1(name), QString::fromLatin1(missing));
      dlclose(handle);
      return nullptr;
    }
    functions_ = f;
    handle_ = handle;
    return &functions_;
  }

  const ArchiveFunctions& loaded() const { return functions_; }

  void setTestName(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    testName_ = name;
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  std::mutex mutex_;
  void* handle_ = nullptr;
  ArchiveFunctions functions_;
  const char* testName_ = nullptr;
};

ArchiveLibrary& library() {
  static ArchiveLibrary instance;
  return instance;
}

// The CRC-32 of the first member of a RAR 4 archive, from its file header:
//   archive := marker block*           ; marker = "Rar!" 1A 07 00
//   block   := crc16 type u8 flags u16 size u16 [addSize u32 when flags & 0x8000] ...
//   file    := block of type 0x74: packSize u32 unpSize u32 hostOs u8 fileCrc u32 ...
// False when the archive is not RAR 4 or the member is split or encrypted (no whole CRC).
bool firstMemberCrc(const QByteArray& path, std::uint32_t* crc) {
  PlainFile file;
  QString ignored;
  if (!file.open(QFile::decodeName(path), &ignored)) return false;
  unsigned char b[32];
  if (file.read(reinterpret_cast<char*>(b), 7, &ignored) != 7 ||
      std::memcmp(b, "Rar!\x1A\x07\x00", 7) != 0)
    return false;
  std::int64_t at = 7;
  for (int blocks = 0; blocks < 1000; ++blocks) {
    if (!file.seek(at, &ignored) || file.read(reinterpret_cast<char*>(b), 20, &ignored) < 7)
      return false;
    const unsigned type = b[2];
    const unsigned flags = b[3] | (b[4] << 8);
    const unsigned size = b[5] | (b[6] << 8);
    if (size < 7) return false;
    if (type == 0x74) {
      if (flags & 0x07) return false;  // split before or after, or encrypted
      *crc = b[16] | (b[17] << 8) | (b[18] << 16) | (std::uint32_t{b[19]} << 24);
      return true;
    }
    std::int64_t next = at + size;
    if (flags & 0x8000) next += b[7] | (b[8] << 8) | (b[9] << 16) | (std::int64_t{b[10]} << 24);
    at = next;
  }
  return false;
}

}  // namespace

bool RarDecoder::load(QString* error) {
  return library().get(error) != nullptr;
}

void RarDecoder::setLibraryNameForTesting(const char* name) {
  library().setTestName(name);
}

QString RarDecoder::lastError() const {
  const char* text = archive_ ? library().loaded().errorString(archive_) : nullptr;
  return text ? QString::fromLocal8Bit(text) : QString("unknown error");
}

bool RarDecoder::openArchive(const QByteArray& path, QString* error) {
  closeArchive();
  const ArchiveFunctions* f = library().get(error);
  if (!f) return false;
  archive_ = f->readNew();
  if (!archive_) {
    *error = "out of memory";
    return false;
  }
  f->supportRar(archive_);
  f->supportRar5(archive_);
  if (f->openFilename(archive_, path.constData(), kReadPiece) != ARCHIVE_OK) {
    *error = QString("not a RAR archive, or a damaged one (%1)").arg(lastError());
    closeArchive();
    return false;
  }
  crcKnown_ = firstMemberCrc(path, &expectedCrc_);
  return true;
}

void RarDecoder::setCallback(RarDataCallback callback, void* user) {
  callback_ = callback;
  user_ = user;
}

bool RarDecoder::readHeader(RarHeader* header, QString* error) {
  const ArchiveFunctions& f = library().loaded();
  struct archive_entry* entry = nullptr;
  const int r = f.nextHeader(archive_, &entry);
  if (r == ARCHIVE_EOF) {
    *error = "the archive holds no member";
    return false;
  }
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    *error = QString("not a RAR archive, or a damaged one (%1)").arg(lastError());
    return false;
  }
  header->sizeKnown = sizeKnown_ = f.entrySizeIsSet(entry) != 0;
  const auto size = size_ = static_cast<std::uint64_t>(header->sizeKnown ? f.entrySize(entry) : 0);
  header->unpackedSizeHigh = static_cast<std::uint32_t>(size >> 32);
  header->unpackedSizeLow = static_cast<std::uint32_t>(size);
  return true;
}

RarDecoder::Outcome RarDecoder::processFile(QString* error) {
  const ArchiveFunctions& f = library().loaded();
  auto piece = std::make_unique<char[]>(kReadPiece);
  std::uint64_t delivered = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    const la_ssize_t r = f.readData(archive_, piece.get(), kReadPiece);
    if (r == 0) {
      if (sizeKnown_ && delivered != size_) {
        *error = QString("the member ends after %1 of its %2 bytes (truncated)")
                     .arg(delivered)
                     .arg(size_);
        return Outcome::kFailed;
      }
      if (crcKnown_ && crc != expectedCrc_) {
        *error = "damaged RAR data (the member's CRC does not match)";
        return Outcome::kFailed;
      }
      return Outcome::kDone;
    }
    if (r < 0) {
      *error = QString("damaged RAR data (%1)").arg(lastError());
      return Outcome::kFailed;
    }
    delivered += static_cast<std::uint64_t>(r);
    if (crcKnown_)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.get()), static_cast<uInt>(r));
    for (std::size_t at = 0; at < static_cast<std::size_t>(r); at += kMaxPiece) {
      const std::size_t n = std::min(kMaxPiece, static_cast<std::size_t>(r) - at);
      if (callback_(user_, piece.get() + at, n) < 0) return Outcome::kStopped;
    }
  }
}

void RarDecoder::closeArchive() {
  if (archive_) library().loaded().readFree(archive_);
  archive_ = nullptr;
}

}  // namespace kestrilo::io
