/*
 * Compares two lists of row texts and explains a mismatch as a line diff. The sameRows overload
 * for a pin rewrites the expected texts in canonical form and passes them to the plain overload;
 * the multiset check sorts copies of both lists. On a mismatch they call rowDiff, which aligns the
 * lists, or compares them by index when they are long, and then keeps the lines around the
 * differences.
 */
#include "tests/harness/RowDiff.h"

#include <algorithm>
#include <vector>

#include "tests/harness/ActionHarness.h"

namespace harness {

namespace {
// Bounds the time and memory of the table: two lists of 1999 rows need 2000 * 2000 cells and just
// fit.
constexpr int kMaxLcsCells = 4000000;
constexpr int kMaxDiffLines = 60;
}  // namespace

QString rowDiff(const QStringList& expected, const QStringList& actual) {
  const int n = expected.size();
  const int m = actual.size();
  QStringList lines;
  if (static_cast<long long>(n + 1) * (m + 1) <= kMaxLcsCells) {
    // Longest common subsequence, walked from the front.
    std::vector<int> lcs(static_cast<std::size_t>(n + 1) * (m + 1), 0);
    auto at = [&](int i, int j) -> int& { return lcs[static_cast<std::size_t>(i) * (m + 1) + j]; };
    // Filled from the end, so at(i, j) is the common length of the rows from i and j on; the extra
    // last row and column stay 0 as the base case.
    for (int i = n - 1; i >= 0; --i)
      for (int j = m - 1; j >= 0; --j)
        at(i, j) =
            expected[i] == actual[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    int i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && expected[i] == actual[j]) {
        lines << "  " + expected[i++];
        ++j;
      } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
        // Ties come here: expected [a] against actual [b] gives "+ b", then "- a". Testing i == n
        // first keeps at(i + 1, j) inside the table.
        lines << "+ " + actual[j++];
      } else {
        lines << "- " + expected[i++];
      }
    }
  } else {
    // By index, one inserted row can make all the rows after it differ. Equal rows add no line
    // here.
    for (int i = 0; i < std::max(n, m); ++i) {
      QString e = i < n ? expected[i] : QString("<none>");
      QString a = i < m ? actual[i] : QString("<none>");
      if (e != a) lines << QString("row %1: - %2 / + %3").arg(i).arg(e, a);
    }
  }
  // Long runs of equal rows say little: keep the lines near the differences.
  QStringList shown;
  int changed = 0;
  for (int k = 0; k < lines.size(); ++k) {
    bool near = false;
    // A line is kept when a difference lies at most two lines before or after it.
    for (int d = -2; d <= 2 && !near; ++d) {
      int q = k + d;
      near = q >= 0 && q < lines.size() && !lines[q].startsWith("  ");
    }
    if (!near) continue;
    if (++changed > kMaxDiffLines) {
      shown << "  ...";
      break;
    }
    shown << lines[k];
  }
  return shown.join('\n');
}

::testing::AssertionResult sameRows(const QStringList& actual, const QStringList& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "rows differ (expected " << expected.size() << ", got " << actual.size() << "):\n"
         << rowDiff(expected, actual).toStdString();
}

::testing::AssertionResult sameRows(const PinOutput& actual, const QStringList& expected) {
  QStringList canonical;
  for (const QString& row : expected)
    canonical << (actual.described ? canonicalRow(actual.meta, row) : row);
  return sameRows(actual.rows, canonical);
}

::testing::AssertionResult sameRowMultiset(const QStringList& actual, const QStringList& expected) {
  QStringList a = actual;
  QStringList e = expected;
  // Sorting keeps duplicates, so a row expected twice must also come twice.
  std::sort(a.begin(), a.end());
  std::sort(e.begin(), e.end());
  if (a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "row multisets differ (expected " << e.size() << ", got " << a.size() << "), sorted:\n"
         << rowDiff(e, a).toStdString();
}

}  // namespace harness
