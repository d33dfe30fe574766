#pragma once
// A plain reference of Join's output, computed by nested loops over two whole tables.
//
// Rows are field texts in the harness's table form (tests/harness/TableText.h); the key of a
// row is its field 0. Keys are compared through ranks written here from the rules of the key
// orders, not through the merge's comparator:
//   K under 0/9: missing (4294967294, 4294967295) first, then unsigned order
//   F under 0/9: null first, then the default NaN, then numeric order (-0 equals 0)
//   U under 0/9: null first, then texts that are no numbers, then numeric order; a master
//                key that is no number is taken as null (it meets null slave keys)
//   K under A/Z: missing is the null text, otherwise the decimal text
//   U under A/Z: null first, then code-unit order
// The descending types reverse every comparison.

#include <QString>
#include <QStringList>
#include <vector>

#include "host/api/ParseNumber.h"

namespace joinmodel {

struct Rank {
  int group = 0;  // classes in ascending order
  double number = 0;
  QString text;
};

struct KeyOrder {
  char meta = 'K';
  char sort = '0';

  bool alphabetic() const { return sort == 'A' || sort == 'Z'; }
  bool descending() const { return sort == '9' || sort == 'Z'; }

  Rank rank(const QString& field, bool master) const {
    Rank r;
    const bool null = field == "\\N";
    if (meta == 'K') {
      const bool missing = null || field == "4294967294" || field == "4294967295";
      if (missing) return r;
      r.group = 1;
      r.number = field.toDouble();
      r.text = field;
      return r;
    }
    if (alphabetic()) {
      if (null) return r;
      r.group = 1;
      r.text = field;
      return r;
    }
    if (meta == 'F') {
      if (null) return r;
      if (field == "nan") {
        r.group = 1;
        return r;
      }
      r.group = 2;
      r.number = field.toDouble();
      return r;
    }
    if (null) return r;
    bool ok = false;
    const double d = parseNumber(field, &ok);
    if (!ok) {
      r.group = master ? 0 : 1;
      return r;
    }
    r.group = 2;
    r.number = d;
    return r;
  }

  int compareRanks(const Rank& a, const Rank& b) const {
    int c = 0;
    if (a.group != b.group)
      c = a.group < b.group ? -1 : 1;
    else if (a.group == 0)
      c = 0;
    else if (alphabetic())
      c = a.text < b.text ? -1 : (b.text < a.text ? 1 : 0);
    else if (a.number != b.number)
      c = a.number < b.number ? -1 : 1;
    return descending() ? -c : c;
  }

  int compare(const QString& masterKey, const QString& slaveKey) const {
    return compareRanks(rank(masterKey, true), rank(slaveKey, false));
  }
};

using Row = QStringList;  // fields, the key first

inline QString joined(const Row& master, const Row* slave, int slaveColumns, bool slaveKey) {
  QStringList fields = master;
  for (int c = slaveKey ? 0 : 1; c < slaveColumns; ++c)
    fields.append(slave ? slave->at(c) : QString("\\N"));
  return fields.join(",");
}

inline QString slaveOnly(const Row& slave, int masterColumns) {
  QStringList fields;
  fields.append(slave.at(0));
  for (int c = 1; c < masterColumns; ++c) fields.append("\\N");
  for (int c = 1; c < slave.size(); ++c) fields.append(slave.at(c));
  return fields.join(",");
}

// The rows `mode` gives for master table `m` and slave table `s` (columns counted from the
// headers, since a table may be empty).
inline QStringList expectedRows(int mode, const KeyOrder& order, const std::vector<Row>& m,
                                const std::vector<Row>& s, int masterColumns, int slaveColumns) {
  QStringList out;
  slaveColumns = s.empty() ? 1 : slaveColumns;  // a slave pin without rows adds no column
  auto matches = [&](const Row& a, const Row& b) { return order.compare(a[0], b[0]) == 0; };
  auto firstMatch = [&](const Row& a) -> const Row* {
    for (const Row& b : s)
      if (matches(a, b)) return &b;
    return nullptr;
  };
  // Slave rows not joined, each before the first master row that comes after its key.
  auto withSlaveOnly = [&](const std::vector<bool>& joinedRow, auto emitMaster) {
    std::size_t next = 0;
    for (const Row& a : m) {
      for (; next < s.size() && order.compare(a[0], s[next][0]) > 0; ++next)
        if (!joinedRow[next]) out.append(slaveOnly(s[next], masterColumns));
      emitMaster(a);
    }
    for (; next < s.size(); ++next)
      if (!joinedRow[next]) out.append(slaveOnly(s[next], masterColumns));
  };
  switch (mode) {
    case 0:
    case 1:
      for (const Row& a : m) {
        const Row* b = firstMatch(a);
        if (b || mode == 0) out.append(joined(a, b, slaveColumns, false));
      }
      break;
    case 2: {
      std::vector<bool> used(s.size(), false);
      for (const Row& a : m)
        if (const Row* b = firstMatch(a)) used[b - s.data()] = true;
      withSlaveOnly(
          used, [&](const Row& a) { out.append(joined(a, firstMatch(a), slaveColumns, false)); });
      break;
    }
    case 3:
    case 9:
      for (const Row& a : m)
        if (!firstMatch(a)) out.append(a.join(","));
      break;
    case 4:
    case 10: {
      std::vector<bool> met(s.size(), false);
      for (std::size_t j = 0; j < s.size(); ++j)
        for (const Row& a : m)
          if (matches(a, s[j])) met[j] = true;
      withSlaveOnly(met, [&](const Row& a) {
        if (!firstMatch(a)) out.append(joined(a, nullptr, slaveColumns, false));
      });
      break;
    }
    case 5:
      for (const Row& a : m)
        out.append(s.empty() ? a.join(",") : joined(a, &s[0], slaveColumns, true));
      break;
    case 6:
    case 7:
    case 8: {
      std::vector<bool> met(s.size(), false);
      for (std::size_t j = 0; j < s.size(); ++j)
        for (const Row& a : m)
          if (matches(a, s[j])) met[j] = true;
      if (mode == 8 && m.empty()) {
        for (const Row& b : s) out.append(b.join(","));
        break;
      }
      auto emitMaster = [&](const Row& a) {
        bool any = false;
        for (const Row& b : s)
          if (matches(a, b)) {
            out.append(joined(a, &b, slaveColumns, false));
            any = true;
          }
        if (!any && mode != 7) out.append(joined(a, nullptr, slaveColumns, false));
      };
      if (mode == 8)
        withSlaveOnly(met, emitMaster);
      else
        for (const Row& a : m) emitMaster(a);
      break;
    }
    case 11:
      for (const Row& a : m)
        for (const Row& b : s) out.append(joined(a, &b, slaveColumns, true));
      break;
  }
  // Pin 0 empty: the modes that output slave rows pass pin 1 through as it is.
  if (m.empty() && (mode == 2 || mode == 4 || mode == 10)) {
    out.clear();
    for (const Row& b : s) out.append(b.join(","));
  }
  return out;
}

}  // namespace joinmodel
