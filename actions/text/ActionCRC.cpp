/*
 * Computes one text value per row from the selected columns, in one of four ways chosen by `mode`.
 * prepareInstance settles and checks the mode before any row is handled; fingerprint then either
 * packs the columns into a record and digests or compresses it, or leaves the row to keyText,
 * which reads the columns directly. Fixed-length digests are built in value_, while results of
 * varying length use the arena or the growing buffers.
 */
#include "actions/text/ActionCRC.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/Md5Digest.h"
#include "host/api/RowBuffer.h"

using namespace kestrilo;

namespace {

constexpr int kSha256Units = 43;

// Three bytes make four characters; without padding, one leftover byte adds two and two leftover
// bytes add three. So 32 bytes give 10 * 4 + 3 = 43 characters and 16 bytes give 5 * 4 + 2 = 22.
int base64Units(int bytes) {
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

// Writes the pack's length prefix and `count` units at `dest`; returns the end.
char* writeValue(char* dest, const char16_t* units, int count) {
  // The stored length is the unit count plus one, and the prefix size p varies with it, so the
  // characters start at dest + p. The caller provides room for both.
  const int p = writeTextPrefix(dest, static_cast<std::uint32_t>(count) + 1);
  std::memcpy(dest + p, units, 2 * static_cast<std::size_t>(count));
  return dest + p + 2 * count;
}

}  // namespace

ActionCRC::ActionCRC(XMLNode node, GlobalParameters* gp) : FingerprintAction(node, gp, "crc") {
  ActionSettings settings(node_, this);
  mode = settings.integer("mode", 0);
  modeFixed = settings.flag("modeFixed", 1);
  dynamicMode = settings.text("dynamicMode", "");
  sep = settings.integer("sep", 9);
}

ActionItem* ActionCRC::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) ActionCRC(std::move(node), gp);
}

void ActionCRC::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  saveSelection(out, "crc");
  writeAttributeUnless(out, "mode", mode, 0);
  writeFlagUnless(out, "modeFixed", modeFixed, 1);
  writeAttributeUnless(out, "dynamicMode", dynamicMode, "");
  writeAttributeUnless(out, "sep", sep, 9);
  saveColumns(out, "ActionCRC");
}

SelectionMessages ActionCRC::messages() const {
  return {
      "An error occurred while initializing the 'CRCAction': The column '%1' is missing on "
      "input pin 0.",
      "Warning in 'CRCAction': The column '%1' is missing on input pin 0.",
      "An error occurred while initializing the 'ActionCRC': No columns to compute the CRC?"};
}

bool ActionCRC::prepareInstance() {
  if (!modeFixed) {
    bool ok = false;
    const int value = expandString(dynamicMode).toInt(&ok, 10);
    if (!ok || value < 0 || value > 3)
      return abortWithError(this, "Error: Dynamic mode should be a number between 0 and 3");
    // Overwrites the setting with the expanded number, so fingerprint looks at one field in both
    // cases. As both branches refuse values outside 0 to 3, its final else can only mean mode 3.
    mode = value;
  } else if (mode < 0 || mode > 3) {
    return abortWithError(
        this,
        QString("ERROR in 'ActionCRC': mode='%1' is not a number between 0 and 3.\n").arg(mode));
  }
  units_.clear();
  grown_.clear();
  return false;
}

void ActionCRC::fingerprint(const OneRow& row, OneRow* out, int column) {
  if (mode == 2) {
    keyText(row, out, column);
    return;
  }
  char* record = arena_.alloc(record_.capacity(row));
  // The record's length comes from the end that write returns, not from the room reserved for it.
  const int length = static_cast<int>(record_.write(row, record, false) - record);
  char16_t units[kSha256Units];
  if (mode == 0) {
    compute_MD5(record, length, units);
    writeValue(value_, units, kMd5TextUnits);
  } else if (mode == 1) {
    thread_local QCryptographicHash sha(QCryptographicHash::Sha256);
    // The hash object is kept per thread and reused for each row; without the reset a digest would
    // also cover the rows before it.
    sha.reset();
    sha.addData(record, length);
    const QByteArray digest = sha.result();
    writeBase64Url(reinterpret_cast<const unsigned char*>(digest.constData()), digest.size(),
                   units);
    writeValue(value_, units, kSha256Units);
  } else {
    // This result has no fixed length and cannot go into value_, so compressed sets the column
    // itself.
    compressed(record, length, out, column);
    return;
  }
  out->setCol(column, value_);
}

void ActionCRC::keyText(const OneRow& row, OneRow* out, int column) {
  const int numbers = 4 * static_cast<int>(record_.integers().size()) +
                      8 * static_cast<int>(record_.doubles().size());
  // Counts the units up front. An integer and a double are 12 bytes, so 16 characters; the texts
  // \"ab\" and null add 2 + 1 and 0 + 1, less the one separator not needed after the last: 19 in
  // all.
  int count = base64Units(numbers);
  for (int c : record_.texts()) count += std::max(0, textLength(row.colPtr(c))) + 1;
  if (!record_.texts().empty()) --count;
  units_.resize(std::max(1, count));
  char* raw = arena_.alloc(numbers + 1);
  char* at = raw;
  // Raw value bytes, integers before doubles. Their number is the same for each row, so the
  // encoded part has a constant length and the texts can follow without a separator.
  for (int c : record_.integers()) at = static_cast<char*>(std::memcpy(at, row.colPtr(c), 4)) + 4;
  for (int c : record_.doubles()) at = static_cast<char*>(std::memcpy(at, row.colPtr(c), 8)) + 8;
  int u = writeBase64Url(reinterpret_cast<const unsigned char*>(raw), numbers, units_.data());
  const std::vector<int>& texts = record_.texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const char* value = row.colPtr(texts[i]);
    if (!isNullU(value)) {
      int length = 0;
      const char* chars = textUnits(value, &length);
      std::memcpy(units_.data() + u, chars, 2 * static_cast<std::size_t>(length));
      u += length;
    }
    if (i + 1 < texts.size()) units_[u++] = static_cast<char16_t>(sep);
  }
  char* value = arena_.alloc(encodedTextSize(u));
  writeValue(value, units_.data(), u);
  out->setCol(column, value);
}

void ActionCRC::compressed(const char* record, int length, OneRow* out, int column) {
  // qCompress puts a four-byte uncompressed length before the zlib data, and the encoded text
  // includes it.
  const QByteArray packed = qCompress(reinterpret_cast<const uchar*>(record), length, -1);
  const int count = base64Units(packed.size());
  // Buffers grow to twice the need and are kept for later rows, so `count`, not the vector's size,
  // says how much is valid.
  if (static_cast<int>(units_.size()) < count) units_.resize(2 * static_cast<std::size_t>(count));
  writeBase64Url(reinterpret_cast<const unsigned char*>(packed.constData()), packed.size(),
                 units_.data());
  const std::size_t bytes = static_cast<std::size_t>(encodedTextSize(count));
  if (grown_.size() < bytes) grown_.resize(2 * bytes);
  writeValue(grown_.data(), units_.data(), count);
  out->setCol(column, grown_.data());
}
