/*
 * Computes several aggregates across the chosen columns of one row, in a single pass over them.
 * wire() must run before evaluate(): it points the output row at cells inside this object and
 * works out which groups of work the selected operators need. evaluate() then refills those cells
 * for each row, so numeric results need no further copying, while text results are encoded into
 * the arena and set on the output row each time. An object must stay at its address once wired.
 */
#include "actions/aggregate/OneSum.h"

#include <cmath>

#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/TextBytes.h"

namespace kestrilo {

// Indexed by ColumnOp, so the entries must keep the order of that enum; the type also decides in
// wire() whether a result lives in real_, whole_ or the arena.
const ColumnOpInfo kColumnOps[kColumnOpCount] = {
    {"countNonNull", "_countNonNull", 'K'},
    {"countNonEmpty", "_countNonEmpty", 'K'},
    {"countNonZero", "_countNonZero", 'K'},
    {"imin", "_dmin", 'F'},
    {"imax", "_dmax", 'F'},
    {"smin", "_smin", 'U'},
    {"smax", "_smax", 'U'},
    {"first", "_first", 'U'},
    {"last", "_last", 'U'},
    {"sum", "_sum", 'F'},
    {"mean", "_mean", 'F'},
    {"product", "_product", 'F'},
    {"geometricMean", "_geometricMean", 'F'},
    {"stdDev", "_stdDev", 'F'},
    {"countDistinct", "_countDistinct", 'K'},
    {"mostCommonModality", "_mostCommonModality", 'U'},
    {"countMostCommonModality", "_countMostCommonModality", 'K'},
};

int OneSum::opCount() const {
  int n = 0;
  for (int op = 0; op < kColumnOpCount; ++op) n += has(ColumnOp(op));
  return n;
}

void OneSum::describe(bool omitSuffix, QStringList* names, std::vector<char>* outTypes) const {
  // The suffix is dropped only when a single operator is selected, since several results would
  // otherwise share a name: varName x with sum alone gives x, with sum and mean x_sum and x_mean.
  const bool alone = omitSuffix && opCount() == 1;
  for (int op = 0; op < kColumnOpCount; ++op) {
    if (!has(ColumnOp(op))) continue;
    names->append(alone ? varName : varName + kColumnOps[op].suffix);
    outTypes->push_back(kColumnOps[op].type);
  }
}

void OneSum::wire(OneRow* out) {
  int position = outputStart;
  for (int op = 0; op < kColumnOpCount; ++op) {
    if (!has(ColumnOp(op))) continue;
    // Text results have no cell to point at, so their position is remembered for evaluate() to set
    // on each row.
    textOut_[op] = position;
    if (kColumnOps[op].type == 'F')
      out->setCol(position, reinterpret_cast<const char*>(&real_[op]));
    else if (kColumnOps[op].type == 'K')
      out->setCol(position, reinterpret_cast<const char*>(&whole_[op]));
    ++position;
  }
  needSum_ = has(kColSum) || has(kColMean);
  needProduct_ = has(kColProduct) || has(kColGeometricMean);
  needMoments_ = has(kColStdDev);
  // The counts of non-empty and non-zero values need the numeric pass too, because the conversion
  // in numberOf() is what classifies a value.
  needNumbers_ = has(kColIMin) || has(kColIMax) || needSum_ || needProduct_ ||
                 has(kColCountNonEmpty) || has(kColCountNonZero) || needMoments_;
  needDistinct_ =
      has(kColCountDistinct) || has(kColMostCommonModality) || has(kColCountMostCommonModality);
  needTextValues_ =
      needDistinct_ || has(kColSMin) || has(kColSMax) || has(kColFirst) || has(kColLast);
  needText_ = needTextValues_ || has(kColCountNonNull);
}

namespace {

enum Extreme { kUnset, kNaNOnly, kSet };

// Reads a value as a number: false when it is null or (texts) does not convert; *text tells a
// failed conversion of a non-empty text apart.
inline bool numberOf(const OneRow& row, int column, char type, double* x, bool* nonEmptyText) {
  const char* v = row.colPtr(column);
  *nonEmptyText = false;
  if (type == 'F') {
    if (isNullF(v)) return false;
    *x = readF(v);
    return true;
  }
  if (type == 'K') {
    std::uint32_t k = readK(v);
    if (k == kNullK) return false;
    *x = static_cast<double>(k);
    return true;
  }
  if (isNullU(v)) return false;
  bool ok = false;
  double d = row.colAsDouble(column, &ok);
  if (!ok) {
    *nonEmptyText = textLength(v) > 0;
    return false;
  }
  *x = d;
  return true;
}

inline bool isNullValue(const char* v, char type) {
  if (type == 'F') return isNullF(v);
  if (type == 'K') return readK(v) == kNullK;
  return isNullU(v);
}

}  // namespace

void OneSum::evaluate(const OneRow& row, OneRow* out, RowBuffer* arena) {
  std::uint32_t nonNull = 0, nonEmpty = 0, nonZero = 0;
  std::int64_t n = 0;
  double sum = 0.0, product = 1.0, mean = 0.0, m2 = 0.0;
  double lowest = 0.0, highest = 0.0;
  Extreme minState = kUnset, maxState = kUnset;
  QString textMin, textMax, first, last;
  bool haveText = false;
  if (needDistinct_) {
    distinct_.clear();
    counts_.clear();
  }
  const std::size_t count = indexes.size();
  for (std::size_t i = 0; i < count; ++i) {
    const int column = indexes[i];
    const char type = types[i];
    if (needNumbers_) {
      double x;
      bool nonEmptyText;
      if (numberOf(row, column, type, &x, &nonEmptyText)) {
        ++nonEmpty;
        const bool nan = std::isnan(x);
        if (x != 0.0 || nan) ++nonZero;
        ++n;
        if (needSum_) sum += x;
        if (needProduct_) product *= x;
        if (needMoments_) {
          // Running update of the mean and the squared deviations, which avoids a second pass: 2,
          // 4, 6 give means 2, 3, 4 and m2 0, 2, 8, so the deviation is sqrt(8 / 2) = 2.
          double delta = x - mean;
          mean += delta / static_cast<double>(n);
          m2 += (x - mean) * delta;
        }
        if (nan) {
          // A NaN only marks an extreme that nothing has set yet; the first real number then
          // replaces it whatever its value, so NaN, 3, 1 gives a minimum of 1.
          if (minState == kUnset) minState = kNaNOnly;
          if (maxState == kUnset) maxState = kNaNOnly;
        } else {
          if (minState != kSet || x < lowest) lowest = x;
          if (maxState != kSet || x > highest) highest = x;
          minState = maxState = kSet;
        }
      } else if (nonEmptyText) {
        ++nonEmpty;
      }
    }
    // Nulls stop here, so first and last are the first and last values that are not null, in the
    // order of indexes.
    if (!needText_ || isNullValue(row.colPtr(column), type)) continue;
    ++nonNull;
    if (!needTextValues_) continue;
    QString text = row.col(column);
    if (!haveText) {
      textMin = textMax = first = text;
      haveText = true;
    } else {
      if (text < textMin) textMin = text;
      if (textMax < text) textMax = text;
    }
    last = text;
    if (needDistinct_) {
      auto it = distinct_.find(text);
      if (it == distinct_.end()) {
        // distinct_ maps a text to its position in counts_, which keeps the order of first
        // appearance that the tie rule below relies on.
        distinct_.insert(text, static_cast<int>(counts_.size()));
        counts_.emplace_back(text, 1);
      } else {
        ++counts_[it.value()].second;
      }
    }
  }

  const double null = nullF();
  real_[kColIMin] = minState == kSet ? lowest : minState == kNaNOnly ? defaultNaN() : null;
  real_[kColIMax] = maxState == kSet ? highest : maxState == kNaNOnly ? defaultNaN() : null;
  real_[kColSum] = sum;
  // Without a number the sum stays 0 and the product 1, but the mean is null.
  real_[kColMean] = n > 0 ? sum / static_cast<double>(n) : null;
  real_[kColProduct] = product;
  if (has(kColGeometricMean))
    real_[kColGeometricMean] = n > 0 ? std::pow(product, 1.0 / static_cast<double>(n)) : null;
  // A single value has no spread to estimate, and n - 1 would be 0.
  if (needMoments_) real_[kColStdDev] = n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : null;
  whole_[kColCountNonNull] = nonNull;
  whole_[kColCountNonEmpty] = nonEmpty;
  whole_[kColCountNonZero] = nonZero;
  whole_[kColCountDistinct] = static_cast<std::uint32_t>(counts_.size());
  if (!needTextValues_) return;
  int best = -1;
  const QString* common = nullptr;
  for (const auto& [text, seen] : counts_) {
    // Strictly greater, so the earliest text keeps a tie: a, b, b, a gives a, seen twice.
    if (seen > best) {
      best = seen;
      common = &text;
    }
  }
  whole_[kColCountMostCommonModality] = static_cast<std::uint32_t>(best);
  // Operators that are not selected must be skipped: wire() never assigned their textOut_, which
  // would still name column 0.
  auto put = [&](ColumnOp op, const QString* text) {
    if (!has(op)) return;
    out->setCol(textOut_[op], text ? bytesFromQString(arena, *text) : kNullUValue);
  };
  put(kColSMin, haveText ? &textMin : nullptr);
  put(kColSMax, haveText ? &textMax : nullptr);
  put(kColFirst, haveText ? &first : nullptr);
  put(kColLast, haveText ? &last : nullptr);
  put(kColMostCommonModality, common);
}

}  // namespace kestrilo
