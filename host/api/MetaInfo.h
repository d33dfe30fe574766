#pragma once
// Column metadata of a pin: names, meta-types and the declared sort.

#include <QString>
#include <QStringList>
#include <vector>

// Meta-type of one column: 'K' (u32), 'F' (f64) or 'U' (text). `extra` is reserved (-1).
struct MetaInfo {
  char type = 'U';
  int extra = -1;
  MetaInfo() = default;
  MetaInfo(char t, int e) : type(t), extra(e) {}
  bool operator==(const MetaInfo& o) const { return type == o.type && extra == o.extra; }
};

// Sort types: '0' numeric up, '9' numeric down, 'A' alphabetic up, 'Z' alphabetic down,
// 'I' and 'D' the engine's own increasing and decreasing orders (docs/architecture.md).
using SortType = char;

// One entry of a declared sort: the column index on the pin and its order.
struct SortInfos {
  int column = -1;
  SortType sortType = '0';
  SortInfos() = default;
  SortInfos(int c, SortType t) : column(c), sortType(t) {}
  bool operator==(const SortInfos& o) const { return column == o.column && sortType == o.sortType; }
};

// The description of a pin: what every row of the pin carries.
struct RowMeta {
  std::vector<QString> names;
  std::vector<MetaInfo> metas;
  std::vector<SortInfos> sorts;

  int columnCount() const { return static_cast<int>(names.size()); }
  void resize(int n) {
    names.resize(n);
    metas.resize(n, MetaInfo('U', -1));
  }
  // Index of the first column named `name`, -1 when absent. Linear: used at first steps.
  int indexOf(const QString& name) const;
  bool operator==(const RowMeta& o) const {
    return names == o.names && metas == o.metas && sorts == o.sorts;
  }
};
