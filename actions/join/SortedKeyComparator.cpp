// Sort checks and key comparisons of the sorted merges; see SortedKeyComparator.h.

#include "actions/join/SortedKeyComparator.h"

#include <QLatin1Char>
#include <cstring>

#include "framework/NumberParsing.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/NumberText.h"
#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"
#include "host/api/SortOrder.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

constexpr std::size_t kTextAreaSize = 2080;

// The sort types a merge accepts: '0' and '9' order by number, 'A' and 'Z' by text, the second of
// each pair descending.
bool isMergeSort(SortType t) {
  return t == '0' || t == '9' || t == 'A' || t == 'Z';
}
bool isAlphabetic(SortType t) {
  return t == 'A' || t == 'Z';
}

QString typeText(char c) {
  return QString(QLatin1Char(c));
}

void logError(const QString& text) {
  MainUI::addLog(1, text);
}

// An integer key as the merges see it under 'A': its unsigned decimal text, or the null text
// for a missing value. `out` holds at least 21 bytes.
void writeDecimalText(char* out, std::uint32_t k) {
  // Every value from kMissingK upwards counts as missing, not that one alone.
  if (k >= kMissingK) {
    out[0] = static_cast<char>(kNullU);
    return;
  }
  char digits[10];
  const int n = writeUnsigned(digits, k);
  char16_t units[10];
  for (int i = 0; i < n; ++i) units[i] = static_cast<char16_t>(digits[i]);
  writeText(out, units, n);
}

// --- comparisons; each is the ascending form, negated below for '9' and 'Z'

// What a master text keeps under '0': its number, or the F null when it does not convert.
double keptNumberOfText(const char* text) {
  if (isNullU(text)) return nullF();
  int length;
  const char* units = textUnits(text, &length);
  bool ok = false;
  const double d = parseNumber(units, &ok, length);
  return ok ? d : nullF();
}

// The left side is the double that keepKey stored, the right side the slave's text as it lies in
// the row.
int keptNumberWithText(const char* left, const char* right) {
  return compareNumericOrder(readF(left), numericRankOfText(right));
}

// Converts the master text the same way keepKey does, so the direct comparison agrees with the
// kept one.
int masterTextWithText(const char* left, const char* right) {
  return compareNumericOrder(keptNumberOfText(left), numericRankOfText(right));
}

// Both texts converted at each comparison: a master text that does not convert meets a slave
// text that does with the value the conversion returned for it.
int textsConverted(const char* left, const char* right) {
  double l = nullF();
  double r = nullF();
  // Null texts leave these flags true and so enter the comparison as nullF(), unlike texts that
  // fail to convert.
  bool leftOk = true;
  bool rightOk = true;
  int length;
  if (!isNullU(left)) {
    const char* units = textUnits(left, &length);
    l = parseNumber(units, &leftOk, length);
  }
  if (!isNullU(right)) {
    const char* units = textUnits(right, &length);
    r = parseNumber(units, &rightOk, length);
  }
  if (!leftOk && rightOk) return compareNumericOrder(l, r);
  // Reached when the master text converted or was null, or when both sides failed; a side that
  // failed is passed as defaultNaN().
  return compareNumericOrder(leftOk ? l : defaultNaN(), rightOk ? r : defaultNaN());
}

// Both sides are compared as text, where 10 comes before 9. This is the ascending form alone;
// inOrder turns it round for 'Z'.
int decimalTextWithInteger(const char* left, const char* right) {
  char text[24];
  writeDecimalText(text, readK(right));
  return sortOrderFunction('U', 'A')(left, text);
}

template <SortedKeyComparator::Comparison F>
int reversed(const char* left, const char* right) {
  return -F(left, right);
}

template <SortedKeyComparator::Comparison F>
SortedKeyComparator::Comparison inOrder(bool descending) {
  return descending ? reversed<F> : F;
}

}  // namespace

SortedKeyComparator::SortedKeyComparator() = default;
SortedKeyComparator::~SortedKeyComparator() = default;

// Returns true on failure, with the error logged. It must succeed before checkSlaveKey and
// selectComparison, which go by the sort type and meta-type stored here. Those fields are set only
// after the last check, so a failed call leaves them as they were.
bool SortedKeyComparator::checkMasterKey(const OneRow& firstRow, const QString& keyName) {
  kept_ = nullptr;
  const int column = firstRow.getIndexOfColumn(keyName);
  if (column < 0) {
    logError(QString("ERROR: column '%1' not found.\n").arg(keyName));
    return true;
  }
  const std::vector<SortInfos>& sorts = firstRow.sortInfos();
  // Only the first sort column counts: a table sorted by a and then b can be merged on a, but not
  // on b.
  if (sorts.empty() || sorts[0].column != column) {
    logError(QString("ERROR: table on pin 0 is not sorted on column '%1'.\n").arg(keyName));
    return true;
  }
  if (!isMergeSort(sorts[0].sortType)) {
    logError(
        QString("ERROR: unsupported sort type on pin 0 (%1).\n").arg(typeText(sorts[0].sortType)));
    return true;
  }
  keyColumn_ = column;
  sortType_ = sorts[0].sortType;
  metaType_ = firstRow.getMetaType(column);
  keptText_ = std::make_unique<RowBuffer>(kTextAreaSize);
  return false;
}

