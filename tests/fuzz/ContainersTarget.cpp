// The file layer's containers on arbitrary bytes: the first byte picks the kind (gzip, a zip
// member, Unix compress, RAR) and the size of the reads, the rest is the file. What a straight
// read gives must be what a read after a seek gives from that position on.

#include <QByteArray>
#include <QString>

#include "io/FileSource.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

namespace {

using kestrilo::io::FileSource;

// Uncompressed bytes read per input at most: a small bomb still ends in time.
constexpr qint64 kMaxBytes = 4 << 20;

// Reads up to kMaxBytes in pieces of `piece` bytes; *failed when a read failed.
QByteArray readAll(FileSource* source, std::size_t piece, bool* failed) {
  QByteArray bytes;
  QByteArray buffer(static_cast<int>(piece), '\0');
  *failed = false;
  while (bytes.size() < kMaxBytes) {
    const std::int64_t got = source->read(buffer.data(), piece);
    if (got < 0) {
      *failed = true;
      break;
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > piece) fuzzFailure("a read gave more bytes than asked for");
    bytes.append(buffer.constData(), static_cast<int>(got));
  }
  return bytes;
}

}  // namespace

int containers(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t options = in.byte();
  static const char* const kNames[] = {"input.gz", "input.zip@member.txt", "input.Z", "input.rar",
                                       "input.zip"};
  const QString name = QString::fromLatin1(kNames[(options & 7) % 5]);
  const std::size_t piece = std::size_t{1} << (4 + ((options >> 3) & 7) * 2);
  const QString onDisk = name.section('@', 0, 0);
  const QString path = scratchFile(onDisk, in.rest(), in.restSize());
  const QString opened = name.contains('@') ? path + "@" + name.section('@', 1) : path;

  FileSource source;
  if (!source.open(opened)) {
    if (source.error().isEmpty()) fuzzFailure("a failed open gave no reason");
    endOfInput();
    return 0;
  }
  bool failed = false;
  const QByteArray straight = readAll(&source, piece, &failed);
  if (failed && source.error().isEmpty()) fuzzFailure("a failed read gave no reason");
  if (!failed && straight.size() < kMaxBytes && source.canSeek()) {
    const std::int64_t at = straight.size() / 2;
    if (!source.seek(at)) fuzzFailure("a seek into what was read fails: " + source.error());
    bool failedAgain = false;
    const QByteArray tail = readAll(&source, piece, &failedAgain);
    if (failedAgain || tail != straight.mid(static_cast<int>(at)))
      fuzzFailure(QString("%1: after a seek to %2 of %3 bytes the read gives %4 other bytes%5")
                      .arg(name)
                      .arg(at)
                      .arg(straight.size())
                      .arg(tail.size())
                      .arg(failedAgain ? " and fails: " + source.error() : QString()));
  }
  source.close();
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
