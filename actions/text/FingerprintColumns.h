#pragma once
// FingerprintColumns: the column selection of ActionCRC and ActionMD5, and the byte record
// their digests read.
//
// Selection: with minusMode every input column but the named ones, in column order; else the
// named ones: the element's list from its last name to its first, then the names of pin 1
// (column 0, trimmed, empty ones skipped), in that order. A column named twice is taken
// once. A missing name is an error, or with noError a warning and the name is skipped.
//
// Record (DigestRecord::write), groups in selection order:
//   record := kValue* fValue* (uValue sepByte?)*
//   kValue := byte{4}; fValue := byte{8}; uValue := the whole encoded 'U' value
//   sepByte := 0x00 after every text but the last, only when `zeroAfterTexts`
// Without zero bytes this is the packed record of PackedRowLayout for the same columns.
//
// Thread safety: a built record is only read; instances may share one.

#include <QString>
#include <QStringList>
#include <vector>

class ActionItem;
class OneRow;

struct SelectionMessages {
  QString missing;         // %1 the name; an error
  QString missingWarning;  // %1 the name; with noError
  QString empty;           // no column selected
};

// Reads the names of pin 1 (column 0, trimmed, non-empty); true when the run stopped.
bool readPinNames(ActionItem* owner, int pin, QStringList* names);

// False after an error (logged, run aborted).
bool selectFingerprintColumns(ActionItem* owner, const OneRow& first, const QStringList& list,
                              const QStringList& pinNames, bool minusMode, bool noError,
                              const SelectionMessages& messages, std::vector<int>* selection);

class DigestRecord {
 public:
  void build(const OneRow& first, const std::vector<int>& selection);
  // An upper bound of the bytes write() needs for this row.
  int capacity(const OneRow& row) const;
  // Writes the record at `dest`; returns its end.
  char* write(const OneRow& row, char* dest, bool zeroAfterTexts) const;

  const std::vector<int>& integers() const { return k_; }
  const std::vector<int>& doubles() const { return f_; }
  const std::vector<int>& texts() const { return u_; }

 private:
  std::vector<int> k_, f_, u_;
};
