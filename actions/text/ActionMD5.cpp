/*
 * Packs the selected columns of a row into an arena record, digests it with MD5 and puts the text
 * form into value_, which is reused for each row.
 */
#include "actions/text/ActionMD5.h"

#include <cstring>
#include <new>

#include "host/api/Md5Digest.h"

ActionMD5::ActionMD5(XMLNode node, GlobalParameters* gp) : FingerprintAction(node, gp, "md5") {}

ActionItem* ActionMD5::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) ActionMD5(std::move(node), gp);
}

void ActionMD5::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  saveSelection(out, "md5");
  saveColumns(out, "ActionMD5");
}

SelectionMessages ActionMD5::messages() const {
  return {
      "An error occurred while initializing the 'MD5Action':\nThe column '%1' is missing on "
      "input pin 0.",
      "Warning in 'MD5Action':\nThe column '%1' is missing on input pin 0.",
      "An error occurred while initializing the 'ActionMD5'\nNo columns to compute MD5?\n"};
}

void ActionMD5::fingerprint(const OneRow& row, OneRow* out, int column) {
  char* record = arena_.alloc(record_.capacity(row));
  // The flag asks for a zero byte between texts, which the digest depends on.
  const char* end = record_.write(row, record, true);
  char16_t digest[kMd5TextUnits];
  compute_MD5(record, static_cast<int>(end - record), digest);
  // A one-byte length prefix: 0x80 + 22 + 1 = 0x97. With the 44 bytes of characters it exactly
  // fills value_.
  value_[0] = static_cast<char>(0x80 + kMd5TextUnits + 1);
  std::memcpy(value_ + 1, digest, sizeof digest);
  out->setCol(column, value_);
}
