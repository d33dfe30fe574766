// ActionCRC and ActionMD5: selections, the digest records (against known digests and an
// independent record writer), every CRC mode, errors and parallel runs.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <random>

#include "actions/text/ActionCRC.h"
#include "actions/text/ActionMD5.h"
#include "host/api/ColumnValue.h"
#include "storage/PackedRowLayout.h"
#include "tests/harness/ActionHarness.h"

using harness::Box;
using harness::Result;
using harness::Table;

namespace {

template <class Action>
Result run(const QString& xml, const std::vector<Table>& inputs) {
  Box box = Box::make<Action>(xml);
  return box.run(inputs);
}

// The actions append their result after the input columns, so the last column is the one to read.
QString lastColumn(const Result& r, int row) {
  const harness::PinOutput& pin = r.pin(0);
  return pin.u(row, pin.meta.columnCount() - 1);
}

// Without padding a 16-byte MD5 digest takes 22 characters and a 32-byte SHA-256 digest takes 43.
QString base64Url(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The digest input written out by hand from the encodings: K bytes, F bytes, whole U values.
QByteArray record(const harness::PinOutput& in, int row, const QList<int>& columns, bool zeros) {
  // Three buffers regroup the values by type. Columns typed U, K, F are therefore written as K, F,
  // U, while the order within one type follows the list of columns.
  QByteArray k, f, u;
  int texts = 0;
  for (int c : columns) {
    const char type = in.meta.metas[c].type;
    const std::string& v = in.values[row][c];
    QByteArray bytes(v.data(), static_cast<int>(v.size()));
    if (type == 'K')
      k += bytes;
    else if (type == 'F')
      f += bytes;
    else {
      // The zero goes before every text but the first. A null text counts as well, so its place
      // between its neighbours is kept.
      if (zeros && texts++ > 0) u += '\0';
      u += bytes;
    }
  }
  return k + f + u;
}

// The default ActionMD5 and ActionCRC cases digest the same three columns but differ, because only
// ActionMD5 separates s from x. With a single text there is nothing to separate, and both give the
// same digest. Naming s before k does not matter for the bytes, as numbers go first.
TEST(FingerprintTest, KnownDigests) {
  // 6382177 is the bytes "abc\0"; "hi" is 0x83 'h' 0 'i' 0; "x" is 0x82 'x' 0.
  const Table t("k:K,s:U,x:U", {"6382177,hi,x"});
  struct Case {
    const char* name;
    QString xml;
    bool md5;
    const char* expected;
  } cases[] = {
      {"MD5, one K", "<ActionMD5 minusMode='0'><i>k</i></ActionMD5>", true,
       "u0ov7itQRhJBt4qQN5Kv5Q"},
      {"MD5, K and a text", "<ActionMD5 minusMode='0'><i>s</i><i>k</i></ActionMD5>", true,
       "YGR45P6siFJcaXx7h6COaQ"},
      {"ActionMD5 puts a zero byte between texts", "<ActionMD5/>", true, "3tQhwFATrn0jiH-xHVJJ5g"},
      {"ActionCRC mode 0 does not", "<ActionCRC/>", false, "4ViCfMSG-sh5yUrBVQlRVg"},
      {"ActionCRC mode 0 equals ActionMD5 with one text",
       "<ActionCRC minusMode='0'><i>s</i><i>k</i></ActionCRC>", false, "YGR45P6siFJcaXx7h6COaQ"},
      {"SHA-256", "<ActionCRC mode='1' minusMode='0'><i>s</i><i>k</i></ActionCRC>", false,
       "UENKszfwPar5ai6KrTUTjszRLT-AVFznCabEH2Cx_5Q"},
      {"key text", "<ActionCRC mode='2' minusMode='0'><i>s</i><i>k</i></ActionCRC>", false,
       "YWJhAAhi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = c.md5 ? run<ActionMD5>(c.xml, {t}) : run<ActionCRC>(c.xml, {t});
    ASSERT_FALSE(r.hasError) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(lastColumn(r, 0), c.expected);
  }
}

// Mode 2 gives readable text instead of a digest: the raw bytes of the numbers in base64url, then
// the texts. A K takes four bytes with the lowest first, so 2 is 02 00 00 00, and a null F is
// eight bytes of 0xff. Four texts always have three separators between them, which is why x, null,
// empty, y gives x, three tabs and y.
TEST(FingerprintTest, KeyTextAndCompressedForms) {
  struct Case {
    const char* name;
    const char* header;
    const char* row;
    QString expected;
  } cases[] = {
      {"texts joined by TAB, null and empty keep their separator", "a:U,b:U,c:U,d:U",
       "x,\\N,\"\",y", "x\t\t\ty"},
      {"numbers only", "k:K,f:F", "1,\\N",
       base64Url(QByteArray("\x01\0\0\0", 4) + QByteArray(8, '\xff'))},
      {"no text at the start", "s:U,k:K", "ab,2", base64Url(QByteArray("\x02\0\0\0", 4)) + "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run<ActionCRC>("<ActionCRC mode='2'/>", {Table(c.header, {c.row})});
    EXPECT_EQ(lastColumn(r, 0), c.expected);
  }
  // The separator is given as a character code; 44 is the comma.
  Result sep = run<ActionCRC>("<ActionCRC mode='2' sep='44'/>", {Table("a:U,b:U", {"p,q"})});
  EXPECT_EQ(lastColumn(sep, 0), "p,q");

  // Mode 3: qCompress of the packed record, read back with qUncompress.
  const Table t("k:K,s:U,f:F", {"7,\"long text long text long text\",1.5", "\\N,\\N,\\N"});
  // Unlike a digest, this form can be turned back into the record, so the bytes themselves can be
  // compared. The second row is all null and checks that nulls are stored too.
  Result r = run<ActionCRC>("<ActionCRC mode='3' name='z'/>", {t});
  ASSERT_EQ(r.pin(0).rowCount(), 2);
  EXPECT_EQ(r.pin(0).header(), "k:K,s:U,f:F,z:U");
  for (int row = 0; row < 2; ++row) {
    const QByteArray packed =
        QByteArray::fromBase64(lastColumn(r, row).toLatin1(), QByteArray::Base64UrlEncoding);
    // The column list stops at 2 so that z, the result itself, is left out of the record.
    EXPECT_EQ(qUncompress(packed), record(r.pin(0), row, {0, 1, 2}, false));
  }
}

TEST(FingerprintTest, SelectionOrderAndMessages) {
  const Table t("a:U,b:K,c:U", {"x,1,y"});
  // Named columns, last to first, then pin 1; c named twice is taken once.
  Result named = run<ActionCRC>("<ActionCRC minusMode='0' mode='2'><i>a</i><i>c</i></ActionCRC>",
                                {t, Table("n:U", {" c ", "b", "\"\""})});
  // The names on pin 1 are trimmed and the empty one is ignored. Taking c before a gives "y", tab,
  // "x", and the bytes of b still lead because it is a number.
  EXPECT_EQ(lastColumn(named, 0), base64Url(QByteArray("\x01\0\0\0", 4)) + "y\tx");
  // minusMode: every column but the named ones, in column order.
  Result minus = run<ActionCRC>("<ActionCRC mode='2'><i>b</i></ActionCRC>", {t});
  EXPECT_EQ(lastColumn(minus, 0), "x\ty");
  EXPECT_EQ(minus.pin(0).header(), "a:U,b:K,c:U,crc:U");

  // With noError a missing column is passed over, but a selection that ends up empty is still an
  // error. In the MD5 warning case the missing zz was only to be excluded, so all three columns
  // remain and the row comes through.
  struct Case {
    const char* name;
    QString xml;
    bool md5;
    QString message;
    bool error;
  } cases[] = {
      {"CRC missing", "<ActionCRC minusMode='0'><i>zz</i></ActionCRC>", false,
       "An error occurred while initializing the 'CRCAction': The column 'zz' is missing on "
       "input pin 0.",
       true},
      {"CRC missing, noError, nothing left",
       "<ActionCRC minusMode='0' noError='1'><i>zz</i></ActionCRC>", false,
       "An error occurred while initializing the 'ActionCRC': No columns to compute the CRC?",
       true},
      {"MD5 missing", "<ActionMD5 minusMode='0'><i>zz</i></ActionMD5>", true,
       "An error occurred while initializing the 'MD5Action':\nThe column 'zz' is missing on "
       "input pin 0.",
       true},
      {"MD5 nothing left", "<ActionMD5><i>a</i><i>b</i><i>c</i></ActionMD5>", true,
       "An error occurred while initializing the 'ActionMD5'\nNo columns to compute MD5?\n", true},
      {"MD5 noError warns", "<ActionMD5 noError='1'><i>zz</i></ActionMD5>", true,
       "Warning in 'MD5Action':\nThe column 'zz' is missing on input pin 0.", false},
      {"dynamic mode out of range", "<ActionCRC modeFixed='0' dynamicMode='4'/>", false,
       "Error: Dynamic mode should be a number between 0 and 3", true},
      {"dynamic mode not a number", "<ActionCRC modeFixed='0' dynamicMode='x'/>", false,
       "Error: Dynamic mode should be a number between 0 and 3", true},
      {"fixed mode out of range", "<ActionCRC mode='7'/>", false,
       "ERROR in 'ActionCRC': mode='7' is not a number between 0 and 3.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = c.md5 ? run<ActionMD5>(c.xml, {t}) : run<ActionCRC>(c.xml, {t});
    EXPECT_EQ(r.hasError != 0, c.error);
    // Errors are expected under 1 and warnings under 2. An error leaves no rows, while a warning
    // keeps the single input row.
    EXPECT_TRUE(r.logged(c.error ? 1 : 2, c.message)) << r.logTexts().join("|").toStdString();
    EXPECT_EQ(r.pin(0).rowCount(), c.error ? 0 : 1);
  }
  Box dynamic = Box::make<ActionCRC>("<ActionCRC modeFixed='0' dynamicMode='${M}'/>");
  dynamic.setVariable("M", "1");
  // The variable selects mode 1, SHA-256, whose digest takes 43 characters; mode 0 would give 22.
  EXPECT_EQ(lastColumn(dynamic.run({t}), 0).size(), 43);
}

// Digests of random rows against the library on records written by hand and by the packed
// layout; one instance and four give the same rows.
TEST(FingerprintTest, RandomRowsAgainstTheLibrary) {
  std::mt19937 rng(17);
  Table t("id:K,a:U,f:F,b:U");
  for (int i = 0; i < 500; ++i) {
    QString a, b;
    // Code points run from 0x41 to 0x3c4, so the encoding sees letters inside and outside ASCII
    // and Latin-1. Starting at 0x41 also keeps out the double quote, 0x22, which would end the
    // quoted field early.
    for (int n = rng() % 70; n > 0; --n) a += QChar(static_cast<char16_t>(0x41 + rng() % 900));
    for (int n = rng() % 3; n > 0; --n) b += "z";
    t.addRow(QString("%1,\"%2\",%3,%4")
                 .arg(i)
                 .arg(a)
                 .arg(rng() % 1000 / 8.0)
                 .arg(rng() % 5 == 0 ? "\\N" : b));
  }
  Result md5 = run<ActionMD5>("<ActionMD5/>", {t});
  Result crc = run<ActionCRC>("<ActionCRC/>", {t});
  Result sha = run<ActionCRC>("<ActionCRC mode='1'/>", {t});
  ASSERT_EQ(md5.pin(0).rowCount(), 500);
  for (int row = 0; row < 500; ++row) {
    // The two actions need different records of the same row: with zero bytes between the texts
    // for ActionMD5 and without for ActionCRC.
    const QByteArray withZeros = record(md5.pin(0), row, {0, 1, 2, 3}, true);
    const QByteArray packed = record(crc.pin(0), row, {0, 1, 2, 3}, false);
    EXPECT_EQ(lastColumn(md5, row),
              base64Url(QCryptographicHash::hash(withZeros, QCryptographicHash::Md5)));
    EXPECT_EQ(lastColumn(crc, row),
              base64Url(QCryptographicHash::hash(packed, QCryptographicHash::Md5)));
    EXPECT_EQ(lastColumn(sha, row),
              base64Url(QCryptographicHash::hash(packed, QCryptographicHash::Sha256)));
  }
  Box box = Box::make<ActionMD5>("<ActionMD5/>");
  Result four = box.runParallel({t}, 4, "id");
  // Rows are spread over four instances, so they are compared without regard to order.
  EXPECT_TRUE(harness::sameRowMultiset(four.rowsOfAllInstances(0), md5.pin(0).rows));
}

// Two K columns lie apart with a U and an F around them, so the layout has to gather them. The
// numbers take 4 + 4 + 8 = 16 bytes before the first text.
TEST(FingerprintTest, RecordEqualsThePackedLayout) {
  const Table t("u:U,k:K,f:F,k2:K,v:U", {"ab,1,2.5,3,\\N", "\"\",\\N,\\N,4,cd"});
  Result r = run<ActionCRC>("<ActionCRC mode='3'/>", {t});
  // The same bytes as PackedRowLayout::initAll and pack over the input row.
  for (int row = 0; row < 2; ++row) {
    const QByteArray packed = qUncompress(
        QByteArray::fromBase64(lastColumn(r, row).toLatin1(), QByteArray::Base64UrlEncoding));
    const harness::PinOutput& out = r.pin(0);
    std::vector<char*> cols;
    // The pointers lead into the output held by r, which must stay alive until the row is packed.
    for (int c = 0; c < 5; ++c) cols.push_back(const_cast<char*>(out.value(row, c)));
    kestrilo::PackedRowLayout layout;
    RowMeta inputMeta = out.meta;
    // Cutting the description to five columns removes the appended result, which was not part of
    // the packed row.
    inputMeta.resize(5);
    OneRow described(&inputMeta);
    described.bindColumns(cols.data(), 5);
    layout.initAll(described);
    // The buffer is sized for this very row before pack writes into it, since texts make the size
    // differ from row to row.
    QByteArray bytes(layout.packedSize(described), '\0');
    layout.pack(described, bytes.data());
    EXPECT_EQ(packed, bytes);
  }
}

TEST(FingerprintTest, SavesAndEmptyInput) {
  const QString crc =
      "<ActionCRC version='2.08' minusMode='0' noError='1' name='h' mode='2' modeFixed='0' "
      "dynamicMode='${M}' sep='44'>\n<i>a</i><i>b</i></ActionCRC>\n";
  // The text must come back exactly, including ${M}, which is saved as written and not expanded.
  EXPECT_EQ(Box::make<ActionCRC>(crc).saved(), crc);
  const QString md5 = "<ActionMD5 version='2.08' minusMode='0' name='x'>\n<i>a</i></ActionMD5>\n";
  EXPECT_EQ(Box::make<ActionMD5>(md5).saved(), md5);
  // A table without rows leaves the output undescribed, and that is not an error.
  Result r = run<ActionMD5>("<ActionMD5/>", {Table("a:U")});
  EXPECT_FALSE(r.pin(0).described);
  EXPECT_FALSE(r.hasError);
}

}  // namespace
