#pragma once
// The texts of the CSV boxes' "columns" and "sort" attributes.
//
//   columns := entry ("," entry)*      entry := name ":" type     type := "K" | "F" | "U"
//   sort    := key ("," key)*          key   := name ":" order    order := one SortType char
// The name is everything before the last ':' of its entry, so names may hold ':' but not ','.
// Blanks around names and types are ignored.

#include <QString>
#include <vector>

#include "host/Status.h"
#include "host/api/MetaInfo.h"

namespace kestrilo::csv {

struct CsvColumn {
  QString name;
  char type = 'U';
};

struct CsvSortKey {
  QString name;
  SortType order = '0';
};

// An empty text gives an empty list.
Status parseColumnList(const QString& text, std::vector<CsvColumn>* out);
// `attribute` names the setting in the messages.
Status parseSortList(const QString& text, std::vector<CsvSortKey>* out,
                     const QString& attribute = "sort");

// The inverse forms, as the boxes save them.
QString columnListText(const std::vector<CsvColumn>& columns);
QString sortListText(const std::vector<CsvSortKey>& keys);

// One separator character from the "sep" attribute: a single ASCII character other than
// '"', CR and LF; "\t" (backslash, t) and "tab" also name the tab.
Status parseSeparator(const QString& text, char* out);

}  // namespace kestrilo::csv
