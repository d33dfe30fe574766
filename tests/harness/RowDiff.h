#pragma once
// Comparisons of output rows with expected row texts, for action tests. Failure messages are
// line diffs: "  " both, "- " expected only, "+ " actual only.

#include <gtest/gtest.h>

#include <QStringList>

namespace harness {

struct PinOutput;

// Order-sensitive. The expected texts are first put in the pin's canonical form (1.50 reads
// as 1.5, an empty text field as ""), so they may be written loosely.
::testing::AssertionResult sameRows(const PinOutput& actual, const QStringList& expected);
::testing::AssertionResult sameRows(const QStringList& actual, const QStringList& expected);
// The same rows in any order (multisets); the diff is of the sorted lists.
::testing::AssertionResult sameRowMultiset(const QStringList& actual, const QStringList& expected);
// The line diff itself.
QString rowDiff(const QStringList& expected, const QStringList& actual);

}  // namespace harness
