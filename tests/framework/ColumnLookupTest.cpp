/*
 * Checks the search for a column by name in a row that may hold the same name several times. The
 * caller keeps one vector of used marks across its lookups; a hit marks its column, so the next
 * lookup of that name moves on to the following one. A failed lookup returns -1 and logs an error,
 * which the tests read back from the shared log sink under a label of their own.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <vector>

#include "framework/ColumnLookup.h"
#include "host/api/MainUI.h"
#include "host/api/OneRow.h"

namespace {

// A row whose description has the given column names (values are not looked at).
struct NamedRow {
  // Declared before row, so that it exists when row's constructor takes its address.
  RowMeta meta;
  OneRow row;
  explicit NamedRow(const QStringList& names) : row(&meta) {
    for (const QString& name : names) meta.names.push_back(name);
    meta.metas.assign(meta.names.size(), MetaInfo('U', -1));
    // The description is bound after the names and types are in, one type for each name.
    row.bindMeta(&meta);
  }
};

// Level-1 lines logged while `scope` was the box id.
QStringList errorsOf(const QString& scope) {
  QStringList lines;
  for (const LogEntry& entry : LogSink::instance().entries())
    if (entry.box == scope && entry.level == 1) lines << entry.text;
  return lines;
}

// In the row x,y,x,z,x the lookups y,x,z,x give 1,0,3,2: marks on other names do not disturb the
// order in which the x columns are taken.
TEST(ColumnLookupTest, RepeatedNamesTakeSuccessiveColumns) {
  NamedRow r({"x", "y", "x", "z", "x"});
  struct Case {
    QStringList lookups;
    std::vector<int> expected;
  } cases[] = {
      {{"x", "x", "x"}, {0, 2, 4}},
      {{"y", "x", "z", "x"}, {1, 0, 3, 2}},
      {{"z"}, {3}},
      {{"X"}, {-1}},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookups.join(',').toStdString());
    LogScope scope("lookup-successive");
    std::vector<char> used;  // shorter than the row: resized by the lookup
    std::vector<int> found;
    for (const QString& name : c.lookups)
      found.push_back(findColumnOccurrence(r.row, name, &used, 0));
    EXPECT_EQ(found, c.expected);
  }
}

TEST(ColumnLookupTest, MissingOccurrenceMessages) {
  struct Case {
    QStringList row;
    QStringList lookups;
    // Selects the wording: 0 names SelectColumns and pin 0, while a tag n above 0 names Append and
    // pin n - 1, so 3 reports pin 2.
    int pinTag;
    // The count of the missing occurrence appears from the second on, in words for second and
    // third and in digits for the 5th. The case with %1 and %2 shows that a name that looks like a
    // placeholder reaches the message unchanged.
    const char* message;
  } cases[] = {
      {{"a"},
       {"b"},
       0,
       "An error occurred while initializing the Action 'SelectColumns':\nThe column 'b' is "
       "missing on input pin 0.\n"},
      {{"x"},
       {"x", "x"},
       0,
       "An error occurred while initializing the Action 'SelectColumns':\nThe column "
       "'x'(second occurrence) is missing on input pin 0.\n"},
      {{"x", "x"},
       {"x", "x", "x"},
       3,
       "An error occurred while initializing the Action 'Append':\nThe column 'x'(third "
       "occurrence) is missing on input pin 2.\n"},
      {{"x", "x", "x", "x"},
       {"x", "x", "x", "x", "x"},
       1,
       "An error occurred while initializing the Action 'Append':\nThe column 'x'(5th "
       "occurrence) is missing on input pin 0.\n"},
      {{"%1"},
       {"%2"},
       0,
       "An error occurred while initializing the Action 'SelectColumns':\nThe column '%2' is "
       "missing on input pin 0.\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const QString scope = QString("lookup-missing-%1").arg(n++);
    LogScope log(scope);
    NamedRow r(c.row);
    std::vector<char> used(c.row.size(), 0);
    int last = 0;
    // All lookups but the last succeed. The single expected message below also proves that those
    // logged nothing.
    for (const QString& name : c.lookups) last = findColumnOccurrence(r.row, name, &used, c.pinTag);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(errorsOf(scope), QStringList{c.message});
  }
}

// Even an empty name matches nothing in a row without columns, and the failure is logged once.
TEST(ColumnLookupTest, EmptyRowFindsNothing) {
  LogScope scope("lookup-empty");
  NamedRow r({});
  std::vector<char> used;
  EXPECT_EQ(findColumnOccurrence(r.row, "", &used, 0), -1);
  EXPECT_EQ(errorsOf("lookup-empty").size(), 1);
}

}  // namespace
