/*
 * Checks which columns the SelectColumns action outputs, in what order, with which sort, and how
 * it fails. The element's own list and the names arriving on input pin 1 both feed the selection.
 * Hand-written cases build the element as XML, run it on small tables and compare header, rows and
 * error text. For generated tables, modelSelect works out the expected columns or error on its
 * own, using OccurrenceModel to resolve repeated names. The last test compares parallel runs with
 * a lone one.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "actions/reshape/SelectColumns.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;
using reshape_checks::expectClean;
using reshape_checks::expectStopped;

namespace {

// Names enter the XML unescaped, so a caller must escape markup characters itself. They are filled
// in last, which leaves a '%1' inside a name untouched.
QString selectXml(int keep, const QStringList& names) {
  QString children;
  for (const QString& name : names) children += "<c>" + name + "</c>";
  return QString("<SelectColumns keep='%1'>%2</SelectColumns>").arg(keep).arg(children);
}

Result runSelect(const QString& xml, const std::vector<Table>& inputs,
                 harness::RunOptions options = {}) {
  return reshape_checks::run<SelectColumns>(xml, inputs, options);
}

Table names(const QStringList& rows) {
  return Table("name:U", rows);
}

TEST(SelectColumnsTest, KeepsDropsAndReorders) {
  const QStringList yxz{"1,a,0.5", "2,b,1.5"};
  const QStringList xyx{"7,1,0.5", "8,2,1.5"};
  struct Case {
    const char* name;
    int keep;
    QStringList listed;
    const char* header;
    QStringList rows;
    QStringList pinOne;
    const char* expectedHeader;
    QStringList expected;
  } cases[] = {
      {"keep in list order", 1, {"x", "y"}, "y:K,x:U,z:F", yxz, {}, "x:U,y:K", {"a,1", "b,2"}},
      {"drop the first x", 0, {"x"}, "x:K,y:U,x:F", xyx, {}, "y:U,x:F", {"1,0.5", "2,1.5"}},
      {"keep x twice takes both",
       1,
       {"x", "x"},
       "x:K,y:U,x:F",
       xyx,
       {},
       "x:K,x:F",
       {"7,0.5", "8,1.5"}},
      {"pin 1 names join, trimmed, blanks skipped",
       1,
       {"z"},
       "y:K,x:U,z:F",
       yxz,
       {" y ", "\"\"", "\"  \"", "\\N"},
       "z:F,y:K",
       {"0.5,1", "1.5,2"}},
      {"pin 1 name already kept adds nothing",
       1,
       {"x"},
       "y:K,x:U,z:F",
       yxz,
       {"x"},
       "x:U",
       {"a", "b"}},
      {"drop by pin 1", 0, {}, "y:K,x:U,z:F", yxz, {"z", "y"}, "x:U", {"a", "b"}},
      {"only pin 1 in keep mode", 1, {}, "y:K,x:U,z:F", yxz, {"z"}, "z:F", {"0.5", "1.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runSelect(selectXml(c.keep, c.listed), {Table(c.header, c.rows), names(c.pinOne)});
    EXPECT_EQ(r.pin(0).header(), c.expectedHeader);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

// The output keeps the declared sort only up to its first column that is not selected. With a sort
// on a, b, c and only c and a kept, it ends at b and leaves a:0, although c is output; where a is
// gone, no sort remains. The order of the output columns plays no part.
TEST(SelectColumnsTest, DeclaredSortKeepsItsSelectedLead) {
  struct Case {
    int keep;
    QStringList listed;
    const char* header;
    const char* expected;
  } cases[] = {
      {1, {"c", "a"}, "a:K,b:K,c:K sort=a:0,b:0,c:0", "c:K,a:K sort=a:0"},
      {1, {"b", "a"}, "a:K,b:K,c:K sort=a:0,b:9", "b:K,a:K sort=a:0,b:9"},
      {1, {"c"}, "a:K,b:K,c:K sort=a:0,c:0", "c:K"},
      {1, {"a", "a"}, "a:K,a:K sort=a:0", "a:K,a:K"},  // a name selected twice ends the sort
      {0, {"b"}, "a:K,b:K,c:K sort=a:A,c:Z", "a:K,c:K sort=a:A,c:Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Table input(c.header);
    QStringList ones;
    // A single row of ones fits any sort the header declares, and without a row on pin 0 the
    // output would not be described.
    for (int i = 0; i < input.meta().columnCount(); ++i) ones << "1";
    input.addRow(ones.join(','));
    Result r = runSelect(selectXml(c.keep, c.listed), {input});
    EXPECT_EQ(r.pin(0).header(), c.expected);
  }
}

// Two kinds of failure: a name with no column left to match, where a repeated name is reported
// with its occurrence, and a selection that leaves no column at all.
TEST(SelectColumnsTest, ErrorsStopTheRun) {
  const QString prefix = "An error occurred while initializing the Action 'SelectColumns':\n";
  struct Case {
    int keep;
    QStringList listed;
    QStringList pinOne;
    QString message;
  } cases[] = {
      {1, {"nope"}, {}, prefix + "The column 'nope' is missing on input pin 0.\n"},
      {1,
       {"x", "x"},
       {},
       prefix + "The column 'x'(second occurrence) is missing on input pin 0.\n"},
      {0,
       {"y", "y"},
       {},
       prefix + "The column 'y'(second occurrence) is missing on input pin 0.\n"},
      {1, {"x"}, {"gone"}, prefix + "The column 'gone' is missing on input pin 0.\n"},
      {0,
       {"x", "y"},
       {},
       "An error occurred while initializing the Action 'SelectColumns'\nNo columns to output?\n"},
      {1,
       {},
       {},
       "An error occurred while initializing the Action 'SelectColumns'\nNo columns to output?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    Result r =
        runSelect(selectXml(c.keep, c.listed), {Table("x:K,y:U", {"1,a", "2,b"}), names(c.pinOne)});
    expectStopped(r, c.message);
    EXPECT_EQ(r.steps, 1);
  }
}

TEST(SelectColumnsTest, EmptyPinZeroGivesNothing) {
  Result r = runSelect(selectXml(1, {"x"}), {Table("x:K"), names({"x"})});
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_EQ(r.steps, 1);
  expectClean(r);
}

TEST(SelectColumnsTest, DescriptionOnlyPass) {
  reshape_checks::expectDescribesLikeTheFullRun<SelectColumns>(
      selectXml(1, {"y"}), {Table("x:K,y:U sort=y:A", {"1,a", "2,b"}), names({"x"})});
  Box box = Box::make<SelectColumns>(selectXml(1, {}));
  bool required = false;
  // The rows of pin 1 are column names, so describing the output takes that whole table, which pin
  // 0 does not need. `required` is true after this call, so the second one has to write false
  // itself.
  EXPECT_EQ(box.action().fullTableRequiredToComputeMetas(1, &required), 0);
  EXPECT_TRUE(required);
  EXPECT_EQ(box.action().fullTableRequiredToComputeMetas(0, &required), 0);
  EXPECT_FALSE(required);
}

TEST(SelectColumnsTest, SavesAndReadsBack) {
  reshape_checks::expectSaves<SelectColumns>("<SelectColumns/>",
                                             "<SelectColumns version='2.08' keep='1'>\n"
                                             "</SelectColumns>\n");
  reshape_checks::expectSaves<SelectColumns>(
      "<SelectColumns id='s' keep='0'><c>a</c><name>b&amp;c</name><c/></SelectColumns>",
      "<SelectColumns id='s' version='2.08' keep='0'>\n <c>a</c>\n <c>b&amp;c</c>\n <c></c>\n"
      "</SelectColumns>\n");
  // Spaces and the variable reference stay as written after loading, whereas names from pin 1 are
  // trimmed.
  Box box = Box::make<SelectColumns>("<SelectColumns><c> spaced </c><x>${V}</x></SelectColumns>");
  EXPECT_EQ(box.as<SelectColumns>().columns, (QStringList{" spaced ", "${V}"}));
}

// --- a plain model on generated tables

struct Selection {
  // Column positions in output order, to be used only while `error` is empty: a failed lookup
  // returns early with a partial list.
  std::vector<int> indexes;
  QString error;
};

// The k-th lookup of a name in a series takes the k-th column of that name.
class OccurrenceModel {
 public:
  explicit OccurrenceModel(const QStringList& columns) : columns_(columns) {}
  int find(const QString& name, QString* error) {
    // The count includes this lookup, so k starts at 1. With columns x, y, x the first search for
    // x gives 0, the second 2, and the third fails. `seen` grows only on a matching name, because
    // && stops before it otherwise.
    const int k = ++asked_[name];
    int seen = 0;
    for (int i = 0; i < columns_.size(); ++i)
      if (columns_[i] == name && ++seen == k) return i;
    // Indexed by k: slot 0 is never used, and slot 1 is empty because a first miss is reported
    // without a count. From k = 4 on, digits are used.
    const char* nth[] = {"", "", "(second occurrence)", "(third occurrence)"};
    *error = "An error occurred while initializing the Action 'SelectColumns':\nThe column '" +
             name + "'" + (k < 4 ? QString(nth[k]) : QString("(%1th occurrence)").arg(k)) +
             " is missing on input pin 0.\n";
    return -1;
  }

 private:
  QStringList columns_;
  std::map<QString, int> asked_;
};

Selection modelSelect(const QStringList& columns, bool keep, const QStringList& listed,
                      const QStringList& pinOne) {
  Selection s;
  std::vector<bool> dropped(columns.size(), false);
  OccurrenceModel listedLookup(columns);
  if (keep) {
    for (const QString& name : listed) {
      const int i = listedLookup.find(name, &s.error);
      if (i < 0) return s;
      s.indexes.push_back(i);
    }
  } else {
    // Walking backwards drops the same columns as walking forwards would, but decides which error
    // is expected when several names are missing: with b and c listed and both absent, the message
    // names c.
    for (int j = listed.size() - 1; j >= 0; --j) {
      const int i = listedLookup.find(listed[j], &s.error);
      if (i < 0) return s;
      dropped[i] = true;
    }
  }
  // A new series, so the first x on pin 1 means the first column x again, even if the list already
  // took it. Keep mode then skips the duplicate, and drop mode marks it twice without effect.
  OccurrenceModel pinLookup(columns);
  for (const QString& raw : pinOne) {
    const QString name = raw.trimmed();
    if (name.isEmpty()) continue;
    const int i = pinLookup.find(name, &s.error);
    if (i < 0) return s;
    if (!keep)
      dropped[i] = true;
    else if (std::find(s.indexes.begin(), s.indexes.end(), i) == s.indexes.end())
      s.indexes.push_back(i);
  }
  if (!keep)
    for (int i = 0; i < columns.size(); ++i)
      if (!dropped[i]) s.indexes.push_back(i);
  if (s.indexes.empty())
    s.error =
        "An error occurred while initializing the Action 'SelectColumns'\nNo columns to "
        "output?\n";
  return s;
}

TEST(SelectColumnsTest, MatchesThePlainModelOnGeneratedTables) {
  std::mt19937 rng(5150);
  const QStringList pool{"a", "b", "c", "x", "x", "y"};
  int ran = 0, failed = 0;
  for (int round = 0; round < 600; ++round) {
    QStringList columns, header;
    const int width = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < width; ++i) {
      columns << pool[rng() % pool.size()];
      header << columns.back() + ":" + QString("KFU")[static_cast<int>(rng() % 3)];
    }
    Table input(header.join(','));
    std::vector<QStringList> fields;
    // The limit is drawn again at each check. It is at least 1 and at most 5, so r = 0 always
    // passes and r = 5 never does: one to five rows, never an empty pin 0.
    for (int r = 0; r < 1 + static_cast<int>(rng() % 5); ++r) {
      QStringList row;
      // Row 2, column 3 holds 23. With at most six columns no value repeats within a table, so a
      // wrongly chosen column shows.
      for (int i = 0; i < width; ++i) row << QString::number(r * 10 + i);
      fields.push_back(row);
      input.addRow(row.join(','));
    }
    QStringList listed, pinOne;
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) listed << pool[rng() % pool.size()];
    for (int i = static_cast<int>(rng() % 3); i > 0; --i)
      pinOne << (rng() % 5 == 0 ? QString("\"  \"") : " " + pool[rng() % pool.size()]);
    if (rng() % 10 == 0) listed << "missing";
    const bool keep = rng() % 2;
    SCOPED_TRACE(header.join(',').toStdString() + (keep ? " keep " : " drop ") +
                 listed.join(',').toStdString() + " / " + pinOne.join(',').toStdString());

    QStringList pinOneTexts;
    for (const QString& p : pinOne) pinOneTexts << (p == "\"  \"" ? QString("  ") : p);
    const Selection model = modelSelect(columns, keep, listed, pinOneTexts);
    Result r = runSelect(selectXml(keep, listed), {input, names(pinOne)});
    ++ran;
    if (!model.error.isEmpty()) {
      ++failed;
      expectStopped(r, model.error);
      continue;
    }
    QStringList expected;
    for (const QStringList& row : fields) {
      QStringList out;
      for (int i : model.indexes) out << row[i];
      expected << out.join(',');
    }
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    expectClean(r);
  }
  // Both outcomes must occur often enough, or a changed generator could leave one of them
  // practically untested.
  EXPECT_GT(failed, 50);
  EXPECT_GT(ran - failed, 100);
}

TEST(SelectColumnsTest, ParallelRunsGiveTheLoneRunsRows) {
  Table input("g:K,v:U,w:F,x:K");
  // x is the row number, which makes each output row distinct, so a lost or doubled row shows in
  // the comparison.
  for (int i = 0; i < 2000; ++i)
    input.addRow(QString("%1,t%2,%3,%4").arg(i % 37).arg(i).arg(i * 0.5).arg(i));
  const QString xml = selectXml(1, {"x", "g"});
  Result alone =
      reshape_checks::expectParallelLikeAlone<SelectColumns>(xml, {input, names({"w"})}, "g");
  EXPECT_EQ(alone.pin(0).rowCount(), 2000);
  Box box = Box::make<SelectColumns>(xml);
  bool canRun = false;
  EXPECT_EQ(box.action().canRunInParallel("anything", &canRun), 0);
  EXPECT_TRUE(canRun);
}

}  // namespace
