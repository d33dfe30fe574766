// MultiJoin: the lookup of a main row's key in a slave key's map, one routine per slave key
// meta-type, chosen once at the first step. A main key of the slave key's meta-type is read
// as it lies in the row; any other is converted the engine's way (colAsKey, colAsDouble,
// col), and one that does not convert is not found.

#include <cmath>

#include "actions/join/MultiJoin.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

MultiJoin::Find MultiJoin::chooseFind(char mainType, char slaveType) {
  const char main = mainType == 'K' || mainType == 'F' ? mainType : 'U';
  switch (slaveType) {
    case 'K':
      return main == 'K' ? &findInt<true> : &findInt<false>;
    case 'F':
      return main == 'F' ? &findDouble<true> : &findDouble<false>;
    default:
      return main == 'U' ? &findTextDirect : &findTextConverted;
  }
}

template <bool Direct>
const char* MultiJoin::findInt(const Lookup& lookup, const OneRow& row) {
  std::uint32_t key;
  if constexpr (Direct) {
    key = readK(row.colPtr(lookup.mainColumn));
  } else {
    bool ok = false;
    key = row.colAsKey(lookup.mainColumn, &ok);
    if (!ok) return nullptr;
  }
  const std::uint32_t ref = lookup.key->map.findInt(key);
  return ref ? lookup.store->record(ref) : nullptr;
}

template <bool Direct>
const char* MultiJoin::findDouble(const Lookup& lookup, const OneRow& row) {
  double key;
  if constexpr (Direct) {
    key = readF(row.colPtr(lookup.mainColumn));
  } else {
    bool ok = false;
    key = row.colAsDouble(lookup.mainColumn, &ok);
    if (!ok) return nullptr;
  }
  if (std::isnan(key)) return nullptr;  // the null double included: equal to nothing
  const SlavePinStore& store = *lookup.store;
  const SlavePinStore::KeyColumn& k = *lookup.key;
  const std::uint32_t ref = k.map.findHashed(hashDouble(key), [&](std::uint32_t r) {
    return readF(store.keyIn(store.record(r), k)) == key;
  });
  return ref ? store.record(ref) : nullptr;
}

namespace {

// The units of a text key against a stored U-value; `units` null for the null text.
bool sameText(const char* stored, const char* units, int count) {
  if (isNullU(stored)) return units == nullptr;
  if (!units) return false;
  int n;
  const char* s = textUnits(stored, &n);
  return n == count && std::memcmp(s, units, 2 * static_cast<std::size_t>(n)) == 0;
}

const char* findText(const SlavePinStore& store, const SlavePinStore::KeyColumn& k,
                     const char* units, int count) {
  const std::uint32_t hash = units ? hashText(units, count) : kNullTextHash;
  const std::uint32_t ref = k.map.findHashed(hash, [&](std::uint32_t r) {
    return sameText(store.keyIn(store.record(r), k), units, count);
  });
  return ref ? store.record(ref) : nullptr;
}

}  // namespace

const char* MultiJoin::findTextDirect(const Lookup& lookup, const OneRow& row) {
  const char* value = row.colPtr(lookup.mainColumn);
  if (isNullU(value)) return findText(*lookup.store, *lookup.key, nullptr, 0);
  int count;
  const char* units = textUnits(value, &count);
  return findText(*lookup.store, *lookup.key, units, count);
}

const char* MultiJoin::findTextConverted(const Lookup& lookup, const OneRow& row) {
  const QString text = row.col(lookup.mainColumn);
  if (text.isNull()) return findText(*lookup.store, *lookup.key, nullptr, 0);
  return findText(*lookup.store, *lookup.key, reinterpret_cast<const char*>(text.utf16()),
                  text.size());
}
