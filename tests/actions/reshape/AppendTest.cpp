/*
 * Runs the Append action on small tables and checks the header, rows, log messages and run state
 * it leaves. Settings are written as XML by appendXml and run through the harness, first on
 * hand-written cases for each output mode, then for empty pins, errors, pin counts, the
 * description-only pass and saving. The last part generates random pins and compares the action
 * with appendModel, a second, plain implementation of the modes. Generator and model rely on each
 * other: the generator only makes inputs that the mode accepts, so the model has no error paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "actions/reshape/Append.h"
#include "tests/actions/reshape/ReshapeChecks.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;
using reshape_checks::expectClean;
using reshape_checks::expectStopped;

namespace {

// extra is placed raw among the attributes, so it must be complete XML such as "check='0'". It
// goes in together with the column list in one arg call, which keeps a percent sign in extra from
// being taken as a place for the list.
QString appendXml(int mode, int pins, const QStringList& columns = {}, const QString& extra = "") {
  return QString("<Append output='%1' nPinIn='%2' %3>%4</Append>")
      .arg(mode)
      .arg(pins)
      .arg(extra, reshape_checks::itemList(columns));
}

Result runAppend(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  return reshape_checks::run<Append>(xml, inputs, options);
}

// The space before the line break is part of the message, and the error cases compare it character
// by character.
const QString kInit = "An error occurred while initializing the 'Append' Action \n";

TEST(AppendTest, ModesOnSmallTables) {
  // With repeated names the n-th x is matched with the n-th x of the other pin: the row 4,5,6
  // under x,y,x comes out as 4,6,5 under x,x,y. Modes 5 and 6 take one row per pin and round and
  // pass over pins that have run out, so pins with 1 2 3, 4 and 5 6 give 1,4,5,2,6,3. Mode 2 sorts
  // names by code unit, which puts B before a.
  struct Case {
    const char* name;
    QString xml;
    std::vector<Table> inputs;
    const char* header;
    QStringList expected;
  } cases[] = {
      {"0: the first pin's columns by name",
       appendXml(0, 2),
       {Table("a:K,b:U", {"1,x"}), Table("b:U,a:K,c:F", {"y,2,0.5"})},
       "a:K,b:U",
       {"1,x", "2,y"}},
      {"0: repeated names take their occurrences",
       appendXml(0, 2),
       {Table("x:K,x:K,y:K", {"1,2,3"}), Table("x:K,y:K,x:K", {"4,5,6"})},
       "x:K,x:K,y:K",
       {"1,2,3", "4,6,5"}},
      {"1: the names of every pin",
       appendXml(1, 2),
       {Table("a:K,b:U", {"1,x"}), Table("b:U,c:K", {"y,2"})},
       "b:U",
       {"x", "y"}},
      {"2: every name, nulls where a pin lacks one",
       appendXml(2, 2),
       {Table("b:U,a:K", {"x,1"}), Table("c:F", {"0.5"})},
       "a:K,b:U,c:F",
       {"1,x,\\N", "\\N,\\N,0.5"}},
      {"2: names in code-unit order",
       appendXml(2, 2),
       {Table("b:K,B:K", {"1,2"}), Table("a:K", {"3"})},
       "B:K,a:K,b:K",
       {"2,\\N,1", "\\N,3,\\N"}},
      {"3: the listed columns",
       appendXml(3, 3, {"b", "a", "b"}),
       {Table("a:K,b:U,b:U", {"1,x,y"}), Table("b:U,b:U,a:K", {"p,q,2"}), Table("b:U", {})},
       "b:U,a:K,b:U",
       {"x,1,y", "p,2,q"}},
      {"4: by position",
       appendXml(4, 2),
       {Table("a:K,b:U", {"1,x"}), Table("c:K,d:U", {"2,y"})},
       "a:K,b:U",
       {"1,x", "2,y"}},
      {"5: one row of each pin in turn",
       appendXml(5, 3, {"v"}),
       {Table("v:K", {"1", "2", "3"}), Table("v:K", {"4"}), Table("w:U,v:K", {"a,5", "b,6"})},
       "v:K",
       {"1", "4", "5", "2", "6", "3"}},
      {"6: in turn by position",
       appendXml(6, 2),
       {Table("a:K", {"1", "2"}), Table("z:K", {"3", "4", "5", "6"})},
       "a:K",
       {"1", "3", "2", "4", "5", "6"}},
      {"0: the first pin with rows sets the columns",
       appendXml(0, 3),
       {Table("a:K"), Table("b:U,a:K", {"x,1"}), Table("a:K,b:U", {"2,y"})},
       "b:U,a:K",
       {"x,1", "y,2"}},
      {"the declared sort is dropped",
       appendXml(0, 2),
       {Table("a:K sort=a:0", {"2"}), Table("a:K sort=a:0", {"1"})},
       "a:K",
       {"2", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runAppend(c.xml, c.inputs);
    // The header text includes any declared sort, so this comparison also proves that the sort of
    // the inputs is dropped. It has to be, since appended rows 2 and 1 are no longer in order.
    EXPECT_EQ(r.pin(0).header(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
}

// Pins without rows add no columns and remove none, in every mode, at any place.
TEST(AppendTest, EmptyPinsAreSkippedInEveryMode) {
  // The third pin has a column q that no other pin has. If its header counted, mode 1 would find
  // no common name, mode 2 would gain a column q, and modes 3 and 5 would miss their listed
  // column.
  struct Case {
    int mode;
    QStringList columns;
    const char* header;
    QStringList expected;
  } cases[] = {
      {0, {}, "a:K,b:U", {"1,x", "2,y"}},           {1, {}, "a:K,b:U", {"1,x", "2,y"}},
      {2, {}, "a:K,b:U,c:K", {"1,x,\\N", "2,y,3"}}, {3, {"a"}, "a:K", {"1", "2"}},
      {4, {}, "a:K,b:U", {"1,x", "2,y"}},           {5, {"b"}, "b:U", {"x", "y"}},
      {6, {}, "a:K,b:U", {"1,x", "2,y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // In mode 2 the last pin has an extra column c in front, so the union is seen to grow and to
    // put the row 3,2,y into the order a,b,c. The other modes get equal headers.
    const std::vector<Table> inputs{
        Table("a:K,b:U"), Table("a:K,b:U", {"1,x"}), Table("q:K"),
        Table(c.mode == 2 ? "c:K,a:K,b:U" : "a:K,b:U", {c.mode == 2 ? "3,2,y" : "2,y"})};
    Result r = runAppend(appendXml(c.mode, 4, c.columns), inputs);
    EXPECT_EQ(r.pin(0).header(), c.header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
    expectClean(r);
  }
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    // Three pins are declared but two tables are given, both without rows. With no rows at all the
    // output is not even described, and this is no error, not even in the modes that need listed
    // columns.
    Result none = runAppend(appendXml(mode, 3, {"a"}), {Table("a:K"), Table("a:K")});
    EXPECT_FALSE(none.pin(0).described);
    expectClean(none);
  }
}

TEST(AppendTest, ErrorsStopTheRun) {
  // Missing columns use this opening and not kInit: the words stand in another order and a colon
  // comes before the line break.
  const QString missing = "An error occurred while initializing the Action 'Append':\n";
  struct Case {
    const char* name;
    QString xml;
    std::vector<Table> inputs;
    QString message;
    // This tells when a check happens. With check='0' the columns of a pin are compared only at
    // its turn, so the one row of pin 0 is already out and the count is 1. By default modes 0 to 3
    // check at the first step and give 0. Mode 4 checks at the pin's turn even by default, while
    // mode 6 checks first, as its first round already needs every pin.
    int rowsBefore;  // rows made ready before the error
  } cases[] = {
      {"0: a pin lacks a column, checked at the first step",
       appendXml(0, 2),
       {Table("a:K,b:U", {"1,x"}), Table("a:K", {"2"})},
       missing + "The column 'b' is missing on input pin 1.\n",
       0},
      {"0: a pin lacks a column, checked at its turn",
       appendXml(0, 2, {}, "check='0'"),
       {Table("a:K,b:U", {"1,x"}), Table("a:K", {"2"})},
       missing + "The column 'b' is missing on input pin 1.\n",
       1},
      {"3: the second occurrence is missing",
       appendXml(3, 2, {"a", "a"}),
       {Table("a:K,a:K", {"1,2"}), Table("a:K", {"3"})},
       missing + "The column 'a'(second occurrence) is missing on input pin 1.\n",
       0},
      {"3: the first pin lacks a listed column",
       appendXml(3, 2, {"z"}),
       {Table("a:K", {"1"}), Table("a:K", {"3"})},
       missing + "The column 'z' is missing on input pin 0.\n",
       0},
      {"3: no columns",
       appendXml(3, 2),
       {Table("a:K", {"1"}), Table("a:K", {"3"})},
       kInit + "No columns to output?\n",
       0},
      {"0: meta-types differ, checked at the first step",
       appendXml(0, 3),
       {Table("a:K", {"1"}), Table("a:K", {"2"}), Table("a:U", {"x"})},
       kInit + "The Meta-type of the column 'a' do not match on pin 0 (type=K) and on pin 2 "
               "(type=U)",
       0},
      {"0: meta-types differ, checked at the pin's turn",
       appendXml(0, 2, {}, "check='0'"),
       {Table("a:K", {"1"}), Table("a:U", {"x"})},
       kInit + "The Meta-type of the column 'a' do not match on pin -1 (type=K) and on pin 1 "
               "(type=U)",
       1},
      {"1: meta-types differ",
       appendXml(1, 2),
       {Table("a:K", {"1"}), Table("a:F", {"2"})},
       kInit + "The Meta-type of the column 'a' do not match on pin 0 (type=K) and on pin 1 "
               "(type=F)",
       0},
      {"2: meta-types differ",
       appendXml(2, 2),
       {Table("a:K", {"1"}), Table("a:F", {"2"})},
       kInit + "The Meta-type of the column 'a' do not match on pin ? (type=K) and on pin 1 "
               "(type=F)",
       0},
      {"2: a name twice on a pin",
       appendXml(2, 2),
       {Table("a:K", {"1"}), Table("b:F,b:F", {"2,3"})},
       "An error occurred while initializing the 'Append' Action:\nThe column 'b' is in double "
       "on pin 1 (this is unsupported in 'Intersection' and 'Union' mode).",
       0},
      {"4: a pin with more columns",
       appendXml(4, 2),
       {Table("a:K,b:K,c:K", {"1,2,3"}), Table("a:K,b:K,c:K,d:K", {"1,2,3,4"})},
       "'Append' Action: incorrect number of column on pin 1 (4!=3)",
       1},
      {"4: meta-types differ by position",
       appendXml(4, 2),
       {Table("a:K,b:K", {"1,2"}), Table("a:K,b:U", {"1,x"})},
       kInit + "The Meta-type of the column 'b' do not match on pin 0 (type=K) and on pin 1 "
               "(type=U)",
       1},
      {"6: a pin with fewer columns",
       appendXml(6, 2),
       {Table("a:K,b:K", {"1,2"}), Table("a:K", {"1"})},
       "'Append' Action: incorrect number of column on pin 1 (1!=2)",
       0},
      {"unknown mode",
       appendXml(7, 2),
       {Table("a:K", {"1"}), Table("a:K", {"1"})},
       "ERROR in 'Append': unknown output mode 7 (setting 'output', 0 to 6).\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runAppend(c.xml, c.inputs);
    // All texts of level 1 are joined, so a second message after the expected one also makes the
    // case fail.
    EXPECT_EQ(r.logTexts(1).join("|").toStdString(), c.message.toStdString());
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_EQ(r.pin(0).rowCount(), c.rowsBefore);
  }
}

TEST(AppendTest, PinCountsAndCompletion) {
  // Any count below 2 is raised to 2, so "1", "0" and "-4" all give two pins. From 2 upwards the
  // number is taken as it is.
  struct Case {
    const char* nPinIn;
    int pins;
  } cases[] = {{"1", 2}, {"0", 2}, {"-4", 2}, {"2", 2}, {"5", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nPinIn);
    Box box = Box::make<Append>(QString("<Append nPinIn='%1'/>").arg(c.nPinIn));
    EXPECT_EQ(box.action().inputPinCount, c.pins);
    EXPECT_EQ(box.action().variablePinCount, 1);
  }
  Box five = Box::make<Append>(appendXml(0, 5));
  // Only the first and the last pin have rows, so the action must move on over three empty pins in
  // a row to reach the 2.
  Result r = five.run(
      {Table("a:K", {"1"}), Table("a:K"), Table("a:K"), Table("a:K"), Table("a:K", {"2"})});
  EXPECT_TRUE(harness::sameRows(r.pin(0), {"1", "2"}));
}

TEST(AppendTest, DescriptionOnlyPass) {
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    // The attributes and list are the same for every mode. The column b matters only to modes 3
    // and 5, which would stop with an error if the list were empty.
    reshape_checks::expectDescribesLikeTheFullRun<Append>(
        appendXml(mode, 2, {"b"}), {Table("a:K,b:U", {"1,x", "2,y"}), Table("a:K,b:U", {"3,z"})});
  }
}

TEST(AppendTest, SavesAndReadsBack) {
  // Settings left at their defaults are not written, so an empty element saves with only its
  // version. In the second case the ampersand in a column name has to come back escaped.
  reshape_checks::expectSaves<Append>("<Append/>", "<Append version='2.08'>\n  </Append>\n");
  reshape_checks::expectSaves<Append>(
      "<Append output='5' check='0' nPinIn='4'><i>a</i><i>b&amp;c</i></Append>",
      "<Append version='2.08' output='5' check='0' nPinIn='4'>\n  <i>a</i><i>b&amp;c</i>"
      "</Append>\n");
}

// --- a plain model on generated pins

struct Pin {
  // types has one character per name and each row one text per name, in the same order. The model
  // looks up values by these positions.
  QStringList names;
  QString types;
  std::vector<QStringList> rows;
};

QString value(QChar type, std::mt19937& rng) {
  if (rng() % 7 == 0) return "\\N";
  if (type == 'K') return QString::number(rng() % 1000);
  // Quarters up to 49.75 have an exact binary form and a short decimal one, so a value reads the
  // same after its trip through the action.
  if (type == 'F') return QString::number((rng() % 200) / 4.0);
  return QString("t%1").arg(rng() % 100);
}

// Builds two to six pins that the given mode can append without an error. listed receives a
// shuffled copy of the names every pin has in modes 0, 3 and 5, so it is a valid column list with
// an order of its own.
std::vector<Pin> generatePins(int mode, std::mt19937& rng, QStringList* listed) {
  const QStringList pool{"a", "b", "c", "d", "e"};
  const QString poolTypes = "KFUKU";
  const int count = 2 + static_cast<int>(rng() % 5);
  std::vector<Pin> pins(count);
  // Names every pin has, for the modes that need them.
  QStringList needed;
  for (const QString& n : pool)
    if (rng() % 2) needed << n;
  if (needed.isEmpty()) needed << "a";
  const int positional = 1 + static_cast<int>(rng() % 4);
  for (Pin& pin : pins) {
    if (mode == 4 || mode == 6) {
      for (int i = 0; i < positional; ++i) {
        // Names come from only three choices, so repeated names within a pin and different names
        // between pins are both common. The types depend on the position alone, which is what
        // modes 4 and 6 compare.
        pin.names << QString("p%1").arg(rng() % 3);
        pin.types += QString("KFUK")[i];
      }
    } else {
      // Mode 0 takes its columns from a pin that cannot be known before the rows are dealt.
      QStringList names = mode == 1 || mode == 2 ? QStringList() : needed;
      for (const QString& n : pool)
        if (mode != 0 && !names.contains(n) && rng() % 2) names << n;
      // Modes 1 and 2 start from no names and may draw none, but a pin needs at least one column.
      if (names.isEmpty()) names << pool[rng() % pool.size()];
      std::shuffle(names.begin(), names.end(), rng);
      pin.names = names;
      // The type belongs to the name, a always K and b always F, so pins can never disagree on the
      // type of a shared column.
      for (const QString& n : names) pin.types += poolTypes[pool.indexOf(n)];
    }
    // About three pins in eight end up without rows: a quarter directly, and a sixth of the others
    // by drawing 0. These keep the skipping of empty pins under test.
    const int rows = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % 6);
    for (int r = 0; r < rows; ++r) {
      QStringList row;
      for (QChar t : pin.types) row << value(t, rng);
      pin.rows.push_back(row);
    }
  }
  *listed = needed;
  std::shuffle(listed->begin(), listed->end(), rng);
  return pins;
}

// The rows each mode gives: columns as the header says, rows pin after pin or in turn.
QStringList appendModel(int mode, const std::vector<Pin>& pins, const QStringList& listed,
                        QString* header) {
  // Pins without rows leave the model at once. Everything below, including the count of pins that
  // share a name, sees only pins with rows.
  std::vector<const Pin*> live;
  for (const Pin& p : pins)
    if (!p.rows.empty()) live.push_back(&p);
  // header is left untouched, so the caller's empty string is compared with the action's header,
  // which must be empty as well.
  if (live.empty()) return {};
  QStringList names;
  QString types;
  if (mode == 0 || mode == 4 || mode == 6) {
    names = live[0]->names;
    types = live[0]->types;
  } else if (mode == 3 || mode == 5) {
    names = listed;
  } else {
    // The map keeps names sorted by code unit, the order the action gives in modes 1 and 2. The
    // generator makes no name twice on a pin in these modes, so the count is the number of pins
    // that have the name, and mode 1 keeps a name only when that equals the number of live pins.
    std::map<QString, std::pair<int, QChar>> seen;
    for (const Pin* p : live)
      for (int i = 0; i < p->names.size(); ++i) {
        auto& entry = seen[p->names[i]];
        ++entry.first;
        entry.second = p->types[i];
      }
    for (const auto& [name, entry] : seen)
      if (mode == 2 || entry.first == static_cast<int>(live.size())) {
        names << name;
        types += entry.second;
      }
    if (names.isEmpty()) return {};
  }
  // Only the modes with a listed set of columns arrive here without types. They can be read from
  // the first live pin, because every pin has the listed names with the same types.
  if (types.isEmpty())
    for (const QString& n : names) types += live[0]->types[live[0]->names.indexOf(n)];
  QStringList parts;
  for (int i = 0; i < names.size(); ++i) parts << names[i] + ":" + types[i];
  *header = parts.join(',');

  auto project = [&](const Pin& p, const QStringList& row) {
    if (mode == 4 || mode == 6) return row.join(',');
    QStringList out;
    for (const QString& n : names) {
      const int i = p.names.indexOf(n);
      // Only mode 2 can meet a missing name, which becomes a null. In the other named modes each
      // pin has every output column.
      out << (i < 0 ? QString("\\N") : row[i]);
    }
    return out.join(',');
  };
  QStringList rows;
  if (mode == 5 || mode == 6) {
    // r is the round. Each pin that still has a row number r gives it, and the loop ends at the
    // first round in which no pin does, so pins of different lengths need no special handling.
    for (std::size_t r = 0;; ++r) {
      bool any = false;
      for (const Pin* p : live)
        if (r < p->rows.size()) {
          rows << project(*p, p->rows[r]);
          any = true;
        }
      if (!any) break;
    }
  } else {
    for (const Pin* p : live)
      for (const QStringList& row : p->rows) rows << project(*p, row);
  }
  return rows;
}

TEST(AppendTest, MatchesThePlainModelOnGeneratedPins) {
  std::mt19937 rng(808);
  // 280 rounds give each mode 40 turns. As 7 and 2 have no common factor, every mode also runs
  // equally often with and without check='0', 20 times each.
  for (int round = 0; round < 280; ++round) {
    const int mode = round % 7;
    QStringList listed;
    const std::vector<Pin> pins = generatePins(mode, rng, &listed);
    std::vector<Table> inputs;
    QStringList shapes;
    for (const Pin& p : pins) {
      QStringList parts;
      for (int i = 0; i < p.names.size(); ++i) parts << p.names[i] + ":" + p.types[i];
      Table t(parts.join(','));
      for (const QStringList& row : p.rows) t.addRow(row.join(','));
      inputs.push_back(t);
      // The shapes, such as a:K,b:Fx3 for three rows, go into the trace so that a failing round
      // can be understood from its pins without running the generator again.
      shapes << parts.join(',') + QString("x%1").arg(p.rows.size());
    }
    SCOPED_TRACE(QString("mode %1: %2").arg(mode).arg(shapes.join(" | ")).toStdString());
    QString header;
    const QStringList expected = appendModel(mode, pins, listed, &header);
    // check='0' only moves the checks to a later step. For inputs without errors the result must
    // be the same, so the model does not need to know about it.
    Result r = runAppend(
        appendXml(mode, static_cast<int>(pins.size()), listed, round % 2 ? "check='0'" : ""),
        inputs);
    EXPECT_EQ(r.pin(0).header(), header);
    EXPECT_TRUE(harness::sameRows(r.pin(0), expected));
    expectClean(r);
  }
}

}  // namespace
