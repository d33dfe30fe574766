#pragma once
// OneSum: one definition of AggregateOnColumns — the name of its results, the input columns
// it reads and the operators it applies — and its evaluation over one row.
//
// Operators, in the order of a definition's result columns (ColumnOp). Numeric values are the
// listed values that convert to a number: 'K' and 'F' values unless null, texts through the
// host's colAsDouble. The success flag decides before the null test (the host answers the
// null double for a failed conversion too): a text that is not a number counts as non-empty,
// the empty text does not. Every NaN is a NaN for the extremes: the smallest number wins, a
// row of NaNs alone gives the default NaN. Text operators take the host's text form of a
// value (col): 'K' in decimal, 'F' in its shortest form. Ties of the most common value go to
// the value met first in column order.
//
// Result cells live in the definition, so the output row can point at them for the whole run;
// text results are encoded into the row's arena.

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class OneRow;
class RowBuffer;

namespace kestrilo {

enum ColumnOp : int {
  kColCountNonNull,
  kColCountNonEmpty,
  kColCountNonZero,
  kColIMin,
  kColIMax,
  kColSMin,
  kColSMax,
  kColFirst,
  kColLast,
  kColSum,
  kColMean,
  kColProduct,
  kColGeometricMean,
  kColStdDev,
  kColCountDistinct,
  kColMostCommonModality,
  kColCountMostCommonModality,
  kColumnOpCount
};

struct ColumnOpInfo {
  const char* name;    // XML attribute and pin-1 operator name
  const char* suffix;  // of the result column
  char type;           // of the result column
};
extern const ColumnOpInfo kColumnOps[kColumnOpCount];

struct OneSum {
  QString varName;
  QStringList columns;
  unsigned ops = 1u << kColSum;

  // --- run: resolved on the first row
  std::vector<int> indexes;
  std::vector<char> types;
  int outputStart = -1;  // first result column on the output row

  int opCount() const;
  // Output column names and types of the selected operators, in order.
  void describe(bool omitSuffix, QStringList* names, std::vector<char>* types) const;
  // Points the output row's numeric result columns at the cells; fixes what to compute.
  void wire(OneRow* out);
  // Computes the results over `row` and writes the text results into `out`.
  void evaluate(const OneRow& row, OneRow* out, RowBuffer* arena);

 private:
  bool has(ColumnOp op) const { return (ops & (1u << op)) != 0; }

  bool needNumbers_ = false, needText_ = false, needTextValues_ = false, needDistinct_ = false;
  bool needSum_ = false, needProduct_ = false, needMoments_ = false;
  double real_[kColumnOpCount] = {};
  std::uint32_t whole_[kColumnOpCount] = {};
  int textOut_[kColumnOpCount] = {};
  QHash<QString, int> distinct_;
  std::vector<std::pair<QString, int>> counts_;
};

}  // namespace kestrilo
