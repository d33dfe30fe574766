// How log entries read on stderr: each with its level word, long quoted values cut.

#include <gtest/gtest.h>

#include "host/LogText.h"
#include "host/api/MainUI.h"

namespace {

// The line is the box name and a colon if there is a box, then the level word unless the text
// starts with that same word in whatever case, then the trimmed text and one newline. The word
// must match the entry's level and end there: at level 1 both "WARNING unflatten" and "ERRORS
// ahead" still get "ERROR: " in front. Levels 3 and 4 both read INFO.
TEST(LogTextTest, EveryLineCarriesItsLevelWord) {
  const struct {
    int level;
    const char* box;
    const char* text;
    const char* line;
  } cases[] = {
      {1, "f", "Cannot find column '' on pin 1.", "f: ERROR: Cannot find column '' on pin 1.\n"},
      {1, "j", "ERROR in 'Join': bad.\n", "j: ERROR in 'Join': bad.\n"},
      {1, "", "Error in 'flatten': x", "Error in 'flatten': x\n"},
      {1, "", "error: x", "error: x\n"},
      {1, "u", "WARNING unflatten: Table on pin 1 should have 2 columns.\n",
       "u: ERROR: WARNING unflatten: Table on pin 1 should have 2 columns.\n"},
      {1, "", "ERRORS ahead", "ERROR: ERRORS ahead\n"},
      {2, "r", "WARNING in 'ReadCSV': skipped.\n", "r: WARNING in 'ReadCSV': skipped.\n"},
      {2, "", "Warning: x", "Warning: x\n"},
      {2, "", "variable X is unset", "WARNING: variable X is unset\n"},
      {4, "", "Metatype of keys do not match (K<>U).",
       "INFO: Metatype of keys do not match (K<>U).\n"},
      {3, "", "  indented", "INFO: indented\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(logLine(LogEntry{c.level, c.box, c.text}).toStdString(), c.line);
  }
}

// A quoted value longer than kMaxQuotedLength keeps its first kKeptQuotedLength characters and
// then tells its full length; one of exactly the maximum stays whole. An apostrophe inside a word
// must not open a quote: in "don't stop at '" it would pair with the real opening quote and leave
// the 5000 characters uncut.
TEST(LogTextTest, LongQuotedValuesAreCut) {
  const QString value(5000, 'x');
  const QString kept(kKeptQuotedLength, 'x');
  const struct {
    QString text;
    QString expected;
  } cases[] = {
      {"Cannot find column '" + value + "' on pin 1.",
       "Cannot find column '" + kept + "... (5000 characters)' on pin 1."},
      {"two: \"" + value + "\" and '" + value.left(10) + "'",
       "two: \"" + kept + "... (5000 characters)\" and '" + value.left(10) + "'"},
      {"never closed: '" + value, "never closed: '" + kept + "... (5000 characters)"},
      {"don't stop at '" + value + "'", "don't stop at '" + kept + "... (5000 characters)'"},
      {"O'Brien's value '" + value + "'", "O'Brien's value '" + kept + "... (5000 characters)'"},
      {"short 'values' stay", "short 'values' stay"},
      {"at the limit '" + QString(kMaxQuotedLength, 'y') + "'",
       "at the limit '" + QString(kMaxQuotedLength, 'y') + "'"},
  };
  for (const auto& c : cases) {
    // The expected texts can be long themselves, so the trace shows 60 characters at most.
    SCOPED_TRACE(c.expected.left(60).toStdString());
    EXPECT_EQ(cutLongQuotedValues(c.text).toStdString(), c.expected.toStdString());
  }
}

}  // namespace
