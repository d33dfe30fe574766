#pragma once
// Plain models of the in-memory lookups for tests: key pools per meta-type with their stored
// bytes, and the order in which the key index chains the rows of one key.

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace lookup_model {

// One key value: its field text in a table row and the bytes the index compares.
struct Key {
  QString text;
  std::string bytes;  // K: 4 bytes, F: 8 bytes (little-endian); U: the UTF-16 bytes
  bool nullText = false;
  bool operator==(const Key& o) const { return nullText == o.nullText && bytes == o.bytes; }
  bool operator<(const Key& o) const {
    return nullText != o.nullText ? nullText < o.nullText : bytes < o.bytes;
  }
};

inline Key kKey(std::uint32_t v, bool null = false) {
  Key k{null ? "\\N" : QString::number(v), std::string(4, '\0')};
  if (null) v = 0xFFFFFFFFu;
  std::memcpy(k.bytes.data(), &v, 4);
  return k;
}

inline Key fKey(std::uint64_t bits) {
  Key k{QString("0x%1").arg(bits, 16, 16, QChar('0')), std::string(8, '\0')};
  std::memcpy(k.bytes.data(), &bits, 8);
  return k;
}

inline Key uKey(const QString& text, bool null = false) {
  Key k;
  k.nullText = null;
  if (null) {
    k.text = "\\N";
    return k;
  }
  QString quoted = text;
  quoted.replace("\"", "\"\"");
  k.text = "\"" + quoted + "\"";
  for (QChar c : text) {
    k.bytes.push_back(static_cast<char>(c.unicode() & 0xFF));
    k.bytes.push_back(static_cast<char>(c.unicode() >> 8));
  }
  return k;
}

// Keys that share leading stored bytes, nulls, -0.0 and several NaNs, empty and prefix texts.
inline std::vector<Key> keyPool(char type) {
  if (type == 'K')
    return {kKey(0),   kKey(1),   kKey(5),     kKey(7),           kKey(255),        kKey(256),
            kKey(261), kKey(517), kKey(65541), kKey(4294967294u), kKey(0x01000005), kKey(0, true)};
  if (type == 'F')
    return {fKey(0x0000000000000000ull), fKey(0x8000000000000000ull), fKey(0x7FF8000000000000ull),
            fKey(0xFFF8000000000000ull), fKey(0x7FF8000000000001ull), fKey(0xFFFFFFFFFFFFFFFFull),
            fKey(0x3FF8000000000000ull), fKey(0xBFF8000000000000ull), fKey(0x4000000000000000ull),
            fKey(0x7FF0000000000000ull), fKey(0x3FF8000000000001ull)};
  return {uKey("", true), uKey(""),   uKey("a"),    uKey("ab"),  uKey("abc"),    uKey("b"),
          uKey("A"),      uKey("aa"), uKey("a\"a"), uKey("a,b"), uKey("\u00e9"), uKey("ab ")};
}

// Nodes on the index path to `key` among the distinct keys of one index (nulls excluded for
// texts): a node stands wherever the keys still on the path differ in the tested byte, a key
// that ends there counting as its own value.
inline int nodesOnPath(const std::set<Key>& distinct, const Key& key) {
  std::vector<const Key*> on;
  for (const Key& k : distinct)
    if (!k.nullText) on.push_back(&k);
  int nodes = 0;
  auto valueAt = [](const Key& k, std::size_t p) {
    return p < k.bytes.size() ? static_cast<int>(static_cast<unsigned char>(k.bytes[p])) : 256;
  };
  for (std::size_t p = 0; on.size() > 1; ++p) {
    std::set<int> values;
    for (const Key* k : on) values.insert(valueAt(*k, p));
    if (values.size() < 2) continue;
    ++nodes;
    const int mine = valueAt(key, p);
    std::vector<const Key*> next;
    for (const Key* k : on)
      if (valueAt(*k, p) == mine) next.push_back(k);
    on.swap(next);
  }
  return nodes;
}

// The rows (indexes in appending order) that the index chains for each key: appending order
// when an odd number of nodes leads to the key (and always for the null text), else reversed.
inline std::map<Key, std::vector<int>> chainOrder(const std::vector<Key>& appended) {
  std::map<Key, std::vector<int>> rows;
  std::set<Key> distinct;
  for (int i = 0; i < static_cast<int>(appended.size()); ++i) {
    rows[appended[i]].push_back(i);
    distinct.insert(appended[i]);
  }
  for (auto& [key, list] : rows) {
    if (key.nullText) continue;
    if (nodesOnPath(distinct, key) % 2 == 0) std::reverse(list.begin(), list.end());
  }
  return rows;
}

// Rows grouped by their first field, each group in order.
inline std::map<QString, QStringList> byFirstField(const QStringList& rows) {
  std::map<QString, QStringList> out;
  for (const QString& row : rows) out[row.section(',', 0, 0)] << row;
  return out;
}

}  // namespace lookup_model
