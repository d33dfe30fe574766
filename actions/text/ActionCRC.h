#pragma once
// ActionCRC: appends to every row of pin 0 a fingerprint of chosen columns (FingerprintAction
// selects them) in the column `name` ("crc"). Modes:
//   0  MD5 of the packed record (PackedRowLayout's bytes), 22 base64url characters
//   1  SHA-256 of the packed record, 43 base64url characters
//   2  key text: base64url of the integer then double values' bytes, then the texts joined
//      by the character `sep` (nulls and empty texts add nothing but keep their separator)
//   3  qCompress (zlib, default level) of the packed record, in base64url
// Base64url is RFC 4648 section 5 without padding. With modeFixed 0 the mode is the number
// `dynamicMode` expands to (0..3, checked by every instance at its first step); a fixed mode
// outside 0..3 is refused the same way.

#include <QString>
#include <vector>

#include "actions/text/FingerprintAction.h"

class ActionCRC : public FingerprintAction {
 public:
  ActionCRC(XMLNode node, GlobalParameters* gp);

  const char* getTypeName() override { return "ActionCRC"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override { return false; }
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  int mode = 0;
  char modeFixed = 1;
  QString dynamicMode;
  int sep = 9;

 protected:
  bool prepareInstance() override;
  SelectionMessages messages() const override;
  void fingerprint(const OneRow& row, OneRow* out, int column) override;

 private:
  void keyText(const OneRow& row, OneRow* out, int column);
  void compressed(const char* record, int length, OneRow* out, int column);

  char value_[1 + 2 * 43] = {};
  std::vector<char16_t> units_;  // scratch for modes 2 and 3
  std::vector<char> grown_;      // mode 3: prefix and characters
};
