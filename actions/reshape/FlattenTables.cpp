// Flatten: the category table of pin 1, the column lists of pins 2 and 3, and the columns of
// pin 0 with the output description and the nulls of missing categories.

#include <cmath>
#include <cstring>
#include <string>

#include "actions/reshape/Flatten.h"
#include "actions/reshape/OutputWidth.h"
#include "framework/NumberParsing.h"
#include "framework/ValueIdentity.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

// Tested only with checkSort on; without it resolveKey passes on whatever sort type pin 0 declares
// first on the key.
bool acceptedKeySort(SortType type) {
  return type == 'A' || type == 'Z' || type == '0' || type == '9' || type == 'I' || type == 'D';
}

QString notFound(const QString& name) {
  return QString("ERROR: column '%1' not found.\n").arg(name);
}

}  // namespace

// Pins 1 to 3, read whole. True when the run stops.
bool Flatten::readTables(Tables* tables) {
  *tables = Tables();
  // The first row is fetched here because its width is checked before anything is stored;
  // readCategories then starts from this same row, so it is not lost.
  OneRow* row = getNextRowFromInPin(1);
  if (runStopped(this)) return true;
  if (!row || row->count() < 1) return abortWithError(this, "Error: empty table on pin 1?");
  if (useDifferentNulls && row->count() < 2)
    return abortWithError(
        this, "Error: table on pin 1 must have 2 columns: category names and NULL values");
  // Past this point the table holds at least one category, because a pin 1 without rows was
  // refused above.
  if (readCategories(row, tables)) return true;

  // The settings come first and the names of pins 2 and 3 are appended, so columns named in the
  // settings take the lower output positions.
  tables->transposed = toTranspose;
  tables->kept = toKeep;
  if (advancedMode) {
    for (int pin = 2; pin <= 3; ++pin) {
      QStringList& names = pin == 2 ? tables->transposed : tables->kept;
      for (row = getNextRowFromInPin(pin); row; row = getNextRowFromInPin(pin)) {
        activityState = 10;
        if (runStopped(this)) return true;
        if (row->count() > 0) names << row->col(0);
      }
      // A null row ends the loop both at the end of the pin and on a stop, so the stop is tested
      // once more before the lists count as complete.
      if (runStopped(this)) return true;
    }
  }
  return false;
}

// Takes the meta-type from the first row and numbers the categories in reading order. That number
// is the index into names and nullTexts and fixes where the category's columns stand in the
// output.
bool Flatten::readCategories(OneRow* row, Tables* tables) {
  tables->categoryType = row->getMetaType(0);
  std::string identity;
  for (; row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    if (runStopped(this)) return true;
    identityKey(tables->categoryType, row->colPtr(0), &identity);
    const QByteArray bytes(identity.data(), static_cast<int>(identity.size()));
    if (tables->categories.contains(bytes))
      return abortWithError(
          this, QString("Error: duplicate rows ('%1') in table on pin 1?").arg(row->colForHash(0)));
    // The size before the append is the new number: the first category gets 0, the second 1.
    // Inserting after the append would shift every number by one.
    tables->categories.insert(bytes, tables->names.size());
    tables->names << row->col(0);
    // A row too short to have column 1 still adds an empty text, which keeps nullTexts as long as
    // names; fillNullTemplate indexes it by category number.
    if (useDifferentNulls) tables->nullTexts << (row->count() > 1 ? row->col(1) : QString());
  }
  return runStopped(this);
}

