// The zip member kind, through minizip, reading the archive through a PlainFile.
//
// Member names are compared exactly, as decoded texts: bytes below 0x80 stand for
// themselves, others are IBM code page 850 (the zip default), or UTF-8 when the entry's
// general purpose flag bit 11 says so. The member's CRC and its declared size are checked at
// its end, so a corrupted or truncated member is an error.

#include <unzip.h>

#include <QTextCodec>
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "host/api/TextCodecs.h"
#include "io/ByteStream.h"
#include "io/PlainFile.h"
#include "io/SourceReader.h"

namespace kestrilo::io {

namespace {

constexpr int kMaxMemberName = 255;
constexpr unsigned long kUtf8NamesFlag = 0x800;
constexpr unsigned long kEncryptedFlag = 0x1;

// --- minizip's file functions over the PlainFile passed as `opaque`

voidpf openArchive(voidpf opaque, const void*, int) {
  return opaque;
}
uLong readArchive(voidpf, voidpf stream, void* buf, uLong size) {
  QString ignored;
  std::int64_t r = static_cast<PlainFile*>(stream)->read(static_cast<char*>(buf), size, &ignored);
  return r < 0 ? 0 : static_cast<uLong>(r);
}
uLong writeArchive(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T tellArchive(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(static_cast<PlainFile*>(stream)->position());
}
long seekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* file = static_cast<PlainFile*>(stream);
  std::int64_t to = static_cast<std::int64_t>(offset);
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) to += file->position();
  if (origin == ZLIB_FILEFUNC_SEEK_END) to += file->size();
  QString ignored;
  return to >= 0 && file->seek(to, &ignored) ? 0 : -1;
}
int closeArchive(voidpf, voidpf) {
  return 0;  // the reader owns the file
}
int archiveError(voidpf, voidpf) {
  return 0;
}

QString decodeEntryName(const char* name, unsigned long flag) {
  if (flag & kUtf8NamesFlag) return QString::fromUtf8(name);
  static QTextCodec* const cp850 = textCodecNamed("IBM850");
  QString text;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80 || !cp850)
      text += QChar(c);
    else
      text += cp850->toUnicode(p, 1);
  }
  return text;
}

class ZipMemberReader : public SourceReader {
 public:
  ~ZipMemberReader() override {
    if (zip_) {
      if (entryOpen_) unzCloseCurrentFile(zip_);
      unzClose(zip_);
    }
  }

  bool open(const QString& archive, const QString& member, QString* error) {
    archive_ = archive;
    member_ = member;
    if (!file_.open(archive, error)) return false;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &openArchive;
    functions.zread_file = &readArchive;
    functions.zwrite_file = &writeArchive;
    functions.ztell64_file = &tellArchive;
    functions.zseek64_file = &seekArchive;
    functions.zclose_file = &closeArchive;
    functions.zerror_file = &archiveError;
    functions.opaque = &file_;
    zip_ = unzOpen2_64(archive.toUtf8().constData(), &functions);
    if (!zip_) {
      *error = isEmptyArchive() ? QString("%1: the archive holds no member").arg(archive)
                                : QString("%1: not a zip archive, or a damaged one").arg(archive);
      return false;
    }
    if (!findEntry(error) || !openEntry(error)) return false;
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    size_ = static_cast<std::int64_t>(info.uncompressed_size);
    unzGetFilePos64(zip_, &entry_);
    return true;
  }

