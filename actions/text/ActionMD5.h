#pragma once
// ActionMD5: appends to every row of pin 0 the MD5 digest of chosen columns (FingerprintAction
// selects them), as 22 base64url characters in the column `name` ("md5").
//
// Digest input: the record of FingerprintColumns.h with a zero byte after every text but the
// last, so that "ab","c" and "a","bc" differ.

#include "actions/text/FingerprintAction.h"

class ActionMD5 : public FingerprintAction {
 public:
  ActionMD5(XMLNode node, GlobalParameters* gp);

  const char* getTypeName() override { return "ActionMD5"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override { return false; }
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

 protected:
  SelectionMessages messages() const override;
  void fingerprint(const OneRow& row, OneRow* out, int column) override;

 private:
  char value_[1 + 2 * 22] = {};
};
