// The cleaning options of ReplaceStrings, alone and in their fixed order.

#include <gtest/gtest.h>

#include "actions/text/TextProcessing.h"
#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"

namespace {

// Reading stops at the first zero unit, which is why the row with a NUL character joins it in as a
// separate QChar.
QString u(const char16_t* s) {
  return QString::fromUtf16(s);
}

// Reads just the attributes of a Processing element, so the options can be tried on a text without
// a table or an action.
TextProcessing options(const char* xml) {
  XmlParseError error;
  XMLNode node = XMLNode::parseString(xml, &error);
  TextProcessing p;
  p.read(node, nullptr);
  return p;
}

// Several rows switch on options together to pin down their order. "abcdefghij" loses its first 3
// characters, then its last 2, and "defgh" is then cut to "defg"; truncating first would leave
// much less. The sharp s ends as "ss" because it is capitalized to "SS" before lowercase runs.
// Lengths count UTF-16 units, so an astral character turns into two spaces.
TEST(TextProcessingTest, EachOptionAndTheirOrder) {
  struct Case {
    const char* name;
    const char* xml;
    QString input;
    QString expected;
  } cases[] = {
      {"nothing on", "<Processing/>", u(u" Ab "), u(u" Ab ")},
      {"trim", "<Processing trim='1'/>", u(u"\t a b \u00a0"), u(u"a b")},
      {"punctuation", "<Processing punctuation='1'/>", u(u"a,b.c-d+e"), u(u"abcd+e")},
      {"unAccent: e acute, A ring, C1 control dropped", "<Processing unAccent='1'/>",
       u(u"\u00e9\u00c5x\u0085y"), u(u"eAxy")},
      {"unAccent keeps characters without decomposition", "<Processing unAccent='1'/>",
       u(u"\u00f8\u0142\U0001F600"), u(u"\u00f8\u0142\U0001F600")},
      {"unAccent drops combining marks", "<Processing unAccent='1'/>", u(u"a\u0301\u0903b"),
       u(u"ab")},
      {"replaceNonLatin1: U+00FF and above, astral is two spaces",
       "<Processing replaceNonLatin1='1'/>", u(u"\u00fe\u00ff\u0100\U0001F600"), u(u"\u00fe    ")},
      {"simplify: no-break spaces and controls", "<Processing simplify='1'/>",
       u(u"a\u00a0\u00a0b") + QChar(0) + u(u"c  d\u0090 "), u(u"a b c d")},
      {"capitalize then lowercase gives lower case", "<Processing capitalize='1' lowercase='1'/>",
       u(u"MiXed \u00df"), u(u"mixed ss")},
      {"titleCase wins over both", "<Processing capitalize='1' lowercase='1' titleCase='1'/>",
       u(u"jean-luc o'neil"), u(u"Jean-Luc O'neil")},
      {"titleCase after U+0085 starts a word", "<Processing titleCase='1'/>", u(u"ab\u0085cd"),
       u(u"Ab\u0085Cd")},
      {"caseFolded runs last", "<Processing capitalize='1' caseFolded='1'/>", u(u"Stra\u00dfe"),
       u(u"strasse")},
      {"removeFirst, removeLast, truncate in turn",
       "<Processing removeFirst='3' removeLast='2' truncate='4'/>", u(u"abcdefghij"), u(u"defg")},
      {"removeFirst beyond the length gives null", "<Processing removeFirst='9'/>", u(u"abc"),
       QString()},
      {"removeLast of the length gives empty", "<Processing removeLast='3'/>", u(u"abc"), u(u"")},
      {"negative counts do nothing", "<Processing removeFirst='-2' truncate='-1'/>", u(u"abc"),
       u(u"abc")},
      {"lone surrogate passes", "<Processing unAccent='1' simplify='1' titleCase='1'/>",
       QString(QChar(0xD800)) + "x", QString(QChar(0xD800)) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString out = options(c.xml).processText(c.input);
    EXPECT_EQ(out, c.expected) << out.toStdString();
    // == treats null and empty texts as equal, so nullness is checked separately: removing 9
    // characters from the front of "abc" gives null, but removing 3 from its end gives an empty
    // text.
    EXPECT_EQ(out.isNull(), c.expected.isNull());
  }
}

TEST(TextProcessingTest, NullAndEmptyTexts) {
  const char* all =
      "<Processing unAccent='1' replaceNonLatin1='1' simplify='1' capitalize='1' lowercase='1' "
      "titleCase='1' caseFolded='1' removeFirst='1' removeLast='1' truncate='1'/>";
  // Null must pass through as null even with the options all switched on together.
  EXPECT_TRUE(options(all).processText(QString()).isNull());
  // removeFirst is left out here, since a count beyond the length gives null, as 9 does on "abc".
  // removeLast also asks for more than there is, yet keeps the text empty and not null.
  const QString empty = options(
                            "<Processing unAccent='1' simplify='1' titleCase='1' "
                            "removeLast='2'/>")
                            .processText(QString(""));
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isNull());
}

// The writing order is fixed and doesn't follow the order in the input. Options that are off are
// left out, but a negative count is kept although it has no effect.
TEST(TextProcessingTest, AttributesSaveInTheirOrder) {
  TextProcessing p = options(
      "<Processing truncate='4' replaceNonLatin1='1' trim='1' caseFolded='1' removeFirst='-1'/>");
  SaveStream out;
  p.writeAttributes(out);
  // The text begins with a space, so it can be appended directly to an element name.
  EXPECT_EQ(out.toQString(),
            " trim='1' caseFolded='1' replaceNonLatin1='1' removeFirst='-1' truncate='4'");
  EXPECT_TRUE(p.anyEnabled());
  // A negative count alone doesn't make the processing enabled.
  EXPECT_FALSE(options("<Processing removeLast='-3'/>").anyEnabled());
}

}  // namespace
