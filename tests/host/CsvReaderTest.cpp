/*
 * Checks CsvReader by writing small CSV texts to a temporary directory, reading them back and
 * comparing names, meta-types, cell texts, line numbers, skip counts and messages with expected
 * ones. Most tests go through readText, whose sequential read is the reference for parallel and
 * block reads of the same file, so a table of dialect or error cases also tests the splitter and
 * the parsers. Tests that need a pipe, encoded bytes, early closing or injected faults drive the
 * reader or readOnce themselves. The fault settings are shared by the process, so tests that arm
 * them also turn them off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/FaultInjection.h"
#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/TextBytes.h"
#include "host/csv/CsvNumbers.h"
#include "host/csv/CsvReader.h"
#include "tests/host/CsvReadOutcome.h"

using namespace kestrilo;
using namespace kestrilo::csv;
using namespace csv_test;

namespace {

// Reads sequentially and in parallel with tiny chunks; the two must agree in every respect.
ReadOutcome readPath(const QString& path, const CsvReadOptions& options) {
  // The caller's options are copied for each variant, so only the thread, chunk and block settings
  // differ between reads. One call reads the file 13 times: once sequentially, then for each of
  // three chunk sizes once row by row and three times in blocks.
  CsvReadOptions sequential = options;
  sequential.threads = 1;
  ReadOutcome r = readOnce(path, sequential);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE("parallel, chunks of " + std::to_string(chunk));
    CsvReadOptions parallel = options;
    parallel.threads = 3;
    parallel.chunkBytes = chunk;
    expectSameOutcome(r, readOnce(path, parallel));
    // In block reads only the last row of a block has a known line, and sameLinesWhereKnown fills
    // in the others from the sequential read. Those filled lines therefore agree by construction,
    // and a wrong line shows only at the block ends and in the rows taken with next().
    for (std::size_t piece : {std::size_t{1}, std::size_t{40}, std::size_t{1} << 20}) {
      SCOPED_TRACE("in pieces of " + std::to_string(piece) + " bytes");
      expectSameOutcome(r, sameLinesWhereKnown(readOnce(path, parallel, piece), r));
    }
  }
  return r;
}

// CsvFiles names the file f.csv unless told otherwise, which is why the tests look for messages
// starting "f.csv:LINE:COLUMN". The directory goes away on return, but the outcome owns copies of
// the strings, so it outlives the file.
ReadOutcome readText(const std::string& content, CsvReadOptions options = {}) {
  CsvFiles files;
  return readPath(files.write(content), options);
}

// An ASSERT macro returns without a value and so cannot be used in a function with a result. A
// list that does not parse is recorded as a failure here, and the test goes on with whatever
// columns it got.
CsvReadOptions declared(const char* columns) {
  CsvReadOptions o;
  EXPECT_TRUE(parseColumnList(columns, &o.columns).isOk());
  return o;
}

// The small sizes force refills inside short sequences: between CR and LF, between the two quotes
// of a doubled quote, within the three-byte BOM or a four-byte UTF-8 character. The last size, 4
// MiB, is larger than any text in the tables that use it.
const std::size_t kBufferSizes[] = {1, 2, 3, 5, 8, 64, 4u << 20};

}  // namespace

// --- dialect

TEST(CsvReaderTest, DialectCasesReadTheSameAtEveryBufferSize) {
  // Expected rows are in the form of cellText, joined by '|'. A null shows as "~" and an empty
  // text as nothing, so the line `,""` gives "~|" and the line `"",` gives "|~". An unquoted empty
  // field is thus told apart from a quoted one.
  struct Case {
    const char* name;
    std::string content;
    char sep;
    bool header;
    std::vector<std::string> names;
    std::string types;
    std::vector<std::string> rows;
  } cases[] = {
      {"plain LF", "a,b\n1,x\n2,y\n", ',', true, {"a", "b"}, "KU", {"1|x", "2|y"}},
      {"CRLF", "a,b\r\n1,x\r\n2,y\r\n", ',', true, {"a", "b"}, "KU", {"1|x", "2|y"}},
      {"BOM",
       "\xEF\xBB\xBF"
       "a,b\n1,x\n",
       ',',
       true,
       {"a", "b"},
       "KU",
       {"1|x"}},
      {"last line without break", "a,b\n1,x\n2,y", ',', true, {"a", "b"}, "KU", {"1|x", "2|y"}},
      {"CRLF last line without break", "a\r\n1\r\n2", ',', true, {"a"}, "K", {"1", "2"}},
      {"quoted separator, quote, line breaks",
       "t,n\n\"a,b\",1\n\"say \"\"hi\"\"\",2\n\"two\nlines\",3\n\"crlf\r\ninside\",4\n",
       ',',
       true,
       {"t", "n"},
       "UK",
       {"a,b|1", "say \"hi\"|2", "two\nlines|3", "crlf\r\ninside|4"}},
      {"empty against quoted empty",
       "a,b\n,\"\"\n\"\",\n",
       ',',
       true,
       {"a", "b"},
       "UU",
       {"~|", "|~"}},
      {"quoted field at the end of a file", "a\n\"x\"", ',', true, {"a"}, "U", {"x"}},
      {"lone quote pair", "a\n\"\"\"\"\n", ',', true, {"a"}, "U", {"\""}},
      {"blank line is a null in one column", "x\n1\n\n3\n", ',', true, {"x"}, "K", {"1", "~", "3"}},
      {"trailing separator gives a null", "a,b\n1,\n", ',', true, {"a", "b"}, "KU", {"1|~"}},
      {"empty file", "", ',', true, {}, "", {}},
      {"BOM only", "\xEF\xBB\xBF", ',', true, {}, "", {}},
      {"header only", "a,b\n", ',', true, {"a", "b"}, "UU", {}},
      {"header only without break", "a,b", ',', true, {"a", "b"}, "UU", {}},
      {"no header", "1,x\n2,y\n", ',', false, {"C0", "C1"}, "KU", {"1|x", "2|y"}},
      {"semicolon", "a;b\n1,5;x\n", ';', true, {"a", "b"}, "UU", {"1,5|x"}},
      {"tab", "a\tb\n1\t\"x\ty\"\n", '\t', true, {"a", "b"}, "KU", {"1|x\ty"}},
      {"UTF-8 text",
       "n\n\xC3\xA9t\xC3\xA9\n\xF0\x9F\x98\x80\n\xE2\x82\xAC\n",
       ',',
       true,
       {"n"},
       "U",
       {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82\xAC"}},
      {"quoted header names", "\"a,1\",\"b\"\"\"\n1,2\n", ',', true, {"a,1", "b\""}, "KK", {"1|2"}},
      {"CR inside quotes is data", "a\n\"x\ry\"\n", ',', true, {"a"}, "U", {"x\ry"}},
  };
  // The expectations look at the sequential outcome alone; readText has already compared the
  // parallel and block reads with it. A status that is not ok ends the whole test, since names and
  // rows would then mean nothing.
  for (const Case& c : cases) {
    for (std::size_t size : kBufferSizes) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(size));
      CsvReadOptions o;
      o.separator = c.sep;
      o.header = c.header;
      o.bufferSize = size;
      ReadOutcome r = readText(c.content, o);
      ASSERT_TRUE(r.status.isOk()) << message(r);
      EXPECT_EQ(r.names, c.names);
      EXPECT_EQ(r.types, c.types);
      EXPECT_EQ(r.rows, c.rows);
    }
  }
}

TEST(CsvReaderTest, LongTextsAcrossBufferRefillsKeepTheirBytes) {
  // A plain run of 'x' would hide a piece copied twice or from the wrong place. Each seventh byte
  // is a letter taken from its index, so a shifted piece changes the text: index 7 holds 'h' and
  // index 14 holds 'o'.
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = 'a' + (i % 26);
  std::string quoted = big;
  // The separator and the line break go into the quoted copy only, where they are data. With a
  // buffer of 16 bytes both lie many refills after the opening quote, so the reader must still
  // know by then that it is inside quotes.
  quoted[500] = ',';
  quoted[900] = '\n';
  std::string content = "a,b\n" + big + ",\"" + quoted + "\"\nshort,z\n";
  for (std::size_t size : {std::size_t{16}, std::size_t{4096}, std::size_t{4u << 20}}) {
    SCOPED_TRACE(size);
    CsvReadOptions o;
    o.bufferSize = size;
    ReadOutcome r = readText(content, o);
    ASSERT_TRUE(r.status.isOk()) << message(r);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0], big + "|" + quoted);
    EXPECT_EQ(r.rows[1], "short|z");
  }
}

TEST(CsvReaderTest, TextPrefixesFollowTheUnitCount) {
  // 126 units fit a one-byte prefix, 127 need two; a non-ASCII text shrinks its prefix.
  std::string e126;
  for (int i = 0; i < 63; ++i) e126 += "\xC3\xA9";  // 63 units, 126 bytes
  std::string content =
      "a\n" + std::string(126, 'x') + "\n" + std::string(127, 'y') + "\n" + e126 + "\n";
  // The reader is driven by hand because a ReadOutcome keeps only decoded texts, while this test
  // looks at the encoded length prefix itself.
  CsvFiles files;
  CsvReader reader;
  ASSERT_TRUE(reader.open(files.write(content), declared("a:U")).isOk());
  const int expectUnits[] = {126, 127, 63};
  for (int units : expectUnits) {
    bool got;
    ASSERT_TRUE(reader.next(&got).isOk());
    ASSERT_TRUE(got);
    const char* v = reader.values()[0];
    EXPECT_EQ(textLength(v), units);
    int prefix;
    decodeTextPrefix(v, &prefix);
    // The prefix size is worked out from the unit count plus one, so the step falls between 126
    // units (127) and 127 units (128). For the accented text the count is 63, not its 126 bytes.
    EXPECT_EQ(prefix, textPrefixSize(static_cast<std::uint32_t>(units) + 1));
  }
}

// --- numbers

TEST(CsvReaderTest, NumbersAreReadStrictly) {
  // The column type is declared, so inference plays no part and each field meets the strict parser
  // for its type. An unquoted empty field is null, but a quoted empty one is a text that is no
  // number and is refused. 4294967295 is refused as a 'K' because that value stands for null,
  // while 4294967294 is still accepted when declared.
  struct Case {
    const char* type;
    std::string field;
    bool ok;
    std::string value;  // cellText of the value, or a part of the message
  } cases[] = {
      {"K", "0", true, "0"},
      {"K", "4294967294", true, "4294967294"},
      {"K", "007", true, "7"},
      {"K", "\"12\"", true, "12"},
      {"K", "", true, "~"},
      {"K", "4294967295", false, "out of range for 'K'"},
      {"K", "99999999999999999999", false, "out of range"},
      {"K", "-1", false, "'-1' is not a whole number"},
      {"K", "+1", false, "not a whole number"},
      {"K", " 1", false, "not a whole number"},
      {"K", "1 ", false, "not a whole number"},
      {"K", "1.0", false, "not a whole number"},
      {"K", "\"\"", false, "'' is not a whole number"},
      {"F", "1.5", true, "1.5"},
      {"F", "-0", true, "-0"},
      {"F", "1e5", true, "1e+05"},
      {"F", ".5", true, "0.5"},
      {"F", "5.", true, "5"},
      {"F", "-1.25E-3", true, "-0.00125"},
      {"F", "4.9406564584124654e-324", true, "5e-324"},
      {"F", "inf", true, "inf"},
      {"F", "-inf", true, "-inf"},
      {"F", "nan", true, "bits:fff8000000000000"},
      {"F", "", true, "~"},
      {"F", "NaN", false, "not a number"},
      {"F", "infinity", false, "not a number"},
      {"F", "-nan", false, "not a number"},
      {"F", "+1", false, "not a number"},
      {"F", "0x10", false, "not a number"},
      {"F", "1e400", false, "out of the range"},
      {"F", "1.5x", false, "not a number"},
      {"F", " 1", false, "not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " [" + c.field + "]");
    ReadOutcome r =
        readText("x\n" + c.field + "\n", declared((std::string("x:") + c.type).c_str()));
    if (c.ok) {
      ASSERT_TRUE(r.status.isOk()) << message(r);
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(r.rows[0], c.value);
    } else {
      EXPECT_FALSE(r.status.isOk());
      // The field is the first on the second line, so the place is the same in each failing case.
      // The reason is looked for separately, as the tables give only a part of it.
      EXPECT_NE(message(r).find("f.csv:2:1: field 1 ('x'): "), std::string::npos) << message(r);
      EXPECT_NE(message(r).find(c.value), std::string::npos) << message(r);
    }
  }
}

// --- inference

TEST(CsvReaderTest, InferenceBoundaries) {
  // Inference is narrower than the declared parsers. A declared 'K' takes 4294967294 and reads 007
  // as 7, but inference turns the first into a double, so that a plain figure does not become the
  // missing value, and the second into a text, so that a code keeps its zeros. Quoting a number
  // also makes the column text.
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    char type;
  } cases[] = {
      {"largest inferred integer", {"4294967293"}, 'K'},
      {"the missing value is a double", {"4294967294"}, 'F'},
      {"the null value is a double", {"4294967295"}, 'F'},
      {"negative", {"1", "-1"}, 'F'},
      {"mixed", {"1", "2.5"}, 'F'},
      {"words", {"1", "abc"}, 'U'},
      {"leading zero is a code", {"1", "007"}, 'U'},
      {"zero alone", {"0", "10"}, 'K'},
      {"nulls only", {"", ""}, 'U'},
      {"nulls and integers", {"", "5", ""}, 'K'},
      {"quoted number is text", {"1", "\"12\""}, 'U'},
      {"special words", {"nan", "inf", "-inf", "2"}, 'F'},
      {"zero point", {"0.5", "-0.0"}, 'F'},
      {"capital NaN is text", {"NaN"}, 'U'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = "x\n";
    for (const std::string& f : c.fields) content += f + "\n";
    ReadOutcome r = readText(content);
    ASSERT_TRUE(r.status.isOk()) << message(r);
    EXPECT_EQ(r.types, std::string(1, c.type));
    // The sampled rows are also handed out, so sampling must lose none of them. For the case of
    // two nulls the content is a header and two blank lines, which still count as two rows of one
    // column.
    EXPECT_EQ(r.rows.size(), c.fields.size());
  }
}

TEST(CsvReaderTest, AFieldAfterTheInferenceWindowThatDoesNotFitNamesItsPlace) {
  std::string content = "id,v\n";
  for (int i = 0; i < 1000; ++i) content += std::to_string(i) + ",x\n";
  content += "1000,y\n1.5,z\n";
  for (std::size_t size : {std::size_t{256}, std::size_t{4u << 20}}) {
    SCOPED_TRACE(size);
    CsvReadOptions o;
    o.bufferSize = size;
    ReadOutcome r = readText(content, o);
    // The type chosen from the sample stays as it is when a later field does not fit. The rows
    // before that field are still delivered, and the error then comes from next(), not from open.
    EXPECT_EQ(r.types, "KU");
    EXPECT_EQ(r.rows.size(), 1001u);
    EXPECT_FALSE(r.status.isOk());
    EXPECT_NE(message(r).find("f.csv:1003:1: field 1 ('id'): '1.5' is not a whole number"),
              std::string::npos)
        << message(r);
    EXPECT_NE(message(r).find("'columns' attribute"), std::string::npos);
  }
}

TEST(CsvReaderTest, InferenceUsesOnlyTheConfiguredRows) {
  CsvReadOptions o;
  o.inferRows = 2;
  ReadOutcome r = readText("x\n1\n2\nabc\n", o);
  EXPECT_EQ(r.types, "K");
  EXPECT_FALSE(r.status.isOk());
  EXPECT_NE(message(r).find("f.csv:4:1:"), std::string::npos) << message(r);
}

TEST(CsvReaderTest, DeclaredColumnsMustMatchTheHeader) {
  // A declaration that disagrees with the header fails in open, before a row is read, hence the
  // checks that `opened` is false. The place is that of the header field: 'b' starts at column 3
  // of "a,b".
  ReadOutcome wrongName = readText("a,b\n1,2\n", declared("a:K,c:K"));
  EXPECT_FALSE(wrongName.opened);
  EXPECT_NE(message(wrongName).find("f.csv:1:3: the header names column 2 'b'"), std::string::npos)
      << message(wrongName);
  ReadOutcome wrongCount = readText("a,b\n1,2\n", declared("a:K"));
  EXPECT_FALSE(wrongCount.opened);
  EXPECT_NE(message(wrongCount).find("has 2 columns"), std::string::npos);
  // Without a header there are no names to compare, so the declared names are used in place of the
  // generated C0 and C1, and the first line is already data.
  CsvReadOptions noHeader = declared("p:K,q:U");
  noHeader.header = false;
  ReadOutcome r = readText("1,2\n", noHeader);
  ASSERT_TRUE(r.status.isOk()) << message(r);
  EXPECT_EQ(r.names, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r.rows, (std::vector<std::string>{"1|2"}));
}

// --- malformed lines

TEST(CsvReaderTest, MalformedLinesNameFileLineAndColumn) {
  // A misplaced or missing field is reported where it starts or should have started: in "1,2,3"
  // the third field starts at column 5, and after a lone "1" the place is column 2. A bad number
  // is reported at the start of its field, but bad UTF-8 at the offending byte. Columns count
  // characters: in "éé,1,2" the extra field is at column 6, though it is the eighth byte. Lines
  // count physical lines, also inside a quoted field.
  struct Case {
    const char* name;
    std::string content;
    const char* columns;
    std::string where;  // "LINE:COLUMN: " and the start of the reason
  } cases[] = {
      {"unterminated quote", "a,b\n1,\"x\n2,y\n", "", "2:3: the quote opened here is never closed"},
      {"text after a closing quote", "a,b\n1,\"x\"y\n", "", "2:6: a closing quote must be"},
      {"quote in an unquoted field", "a,b\n1,x\"y\n", "", "2:4: a quote inside an unquoted"},
      {"too many fields", "a,b\n1,2\n1,2,3\n", "", "3:5: expected 2 fields, found 3"},
      {"too few fields", "a,b\n1,2\n1\n", "", "3:2: expected 2 fields, found 1"},
      {"too few fields, CRLF", "a,b\r\n1\r\n", "", "2:2: expected 2 fields, found 1"},
      {"blank line among two columns", "a,b\n1,2\n\n", "", "3:1: expected 2 fields, found 1"},
      {"lone carriage return", "a,b\n1,2\r3\n", "", "2:4: a carriage return"},
      {"number in a K column", "a,b\n1,x\n", "a:K,b:K", "2:3: field 2 ('b'): 'x' is not a whole"},
      {"number in an F column", "a,b\n1,1..2\n", "a:K,b:F", "2:3: field 2 ('b'): '1..2' is not a"},
      {"field on the second line of a record", "a,b\n\"x\ny\",z,w\n", "",
       "3:6: expected 2 fields, found 3"},
      {"column counts characters", "a,b\n\xC3\xA9\xC3\xA9,1,2\n", "", "2:6: expected 2 fields"},
      {"invalid UTF-8", "a\nok\n\xFF\n", "", "3:1: field 1 ('a'): invalid UTF-8"},
      {"truncated UTF-8 sequence", "a\nx\xC3\n", "", "2:2: field 1 ('a'): invalid UTF-8"},
      {"UTF-8 surrogate", "a\n\xED\xA0\x80\n", "", "2:1: field 1 ('a'): invalid UTF-8"},
      {"overlong UTF-8", "a\n\xC0\xAF\n", "", "2:1: field 1 ('a'): invalid UTF-8"},
      {"broken header", "a,\"b\n", "", "1:3: the quote opened here is never closed"},
  };
  for (const Case& c : cases) {
    // With a buffer of one byte the line and column must be carried over refills, since the start
    // of the line has left the buffer or moved in it by the time the error is found.
    for (std::size_t size : {std::size_t{1}, std::size_t{4u << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(size));
      CsvReadOptions o = declared(c.columns);
      o.bufferSize = size;
      ReadOutcome r = readText(c.content, o);
      ASSERT_FALSE(r.status.isOk());
      EXPECT_NE(message(r).find("f.csv:" + c.where), std::string::npos) << message(r);
    }
  }
}

TEST(CsvReaderTest, SkipModeCountsAndSkipsMalformedLines) {
  std::string content =
      "a,b\n"
      "1,x\n"
      "2,y,extra\n"  // line 3: field count
      "3,z\n"
      "oops,w\n"    // line 5: number
      "4,\"q\"r\n"  // line 6: after closing quote
      "5,\"two\nlines\"\n"
      "6,\"never closed\n"  // line 9: unterminated, up to its line end
      "7,v\n";
  for (std::size_t size : {std::size_t{1}, std::size_t{4u << 20}}) {
    SCOPED_TRACE(size);
    CsvReadOptions o = declared("a:K,b:U");
    o.bufferSize = size;
    o.skipBadLines = true;
    ReadOutcome r = readText(content, o);
    ASSERT_TRUE(r.status.isOk()) << message(r);
    EXPECT_EQ(r.rows, (std::vector<std::string>{"1|x", "3|z", "5|two\nlines", "7|v"}));
    EXPECT_EQ(r.skipped, 4);
    // The messages must come in file order. The parallel reads are compared with this list as
    // well, so parsers that finish their chunks out of order may not change it.
    ASSERT_EQ(r.skipMessages.size(), 4u);
    EXPECT_TRUE(r.skipMessages[0].contains("f.csv:3:5:"));
    EXPECT_TRUE(r.skipMessages[1].contains("f.csv:5:1:"));
    EXPECT_TRUE(r.skipMessages[2].contains("f.csv:6:6:"));
    EXPECT_TRUE(r.skipMessages[3].contains("f.csv:9:3:")) << r.skipMessages[3].toStdString();
  }
}

TEST(CsvReaderTest, SkipModeDuringInferenceIgnoresBadLines) {
  CsvReadOptions o;
  o.skipBadLines = true;
  // The bad line falls inside the sample. It must not turn the column into text, and it must be
  // counted once although the sampled lines are gone through for inference and then delivered as
  // rows.
  ReadOutcome r = readText("a\n1\n\"x\"y\n2\n", o);
  ASSERT_TRUE(r.status.isOk()) << message(r);
  EXPECT_EQ(r.types, "K");
  EXPECT_EQ(r.rows, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.skipped, 1);
}

TEST(CsvReaderTest, AnOverlongRecordStopsInsteadOfReadingTheWholeFile) {
  CsvReadOptions o;
  // The record has an opening quote and 5000 more bytes but never a closing quote, so the limit of
  // 1000 is reached long before the end of the file. In the skip test above, an unclosed quote
  // costs only its own line because the record stays below the limit; here the limit wins over
  // skipBadLines.
  o.bufferSize = 16;
  o.maxRecordBytes = 1000;
  o.skipBadLines = true;  // not skippable: the end of the record is unknown
  std::string content = "a\n\"" + std::string(5000, 'x') + "\n";
  ReadOutcome r = readText(content, o);
  EXPECT_FALSE(r.status.isOk());
  EXPECT_NE(message(r).find("f.csv:2:1: a record longer than 1000 bytes"), std::string::npos)
      << message(r);
}

// --- files

TEST(CsvReaderTest, FileProblemsAreClearErrors) {
  // One reader is used for the whole test, so each failed open must leave it fit for another open.
  CsvFiles files;
  CsvReader reader;
  Status missing = reader.open(files.dir() + "/absent.csv", {});
  EXPECT_FALSE(missing.isOk());
  EXPECT_TRUE(missing.message().contains("absent.csv")) << missing.message().toStdString();
  EXPECT_TRUE(missing.message().contains("No such file")) << missing.message().toStdString();

  Status dir = reader.open(files.dir(), {});
  EXPECT_FALSE(dir.isOk());
  EXPECT_TRUE(dir.message().contains("is a directory")) << dir.message().toStdString();

  // `got` starts as true so that the check below proves that next() on a reader without an open
  // file sets it to false, and does not merely leave it alone.
  bool got = true;
  EXPECT_FALSE(reader.next(&got).isOk());
  EXPECT_FALSE(got);

  if (geteuid() != 0) {  // root reads anything
    QString path = files.write("a\n1\n", "locked.csv");
    // Empty permissions take away every access bit of the file. Removing it later needs rights on
    // the directory only, so the temporary directory can still be cleaned up.
    QFile::setPermissions(path, QFileDevice::Permissions());
    Status locked = reader.open(path, {});
    EXPECT_FALSE(locked.isOk());
    EXPECT_TRUE(locked.message().contains("Permission denied")) << locked.message().toStdString();
  }

  // A quote cannot be both the separator and the quote character, so open refuses it even though
  // the file itself is readable.
  CsvReadOptions badSep;
  badSep.separator = '"';
  EXPECT_FALSE(reader.open(files.write("a\n"), badSep).isOk());
}

TEST(CsvReaderTest, ReportsProgressInBytes) {
  CsvFiles files;
  std::string content = "a\n1\n2\n3\n";
  CsvReader reader;
  CsvReadOptions o;
  o.bufferSize = 2;
  ASSERT_TRUE(reader.open(files.write(content), o).isOk());
  EXPECT_EQ(reader.fileSize(), static_cast<std::int64_t>(content.size()));
  bool got;
  // The count must grow with each row, not only at refills. `last` keeps the value seen after the
  // third row, as the loop ends without updating it, so the eight bytes of the text must be
  // consumed once the last row is out.
  std::int64_t last = 0;
  while (reader.next(&got).isOk() && got) {
    EXPECT_GT(reader.bytesConsumed(), last);
    last = reader.bytesConsumed();
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(reader.rowsRead(), 3);
}

// --- declared sort

TEST(CsvReaderTest, DeclaredSortIsCheckedInTheMergeOrders) {
  struct Case {
    const char* name;
    const char* columns;
    const char* sort;
    std::vector<std::string> lines;  // data lines after the header
    int brokenLine;                  // 0: accepted
  } cases[] = {
      {"K 0", "k:K", "k:0", {"1", "2", "2", "3"}, 0},
      {"K 0 backwards", "k:K", "k:0", {"1", "3", "2"}, 4},
      {"K 0 missing first", "k:K", "k:0", {"", "4294967294", "", "0"}, 0},
      {"K 0 missing after a value", "k:K", "k:0", {"0", ""}, 3},
      {"K 9", "k:K", "k:9", {"3", "2", "2", "0", "4294967294", ""}, 0},
      {"K 9 backwards", "k:K", "k:9", {"1", "2"}, 3},
      {"K A by decimal text", "k:K", "k:A", {"", "100", "20", "3"}, 0},
      {"K A backwards", "k:K", "k:A", {"20", "100"}, 3},
      {"K I unsigned with missing last", "k:K", "k:I", {"0", "7", "4294967294", ""}, 0},
      {"K I null first is broken", "k:K", "k:I", {"", "0"}, 3},
      {"K D", "k:K", "k:D", {"", "4294967294", "9", "0"}, 0},
      {"F 0 null, default NaN, numbers",
       "f:F",
       "f:0",
       {"", "nan", "-inf", "-1e300", "-0", "0", "inf"},
       0},
      {"F 0 NaN after a number", "f:F", "f:0", {"1", "nan"}, 3},
      {"F 0 null after NaN", "f:F", "f:0", {"nan", ""}, 3},
      {"F 9 reverse", "f:F", "f:9", {"inf", "2", "-2", "nan", ""}, 0},
      {"F I total order", "f:F", "f:I", {"", "nan", "-inf", "-0", "0", "inf"}, 0},
      {"F I -0 after +0", "f:F", "f:I", {"0", "-0"}, 3},
      {"U 0 texts as numbers", "t:U", "t:0", {"", "abc", "xyz", "9", "10", "10.0", "1e2"}, 0},
      {"U 0 word after number", "t:U", "t:0", {"1", "abc"}, 3},
      {"U 0 nine after ten", "t:U", "t:0", {"10", "9"}, 3},
      {"U A code units", "t:U", "t:A", {"", "\"\"", "10", "9", "Ab", "a", "ab"}, 0},
      {"U A backwards", "t:U", "t:A", {"b", "a"}, 3},
      {"U A empty before null", "t:U", "t:A", {"\"\"", ""}, 3},
      {"U Z", "t:U", "t:Z", {"b", "a", "\"\"", ""}, 0},
      {"U I as A", "t:U", "t:I", {"a", "b", "B"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = "x\n";
    for (const std::string& l : c.lines) content += l + "\n";
    std::string decl = c.columns;
    // The names k, f and t only make the table easier to read. The file's single column is called
    // x, so the name before the colon is replaced in both lists: "t:U" becomes "x:U" and "t:A"
    // becomes "x:A".
    decl.replace(0, decl.find(':'), "x");
    std::string sort = c.sort;
    sort.replace(0, sort.find(':'), "x");
    CsvReadOptions o = declared(decl.c_str());
    ASSERT_TRUE(parseSortList(sort.c_str(), &o.sort).isOk());
    ReadOutcome r = readText(content, o);
    // A broken order is a matter of the rows, so open must succeed in each of these cases and the
    // failure must come from next().
    ASSERT_TRUE(r.opened) << message(r);
    if (c.brokenLine == 0) {
      EXPECT_TRUE(r.status.isOk()) << message(r);
      EXPECT_EQ(r.rows.size(), c.lines.size());
    } else {
      EXPECT_FALSE(r.status.isOk());
      EXPECT_NE(message(r).find("f.csv:" + std::to_string(c.brokenLine) +
                                ":1: the row breaks "
                                "the declared sort"),
                std::string::npos)
          << message(r);
      EXPECT_EQ(static_cast<int>(r.rows.size()), c.brokenLine - 2);
    }
  }
}

TEST(CsvReaderTest, LaterSortColumnsAreCheckedWithinRunsOfEarlierOnes) {
  // Column b has to rise only while a stays the same: after "1,b" the row "2,a" is fine because a
  // has moved on. The message names the column that breaks the order, so "2,a" followed by "1,z"
  // is blamed on a although b rises.
  struct Case {
    std::vector<std::string> lines;
    std::string broken;  // "" or "LINE:COLUMN: ... column 'b'"
  } cases[] = {
      {{"1,a", "1,b", "2,a", "2,c", "3,a"}, ""},
      {{"1,b", "1,a"}, "3:3: the row breaks the declared sort: 'a' in column 'b'"},
      {{"1,c", "2,a", "2,a", "2,b"}, ""},
      {{"2,a", "1,z"}, "3:1: the row breaks the declared sort: '1' in column 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    std::string content = "a,b\n";
    for (const std::string& l : c.lines) content += l + "\n";
    CsvReadOptions o = declared("a:K,b:U");
    ASSERT_TRUE(parseSortList("a:0,b:A", &o.sort).isOk());
    ReadOutcome r = readText(content, o);
    if (c.broken.empty()) {
      EXPECT_TRUE(r.status.isOk()) << message(r);
    } else {
      EXPECT_NE(message(r).find("f.csv:" + c.broken), std::string::npos) << message(r);
    }
  }
}

TEST(CsvReaderTest, SortsTheFileCannotHaveAreRefusedAtOpen) {
  // Both sort lists parse, because parsing knows nothing of the file. They can be refused only in
  // open, where the types and names of the columns are known.
  CsvReadOptions o = declared("a:F");
  ASSERT_TRUE(parseSortList("a:A", &o.sort).isOk());
  ReadOutcome r = readText("a\n1\n", o);
  EXPECT_FALSE(r.opened);
  EXPECT_NE(message(r).find("cannot apply to a column of meta-type 'F'"), std::string::npos)
      << message(r);

  CsvReadOptions missing;
  ASSERT_TRUE(parseSortList("b:0", &missing.sort).isOk());
  ReadOutcome m = readText("a\n1\n", missing);
  EXPECT_FALSE(m.opened);
  EXPECT_NE(message(m).find("names the column 'b'"), std::string::npos) << message(m);

  // An accepted sort also reaches the reader's meta, by column index and not by name: 'a:0'
  // becomes column 0 with the order '0'.
  CsvReadOptions ok;
  ASSERT_TRUE(parseSortList("a:0", &ok.sort).isOk());
  CsvFiles files;
  CsvReader reader;
  ASSERT_TRUE(reader.open(files.write("a\n1\n"), ok).isOk());
  ASSERT_EQ(reader.meta().sorts.size(), 1u);
  EXPECT_EQ(reader.meta().sorts[0], SortInfos(0, '0'));
}

TEST(CsvReaderTest, SchemaTexts) {
  std::vector<CsvColumn> columns;
  // The type follows the last colon, so a name may contain colons: "a:b:F" is the column "a:b" of
  // type 'F'. Blanks around an entry are dropped, and columnListText writes the list without them.
  ASSERT_TRUE(parseColumnList(" id:K , a:b:F,label:U", &columns).isOk());
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[1].name, "a:b");
  EXPECT_EQ(columns[1].type, 'F');
  EXPECT_EQ(columnListText(columns), "id:K,a:b:F,label:U");
  EXPECT_FALSE(parseColumnList("id", &columns).isOk());
  EXPECT_FALSE(parseColumnList("id:X", &columns).isOk());
  EXPECT_FALSE(parseColumnList("id:K,", &columns).isOk());
  std::vector<CsvSortKey> keys;
  EXPECT_TRUE(parseSortList("", &keys).isOk());
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(parseSortList("id:X", &keys).isOk());
  // The tab may be given as two characters, a backslash and a t. Other texts of two characters,
  // such as ";;", are refused.
  char sep;
  EXPECT_TRUE(parseSeparator("\\t", &sep).isOk());
  EXPECT_EQ(sep, '\t');
  EXPECT_TRUE(parseSeparator(";", &sep).isOk());
  EXPECT_EQ(sep, ';');
  EXPECT_FALSE(parseSeparator("\"", &sep).isOk());
  EXPECT_FALSE(parseSeparator(";;", &sep).isOk());
  EXPECT_FALSE(parseSeparator("", &sep).isOk());
}

TEST(CsvReaderTest, DecimalFieldsParseAsFromCharsDoes) {
  // The short-decimal fast path must round exactly like the general parser.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 200000; ++n) {
    std::string t;
    if (rng() % 2) t += '-';
    int digits = 1 + static_cast<int>(rng() % 18);
    // The remainder runs from 0 to digits + 1, so `point` runs from -1 to `digits`. For the digits
    // 123 that gives 123, .123, 1.23, 12.3 and 123. with the last point added after the loop. Up
    // to 18 digits are made, more than a double's 53 bits can hold exactly, so numbers that need
    // the careful rounding are covered too.
    int point = static_cast<int>(rng() % (digits + 2)) - 1;  // -1: no point
    for (int i = 0; i < digits; ++i) {
      if (i == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (point == digits) t += '.';
    double fast = 0;
    ASSERT_EQ(parseFField(t.data(), t.size(), &fast), FParse::kOk) << t;
    double slow = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), slow);
    ASSERT_EQ(r.ptr, t.data() + t.size());
    // The bits are compared, not the values, because -0 == 0 would let a lost sign through. A
    // difference in the last place fails as well.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(slow)) << t;
  }
}

TEST(CsvReaderTest, ReadsAPipeWithoutSeekingBack) {
  // Inference replays the sampled rows from the buffer, so a pipe reads like a file.
  CsvFiles files;
  QString path = files.dir() + "/pipe.csv";
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  std::string content = "a,b\n";
  for (int i = 0; i < 3000; ++i) content += std::to_string(i) + ",t" + std::to_string(i) + "\n";
  // Opening one end of a named pipe waits for the other end, so the writer needs a thread of its
  // own; writing first and then reading on this thread would hang.
  std::thread writer([&] {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(content.data(), static_cast<qint64>(content.size()));
  });
  CsvReadOptions o;
  o.bufferSize = 1000;
  o.threads = 3;  // a pipe is read sequentially whatever the setting
  o.chunkBytes = 7;
  ReadOutcome r = readOnce(path, o);  // the pipe can be read once
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(r.status.isOk()) << message(r);
  EXPECT_EQ(r.types, "KU");
  ASSERT_EQ(r.rows.size(), 3000u);
  EXPECT_EQ(r.rows[0], "0|t0");
  EXPECT_EQ(r.rows[2999], "2999|t2999");
}

// --- parallel mode

namespace {

// Reads sequentially, then in parallel at every chunk size from 1 to maxChunk; all must agree.
ReadOutcome readAtEveryChunkSize(const std::string& content, CsvReadOptions o,
                                 std::size_t maxChunk) {
  // The file is written once and read again for each chunk size. The thread count changes with the
  // chunk size as well, from 2 to 4: chunks of 1 byte get 3 threads, of 2 bytes 4 and of 3 bytes
  // 2.
  CsvFiles files;
  QString path = files.write(content);
  o.threads = 1;
  ReadOutcome sequential = readOnce(path, o);
  for (std::size_t chunk = 1; chunk <= maxChunk; ++chunk) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    CsvReadOptions p = o;
    p.threads = 2 + static_cast<int>(chunk % 3);
    p.chunkBytes = chunk;
    expectSameOutcome(sequential, readOnce(path, p));
  }
  return sequential;
}

}  // namespace

TEST(CsvReaderTest, ParallelChunkCutsKeepRecordsWhole) {
  struct Case {
    const char* name;
    std::string content;
    const char* columns;
    bool skip;
    std::vector<std::string> rows;
    std::string error;  // "" or "LINE:COLUMN: reason..."
  } cases[] = {
      {"quoted line breaks across cuts",
       "a,b\n1,\"x\ny\"\n2,\"\n\n\"\n3,\"p\"\"\nq\"\n4,z\n",
       "",
       false,
       {"1|x\ny", "2|\n\n", "3|p\"\nq", "4|z"},
       ""},
      {"CRLF records",
       "a,b\r\n1,x\r\n2,\"y\r\nz\"\r\n3,w\r\n",
       "",
       false,
       {"1|x", "2|y\r\nz", "3|w"},
       ""},
      {"last record without a break", "a\n1\n2\n3", "", false, {"1", "2", "3"}, ""},
      {"blank lines", "a\n1\n\n\n2\n", "", false, {"1", "~", "~", "2"}, ""},
      {"error in a later chunk",
       "a,b\n1,x\n2,y\n3,z\n4,w,extra\n5,v\n",
       "",
       false,
       {"1|x", "2|y", "3|z"},
       "5:5: expected 2 fields, found 3"},
      {"number error after quoted lines", "a:K,b:U\n", "", false, {}, ""},  // replaced below
      {"unclosed quote near the end",
       "a,b\n1,x\n2,y\n3,\"z\n4,w\n",
       "",
       false,
       {"1|x", "2|y"},
       "4:3: the quote opened here is never closed"},
      {"quote inside an unquoted field",
       "a,b\n1,x\n2,y\"\"\n3,z\n",
       "",
       false,
       {"1|x"},
       "3:4: a quote inside an unquoted field"},
      {"skipped lines in later chunks",
       "a,b\n1,x\n2,y,extra\n3,z\n4,\"w\"q\n5,v\n6,\"open\n7,u\n",
       "a:K,b:U",
       true,
       {"1|x", "3|z", "5|v", "7|u"},
       ""},
      {"lone CR in a later chunk",
       "a,b\n1,x\n2,y\n3,z\r4,w\n",
       "",
       false,
       {"1|x", "2|y"},
       "4:4: a carriage return"},
  };
  cases[5] = {"number error after quoted lines",
              "a,b\n1,\"x\ny\"\n2,\"u\nv\"\n3x,w\n",
              "a:K,b:U",
              false,
              {"1|x\ny", "2|u\nv"},
              "6:1: field 1 ('a'): '3x' is not a whole number"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvReadOptions o = declared(c.columns);
    o.skipBadLines = c.skip;
    // Going up to two bytes more than the content puts a cut at each position of the text, also
    // inside quotes and between CR and LF, and ends with chunks that hold the whole file.
    ReadOutcome r = readAtEveryChunkSize(c.content, o, c.content.size() + 2);
    EXPECT_EQ(r.rows, c.rows);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.isOk()) << message(r);
    } else {
      EXPECT_NE(message(r).find("f.csv:" + c.error), std::string::npos) << message(r);
    }
  }
}

TEST(CsvReaderTest, ParallelSortBreakInALaterChunkIsReportedInPlace) {
  CsvReadOptions o = declared("a:K,b:U");
  ASSERT_TRUE(parseSortList("a:0", &o.sort).isOk());
  std::string content = "a,b\n1,\"x\ny\"\n2,b\n3,c\n2,d\n4,e\n";
  ReadOutcome r = readAtEveryChunkSize(content, o, content.size() + 2);
  EXPECT_EQ(r.rows.size(), 3u);
  EXPECT_NE(message(r).find("f.csv:6:1: the row breaks the declared sort: '2'"), std::string::npos)
      << message(r);
}

TEST(CsvReaderTest, ParallelReadOfGeneratedFilesMatchesTheSequentialRead) {
  // Quotes, doubled quotes, line breaks inside quotes, CRLF, UTF-8, numbers and nulls; some
  // files with malformed lines, read with and without skipping them.
  const char* const words[] = {"plain",    "with,comma",        "say \"hi\"", "two\nlines",
                               "cr\r\nlf", "\xC3\xA9t\xC3\xA9", "",           "\xF0\x9F\x98\x80"};
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::string content = "id,amount,label\n";
    std::vector<std::string> expected;
    const int rows = 3000;
    for (int i = 0; i < rows; ++i) {
      std::string word = words[rng() % std::size(words)];
      std::string quoted = "\"";
      // Quotes are doubled as CSV requires. Because the label is quoted in each row, an empty word
      // is an empty text and not a null, while a null amount is written as nothing at all.
      for (char ch : word) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      quoted += "\"";
      const bool null = rng() % 10 == 0;
      std::string amount = null ? "" : std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".5";
      const char* eol = rng() % 2 ? "\n" : "\r\n";
      content += std::to_string(i) + "," + amount + "," + quoted + eol;
      expected.push_back(std::to_string(i) + "|" + (null ? "~" : amount) + "|" + word);
      // The malformed line is not added to `expected`. With 3000 rows the third seed gets six of
      // them, the first after row 499 and the last at the very end of the file.
      if (seed == 3 && i % 500 == 499) content += std::to_string(i) + ",x\"y,z\n";  // malformed
    }
    for (bool skip : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (skip ? ", skipping" : ""));
      CsvFiles files;
      QString path = files.write(content);
      CsvReadOptions o;
      o.skipBadLines = skip;
      o.threads = 1;
      ReadOutcome sequential = readOnce(path, o);
      // For the third seed without skipping, the read stops at the first malformed line and cannot
      // match `expected`. What is left to check is that the parallel reads stop at the same place
      // with the same message and rows.
      if (seed != 3 || skip) {
        ASSERT_TRUE(sequential.status.isOk()) << message(sequential);
        EXPECT_EQ(sequential.rows, expected);
        EXPECT_EQ(sequential.types, "KFU");
      }
      for (std::size_t chunk : {std::size_t{97}, std::size_t{4096}, std::size_t{65536}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        CsvReadOptions p = o;
        p.threads = 4;
        p.chunkBytes = chunk;
        expectSameOutcome(sequential, readOnce(path, p));
        for (std::size_t piece : {std::size_t{100}, std::size_t{1} << 20}) {
          SCOPED_TRACE("in pieces of " + std::to_string(piece) + " bytes");
          expectSameOutcome(sequential, sameLinesWhereKnown(readOnce(path, p, piece), sequential));
        }
      }
    }
  }
}

TEST(CsvReaderTest, BlocksAreCutPerInstanceAsTheEngineCutsThem) {
  // Blocks laid out and cut by the parsers (and, for the chunks parsed before the layout was
  // set, by the reader) hold every row once, in file order, each part the rows of its hash.
  std::mt19937 rng(7);
  std::string content = "id,code,amount\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string code = rng() % 9 == 0 ? std::string() : "c" + std::to_string(rng() % 40);
    content += std::to_string(i) + "," + code + "," + std::to_string(rng() % 100) + ".25\n";
    expected.push_back(std::to_string(i) + "|" + (code.empty() ? "~" : code));
  }
  CsvFiles files;
  const QString path = files.write(content);
  for (std::size_t blockBytes : {std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE("blocks of " + std::to_string(blockBytes) + " bytes");
    CsvReadOptions o;
    o.threads = 3;
    o.chunkBytes = 2048;
    o.blockBytes = blockBytes;
    CsvReader reader;
    ASSERT_TRUE(reader.open(path, o).isOk());
    // The meta is shared by pointer and the blocks are compared with this very pointer later, so a
    // block that kept the reader's own layout would be noticed.
    auto meta = std::make_shared<const RowMeta>(reader.meta());
    // The first cut spreads the rows over three parts by the hash of column 1, the code. The
    // second names no column, so its `byHash` stays empty and the whole block serves that target.
    const std::vector<RoutedCut> cuts = {RoutedCut{1, 3}, RoutedCut{-1, 2}};
    std::vector<std::string> rows;
    auto text = [&](char* const* row) {
      return cellText('K', row[0]) + "|" + cellText('U', row[1]);
    };
    bool got = false;
    ASSERT_TRUE(reader.next(&got).isOk());  // the first row one by one, as ReadCSV does
    ASSERT_TRUE(got);
    rows.push_back(cellText('K', reader.values()[0]) + "|" + cellText('U', reader.values()[1]));
    // By now the parsers may have finished some chunks without knowing the cuts. The reader has to
    // cut those itself, and the checks below make no difference between the two kinds.
    reader.setBlockLayout(meta, cuts);
    PreparedBlock prepared;
    int blocks = 0;
    while (reader.nextBlock(&prepared)) {
      ++blocks;
      RowBlock& block = *prepared.block;
      EXPECT_EQ(block.meta(), meta);
      ASSERT_EQ(prepared.parts.size(), cuts.size());
      EXPECT_TRUE(prepared.parts[1].byHash.empty()) << "whole blocks for an unpartitioned target";
      const auto& byHash = prepared.parts[0].byHash;
      ASSERT_EQ(byHash.size(), 3u);
      // A cursor for each part. Going through the block in order, each row must be the next unread
      // row of the part h % 3, which shows that the parts keep the file order. At the end each
      // cursor must equal the part's row count, so a part holds no extra rows; a part without rows
      // may be a null pointer.
      std::vector<int> next(3, 0);
      for (int r = 0; r < block.rowCount(); ++r) {
        rows.push_back(text(block.row(r)));
        const std::uint64_t h = partitionHash('U', block.row(r)[1]);
        if (r == 0) {
          EXPECT_EQ(prepared.parts[0].firstHash, h);
        }
        const auto& part = byHash[h % 3];
        ASSERT_TRUE(part);
        ASSERT_LT(next[h % 3], part->rowCount());
        EXPECT_EQ(part->row(next[h % 3]++)[0], block.row(r)[0]) << "row " << r;
      }
      for (int b = 0; b < 3; ++b)
        EXPECT_EQ(next[b], byHash[b] ? byHash[b]->rowCount() : 0) << "part " << b;
    }
    EXPECT_GT(blocks, 3);
    // nextBlock may stop before the file ends, so the remaining rows are fetched with next(). The
    // comparison with `expected` then shows that the change between the two ways of reading
    // neither loses nor repeats a row.
    for (;;) {
      ASSERT_TRUE(reader.next(&got).isOk());
      if (!got) break;
      rows.push_back(cellText('K', reader.values()[0]) + "|" + cellText('U', reader.values()[1]));
    }
    EXPECT_EQ(rows, expected);
  }
}

TEST(CsvReaderTest, BlockPoolReusesTheMemoryOfBlocksLetGoUpToItsLimit) {
  // The parsers' blocks come from a pool: a block let go gives its memory to the next one.
  auto pool = std::make_shared<RowBlockPool>(4096, 2);
  std::vector<std::shared_ptr<RowBlock>> blocks;
  std::vector<const char*> memory;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(pool->make(2, nullptr, 10));
    memory.push_back(blocks.back()->data());
  }
  char k[4], f[8];
  writeK(k, 7);
  writeF(f, 2.5);
  // A row is added in two steps: rowSpace gives room for its bytes, here 4 for the 'K' and 8 for
  // the 'F', and commitRow records the column pointers into that room and counts the row. After
  // these 12 bytes at most 4084 of the 4096 are left, so a further request for 4096 must return
  // null.
  char* at = blocks[0]->rowSpace(12);
  ASSERT_NE(at, nullptr);
  std::memcpy(at, k, 4);
  std::memcpy(at + 4, f, 8);
  char* cols[2] = {at, at + 4};
  blocks[0]->commitRow(cols, 12);
  EXPECT_EQ(blocks[0]->rowCount(), 1);
  EXPECT_EQ(readK(blocks[0]->row(0)[0]), 7u);
  EXPECT_EQ(blocks[0]->rowSpace(4096), nullptr) << "more than the room left";
  EXPECT_EQ(pool->kept(), 0u);
  std::weak_ptr<RowBlockPool> alive = pool;
  pool.reset();
  ASSERT_FALSE(alive.expired()) << "the blocks hold their pool";
  // The pool has to be locked again before the blocks are cleared. They hold the last references
  // to it, so it would otherwise be destroyed with them and there would be nothing to inspect.
  pool = alive.lock();
  blocks.clear();
  EXPECT_EQ(pool->kept(), 4u) << "two value buffers and two pointer arrays, the third freed";
  // The new block takes one value buffer and one pointer array, which brings the four kept pieces
  // down to two. It must show no trace of the old row or of the old column count. Which buffer it
  // gets is left open, so its address is looked for among all three.
  std::shared_ptr<RowBlock> again = pool->make(3, nullptr, 1);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(again->dataBytes(), 0u);
  EXPECT_EQ(again->columnCount(), 3);
  EXPECT_NE(std::find(memory.begin(), memory.end(), again->data()), memory.end());
  EXPECT_EQ(pool->kept(), 2u);
}

TEST(CsvReaderTest, ParallelReaderStopsCleanlyWhenClosedEarly) {
  std::string content = "a,b\n";
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + ",t\n";
  CsvFiles files;
  QString path = files.write(content);
  // Closing is tried before the first row, just after it and in the middle of the file, at 5000 of
  // 20000 rows, so the workers can be at different stages when they are told to stop.
  for (int read : {0, 1, 5000}) {
    SCOPED_TRACE(read);
    CsvReadOptions o;
    o.threads = 3;
    o.chunkBytes = 512;
    CsvReader reader;
    ASSERT_TRUE(reader.open(path, o).isOk());
    for (int i = 0; i < read; ++i) {
      bool got = false;
      ASSERT_TRUE(reader.next(&got).isOk());
      ASSERT_TRUE(got);
      EXPECT_EQ(readK(reader.values()[0]), static_cast<std::uint32_t>(i));
      EXPECT_EQ(reader.rowLine(), i + 2);
    }
    reader.close();  // joins the workers with chunks still in flight
  }
}

// A parallel read whose threads cannot all start (the system out of them) reads the file by
// itself instead, with the same outcome: the threads that did start are stopped, and the input
// is untouched (the thread that reads it starts last).
TEST(CsvReaderTest, AParallelReadWithoutItsThreadsReadsAlone) {
  std::string content = "k,t\n";
  std::mt19937 random(11);
  for (int i = 0; i < 500; ++i)
    content += std::to_string(random() % 1000) + ",\"a\"\"" + std::to_string(random()) + "\"\n";
  CsvFiles files;
  const QString path = files.write(content);
  CsvReadOptions o;
  o.threads = 1;
  const ReadOutcome sequential = readOnce(path, o);
  o.threads = 3;
  o.chunkBytes = 64;
  // A failure set for a start that is never reached leaves the read undisturbed but lets the
  // starts be counted. That count then bounds the loop below.
  faults::failThreadStart(1 << 30);
  expectSameOutcome(sequential, readOnce(path, o));
  const int starts = faults::threadStarts();
  EXPECT_GE(starts, 4);  // three parsers and the splitter
  // The loop moves the failure through the start-up: at 1 no thread comes up, and at the last
  // value only the final one is missing while the others have to be stopped again.
  for (int nth = 1; nth <= starts; ++nth) {
    SCOPED_TRACE("thread " + std::to_string(nth) + " fails");
    faults::failThreadStart(nth, /*sticky=*/true);
    expectSameOutcome(sequential, readOnce(path, o));
  }
  // The setting outlives this test, so it is cleared for the tests that run after it. The checks
  // above are of the EXPECT kind or sit in helper functions, so a mismatch does not skip this
  // line.
  faults::failThreadStart(0);
}

