// CsvRowFormat::appendRow against a plain model of the field forms, on generated rows: texts
// of every length around the formatter's word sizes, with characters that need quoting, that
// need more than one UTF-8 byte or sit at the edges of those ranges, texts that look like
// numbers, unpaired surrogates; numbers through the general routines.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/MetaInfo.h"
#include "host/api/NumberText.h"
#include "host/csv/CsvNumbers.h"
#include "host/csv/CsvRowFormat.h"

using namespace kestrilo;
using namespace kestrilo::csv;

namespace {

// The field of one text as the writer must give it: UTF-8, quoted when it holds the separator,
// a quote, CR or LF, starts with a byte-order mark, is empty, or would read back as a number;
// quotes doubled. False for an unpaired surrogate.
bool modelText(const std::u16string& t, char separator, std::string* field) {
  // The text is encoded in full before quoting is decided, and the field is assigned after that,
  // so a false return leaves the caller's string as it was.
  std::string bytes;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const unsigned c = t[i];
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (c < 0x800) {
      bytes += static_cast<char>(0xC0 | (c >> 6));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (c > 0xDBFF || i + 1 == t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF) return false;
      // Joins the two halves: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // whose bytes below come out as F0 9F 98 80.
      const unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00u);
      bytes += static_cast<char>(0xF0 | (cp >> 18));
      bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (cp & 0x3F));
      // The low half is used up here; visited on its own in the next turn it would be refused as
      // unpaired.
      ++i;
    } else {
      bytes += static_cast<char>(0xE0 | (c >> 12));
      bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  bool quote = t.empty() || t[0] == 0xFEFF;
  // Looking at bytes instead of characters is enough, because each byte of a multi-byte UTF-8
  // sequence is 0x80 or above and cannot equal an ASCII separator, quote or line break.
  for (char c : bytes) quote = quote || c == separator || c == '"' || c == '\r' || c == '\n';
  quote = quote || classifyField(bytes.data(), bytes.size()) != FieldKind::kText;
  if (!quote) {
    *field = bytes;
    return true;
  }
  *field = "\"";
  for (char c : bytes) {
    *field += c;
    if (c == '"') *field += '"';
  }
  *field += '"';
  return true;
}

// Returns one of three kinds of text: empty, a ready-made number look-alike, or a mix built
// character by character. It may hold unpaired surrogates, which the caller learns from modelText.
std::u16string randomText(std::mt19937_64& rng, char separator) {
  // Lengths around 4 and 8 code units and their multiples, some long.
  int length = static_cast<int>(rng() % 20);
  if (rng() % 10 == 0) length = 20 + static_cast<int>(rng() % 60);
  if (rng() % 12 == 0) return u"";
  static const char16_t* const numbers[] = {
      u"12",  u"-3.5", u"1e5", u"inf", u"nan",        u"-inf",
      u"007", u".5",   u"-",   u"12a", u"4294967295", u"1.7976931348623157e308"};
  if (rng() % 15 == 0) return numbers[rng() % (sizeof numbers / sizeof numbers[0])];
  static const char16_t odd[] = {0x7F,   0x80,   0xFF,   0x100,  0x7FF,  0x800,  0xFEFF,
                                 0xFF80, 0xFFFF, 0xD83D, 0xDE00, 0x00E9, 0x20AC, 0x4E2D,
                                 u'\t',  u'\0',  u' ',   u'"',   u'\r',  u'\n'};
  std::u16string t;
  // Two texts in three get 1000, which switches odd characters off; the others get 0 to 7, which
  // makes each character odd with a chance of 1 to 8 percent.
  const int oddOne = rng() % 3 == 0 ? static_cast<int>(rng() % 8) : 1000;  // how often
  for (int i = 0; i < length; ++i) {
    if (oddOne < 1000 && static_cast<int>(rng() % 100) < oddOne + 1) {
      // The range is two larger than the table: the first extra index stands for the separator in
      // use, the second for a whole surrogate pair.
      const int pick = static_cast<int>(rng() % (sizeof odd / sizeof odd[0] + 2));
      if (pick == sizeof odd / sizeof odd[0]) {
        t += static_cast<char16_t>(separator);
      } else if (pick == sizeof odd / sizeof odd[0] + 1) {
        t += char16_t(0xD83D);  // a whole surrogate pair
        t += static_cast<char16_t>(0xDE00 + rng() % 64);
      } else {
        t += odd[pick];
      }
    } else {
      static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789.-_;,|/";
      char c = plain[rng() % (sizeof plain - 1)];
      // Keeps the separator out of the plain characters, so that it enters a text through the odd
      // branch and plain texts mostly go unquoted.
      if (c == separator) c = 'q';
      t += static_cast<char16_t>(c);
    }
  }
  return t;
}

