/*
 * Packs the rows of one slave pin into record blocks and indexes each key column over them.
 * prepare() fixes where each stored column lies, append() packs a row and stages one entry per key
 * column, and build() turns the staged entries into maps. Because every map gets one entry per
 * row, a staging number means the same row in all of them.
 */
#include "actions/join/SlavePinStore.h"

#include <algorithm>
#include <cmath>

#include "host/api/OneRow.h"

namespace kestrilo {

namespace {

// Passed to the map as its untyped context during one build. The slots of 'F' and text maps hold
// only a hash, so valueOf fetches the key itself from the stored record.
struct KeyContext {
  const SlavePinStore* store;
  const SlavePinStore::KeyColumn* key;
  const char* valueOf(std::uint32_t ref) const { return store->keyIn(store->record(ref), *key); }
};

bool sameDouble(const void* context, std::uint32_t a, std::uint32_t b) {
  const auto* c = static_cast<const KeyContext*>(context);
  // Compares values, not bits, so 0.0 matches -0.0. A NaN does not get here, since append stages
  // it without a row.
  return readF(c->valueOf(a)) == readF(c->valueOf(b));
}

bool sameText(const void* context, std::uint32_t a, std::uint32_t b) {
  const auto* c = static_cast<const KeyContext*>(context);
  const char* x = c->valueOf(a);
  const char* y = c->valueOf(b);
  if (isNullU(x) || isNullU(y)) return isNullU(x) && isNullU(y);
  int nx, ny;
  const char* ux = textUnits(x, &nx);
  const char* uy = textUnits(y, &ny);
  return nx == ny && std::memcmp(ux, uy, 2 * static_cast<std::size_t>(nx)) == 0;
}

}  // namespace

SlavePinStore::SlavePinStore(int pin, const OneRow& first)
    : pin_(pin), columnCount_(first.count()) {
  for (int c = 0; c < columnCount_; ++c) types_.push_back(first.getMetaType(c));
}

int SlavePinStore::addKey(int column) {
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].column == column) return static_cast<int>(i);
  KeyColumn key;
  key.column = column;
  const char t = types_[column];
  key.type = t == 'K' || t == 'F' ? t : 'U';
  keys_.push_back(std::move(key));
  return static_cast<int>(keys_.size() - 1);
}

void SlavePinStore::prepare(const OneRow& first, const std::vector<int>& others,
                            std::uint32_t blockBytes) {
  stored_.clear();
  for (const KeyColumn& k : keys_) stored_.push_back(k.column);
  for (int c : others)
    if (std::find(stored_.begin(), stored_.end(), c) == stored_.end()) stored_.push_back(c);
  layout_.initFromIndexes(first, QVector<int>(stored_.begin(), stored_.end()));

  // Each group ('K', 'F', texts) keeps the order of the stored list.
  int ranks[3] = {0, 0, 0};
  locations_.assign(columnCount_, Location());
  for (int c : stored_) {
    Location& at = locations_[c];
    const char t = types_[c];
    if (t == 'K') {
      at.offset = 4 * ranks[0]++;
    } else if (t == 'F') {
      // The 'F' values follow all the 'K' values. Stored types K, F, U, K, U give the K offsets 0
      // and 4, the F offset 8, and both texts the offset fixedSize(), with 0 and 1 texts before
      // them.
      at.offset = 4 * layout_.countK() + 8 * ranks[1]++;
    } else {
      at.offset = static_cast<std::uint32_t>(layout_.fixedSize());
      at.textsBefore = ranks[2]++;
    }
  }
  // Every addKey must be done by now, as the keys get their locations only here.
  for (KeyColumn& k : keys_) k.location = locations_[k.column];
  records_ = std::make_unique<SlaveRecordStore>(blockBytes);
}

bool SlavePinStore::append(const OneRow& row) {
  const auto bytes = static_cast<std::uint32_t>(layout_.packedSize(row));
  char* dest = nullptr;
  std::uint32_t ref = 0;
  // Fails before any key is staged, so the maps stay in step with one another.
  if (records_->reserveAnySize(bytes, &dest, &ref) != SlaveRecordStore::Reserve::kOk) return false;
  layout_.pack(row, dest);
  for (KeyColumn& k : keys_) {
    const char* v = row.colPtr(k.column);
    if (k.type == 'K') {
      k.map.stage(readK(v), ref);
    } else if (k.type == 'F') {
      const double d = readF(v);
      // A NaN still uses up a staging number, or the rows after it would be numbered differently
      // in this map.
      if (std::isnan(d))
        k.map.stage(0, 0);
      else
        k.map.stage(hashDouble(d), ref);
    } else if (isNullU(v)) {
      k.map.stage(kNullTextHash, ref);
    } else {
      int n;
      const char* units = textUnits(v, &n);
      k.map.stage(hashText(units, n), ref);
    }
  }
  ++rows_;
  return true;
}

SlavePinStore::Build SlavePinStore::build(bool forbidDuplicates, Duplicate* duplicate) {
  std::uint64_t firstRow = UINT64_MAX;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    KeyColumn& k = keys_[i];
    const KeyContext context{this, &k};
    SlaveHashMap::SameKey same = k.type == 'K' ? nullptr : k.type == 'F' ? &sameDouble : &sameText;
    std::uint64_t row = 0;
    std::uint32_t ref = 0;
    switch (k.map.build(forbidDuplicates, same, &context, &row, &ref)) {
      case SlaveHashMap::Build::kOk:
        break;
      case SlaveHashMap::Build::kNoMemory:
        return Build::kNoMemory;
      case SlaveHashMap::Build::kDuplicate:
        // Each map stops at its own first repetition, so the remaining maps are still built to
        // find the earliest one: key 0 repeating at row 7 and key 1 at row 3 report key 1. On
        // equal rows the lower key index stays.
        if (row < firstRow) {
          firstRow = row;
          duplicate->key = static_cast<int>(i);
          // Points into a record block, so it is valid only while this store lives.
          duplicate->value = keyIn(record(ref), k);
        }
        break;
    }
  }
  return firstRow == UINT64_MAX ? Build::kOk : Build::kDuplicate;
}

std::uint64_t SlavePinStore::memoryBytes() const {
  std::uint64_t bytes = records_ ? records_->memoryBytes() : 0;
  for (const KeyColumn& k : keys_) bytes += k.map.memoryBytes();
  return bytes;
}

}  // namespace kestrilo