// A parallel read whose splitter or parser runs out of memory on a chunk throws std::bad_alloc
// on the reader's own thread, after the rows before that chunk, in both the row and the block
// read; the threads stop when the reader is closed.
TEST(CsvReaderTest, AParallelReadThatRunsOutOfMemoryThrowsOnTheReadersThread) {
  std::string content = "k,t\n";
  for (int i = 0; i < 1000; ++i) content += std::to_string(i) + ",text " + std::to_string(i) + "\n";
  CsvFiles files;
  const QString path = files.write(content);
  CsvReadOptions o;
  o.threads = 3;
  o.inferRows = 50;  // the rows after the sample are read in parallel
  o.bufferSize = 1024;
  o.chunkBytes = 512;
  // Reads on until the end or a throw; the rows read before.
  auto readUntilThrown = [&](std::size_t blockBytes, bool* threw) {
    // The reader is opened outside the try block, so a std::bad_alloc from open itself would not
    // be taken for the expected one from reading.
    CsvReader reader;
    CsvReadOptions options = o;
    if (blockBytes > 0) options.blockBytes = blockBytes;
    EXPECT_TRUE(reader.open(path, options).isOk());
    int rows = 0;
    *threw = false;
    try {
      for (;;) {
        PreparedBlock piece;
        // When no block is ready, the loop falls through to next(), which delivers a single row,
        // reports the end or throws. Both ways add to the same counter, and as the ids equal the
        // row numbers, a single row also confirms the count of the blocks before it.
        if (blockBytes > 0 && reader.nextBlock(&piece)) {
          rows += piece.block->rowCount();
          continue;
        }
        bool got = false;
        EXPECT_TRUE(reader.next(&got).isOk());
        if (!got) break;
        EXPECT_EQ(readK(reader.values()[0]), static_cast<std::uint32_t>(rows));
        ++rows;
      }
    } catch (const std::bad_alloc&) {
      *threw = true;
    }
    reader.close();
    return rows;
  };
  for (std::size_t blockBytes : {std::size_t{0}, std::size_t{512}}) {
    SCOPED_TRACE(blockBytes);
    bool threw = false;
    // This first run uses a job number out of reach, so nothing fails: it proves that the read
    // gives its 1000 rows and counts the jobs, each of which is then made to fail in its turn.
    faults::failWorkerJob(1 << 30);
    ASSERT_EQ(readUntilThrown(blockBytes, &threw), 1000);
    const int jobs = faults::workerJobs();
    ASSERT_GE(jobs, 20);  // a check by the splitter and one by a parser per chunk
    for (int nth = 1; nth <= jobs; ++nth) {
      SCOPED_TRACE("job " + std::to_string(nth));
      faults::failWorkerJob(nth);
      const int rows = readUntilThrown(blockBytes, &threw);
      // The fault is turned off before the checks, so the early return below does not leave it
      // armed for later tests.
      faults::failWorkerJob(0);
      EXPECT_TRUE(threw);
      // The rows of the failing chunk may not be delivered, so the count stays below 1000 even
      // when the last job fails. The ids checked in readUntilThrown show that the rows before it
      // came in order.
      EXPECT_LT(rows, 1000);
      // One broken job number tends to break many others, so the test stops at the first failure
      // and does not repeat it for the remaining ones.
      if (HasFailure()) return;
    }
  }
}
