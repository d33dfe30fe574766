/*
 * Runs three text helpers over tables of input and expected output: trimming white space at both
 * ends, removing punctuation, and making a deep copy that shares no memory with its source. In all
 * three a null QString stays null, while an empty result is empty but not null.
 */
#include <gtest/gtest.h>

#include "host/api/TextCleaning.h"

namespace {

// Reads up to the terminating zero, so the text cannot contain a NUL unit.
QString u16(const char16_t* s) {
  return QString::fromUtf16(s);
}

TEST(TextCleaningTest, MyTrim) {
  // The zero-width U+FEFF and U+200B are trimmed as well, although Unicode does not class them as
  // white space. Blanks between other characters stay.
  struct {
    QString in;
    QString out;
  } cases[] = {
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\r\n\v\fabc\n", "abc"},
      {"a  b", "a  b"},
      {u16(u"\u00a0\u00a0x\u00a0"), "x"},
      {u16(u"\u2003\u3000\u202f\u205f\u1680x\u2028\u2029\u0085"), "x"},
      {u16(u"\ufeffid"), "id"},
      {u16(u"x\u200b"), "x"},
      {u16(u"a\u00a0b"), u16(u"a\u00a0b")},
      {u16(u"\U0001F600 "), u16(u"\U0001F600")},
      {u16(u"\u00adx"), u16(u"\u00adx")},  // a soft hyphen is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.toStdString());
    QString r = myTrim(c.in);
    EXPECT_EQ(r, c.out);
    // QString's == takes null and empty as equal, so the difference needs a check of its own.
    EXPECT_FALSE(r.isNull());
  }
  EXPECT_TRUE(myTrim(QString()).isNull());
}

TEST(TextCleaningTest, RemovePonctuation) {
  // Blanks around a removed mark are not merged: taking out the dash between two blanks leaves
  // both. The Ugaritic divider is a surrogate pair, so characters have to be classed by code point
  // and not by single unit.
  struct {
    QString in;
    QString out;
  } cases[] = {
      {"Hello, world!", "Hello world"},
      {"a.b;c:d?e'f\"g(h)i[j]k{l}m-n_o/p\\q@r#s%t&u*v", "abcdefghijklmnopqrstuv"},
      {"1+1=2 <x> | ~ ^ ` $5", "1+1=2 <x> | ~ ^ ` $5"},  // symbols stay
      {u16(u"\u00abquote\u00bb \u2014 \u201cdash\u201d\u2026 \u00bf\u00a1"), u16(u"quote  dash ")},
      {u16(u"\u3001\u3002\u300c\u6f22\u300d"), u16(u"\u6f22")},
      {u16(u"\U0001039F\U0001F600"), u16(u"\U0001F600")},  // Ugaritic divider is punctuation
      {u16(u"lone \xD800."), u16(u"lone \xD800")},
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.toStdString());
    QString r = removePonctuation(c.in);
    EXPECT_EQ(r, c.out);
    EXPECT_FALSE(r.isNull());
  }
  EXPECT_TRUE(removePonctuation(QString()).isNull());
}

TEST(TextCleaningTest, DetachSharesNothing) {
  QString original = "shared text";
  QString copy = original;  // implicitly shared
  // Makes sure that assignment really shares the buffer; otherwise the different pointer after
  // detach would prove nothing.
  ASSERT_EQ(copy.constData(), original.constData());
  QString own = detach(original);
  EXPECT_EQ(own, original);
  EXPECT_NE(own.constData(), original.constData());
  EXPECT_TRUE(own.isDetached());

  // Text over raw memory: the detached copy must survive a change of that memory.
  QChar raw[3] = {QChar('a'), QChar('b'), QChar('c')};
  // fromRawData copies nothing, so view reads raw itself and shows the later change as zbc. raw
  // has to outlive view.
  QString view = QString::fromRawData(raw, 3);
  QString kept = detach(view);
  raw[0] = QChar('z');
  EXPECT_EQ(view, "zbc");
  EXPECT_EQ(kept, "abc");

  EXPECT_TRUE(detach(QString()).isNull());
  QString empty = detach(QString(""));
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(empty.isNull());
}

}  // namespace
