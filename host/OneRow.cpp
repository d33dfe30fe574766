/*
 * Implements a row as an array of pointers to encoded values beside a pointer to a description
 * that other rows may share. The column's meta-type decides how its bytes are decoded, so pointers
 * and description must agree in count and type. The setters change the description through
 * mutableMeta and size the array through ensureOwnColumns, which first copy whatever the row does
 * not own alone.
 */
#include "host/api/OneRow.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/RowBuffer.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {
// Used where no description is given, so that meta_ is never null and meta() can dereference it
// unchecked.
const RowMeta kEmptyMeta;
}

OneRow::OneRow() : meta_(&kEmptyMeta) {}

OneRow::OneRow(const RowMeta* meta) : meta_(meta ? meta : &kEmptyMeta) {}

OneRow::~OneRow() = default;

RowMeta& OneRow::mutableMeta() {
  const RowMeta* current = metaPtr();
  // Another row that took this description with copyFrom must not see it change.
  if (!ownMeta_ || current != ownMeta_.get() || ownMeta_.use_count() > 1) {
    ownMeta_ = std::make_shared<RowMeta>(*current);
    meta_.store(ownMeta_.get(), std::memory_order_relaxed);
  }
  // Released only now, since until the copy was made it may have been what kept the current
  // description alive.
  sharedMeta_.reset();
  return *ownMeta_;
}

// Leaves cols_ pointing at the row's own array with at least n slots; an array set by bindColumns
// is copied from, not resized. Slots from count_ on may be null or hold old pointers, so the
// caller must fill them and set count_.
void OneRow::ensureOwnColumns(int n) {
  if (cols_ != ownCols_.data() || static_cast<int>(ownCols_.size()) < n) {
    std::vector<char*> next(std::max<std::size_t>(n, ownCols_.size()), nullptr);
    // cols_ may point into ownCols_, so the pointers are moved to the new array before the old one
    // is replaced.
    for (int i = 0; i < count_ && i < n; ++i) next[i] = cols_[i];
    ownCols_ = std::move(next);
    cols_ = ownCols_.data();
  }
}

void OneRow::setNumberOfColumns(int n) {
  int old = count_;
  ensureOwnColumns(n);
  // Growing from 2 columns to 4 sets columns 2 and 3; shrinking only lowers the count and leaves
  // the slots.
  for (int i = old; i < n; ++i) cols_[i] = const_cast<char*>(kNullUValue);
  count_ = n;
  RowMeta& m = mutableMeta();
  m.resize(n);
  // A sort on a column that no longer exists is no longer declared.
  std::erase_if(m.sorts, [n](const SortInfos& s) { return s.column >= n; });
}

void OneRow::setColName(int i, const QString& name) {
  // at throws std::out_of_range for a column beyond the description, where the reading methods do
  // not check.
  mutableMeta().names.at(i) = name;
}

void OneRow::setMetaType(int i, MetaInfo m) {
  // The value pointer is untouched, and its bytes are decoded by the new type from here on. Set
  // the value anew before reading the column.
  mutableMeta().metas.at(i) = m;
}

void OneRow::setMetaData(const std::vector<MetaInfo>& metas) {
  RowMeta& m = mutableMeta();
  m.metas = metas;
  // Keeps one type per name: a short list is filled up with U, a long one is cut.
  m.metas.resize(m.names.size(), MetaInfo('U', -1));
}

void OneRow::setSortInfos(const std::vector<SortInfos>& sorts) {
  mutableMeta().sorts = sorts;
}

void OneRow::copyFrom(const OneRow& other) {
  if (&other == this) return;
  ensureOwnColumns(other.count_);
  // Only pointers are copied, so the values live no longer than the source's storage.
  if (other.count_ > 0) std::memcpy(cols_, other.cols_, sizeof(char*) * other.count_);
  count_ = other.count_;
  const RowMeta* m = other.metaPtr();
  // Per-row copies of the same source must not pay a reference-count update each time.
  if (sharedMeta_.get() != m) {
    // Holds a reference when the source owns or shares its description. One that the source only
    // borrows, as after bindMeta, is borrowed here too and must outlive its use by this row.
    if (other.ownMeta_ && other.ownMeta_.get() == m)
      sharedMeta_ = other.ownMeta_;
    else if (other.sharedMeta_ && other.sharedMeta_.get() == m)
      sharedMeta_ = other.sharedMeta_;
    else
      sharedMeta_.reset();
  }
  meta_.store(m, std::memory_order_relaxed);
}

void OneRow::copyDescriptionFrom(const OneRow& other) {
  ownMeta_ = std::make_shared<RowMeta>(other.meta());
  sharedMeta_.reset();
  meta_.store(ownMeta_.get(), std::memory_order_relaxed);
  int n = ownMeta_->columnCount();
  ensureOwnColumns(n);
  count_ = n;
  // setNull picks the null by meta-type, so the new description has to be in place before this
  // loop.
  for (int i = 0; i < n; ++i) setNull(i);
}

void OneRow::bindMeta(const RowMeta* meta) {
  // The row does not keep the bound description alive. ownMeta_ may stay behind, but mutableMeta
  // sees that it is not the one in use and makes a copy.
  sharedMeta_.reset();
  meta_.store(meta ? meta : &kEmptyMeta, std::memory_order_relaxed);
}

QStringList OneRow::getColNamesDeep() const {
  QStringList names;
  for (const QString& n : meta().names) names.append(n);
  return names;
}