  std::int64_t read(char* buffer, std::size_t n, QString* error) override {
    std::size_t got = 0;
    while (got < n && entryOpen_) {
      const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(n - got, INT_MAX / 2));
      const int r = unzReadCurrentFile(zip_, buffer + got, ask);
      if (r < 0) {
        *error = QString("%1: the member '%2' is corrupted (%3)")
                     .arg(archive_, entryName_, r == UNZ_ERRNO ? "read error" : "bad data");
        return -1;
      }
      if (r == 0) {
        if (!finishEntry(error)) return -1;
        break;
      }
      got += static_cast<std::size_t>(r);
      delivered_ += r;
    }
    return static_cast<std::int64_t>(got);
  }

  bool seek(std::int64_t position, QString* error) override {
    if (entryOpen_) unzCloseCurrentFile(zip_);
    entryOpen_ = false;
    if (unzGoToFilePos64(zip_, &entry_) != UNZ_OK || !openEntry(error)) {
      if (error->isEmpty()) *error = QString("%1: cannot reopen the member").arg(archive_);
      return false;
    }
    return discardBytes(position,
                        [&](char* buffer, std::size_t size) { return read(buffer, size, error); });
  }

  double progress(std::int64_t, double) const override {
    if (size_ <= 0) return 1.0;
    return static_cast<double>(unztell64(zip_)) / static_cast<double>(size_);
  }
  double knownSize() const override { return static_cast<double>(size_); }

 private:
  // minizip refuses an archive that is only its end record (no entry).
  bool isEmptyArchive() {
    char end[22];
    QString ignored;
    return file_.size() == 22 && file_.seek(0, &ignored) && file_.read(end, 22, &ignored) == 22 &&
           std::memcmp(end, "PK\x05\x06", 4) == 0 && end[10] == 0 && end[11] == 0;
  }

  bool findEntry(QString* error) {
    int r = unzGoToFirstFile(zip_);
    if (r == UNZ_END_OF_LIST_OF_FILE) {
      *error = QString("%1: the archive holds no member").arg(archive_);
      return false;
    }
    if (member_.isEmpty()) return readEntryName(error);
    if (member_.size() > kMaxMemberName) {
      *error = QString("%1: no member '%2' (names have at most %3 characters)")
                   .arg(archive_, member_)
                   .arg(kMaxMemberName);
      return false;
    }
    for (; r == UNZ_OK; r = unzGoToNextFile(zip_)) {
      if (!readEntryName(error)) return false;
      if (entryName_ == member_) return true;
    }
    *error = QString("%1: the archive has no member '%2'").arg(archive_, member_);
    return false;
  }

  bool readEntryName(QString* error) {
    char name[kMaxMemberName + 2] = {};
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      *error = QString("%1: a damaged entry in the archive's directory").arg(archive_);
      return false;
    }
    entryName_ = decodeEntryName(name, info.flag);
    encrypted_ = (info.flag & kEncryptedFlag) != 0;
    return true;
  }

  bool openEntry(QString* error) {
    if (encrypted_) {
      *error = QString("%1: the member '%2' is encrypted").arg(archive_, entryName_);
      return false;
    }
    if (unzOpenCurrentFile(zip_) != UNZ_OK) {
      *error = QString(
                   "%1: cannot read the member '%2' (damaged, or compressed with a method "
                   "other than store and deflate)")
                   .arg(archive_, entryName_);
      return false;
    }
    entryOpen_ = true;
    delivered_ = 0;
    return true;
  }

  // At the member's end: its declared size and its CRC.
  bool finishEntry(QString* error) {
    entryOpen_ = false;
    const int r = unzCloseCurrentFile(zip_);
    if (delivered_ != size_) {
      *error = QString("%1: the member '%2' ends after %3 of its %4 bytes (truncated)")
                   .arg(archive_, entryName_)
                   .arg(delivered_)
                   .arg(size_);
      return false;
    }
    if (r != UNZ_OK) {
      *error = QString("%1: the member '%2' is corrupted (%3)")
                   .arg(archive_, entryName_, r == UNZ_CRCERROR ? "CRC mismatch" : "bad data");
      return false;
    }
    return true;
  }

  QString archive_;
  QString member_;
  QString entryName_;
  PlainFile file_;
  unzFile zip_ = nullptr;
  unz64_file_pos entry_{};
  bool entryOpen_ = false;
  bool encrypted_ = false;
  std::int64_t size_ = 0;
  std::int64_t delivered_ = 0;
};

}  // namespace

std::unique_ptr<SourceReader> openZipMemberReader(const QString& archive, const QString& member,
                                                  QString* error) {
  auto reader = std::make_unique<ZipMemberReader>();
  if (!reader->open(archive, member, error)) return nullptr;
  return reader;
}

}  // namespace kestrilo::io