// The columns of pin 0 and the output description, from its first row. True when the run
// stops.
bool Flatten::resolveColumns(const OneRow& first, const Tables& tables, Columns* columns) {
  // The sizes are widened to 64 bits so that the product cannot overflow before it is compared
  // with the limit: 100000 categories times 100000 transposed columns is 10000000000, which no
  // 32-bit int holds.
  const long long nC = tables.names.size();
  const long long nT = tables.transposed.size();
  const long long nK = tables.kept.size();
  const long long width = 1 + nK + nT * nC;
  if (width > kMaxOutputColumns)
    return abortWithError(
        this,
        tooManyColumnsMessage(
            "Flatten", QString("%1 categories on pin 1 and %2 transposed columns").arg(nC).arg(nT),
            width));
  OneRow* out = getOutputRowForOutputPin(0);
  out->setNumberOfColumns(static_cast<int>(width));
  if (resolveKey(first, columns)) return true;

  const QString categoryName = expandString(category);
  columns->category = first.getIndexOfColumn(categoryName);
  if (columns->category < 0) return abortWithError(this, notFound(categoryName));
  const char categoryType = first.getMetaType(columns->category);
  // The identity bytes in the table were built for the meta-type of pin 1, so they can only be
  // matched by category values of the same meta-type.
  if (categoryType != tables.categoryType)
    return abortWithError(this, QString("ERROR: meta-type of the category column on pin "
                                        "0('%1') and on pin 1('%2') do not match.\n")
                                    .arg(QChar(categoryType))
                                    .arg(QChar(tables.categoryType)));

  // Each entry starts as 'U' and is overwritten by position: 0 for the key, 1 to nK for the kept
  // columns, the rest for the category blocks.
  std::vector<MetaInfo> metas(static_cast<std::size_t>(width), MetaInfo('U', -1));
  metas[0] = MetaInfo(columns->keyType, -1);
  columns->kept.assign(nK, -1);
  columns->keptTypes.assign(nK, 'U');
  // The names are resolved from last to first, so when several are missing the error names the
  // last of them.
  for (int j = static_cast<int>(nK) - 1; j >= 0; --j) {
    const int index = first.getIndexOfColumn(tables.kept[j]);
    if (index < 0) return abortWithError(this, notFound(tables.kept[j]));
    columns->kept[j] = index;
    columns->keptTypes[j] = first.getMetaType(index);
    out->setColName(1 + j, tables.kept[j]);
    metas[1 + j] = MetaInfo(columns->keptTypes[j], -1);
  }
  columns->transposed.assign(nT, -1);
  columns->transposedTypes.assign(nT, 'U');
  for (int t = static_cast<int>(nT) - 1; t >= 0; --t) {
    const QString& name = tables.transposed[t];
    const int index = first.getIndexOfColumn(name);
    if (index < 0) return abortWithError(this, notFound(name));
    columns->transposed[t] = index;
    columns->transposedTypes[t] = first.getMetaType(index);
    for (int c = 0; c < nC; ++c) {
      // Each category owns a block of nT neighbouring columns. With nK 2 and nT 3, category 1 and
      // transposed column 2 give 1 + 2 + 3 + 2 = 8; nullTemplate uses the same order without the
      // leading 1 + nK, here entry 5.
      const int column = static_cast<int>(1 + nK + c * nT + t);
      const QString& cat = tables.names[c];
      out->setColName(column, alternativeNaming == 0   ? name + "_" + cat
                              : alternativeNaming == 1 ? cat + "_" + name
                                                       : cat);
      metas[column] = MetaInfo(columns->transposedTypes[t], -1);
    }
  }
  out->setMetaData(metas);
  // Must come after the loop above, since it converts the null texts according to transposedTypes.
  fillNullTemplate(tables, columns);
  return false;
}

// An empty key setting leaves column 0 without a name and the output without a sort. Otherwise the
// key is found in pin 0 and its sort carried over to output column 0.
bool Flatten::resolveKey(const OneRow& first, Columns* columns) {
  OneRow* out = getOutputRowForOutputPin(0);
  if (key.isEmpty()) {
    columns->key = -1;
    columns->keyType = 'U';
    out->setColName(0, QString(""));
    out->setSortInfos({});
    return false;
  }
  const QString keyName = expandString(key);
  columns->key = first.getIndexOfColumn(keyName);
  if (columns->key < 0) return abortWithError(this, notFound(keyName));
  columns->keyType = first.getMetaType(columns->key);
  const std::vector<SortInfos>& sorts = first.sortInfos();
  // Only the first declared sort counts: a table sorted on another column first can have equal
  // keys far apart.
  if (!sorts.empty() && sorts[0].column == columns->key) {
    if (checkSort && !acceptedKeySort(sorts[0].sortType))
      return abortWithError(this, "ERROR: unsupported sort-type.");
    out->setSortInfos({SortInfos(0, sorts[0].sortType)});
  } else if (checkSort) {
    return abortWithError(
        this,
        QString("ERROR: the input table on pin 0 is not sorted on column '%1'.\n").arg(keyName));
  } else {
    // No sort on the key is known here, so none is declared for the output.
    out->setSortInfos({});
  }
  out->setColName(0, keyName);
  return false;
}

// The value of each transposed column for each missing category: its meta-type's null, or
// with useDifferentNulls the category's null text converted to that meta-type. A text that
// is no number, or one outside the range of 'K' values, gives the null.
void Flatten::fillNullTemplate(const Tables& tables, Columns* columns) {
  const int nC = tables.names.size();
  const int nT = static_cast<int>(columns->transposed.size());
  columns->nullTemplate.assign(static_cast<std::size_t>(nC) * nT, nullptr);
  // Entries of nullTemplate can point into this buffer, so both are rebuilt together and the
  // buffer must stay untouched while the template is in use.
  columns->nullValues.deepReset(256);
  for (int c = 0; c < nC; ++c) {
    for (int t = 0; t < nT; ++t) {
      const char type = columns->transposedTypes[t];
      const char*& entry = columns->nullTemplate[static_cast<std::size_t>(c) * nT + t];
      // The entry starts as the meta-type's null, so each continue below that sets nothing else
      // leaves that null in place.
      entry = nullValueFor(type);
      if (!useDifferentNulls) continue;
      const QString& text = tables.nullTexts[c];
      if (type == 'U') {
        entry = bytesFromQString(&columns->nullValues, text);
        continue;
      }
      bool ok = false;
      const double value = parseNumber(text, &ok);
      if (!ok) continue;
      if (type == 'F') {
        char* cell = columns->nullValues.alloc(8);
        writeF(cell, value);
        entry = cell;
      } else {
        // Fractions are cut toward zero, so 3.9 gives 3 and -0.5 gives 0. The upper bound excludes
        // 4294967295, the 'K' null itself, and the negated test also turns away NaN, which fails
        // both comparisons.
        const double whole = std::trunc(value);
        if (!(whole >= 0.0 && whole < 4294967295.0)) continue;
        char* cell = columns->nullValues.alloc(4);
        writeK(cell, static_cast<std::uint32_t>(whole));
        entry = cell;
      }
    }
  }
}
