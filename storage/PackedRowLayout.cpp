/*
 * Turns a choice of columns into index lists grouped by meta-type, then packs row values into a
 * contiguous record and points back into it by walking those lists. The init methods count the
 * groups, size the lists through allocate and fill them with placeColumns. Packing follows the
 * source list and unpack the target list; entry i of both describes the same packed value. Since
 * the 'K' and 'F' groups come first with fixed widths, only the 'U' group has to be decoded to
 * find sizes and addresses.
 */
#include "storage/PackedRowLayout.h"

#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/OneRow.h"
#include "storage/ByteRoutines.h"

namespace kestrilo {
namespace {

enum Group { kGroupK = 0, kGroupF = 1, kGroupU = 2 };

Group groupOf(char metaType) {
  if (metaType == 'K') return kGroupK;
  if (metaType == 'F') return kGroupF;
  return kGroupU;
}

// Bytes of a 'U' value in a record; every null packs as the single byte 0x80.
inline std::uint32_t packedTextLength(const char* v, bool* isNull) {
  int p;
  // n is one more than the number of two-byte text units, and 0 means null. An empty text (n = 1)
  // takes just its prefix; n = 4 with p = 1 takes 1 + 2 * 3 = 7 bytes.
  std::uint32_t n = decodeTextPrefix(v, &p);
  *isNull = n == 0;
  return n == 0 ? 1 : static_cast<std::uint32_t>(p) + 2 * (n - 1);
}

}  // namespace

void PackedRowLayout::allocate(int countK, int countF, int countU, bool separateTargets) {
  countK_ = countK;
  countF_ = countF;
  countU_ = countU;
  fixedSize_ = 4 * countK + 8 * countF;
  const int n = countK + countF + countU;
  // Even for n = 0 this leaves a non-null array, which is how copyLayout tells a built layout from
  // a released one.
  lists_.reset(new std::int32_t[separateTargets ? 2 * n : n]);
  targets_ = separateTargets ? lists_.get() + n : lists_.get();
}

namespace {

// Places each (source, target) pair into its group, keeping the given order inside groups.
void placeColumns(const OneRow& row, const int* sources, const int* targets, int n,
                  std::int32_t* outSources, std::int32_t* outTargets, const int* starts) {
  // One write cursor per group makes this a stable counting sort. Columns 0 to 3 of types U, K, F,
  // K give starts 0, 2, 3 and the source list 1, 3, 2, 0.
  int next[3] = {starts[0], starts[1], starts[2]};
  for (int i = 0; i < n; ++i) {
    int at = next[groupOf(row.getMetaType(sources[i]))]++;
    outSources[at] = sources[i];
    // With a shared list the source just stored is also the target, so a second write must not
    // replace it.
    if (outTargets != outSources) outTargets[at] = targets ? targets[i] : sources[i];
  }
}

// The group sizes and group starts of a selection.
struct GroupCounts {
  int count[3] = {0, 0, 0};
  int start[3] = {0, 0, 0};
};

GroupCounts countGroups(const OneRow& row, const int* sources, int n) {
  GroupCounts g;
  for (int i = 0; i < n; ++i) ++g.count[groupOf(row.getMetaType(sources[i]))];
  g.start[1] = g.count[0];
  g.start[2] = g.count[0] + g.count[1];
  return g;
}

}  // namespace

void PackedRowLayout::initAll(const OneRow& row) {
  const int n = row.vMetaData().size();
  QVector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  initFromIndexes(row, all);
}

void PackedRowLayout::initFromIndexes(const OneRow& row, const QVector<int>& indexes) {
  const int n = indexes.size();
  GroupCounts g = countGroups(row, indexes.constData(), n);
  allocate(g.count[0], g.count[1], g.count[2], false);
  placeColumns(row, indexes.constData(), nullptr, n, lists_.get(), targets_, g.start);
}

void PackedRowLayout::initAllBut(const OneRow& row, int leftOut, QVector<int>* kept) {
  const int columns = row.vMetaData().size();
  QVector<int> sources;
  QVector<int> ranks;
  sources.reserve(columns);
  for (int i = 0; i < columns; ++i) {
    if (i == leftOut) continue;
    // The rank is taken before the push: leaving out column 1 of 4 gives sources 0, 2, 3 with
    // ranks 0, 1, 2.
    ranks.push_back(sources.size());
    sources.push_back(i);
  }
  const int n = sources.size();
  GroupCounts g = countGroups(row, sources.constData(), n);
  allocate(g.count[0], g.count[1], g.count[2], true);
  placeColumns(row, sources.constData(), ranks.constData(), n, lists_.get(), targets_, g.start);
  if (kept) *kept = sources;
}

bool PackedRowLayout::initFromNames(const OneRow& row, const QStringList& names,
                                    QVector<int>* indexes) {
  QVector<int> sources;
  QVector<int> places;
  sources.reserve(names.size());
  for (int i = 0; i < names.size(); ++i) {
    int column = row.getIndexOfColumn(names[i]);
    if (column < 0) {
      MainUI::addLog(1, QStringLiteral("cannot find column '%1'").arg(names[i]));
      // Drops any layout built earlier, so the column counts fall to 0; `indexes` stays untouched.
      release();
      return true;
    }
    sources.push_back(column);
    places.push_back(i);
  }
  const int n = sources.size();
  GroupCounts g = countGroups(row, sources.constData(), n);
  allocate(g.count[0], g.count[1], g.count[2], true);
  placeColumns(row, sources.constData(), places.constData(), n, lists_.get(), targets_, g.start);
  if (indexes) *indexes = sources;
  return false;
}

void PackedRowLayout::copyLayout(const PackedRowLayout& other) {
  // Without this check, allocate would replace the very lists that the copy below reads.
  if (&other == this) return;
  if (!other.lists_) {
    release();
    return;
  }
  // The target pointer refers into the other layout's own array, so only the fact that it differs
  // is carried over; allocate derives a new pointer.
  const bool separate = other.targets_ != other.lists_.get();
  const int n = other.columnCount();
  allocate(other.countK_, other.countF_, other.countU_, separate);
  std::memcpy(lists_.get(), other.lists_.get(), sizeof(std::int32_t) * (separate ? 2 * n : n));
}

void PackedRowLayout::release() {
  lists_.reset();
  targets_ = nullptr;
  countK_ = countF_ = countU_ = 0;
  fixedSize_ = 0;
}

std::int32_t PackedRowLayout::packedSize(const OneRow& row) const {
  return packedSize(row.columns());
}

std::int32_t PackedRowLayout::packedSize(char* const* cols) const {
  std::uint32_t size = static_cast<std::uint32_t>(fixedSize_);
  const std::int32_t* u = sources() + countK_ + countF_;
  for (int i = 0; i < countU_; ++i) {
    bool isNull;
    size += packedTextLength(cols[u[i]], &isNull);
  }
  return static_cast<std::int32_t>(size);
}

char* PackedRowLayout::pack(const OneRow& row, char* dest) const {
  return pack(row.columns(), dest);
}

char* PackedRowLayout::pack(char* const* cols, char* dest) const {
  const std::int32_t* src = sources();
  for (int i = 0; i < countK_; ++i, dest += 4) std::memcpy(dest, cols[*src++], 4);
  for (int i = 0; i < countF_; ++i, dest += 8) std::memcpy(dest, cols[*src++], 8);
  for (int i = 0; i < countU_; ++i) {
    const char* v = cols[*src++];
    bool isNull;
    std::uint32_t length = packedTextLength(v, &isNull);
    // A null is written as a constant, not copied, so its record byte does not depend on how the
    // row encodes it.
    if (isNull) {
      *dest = static_cast<char>(kNullU);
    } else {
      copyBytes(dest, v, length);
    }
    dest += length;
  }
  return dest;
}

char* PackedRowLayout::packAndRebind(const OneRow& row, char** cols, char* dest) const {
  char* const* values = row.columns();
  const std::int32_t* src = sources();
  // Values are read before any address is stored: `cols` may be the row's own array.
  char* end = pack(values, dest);
  char* at = dest;
  // The addresses come from a second walk over the finished record. If a column was listed twice,
  // the address of its later copy remains.
  for (int i = 0; i < countK_; ++i, at += 4) cols[*src++] = at;
  for (int i = 0; i < countF_; ++i, at += 8) cols[*src++] = at;
  for (int i = 0; i < countU_; ++i) {
    cols[*src++] = at;
    bool isNull;
    at += packedTextLength(at, &isNull);
  }
  return end;
}

char* PackedRowLayout::packAndCollect(const OneRow& row, char** slots, char* dest) const {
  char* end = pack(row.columns(), dest);
  // Each group's pointer starts one past its slots and moves down. With 2 'K', 1 'F' and 2 'U'
  // values, packing order fills slots 1, 0, then 2, then 4, 3.
  char* at = dest;
  char** k = slots + countK_;
  for (int i = 0; i < countK_; ++i, at += 4) *--k = at;
  char** f = slots + countK_ + countF_;
  for (int i = 0; i < countF_; ++i, at += 8) *--f = at;
  char** u = slots + columnCount();
  for (int i = 0; i < countU_; ++i) {
    *--u = at;
    bool isNull;
    at += packedTextLength(at, &isNull);
  }
  return end;
}

const char* PackedRowLayout::unpack(char** cols, const char* record) const {
  // The cast only serves the type of `cols`; nothing is written to the record here.
  auto* at = const_cast<char*>(record);
  const std::int32_t* t = targets();
  for (int i = 0; i < countK_; ++i, at += 4) cols[*t++] = at;
  for (int i = 0; i < countF_; ++i, at += 8) cols[*t++] = at;
  for (int i = 0; i < countU_; ++i) {
    cols[*t++] = at;
    bool isNull;
    // The last value is measured too, because the returned end depends on it.
    at += packedTextLength(at, &isNull);
  }
  return at;
}

}  // namespace kestrilo