// A value in the form the formatter takes, next to the field expected for it. A null has an empty
// field with bad left false.
struct Value {
  std::string encoded;
  std::string field;  // the model's text; empty and `bad` for an unpaired surrogate
  bool bad = false;
};

Value randomValue(std::mt19937_64& rng, char type, char separator) {
  Value v;
  char buf[48];
  if (type == 'K') {
    v.encoded.resize(4);
    // The shift of 32 to 63 leaves between 32 bits and 1 bit, so that numbers of every digit count
    // turn up and not mainly ten-digit ones.
    const std::uint32_t k =
        rng() % 9 == 0 ? kNullK : static_cast<std::uint32_t>(rng() >> (32 + rng() % 32));
    writeK(v.encoded.data(), k);
    if (k != kNullK) v.field.assign(buf, static_cast<std::size_t>(writeUnsigned(buf, k)));
    return v;
  }
  if (type == 'F') {
    v.encoded.resize(8);
    if (rng() % 9 == 0) {
      writeF(v.encoded.data(), nullF());
      return v;
    }
    // Half of the numbers have at most two decimals between -1000 and 1000; the other half are
    // arbitrary bit patterns, with NaNs and infinities among them. The cast to a signed type comes
    // before the subtraction, which would otherwise wrap around.
    const double d =
        rng() % 2 ? static_cast<double>(static_cast<std::int64_t>(rng() % 200001) - 100000) / 100
                  : std::bit_cast<double>(rng());
    writeF(v.encoded.data(), d);
    v.field.assign(buf, static_cast<std::size_t>(writeShortestDouble(buf, d)));
    return v;
  }
  if (rng() % 9 == 0) {
    // A null text is this single byte and gives a bare empty field, whereas an empty text gives
    // two quotes.
    v.encoded.assign(1, static_cast<char>(kNullU));
    return v;
  }
  const std::u16string t = randomText(rng, separator);
  v.encoded.resize(static_cast<std::size_t>(encodedTextSize(static_cast<int>(t.size()))));
  writeText(v.encoded.data(), t.data(), static_cast<int>(t.size()));
  v.bad = !modelText(t, separator, &v.field);
  return v;
}

}  // namespace

TEST(CsvRowFormatTest, RowsAreTheModelsFields) {
  struct Case {
    char separator;
    const char* types;
  } cases[] = {{',', "KFUUU"}, {';', "UUUUUUUU"}, {'\t', "UFKU"}, {'|', "U"}, {' ', "UUKF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.separator);
    // The seed depends on the separator alone, so a failing row number can be reproduced by
    // running the test again.
    std::mt19937_64 rng(static_cast<std::uint64_t>(c.separator) * 977);
    RowMeta meta;
    const int n = static_cast<int>(std::string(c.types).size());
    meta.resize(n);
    for (int i = 0; i < n; ++i) meta.metas[i] = MetaInfo(c.types[i], -1);
    CsvRowFormat format;
    format.init(c.separator, "model.csv");
    format.setTypes(meta);
    CsvBytes out;
    int failures = 0;
    // Rows count from 1. Five failures end the case, so a broken formatter does not print
    // thousands of messages.
    for (int row = 1; row <= 20000 && failures < 5; ++row) {
      std::vector<Value> values;
      std::vector<const char*> pointers;
      std::string expected;
      bool bad = false;
      for (int i = 0; i < n; ++i) values.push_back(randomValue(rng, c.types[i], c.separator));
      for (int i = 0; i < n; ++i) {
        // Pointers are taken after all values are in the vector: a short string keeps its
        // characters inside the object, so growth of the vector would move them and leave earlier
        // pointers dangling.
        pointers.push_back(values[i].encoded.data());
        if (i > 0) expected += c.separator;
        expected += values[i].field;
        bad = bad || values[i].bad;
      }
      expected += '\n';
      // Rows pile up in one buffer. This mark tells where the new row begins, and a refused row
      // must leave the buffer's end exactly here.
      const std::size_t before = out.used;
      const Status status = format.appendRow(pointers.data(), row, &out);
      if (bad) {
        EXPECT_FALSE(status.isOk()) << "row " << row;
        EXPECT_EQ(out.used, before) << "row " << row;
        failures += status.isOk() ? 1 : 0;
        continue;
      }
      ASSERT_TRUE(status.isOk()) << status.message().toStdString();
      const std::string got(out.data.data() + before, out.used - before);
      if (got != expected) {
        ++failures;
        ADD_FAILURE() << "row " << row << ": '" << got << "' instead of '" << expected << "'";
      }
      // Starts the buffer over after a mebibyte to bound its size; the mark is taken afresh for
      // each row, so nothing refers to the old content.
      if (out.used > (1u << 20)) out.used = 0;
    }
  }
}
