// FastPattern against QRegExp: which patterns it takes, and the same answers on random ASCII
// texts (match positions, lengths and captures for searches; exactMatch for whole values).

#include <gtest/gtest.h>

#include <QRegExp>
#include <cstring>
#include <random>

#include "actions/text/FastPattern.h"
#include "actions/text/PatternRule.h"
#include "actions/text/RegularExpressionTest.h"

namespace {

using Use = FastPattern::Use;

// The number of groups is taken from QRegExp and handed to the compiler. A null result means the
// pattern is refused and stays with QRegExp.
bool takes(const char* pattern, Use use) {
  QRegExp re(pattern, Qt::CaseSensitive, QRegExp::RegExp2);
  return FastPattern::compile(pattern, true, use, re.captureCount()) != nullptr;
}

// A search must agree on position, length and captures, while a whole value needs only yes or no.
// That is why a*a is accepted for whole values alone: "aaa" matches however the letters are shared
// out. In this table a pattern accepted for searching is also accepted for whole values, never the
// other way round by necessity.
TEST(FastPatternTest, TakesOnlyPatternsWhereTheEnginesAgree) {
  struct Case {
    const char* pattern;
    bool search;
    bool whole;
  } cases[] = {
      {"([a-z]+)-(\\d+)", true, true},
      {"a+", true, true},
      {"\\d{2,3}x", true, true},
      {"[^,]*,", true, true},
      {"^ab", true, true},
      {"b$", true, true},
      {"(\\w+)@([a-z.]+)", false, true},  // \w and the class share the letters
      {"([A-Z]+)@([0-9.]+)", true, true},
      {"x*", true, true},
      {"[a-c]?d", true, true},
      {"a{0,2}b", true, true},
      {"\\s+", true, true},
      {".+", true, true},
      {"a*a", false, true},            // a choice between the two a's
      {"a.*b", false, true},           // '.' takes the b's too
      {"(a|ab)(c|bcd)", false, true},  // QRegExp takes the longest, PCRE2 the first
      {"(ab)*c", false, true},
      {"(?:ab)c", false, true},
      {"((a)b)", false, true},
      {RegularExpressionTest::kEmailPattern, false, true},
      {"a\\1", false, false},  // back-reference
      {"\\bword", false, false},
      {"(?=a)", false, false},
      {"[a-]", false, false},
      {"[]a]", false, false},
      {"a{2,1}", false, false},
      {"\u00e9+", false, false},
      {"a**", false, false},
      {"x{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(takes(c.pattern, Use::kSearch), c.search);
    EXPECT_EQ(takes(c.pattern, Use::kWholeValue), c.whole);
  }
}

// The length runs from 0 to maxLength inclusive, so empty texts occur too.
QString randomText(std::mt19937& rng, const char* alphabet, int maxLength) {
  const int n = static_cast<int>(std::strlen(alphabet));
  QString text;
  for (int k = rng() % (maxLength + 1); k > 0; --k) text += QChar(alphabet[rng() % n]);
  return text;
}

// The newline matters here: by default PCRE2 keeps '.' from matching it and lets '$' match before
// a final one, whereas QRegExp's '.' takes it. The other characters give the classes in the
// patterns both members and non-members.
const char* kAlphabet = "aAbBcxXyz-_.,@ 019\n\t";

TEST(FastPatternTest, SearchesAgreeOnRandomTexts) {
  const char* patterns[] = {
      "([a-z]+)-(\\d+)", "a+",      "\\d{2,3}x", "[^,]*,",     "^ab",    "b$",      "x*",
      "[a-c]?d",         "a{0,2}b", "\\s+",      ".+",         "(A)(b)", "[^a-c]+", "\\W",
      "(\\d)\\D?",       "(a*)b",   "x(\\d?)",   "(\\d)(\\D?)"};
  std::mt19937 rng(1);
  for (const char* pattern : patterns) {
    for (Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
      QRegExp re(pattern, cs, QRegExp::RegExp2);
      // Both engines get the same case setting. A pattern such as (A)(b) or [^a-c]+ gives
      // different answers under the two settings.
      auto compiled =
          FastPattern::compile(pattern, cs == Qt::CaseSensitive, Use::kSearch, re.captureCount());
      ASSERT_TRUE(compiled) << pattern;
      FastMatch fast(compiled);
      for (int i = 0; i < 400; ++i) {
        const QString text = randomText(rng, kAlphabet, 12);
        // The start goes one past the end on purpose. At text.size() a pattern like x* can still
        // match the empty text, and beyond it both engines must again give the same answer.
        for (int from = 0; from <= text.size() + 1; ++from) {
          SCOPED_TRACE(
              QString("%1 / %2 / %3 / %4").arg(pattern, text).arg(from).arg(cs).toStdString());
          const int q = re.indexIn(text, from);
          const int f = fast.indexIn(text.constData(), text.size(), from);
          ASSERT_EQ(f, q);
          // After a failed search there are no captures to compare.
          if (q < 0) continue;
          ASSERT_EQ(fast.capturedLength(0), re.matchedLength());
          for (int k = 1; k <= re.captureCount(); ++k) {
            // A group can match nothing, as (a*) does in "b", so its position is compared as well
            // as its length.
            ASSERT_EQ(fast.pos(k), re.pos(k));
            ASSERT_EQ(fast.capturedLength(k), re.cap(k).size());
          }
        }
      }
    }
  }
}

TEST(FastPatternTest, WholeValuesAgreeOnRandomTexts) {
  const char* patterns[] = {RegularExpressionTest::kEmailPattern,
                            "(a|ab)(c|bcd)",
                            "(ab)*c?",
                            "[a-c]+(-[0-9]+|_x)*",
                            "(?:a|b|)\\d{1,2}",
                            ".*@.*",
                            "\\w+(\\.\\w+)*@\\w+"};
  // Entry p belongs to pattern p and is chosen so that random texts have a fair chance to match.
  // Both arrays have seven entries, the count used in the loop, and have to grow together.
  const char* alphabets[] = {"abc.@-x1", "abcd", "abc", "abc-_x09", "ab012", "a@\n", "aB_.@1"};
  std::mt19937 rng(2);
  for (int p = 0; p < 7; ++p) {
    QRegExp re(patterns[p], Qt::CaseSensitive, QRegExp::RegExp);
    auto compiled = FastPattern::compile(patterns[p], true, Use::kWholeValue, re.captureCount());
    ASSERT_TRUE(compiled) << patterns[p];
    FastMatch fast(compiled);
    // Counts the matches, because agreement on texts that all fail would prove little.
    int matched = 0;
    for (int i = 0; i < 3000; ++i) {
      const QString text = randomText(rng, alphabets[p], 10);
      SCOPED_TRACE((QString(patterns[p]) + " / " + text).toStdString());
      const bool q = re.exactMatch(text);
      ASSERT_EQ(fast.exactMatch(text.constData(), text.size()), q);
      matched += q;
    }
    EXPECT_GT(matched, 0) << patterns[p];  // the texts reach both answers
  }
}

// Whole rewrites with and without the fast path, every mode of a searchable pattern.
TEST(FastPatternTest, RewritesAgreeWithAndWithoutTheFastPath) {
  // The first rule swaps its groups, so "ab-12" becomes "12,ab". The rule for x* also replaces
  // empty matches, where an engine has to step forward by itself to avoid standing still.
  struct Rule {
    const char* pattern;
    const char* after;
  } rules[] = {
      {"([a-z]+)-(\\d+)", "\\2,\\1"}, {"x*", "<>"}, {"(\\d)(\\D?)", "\\\\\\0,"}, {"[^,]*,", ";"}};
  std::mt19937 rng(3);
  for (const Rule& r : rules) {
    for (int option : {0, 3, 12, 15}) {
      // Both objects are compiled from the same rule, and only one then loses its fast path, so a
      // difference can come from nothing else.
      PatternRule fast, plain;
      QString error;
      ASSERT_TRUE(fast.compile({{"c"}, r.pattern, r.after, option}, ",", 0, "c", nullptr, &error));
      ASSERT_TRUE(plain.compile({{"c"}, r.pattern, r.after, option}, ",", 0, "c", nullptr, &error));
      // Without this check a refused pattern would compare the slow path with itself and pass.
      ASSERT_TRUE(fast.hasFastPath()) << r.pattern;
      plain.dropFastPath();
      for (int i = 0; i < 500; ++i) {
        const QString text = randomText(rng, kAlphabet, 14);
        // Each rewrite changes its argument in place, so each needs its own copy.
        QString a = text, b = text;
        fast.rewrite(a);
        plain.rewrite(b);
        ASSERT_EQ(a, b) << r.pattern << " / " << option << " / " << text.toStdString();
      }
    }
  }
  // Minimal matching and the other syntaxes stay with QRegExp.
  for (int option : {1, 2, 6, 9}) {
    PatternRule rule;
    QString error;
    ASSERT_TRUE(rule.compile({{"c"}, "a+", "x", option}, ",", 0, "c", nullptr, &error));
    EXPECT_FALSE(rule.hasFastPath()) << option;
  }
}

TEST(FastPatternTest, AsciiCheck) {
  // 0x7f is the last ASCII character and must pass, while 0xe9 lies outside. The empty text counts
  // as ASCII even when its pointer is null.
  const QString ascii = "abc\x7f", wide = QString::fromUtf16(u"ab\u00e9");
  EXPECT_TRUE(FastPattern::isAscii(ascii.constData(), ascii.size()));
  EXPECT_FALSE(FastPattern::isAscii(wide.constData(), wide.size()));
  EXPECT_TRUE(FastPattern::isAscii(nullptr, 0));
}

}  // namespace