// Returns the key's column on this slave, or -1 with the error logged. It changes no member, so
// several slave pins can be checked against the same master.
int SortedKeyComparator::checkSlaveKey(const OneRow& firstRow, const QString& keyName,
                                       const QString& pinLabel) {
  const int column = firstRow.getIndexOfColumn(keyName);
  if (column < 0) {
    logError(
        QString("ERROR: key column '%1' in slave table on %2 not found.\n").arg(keyName, pinLabel));
    return -1;
  }
  const std::vector<SortInfos>& sorts = firstRow.sortInfos();
  if (sorts.empty() || sorts[0].column != column) {
    logError(QString("ERROR: table on %1 is not sorted on column '%2'.\n").arg(pinLabel, keyName));
    return -1;
  }
  const SortType sort = sorts[0].sortType;
  if (!isMergeSort(sort)) {
    logError(QString("ERROR: unsupported sort type on %1 (%2).\n").arg(pinLabel, typeText(sort)));
    return -1;
  }
  // The direction counts too: '0' against '9' is refused, though both order by number.
  if (sort != sortType_) {
    logError(QString("ERROR: Sort type on pin 0 and %1 do not match (%2!=%3).\n")
                 .arg(pinLabel, typeText(sortType_), typeText(sort)));
    return -1;
  }
  const char meta = firstRow.getMetaType(column);
  if (meta != metaType_) {
    // The key name is joined as it is, so that a '%' in it is not taken for a placeholder.
    logError(QString("ERROR: The meta-type of Master Key Column and Column '") + keyName +
             QString("' do not match (%1!=%2)").arg(typeText(metaType_), typeText(meta)));
    return -1;
  }
  return column;
}

// Picks the form in which keepKey stores the master key, together with two comparisons:
// keptComparison_ takes that stored form on its left, directComparison_ the key as it lies in the
// master row. Form and kept comparison must change together, or bytes of one type are read as
// another. Returns true on failure.
bool SortedKeyComparator::selectComparison(int joinMode) {
  if (!isMergeSort(sortType_)) return true;
  const bool descending = sortType_ == '9' || sortType_ == 'Z';
  kept_ = nullptr;
  if (isAlphabetic(sortType_)) {
    switch (metaType_) {
      case 'F':
        logError(
            "ERROR: 'Alphabetic' Sort-type and Meta-type of Key is 'float': This is "
            "incompatible\n");
        return true;
      case 'K':
        form_ = KeptForm::kDecimalText;
        // The master integer becomes text once, in keepKey; each slave integer is converted at
        // every comparison.
        keptComparison_ = inOrder<decimalTextWithInteger>(descending);
        directComparison_ = sortOrderFunction('K', sortType_);
        return false;
      default:
        form_ = KeptForm::kText;
        keptComparison_ = directComparison_ = sortOrderFunction('U', sortType_);
        return false;
    }
  }
  switch (metaType_) {
    case 'K':
      form_ = KeptForm::kInteger;
      keptComparison_ = directComparison_ = sortOrderFunction('K', sortType_);
      return false;
    case 'F':
      form_ = KeptForm::kDouble;
      keptComparison_ = directComparison_ = sortOrderFunction('F', sortType_);
      return false;
    default:
      if (joinMode == 2 || joinMode == 4 || joinMode == 10) {
        // Mode 2 keeps no key, so kept_ stays null there; modes 4 and 10 keep the text unconverted
        // and parse both sides every time.
        form_ = joinMode == 2 ? KeptForm::kNone : KeptForm::kText;
        keptComparison_ = directComparison_ = inOrder<textsConverted>(descending);
      } else {
        form_ = KeptForm::kNumberOfText;
        keptComparison_ = inOrder<keptNumberWithText>(descending);
        directComparison_ = inOrder<masterTextWithText>(descending);
      }
      return false;
  }
}

// Except under kNone, copies the key into memory this object owns, so kept_ does not depend on the
// master row staying in place. The next call replaces it. form_ must already be set by
// selectComparison or configureLike.
void SortedKeyComparator::keepKey(const char* masterKey) {
  switch (form_) {
    case KeptForm::kNone:
      return;
    case KeptForm::kInteger:
      std::memcpy(keptInteger_, masterKey, 4);
      kept_ = keptInteger_;
      return;
    case KeptForm::kDouble:
      std::memcpy(keptDouble_, masterKey, 8);
      kept_ = keptDouble_;
      return;
    case KeptForm::kNumberOfText:
      writeF(keptDouble_, keptNumberOfText(masterKey));
      kept_ = keptDouble_;
      return;
    case KeptForm::kDecimalText:
      writeDecimalText(keptDecimal_, readK(masterKey));
      kept_ = keptDecimal_;
      return;
    case KeptForm::kText:
      // The buffer is absent after release(), or when configureLike set this object up without
      // checkMasterKey.
      if (!keptText_) keptText_ = std::make_unique<RowBuffer>(kTextAreaSize);
      keptText_->reset();
      kept_ = bytesFrombytes(keptText_.get(), masterKey);
      return;
  }
}

// Takes over the choices but not the kept key, since other.kept_ points into memory of the other
// object. keepKey has to run here before a kept comparison is used.
void SortedKeyComparator::configureLike(const SortedKeyComparator& other) {
  keyColumn_ = other.keyColumn_;
  sortType_ = other.sortType_;
  metaType_ = other.metaType_;
  form_ = other.form_;
  keptComparison_ = other.keptComparison_;
  directComparison_ = other.directComparison_;
  kept_ = nullptr;
}

void SortedKeyComparator::release() {
  // kept_ may point into the buffer freed on the next line. The chosen form and comparisons stay,
  // so keepKey can be called again.
  kept_ = nullptr;
  keptText_.reset();
}
