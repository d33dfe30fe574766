/*
 * Runs the ReplaceStrings action with rules for whole values, substrings and patterns, and
 * compares the resulting table, log or saved XML with what is expected. Rules come from the XML
 * that group and element assemble, or from extra input tables on pins 1 to 3, with the data on pin
 * 0. For one column the whole-value rules go first, then the substring rules, then the pattern
 * rules, and the last table that has rules for the column decides its value. The closing test
 * replays generated rows against a simple model, with one instance and with four.
 */
#include <gtest/gtest.h>

#include <QHash>
#include <random>

#include "actions/text/ReplaceStrings.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::RunOptions;
using harness::Table;

namespace {

// One group of rules for column(s) `vars`: pairs before|after, "~" for a null after.
QString group(const QString& vars, const QStringList& pairs, int option = 0) {
  // The texts go into the XML unescaped, so callers must not pass markup characters such as an
  // ampersand.
  QString xml = "<Group><vars>";
  for (const QString& v : vars.split(',')) xml += "<i>" + v + "</i>";
  xml += "</vars><replacements>";
  for (const QString& pair : pairs) {
    // Only the first bar separates: "a|b|c" gives before "a" and after "b|c". A pattern that
    // itself contains a bar therefore can't be passed through this helper.
    const QString before = pair.section('|', 0, 0), after = pair.section('|', 1);
    xml += option ? QString("<r option='%1'>").arg(option) : QString("<r>");
    // "~" writes a self-closed d element for null, while "Xc|" writes an opening and a closing d
    // with nothing between, which stands for the empty text.
    xml += "<s>" + before + "</s>" + (after == "~" ? "<d/>" : "<d>" + after + "</d>") + "</r>";
  }
  return xml + "</replacements></Group>";
}

// The three rule tables are given in the order in which they are applied. attrs is joined straight
// to the element name, so a non-empty one must begin with a space.
QString element(const QString& global, const QString& string = "", const QString& regexp = "",
                const QString& processing = "<Processing/>", const QString& attrs = "") {
  return "<ReplaceStrings" + attrs + "><Global>" + global + "</Global><String>" + string +
         "</String><RegExp>" + regexp + "</RegExp>" + processing + "</ReplaceStrings>";
}

// Builds a new box on each call, so no rule or state carries over between cases. The first input
// is the data and the others are rule tables for pins 1 to 3.
Result run(const QString& xml, const std::vector<Table>& inputs, RunOptions options = {}) {
  Box box = Box::make<ReplaceStrings>(xml);
  return box.run(inputs, options);
}

// Within one table each substring or pattern rule reads what the one before it left: "abc" becomes
// "xc" and then "Y", and "ab" becomes "bb" and then "cc". Whole-value rules look the value up once
// instead.
TEST(ReplaceStringsTest, RulesRewriteTheirColumns) {
  // The mixed rows show that a later table starts from the input value, not from the earlier
  // result: the pattern still finds "x" after the whole-value rule wrote "y". In the same way " AB
  // " survives, because the substring rule gets no processing, finds no "ab" and writes the input
  // back over the first result.
  struct Case {
    const char* name;
    QString xml;
    const char* header;
    QStringList rows;
    const char* expectedHeader;
    QStringList expected;
  } cases[] = {
      {"whole values; others keep their value; null after gives null",
       element(group("c", {"a|A", "b|~"})),
       "c:U,n:K",
       {"a,1", "b,2", "x,3", "\\N,4"},
       "c:U,n:K",
       {"A,1", "\\N,2", "x,3", "\\N,4"}},
      {"K column is written as text",
       element(group("k", {"7|seven"})),
       "k:K",
       {"7", "8", "\\N"},
       "k:U",
       {"seven", "8", "\\N"}},
      {"null first, then a text: the text wins",
       element(group("c", {"a|~", "a|z"})),
       "c:U",
       {"a"},
       "c:U",
       {"z"}},
      {"substrings pair after pair, case-sensitive",
       element("", group("c", {"ab|x", "xc|Y"})),
       "c:U",
       {"abc", "ABc", "\\N"},
       "c:U",
       {"Y", "ABc", "\\N"}},
      {"checks off applies a repeated pair twice",
       element("", group("c", {"a|aa", "a|aa"}), "", "<Processing/>"),
       "c:U",
       {"a"},
       "c:U",
       {"aaaa"}},
      {"pattern with two captures",
       element("", "", group("c", {"(\\d+)-(\\d+)|\\2,\\1"})),
       "c:U",
       {"12-34", "x"},
       "c:U",
       {"34-12", "x"}},
      {"pattern rules in order",
       element("", "", group("c", {"a|b", "b|c"})),
       "c:U",
       {"ab"},
       "c:U",
       {"cc"}},
      {"whole value, then substring, then pattern: the last writer decides",
       element(group("c", {"x|y"}), group("c", {"y|z"}), group("c", {"x|w"})),
       "c:U",
       {"x"},
       "c:U",
       {"w"}},
      {"processing claimed by the first table only",
       element(group("c", {"ab|hit"}), group("c", {"ab|sub"}), "",
               "<Processing trim='1' lowercase='1'><i>c</i></Processing>"),
       "c:U",
       {" AB "},
       "c:U",
       {" AB "}},
      {"processing-only column",
       element("", "", "", "<Processing trim='1'><i>c</i></Processing>"),
       "c:U,d:U",
       {" a , b "},
       "c:U,d:U",
       {"a, b "}},
      {"several columns in one group",
       element(group("c,d", {"a|1"})),
       "c:U,d:U",
       {"a,a"},
       "c:U,d:U",
       {"1,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString xml = c.xml;
    // element puts no attributes on the String tag, so the switch is patched in here, chosen by
    // the row's name. With checks off, the pair given twice doubles "a" to "aa" and then to
    // "aaaa".
    if (QString(c.name).startsWith("checks off")) xml.replace("<String>", "<String checks='0'>");
    Result r = run(xml, {Table(c.header, c.rows)});
    EXPECT_FALSE(r.hasError) << r.logTexts().join("|").toStdString();
    // The header shows the type change too: a rewritten K column comes out as U.
    EXPECT_EQ(r.pin(0).header(), c.expectedHeader);
    EXPECT_TRUE(harness::sameRows(r.pin(0), c.expected));
  }
}

// Rules from the XML and from a pin add up for one column: "a" is changed by the group and "b" by
// pin 1. In column d, "x-1" turns into "1;x-", where the hyphen between the captures is kept. The
// second pattern has option 12 and so leaves the capital in "2;Y-" alone. The pin 1 row with an
// empty column name raises no missing-column error.
TEST(ReplaceStringsTest, RuleTablesOnPins) {
  Result s =
      run(element(group("c", {"a|A"})),
          {Table("c:U,d:U", {"a,x-1", "b,Y-2", "q,zz"}),
           Table("col:U,s:U,d:U", {"c,b,B", "\"\",c,never"}), Table("col:U,s:U,d:U", {"d,zz,Z"}),
           Table("col:U,p:U,r:U,o:K", {"d,(\\w)-(\\d),\"\\2;\\1\",0", "d,y,yy,12"})});
  EXPECT_FALSE(s.hasError) << s.logTexts().join("|").toStdString();
  EXPECT_TRUE(s.hasWarning);  // "\2;\1" is one replacement text for two captures
  // "\2;\1" replaces capture 1, capture 2 gets the empty text; the pattern slot of d reads
  // the input value, so it, not the substring rule, writes d last.
  EXPECT_TRUE(harness::sameRows(s.pin(0), {"A,1;x-", "B,2;Y-", "q,zz"}));
}

// Two different after texts for one before text are refused for whole values and for substrings
// alike, whereas a null followed by a text is accepted, as the rewriting test shows.
TEST(ReplaceStringsTest, ErrorsStopTheRun) {
  const Table data("c:U,f:F", {"a,1"});
  struct Case {
    const char* name;
    QString xml;
    std::vector<Table> pins;
    QString message;
  } cases[] = {
      {"missing column", element(group("zz", {"a|b"})), {}, "ERROR: column 'zz' not found.\n"},
      {"float column",
       element("", group("f", {"a|b"})),
       {},
       "ERROR: column 'f' has \"Float\" meta-type.\n"},
      {"two after texts",
       element(group("c", {"a|b", "a|c"})),
       {},
       "ERROR: multiple replacement for column 'c': from 'a' to either 'b' or 'c'\n"},
      {"two substring after texts",
       element("", group("c", {"a|b", "a|c"})),
       {},
       "ERROR: multiple conflicting replacement for column 'c': from 'a' to either 'b' or 'c'\n"},
      {"narrow pin 2",
       element(""),
       {Table(), Table("a:U,b:U", {"c,x"})},
       "ERROR: The input table on pin 2 must have at least 3 columns: These columns "
       "contains:\n   Column 0: the name of the column to process\n   Column 1: the string to "
       "search&replace (before)\n   Column 2: the new string after replacement (after)\n"},
      {"bad pattern",
       element("", "", group("c", {"(a|x"})),
       {},
       "ERROR in 'ReplaceStrings': the regular expression '(a' for column 'c' is invalid: "},
      {"option out of range",
       element("", "", ""),
       {Table(), Table(), Table("c:U,p:U,r:U,o:K", {"c,a,b,24"})},
       "ERROR in 'ReplaceStrings': option 24 of the regular expression 'a' for column 'c' is "
       "not a number from 0 to 23.\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data takes pin 0 and the case's tables follow. An empty Table holds a place, so that a
    // pattern table given third really arrives on pin 3.
    std::vector<Table> inputs{data};
    for (Table& t : c.pins) inputs.push_back(t);
    Result r = run(c.xml, inputs);
    EXPECT_EQ(r.runState, kRunAborted);
    EXPECT_TRUE(r.hasError);
    EXPECT_EQ(r.pin(0).rowCount(), 0);
    // This must be an ASSERT, because the next line reads element 0 of the list.
    ASSERT_FALSE(r.logTexts(1).isEmpty());
    // Only the start is compared, since the bad-pattern message goes on with the reason for the
    // failure. Its pattern reads "(a" because group cuts "(a|x" at the bar.
    EXPECT_TRUE(r.logTexts(1)[0].startsWith(c.message)) << r.logTexts(1)[0].toStdString();
  }
}

// Rewriting a sort key can break the order from that key on, so only the keys before it stay
// declared: with a and k as keys, a rule on k leaves a. Column z is no key and costs nothing.
TEST(ReplaceStringsTest, DeclaredSortEndsAtTheFirstRewrittenColumn) {
  struct Case {
    const char* column;
    const char* expected;
  } cases[] = {
      {"a", "a:U,k:U,z:U"},
      {"k", "a:U,k:U,z:U sort=a:A"},
      {"z", "a:U,k:U,z:U sort=a:A,k:A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // The value "x" doesn't occur in the data, so the header follows from which columns have rules
    // and not from what changed.
    Result r = run(element(group(c.column, {"x|y"})),
                   {Table("a:U,k:U,z:U sort=a:A,k:A", {"a,b,c", "a,c,b"})});
    EXPECT_EQ(r.pin(0).header(), c.expected);
  }
}

TEST(ReplaceStringsTest, SaveRegroupsAndRaisesTheVersion) {
  const QString xml = element(
      group("c", {"a|b"}) + group("c", {"x|~"}), group("d", {"p|q"}), group("c", {"(a)|b"}, 13),
      "<Processing truncate='3' replaceNonLatin1='1'><i>c</i></Processing>", "");
  // The helper can't set a separator, so the opening RegExp tag is cut out, all 8 characters of
  // it, and replaced by one with the attribute.
  Box box = Box::make<ReplaceStrings>(xml.left(xml.indexOf("<RegExp>")) + "<RegExp sep=';'>" +
                                      xml.mid(xml.indexOf("<RegExp>") + 8));
  const QString saved = box.saved();
  EXPECT_TRUE(
      saved.startsWith("<ReplaceStrings version='2.17'>\n<Global>\n<Group><vars><i>c</i>"
                       "</vars>\n<replacements>\n<r><s>a</s>\n<d>b</d>\n</r>\n<r><s>x</s>\n"))
      << saved.toStdString();
  // Four groups go in and three come out, because the two whole-value groups for column c are
  // merged.
  EXPECT_EQ(saved.count("<Group>"), 3);
  EXPECT_TRUE(
      saved.contains("</RegExp>\n<Processing replaceNonLatin1='1' truncate='3'>\n<i>c</i>"
                     "</Processing></ReplaceStrings>\n"));
  EXPECT_TRUE(saved.contains("<RegExp sep=';'>\n<Group>"));
  EXPECT_TRUE(saved.contains("<r option='13'>"));
  Box again = Box::make<ReplaceStrings>(saved);
  // Saved text must be a fixed point: reading it and saving again changes nothing.
  EXPECT_EQ(again.saved(), saved);
  // With no rules the version stays at 2.08, while the rules above raise it to 2.17.
  EXPECT_EQ(Box::make<ReplaceStrings>("<ReplaceStrings/>").saved(),
            "<ReplaceStrings version='2.08'>\n<Global>\n</Global><String>\n</String><RegExp>\n"
            "</RegExp>\n<Processing>\n</Processing></ReplaceStrings>\n");
}

TEST(ReplaceStringsTest, DescriptionOnlyPassDescribesTheRewrite) {
  RunOptions options;
  options.mustComputeFull = false;
  Result r =
      run(element(group("k", {"1|one"})), {Table("k:K,v:U sort=k:0", {"1,a", "2,b"})}, options);
  // Even without computing all rows, the header must show k as text and without its declared sort.
  EXPECT_EQ(r.pin(0).header(), "k:U,v:U");
  EXPECT_LE(r.pin(0).rowCount(), 1);
}

// A table with columns but no rows leaves the output undescribed, and that is not an error.
TEST(ReplaceStringsTest, EmptyInputGivesNothing) {
  Result r = run(element(group("c", {"a|b"})), {Table("c:U")});
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_FALSE(r.hasError);
}

// A value map from pin 1 and substring rules against a plain model on generated rows, one
// instance and four.
TEST(ReplaceStringsTest, MatchesAModelOnGeneratedRows) {
  std::mt19937 rng(20261223);
  // Words use only the letters a to d, so lookups often hit and "ab" is frequent.
  auto word = [&](int n) {
    QString w;
    for (int i = 0; i < n; ++i) w += QChar(static_cast<char16_t>(u'a' + rng() % 4));
    return w;
  };
  QHash<QString, QString> map;
  Table rules("col:U,before:U,after:U");
  for (int i = 0; i < 40; ++i) {
    const QString before = word(2), after = word(3);
    // Only 16 two-letter words exist, so 40 draws repeat some. A repeat is skipped because a
    // second after text for the same before text would stop the run.
    if (map.contains(before)) continue;
    map.insert(before, after);
    rules.addRow("w," + before + "," + after);
  }
  Table data("id:K,w:U,s:U");
  QStringList expected;
  for (int i = 0; i < 2000; ++i) {
    const QString w = word(2), s = word(1 + rng() % 6);
    data.addRow(QString("%1,%2,%3").arg(i).arg(w, s));
    QString t = s;
    // The model applies the pairs in rule order. Since "X" comes only from the first pair, "abc"
    // goes to "Xc" and then to the empty text.
    t.replace("ab", "X").replace("Xc", "");
    // A word without a rule keeps its value, and an empty result is spelt as a pair of quotes.
    expected << QString("%1,%2,%3").arg(i).arg(map.value(w, w), t.isEmpty() ? "\"\"" : t);
  }
  const QString xml = element("", group("s", {"ab|X", "Xc|"}));
  Result one = run(xml, {data, rules});
  EXPECT_TRUE(harness::sameRows(one.pin(0), expected));
  Box box = Box::make<ReplaceStrings>(xml);
  Result four = box.runParallel({data, rules}, 4, "id");
  EXPECT_FALSE(four.hasError) << four.logTexts().join("|").toStdString();
  // Four instances must give the same rows as one, in whatever order they arrive.
  EXPECT_TRUE(harness::sameRowMultiset(four.rowsOfAllInstances(0), expected));
}

}  // namespace
