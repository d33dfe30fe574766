#pragma once
// The model the Sort tests check against: a plain stable sort (std::stable_sort) of whole rows
// with the declared-sort comparison of host/api/SortOrder.h, key after key; and generated
// tables whose values hit the orders' special cases (nulls, both missing K values, NaNs,
// -0.0, infinities, texts that are numbers or not, non-ASCII and long texts).
//
// The one place the model cannot take compareInSortOrder as it is: under '0' and '9', a NaN
// other than the default one has no consistent place in that comparison (it calls such a NaN
// "before" whatever it meets). The model ranks those NaNs right after the default NaN, equal
// among themselves, which is what the sort documents.

#include <QString>
#include <QStringList>
#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/SortOrder.h"
#include "tests/harness/ActionHarness.h"

namespace sort_test {

struct ModelKey {
  int column;
  char type;
  SortType order;
};

inline int modelNumericOrder(double a, double b) {
  auto rank = [](double d) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    if (bits == kestrilo::kNullFBits) return 0;
    if (bits == kestrilo::kDefaultNaNBits) return 1;
    if (d != d) return 2;
    return 3;
  };
  const int x = rank(a);
  const int y = rank(b);
  if (x != y || x < 3) return x < y ? -1 : (x > y ? 1 : 0);
  return a < b ? -1 : (b < a ? 1 : 0);
}

inline int modelCompare(const ModelKey& k, const char* a, const char* b) {
  if ((k.order == '0' || k.order == '9') && k.type != 'K') {
    const double x = k.type == 'F' ? kestrilo::readF(a) : numericRankOfText(a);
    const double y = k.type == 'F' ? kestrilo::readF(b) : numericRankOfText(b);
    const int c = modelNumericOrder(x, y);
    return k.order == '9' ? -c : c;
  }
  return compareInSortOrder(k.type, k.order, a, b);
}

// The rows of `table` (as the harness formats them) in the model's order.
inline QStringList modelSorted(const harness::Table& table, const std::vector<ModelKey>& keys) {
  std::vector<int> order(static_cast<std::size_t>(table.rowCount()));
  for (int i = 0; i < table.rowCount(); ++i) order[static_cast<std::size_t>(i)] = i;
  auto value = [&](int row, int column) {
    return table.values(row).data() + table.offsets(row)[static_cast<std::size_t>(column)];
  };
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    for (const ModelKey& k : keys) {
      const int c = modelCompare(k, value(x, k.column), value(y, k.column));
      if (c != 0) return c < 0;
    }
    return false;
  });
  QStringList rows;
  for (int r : order) {
    std::vector<std::string> values;
    const std::vector<int>& offsets = table.offsets(r);
    for (std::size_t c = 0; c < offsets.size(); ++c) {
      const char* v = table.values(r).data() + offsets[c];
      values.emplace_back(
          v, static_cast<std::size_t>(kestrilo::encodedLength(table.meta().metas[c].type, v)));
    }
    rows << harness::formatRow(table.meta(), values);
  }
  return rows;
}

// Fields of the harness table text (tests/harness/TableText.h) that hit the special cases.
inline const QStringList& specialFields(char type) {
  static const QStringList k = {"0",          "1",          "2",          "7",  "10",
                                "12",         "20",         "100",        "9",  "2147483648",
                                "4294967293", "4294967294", "4294967295", "\\N"};
  static const QStringList f = {"\\N",
                                "nan",
                                "0x7FF8000000000001",
                                "0xFFF0000000000001",
                                "0x7FF0000000000001",
                                "-0",
                                "0",
                                "inf",
                                "-inf",
                                "1.5",
                                "-1.5",
                                "1e300",
                                "-1e-300",
                                "5e-324",
                                "2",
                                "10"};
  static const QStringList u = {
      "\\N",          "\"\"", "a",    "A",        "Ab",        "b",          "é",
      "日本",         "😀",    "z",    "abcdefgh", "abcdefghi", "abcdefghij", "abcdefghik",
      "abcdefghijkl", "10",   "10.0", "9",        "-1",        "nan",        "null",
      "inf",          " 5",   "1e3",  "x1",       "ÿ",         "Ā"};
  return type == 'K' ? k : type == 'F' ? f : u;
}

// One field of meta-type `type`: a special case about one time in three, else a value from a
// small range (so that equal keys are frequent).
inline QString randomField(char type, std::mt19937& rng) {
  const QStringList& special = specialFields(type);
  if (rng() % 3 == 0) return special[static_cast<int>(rng() % special.size())];
  if (type == 'K') return QString::number(rng() % 40);
  if (type == 'F') return QString::number(static_cast<int>(rng() % 40) - 20) + ".25";
  QString text;
  for (unsigned i = 0, n = rng() % 11; i < n; ++i)
    text += QChar(static_cast<char16_t>(u'a' + rng() % 4));
  return text.isEmpty() ? QString("\"\"") : text;
}

// A table of `rows` random rows for the header (no sort part), and a running row number in
// the last column so that a stable order can be seen.
inline harness::Table randomTable(const QString& types, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  QStringList header;
  for (int i = 0; i < types.size(); ++i) header << QString("c%1:%2").arg(i).arg(types[i]);
  header << "n:K";
  harness::Table table(header.join(','));
  for (int r = 0; r < rows; ++r) {
    QStringList fields;
    for (const QChar t : types) fields << randomField(t.toLatin1(), rng);
    fields << QString::number(r);
    table.addRow(fields.join(','));
  }
  return table;
}

}  // namespace sort_test
