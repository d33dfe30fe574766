// Pattern rules: option decoding, replacement texts and the four ways of applying a match.

#include <gtest/gtest.h>

#include <random>

#include "actions/text/PatternRule.h"

namespace {

// Compiles one rule for column "c" and rewrites a copy of the text in place, so the caller's
// string stays as it was. The separator cuts the replacement into one text per capture.
QString applyRule(const QString& pattern, const QString& after, int option, const QString& text,
                  const QString& sep = ",") {
  ReplaceRule rule{{"c"}, pattern, after, option};
  PatternRule compiled;
  QString error;
  EXPECT_TRUE(compiled.compile(rule, sep, 0, "c", nullptr, &error)) << error.toStdString();
  QString w = text;
  compiled.rewrite(w);
  return w;
}

// The rows read the option as a sum: 1 or 2 picks another syntax, 3 limits the rule to the first
// match, 6 makes it minimal and 12 makes it case-sensitive. With captures, each captured part is
// replaced and the text between is kept, so "12-34" with "\2,\1" gives "34-12".
TEST(PatternRuleTest, RewritesByTheRules) {
  struct Case {
    const char* name;
    const char* pattern;
    QString after;
    int option;
    QString input;
    QString expected;
  } cases[] = {
      {"two captures swapped, text between kept", "(\\d+)-(\\d+)", "\\2,\\1", 0, "12-34", "34-12"},
      {"every match", "(\\d+)-(\\d+)", "\\2,\\1", 0, "1-2 x 3-4", "2-1 x 4-3"},
      {"option 3: first match only, with captures", "(\\d+)-(\\d+)", "\\2,\\1", 3, "1-2 3-4",
       "2-1 3-4"},
      {"no captures, all", "a+", "X", 0, "baaca", "bXcX"},
      {"no captures, option 3 first only", "a+", "X", 3, "baaca", "bXca"},
      {"plain replacement has no escapes", "a", "\\1\\\\", 0, "ab", "\\1\\\\b"},
      {"case-insensitive below 12", "abc", "-", 0, "xABCx", "x-x"},
      {"case-sensitive from 12", "abc", "-", 12, "xABCxabc", "xABCx-"},
      {"empty matches insert before each character", "x*", "-", 0, "ab", "-a-b"},
      {"mode 1: empty match at the end appends", "$", "!", 3, "ab", "ab!"},
      {"caret only at the start of the text", "^a", "-", 0, "aaa", "-aa"},
      {"greedy", "a.*b", "-", 0, "aXbYb", "-"},
      {"minimal (option 6)", "a.*b", "-", 6, "aXbYb", "-Yb"},
      {"RegExp syntax (option 1)", "(a)(b)", "x,y", 1, "abab", "xyxy"},
      {"W3C syntax (option 2)", "[a-c]+", "-", 2, "xabcx", "x-x"},
      {"double backslash gives one", "(a)", "\\\\", 0, "bab", "b\\b"},
      {"digit above the capture count stays", "(a)", "\\5", 0, "a", "\\5"},
      {"back-reference 0 is the whole match", "(a)b", "<\\0>", 0, "ab", "<ab>b"},
      {"optional capture not taking part stops the value", "(a)|(b)", "1,2", 0, "ab", "1b"},
      {"fewer replacement texts: missing capture gives empty", "(a)(b)", "x", 0, "ab", "x"},
      {
          "other separator",
          "(a)(b)",
          "x;y",
          0,
          "ab",
          "xy",
      },
      {"non-ASCII and astral", "(\u00e9+)", "E", 0, QString::fromUtf16(u"\U0001F600\u00e9\u00e9"),
       QString::fromUtf16(u"\U0001F600E")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The separator hangs on the row's name. If that row were renamed, "x;y" would count as a
    // single replacement text and the result would be "x;y" instead of "xy".
    const QString sep = QString(c.name) == "other separator" ? ";" : ",";
    EXPECT_EQ(applyRule(c.pattern, c.after, c.option, c.input, sep), c.expected);
  }
}

TEST(PatternRuleTest, LoneSurrogatesPassThrough) {
  // The low surrogate stands first and the high one last, so neither can form a pair with its
  // neighbour.
  const QString lone = QString(QChar(0xDC00)) + "a-1" + QChar(0xD800);
  EXPECT_EQ(applyRule("([a-z])-(\\d)", "\\2,\\1", 0, lone),
            QString(QChar(0xDC00)) + "1-a" + QChar(0xD800));
  // The dot takes one code unit at a time: two surrogates, "a", "-" and "1" make five matches.
  EXPECT_EQ(applyRule(".", "x", 0, lone), "xxxxx");
}

TEST(PatternRuleTest, NullAndEmptyWorkingTexts) {
  // A null QString equals an empty one under ==, so only isNull shows that null stayed null.
  EXPECT_TRUE(applyRule("a*", "x", 0, QString()).isNull());
  EXPECT_EQ(applyRule("a*", "x", 3, ""), "x");  // mode 1 replaces an empty match at the end
  EXPECT_EQ(applyRule("a*", "x", 0, ""), "");   // mode 0 stops at the end of the text
}

// 24 and -1 lie just outside either end of the accepted range. The error has to name the column
// given to compile.
TEST(PatternRuleTest, BadPatternsAndOptionsAreRefused) {
  struct Case {
    const char* pattern;
    int option;
    const char* contains;
  } cases[] = {
      {"(a", 0, "is invalid"},
      {"a", 24, "is not a number from 0 to 23"},
      {"a", -1, "is not a number from 0 to 23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    PatternRule rule;
    QString error;
    EXPECT_FALSE(rule.compile({{"col"}, c.pattern, "x", c.option}, ",", 0, "col", nullptr, &error));
    EXPECT_TRUE(error.contains(c.contains)) << error.toStdString();
    EXPECT_TRUE(error.contains("'col'"));
  }
}

// The replace-all of a pattern without captures equals QString::replace(QRegExp), the
// library's own loop, on random texts.
TEST(PatternRuleTest, ReplaceAllMatchesTheLibraryOnRandomTexts) {
  std::mt19937 rng(15);
  // None of these patterns captures or can match an empty text, so replacement splitting and the
  // empty-match rules stay out of the comparison.
  const char* patterns[] = {"[ab]+", "b", "a[^a]", "\\d{2}", "(?:ab|ba)"};
  for (const char* pattern : patterns) {
    for (int i = 0; i < 300; ++i) {
      QString text;
      // Lengths run from 0 to 11, so empty texts are compared too.
      const int n = rng() % 12;
      for (int k = 0; k < n; ++k) text += QChar("ab1 2c"[rng() % 6]);
      SCOPED_TRACE(text.toStdString() + " / " + pattern);
      QString expected = text;
      // These settings have to agree with option 0, or the two sides would differ for reasons
      // other than the loop.
      expected.replace(QRegExp(pattern, Qt::CaseInsensitive, QRegExp::RegExp2), "<>");
      EXPECT_EQ(applyRule(pattern, "<>", 0, text), expected);
    }
  }
}

}  // namespace