void OneRow::setNull(int i) {
  cols_[i] = const_cast<char*>(nullValueFor(getMetaType(i)));
}

void OneRow::setColAsString(int i, const QString& text, RowBuffer* arena) {
  cols_[i] = bytesFromQString(arena, text);
}

void OneRow::setColAsString(int i, std::int64_t number, RowBuffer* arena) {
  cols_[i] = bytesFromQString(arena, QString::number(number));
}

int OneRow::totalLengthField(int i) const {
  return encodedLength(getMetaType(i), cols_[i]);
}

bool OneRow::isNull(int i) const {
  switch (getMetaType(i)) {
    case 'K':
      return readK(cols_[i]) == kNullK;
    case 'F':
      return isNullF(cols_[i]);
    default:
      return isNullU(cols_[i]);
  }
}

QString OneRow::col(int i, RowBuffer*) const {
  const char* v = cols_[i];
  switch (getMetaType(i)) {
    case 'K':
      if (readK(v) == kNullK) return QString();
      return QString::number(readK(v));
    case 'F':
      if (isNullF(v)) return QString();
      return shortestDoubleText(readF(v));
    default:
      return qStringFromBytes(v);
  }
}

double OneRow::colAsDouble(int i) const {
  bool ok;
  return colAsDouble(i, &ok);
}

double OneRow::colAsDouble(int i, bool* ok) const {
  const char* v = cols_[i];
  *ok = true;
  switch (getMetaType(i)) {
    case 'K':
      // The null is tested first, as it would otherwise convert to the ordinary number 4294967295.
      return readK(v) == kNullK ? nullF() : static_cast<double>(readK(v));
    case 'F':
      return readF(v);
    default: {
      // A null is not a failure: ok stays true. Text that is no number gives the same NaN but
      // clears ok.
      if (isNullU(v)) return nullF();
      double d = qStringFromBytes(v).toDouble(ok);
      return *ok ? d : nullF();
    }
  }
}

std::uint32_t OneRow::colAsKey(int i) const {
  bool ok;
  return colAsKey(i, &ok);
}

std::uint32_t OneRow::colAsKey(int i, bool* ok) const {
  *ok = true;
  if (getMetaType(i) == 'K') return readK(cols_[i]);
  double d = colAsDouble(i, ok);
  if (!*ok) return kNullK;
  // Compared by bits because a NaN equals nothing, not even itself. Any other NaN fails the range
  // test below and clears ok.
  if (std::bit_cast<std::uint64_t>(d) == kNullFBits) return kNullK;
  // Only whole numbers are keys: 12.5 must not find the key 12.
  if (!(d >= 0.0 && d <= 4294967294.0) || d != std::trunc(d)) {
    *ok = false;
    return kNullK;
  }
  // 7.0 gives 7; -1, 12.5 and 4294967295, which is the null key itself, were refused above.
  return static_cast<std::uint32_t>(d);
}

QString OneRow::colForHash(int i) const {
  // Keeps a null apart from an empty text, since a null QString compares equal to an empty one.
  if (isNull(i)) return QString(QChar(0));
  return col(i);
}

void OneRow::storeInBuffer(std::vector<char>* out) const {
  // The layout is a 4-byte column count in the machine's byte order, then the encoded values
  // without gaps or types. A row of one K and one F takes 4 + 4 + 8 = 16 bytes.
  std::uint32_t n = static_cast<std::uint32_t>(count_);
  out->resize(4);
  std::memcpy(out->data(), &n, 4);
  for (int i = 0; i < count_; ++i) {
    int len = totalLengthField(i);
    out->insert(out->end(), cols_[i], cols_[i] + len);
  }
}

bool OneRow::initFromBuffer(const char* data, std::size_t size, RowBuffer* arena) {
  std::uint32_t n;
  if (size < 4) return false;
  std::memcpy(&n, data, 4);
  // The types come from this row's description, so the counts must match; this also bounds n
  // before offsets is allocated.
  if (n != static_cast<std::uint32_t>(meta().columnCount())) return false;
  // Measure every value first, so that a bad buffer leaves the row as it was.
  std::vector<std::size_t> offsets(n);
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    char t = getMetaType(static_cast<int>(i));
    if (pos >= size) return false;
    std::size_t len = (t == 'K') ? 4 : (t == 'F') ? 8 : 0;
    if (len == 0) {
      // encodedTextLength is given no size, so one of the next four bytes, still inside the
      // buffer, must have its high bit set before it is called.
      std::size_t p = 0;
      while (p < 4 && pos + p < size && !(static_cast<unsigned char>(data[pos + p]) & 0x80)) ++p;
      if (p == 4 || pos + p >= size) return false;
      len = static_cast<std::size_t>(encodedTextLength(data + pos));
    }
    // Compared with what is left, as pos + len could wrap for a huge len.
    if (len > size - pos) return false;
    offsets[i] = pos;
    pos += len;
  }
  // Bytes left over mean that the values do not fit this description.
  if (pos != size) return false;
  // The row points into this copy, so data may be released afterwards, but the arena's storage
  // must last as long as the values are used.
  char* copy = arena->alloc(size);
  std::memcpy(copy, data, size);
  ensureOwnColumns(static_cast<int>(n));
  count_ = static_cast<int>(n);
  for (std::uint32_t i = 0; i < n; ++i) cols_[i] = copy + offsets[i];
  return true;
}
