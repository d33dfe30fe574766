// Text actions run end to end through the kestrilo command, outputs against models computed
// here: a value map from a table, a pattern rule and an MD5 digest, with parallel instances;
// the graph document's version choosing ColumnRename's lookup; bad patterns stopping runs.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QHash>
#include <QSet>
#include <cstring>
#include <random>

#include "tests/cli/KestriloProcess.h"

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

namespace {

// The bytes of a text value inside a record: one length byte, then the UTF-16 units in the
// machine's byte order. The length byte is 0x80 plus the size plus one, so "c5" gives 0x83 and
// four more bytes. One byte holds this up to 126 units, which the short texts here stay well
// below.
QByteArray encodedText(const QString& s) {
  QByteArray bytes(1, static_cast<char>(0x80 + s.size() + 1));
  bytes.append(reinterpret_cast<const char*>(s.utf16()), 2 * s.size());
  return bytes;
}

// A digest of 16 bytes becomes 22 characters: the URL form of Base64 without the padding at its
// end.
QString md5Text(const QByteArray& record) {
  return QString::fromLatin1(
      QCryptographicHash::hash(record, QCryptographicHash::Md5)
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Splits an output into its rows without the header. A set is used because parallel instances may
// deliver their rows in any order. The text needs at least one line, as removeFirst() may not be
// called on an empty list.
QSet<QString> lines(const QString& text) {
  QStringList list = text.split('\n', Qt::SkipEmptyParts);
  list.removeFirst();
  return QSet<QString>(list.begin(), list.end());
}

TEST(TextGraphTest, MapPatternAndDigestInParallel) {
  ScratchDir dir;
  std::mt19937 rng(2026);
  QString data = "id,city,code\n", map = "column,before,after\n";
  QHash<QString, QString> cities;
  // The map table covers c0 to c29 only.
  for (int i = 0; i < 30; ++i) {
    cities.insert(QString("c%1").arg(i), QString("City %1").arg(i));
    map += QString("city,c%1,City %1\n").arg(i);
  }
  QSet<QString> expected;
  for (int i = 0; i < 3000; ++i) {
    // Cities run to c39, so about a quarter of the rows have one that the map table lacks.
    const QString city = QString("c%1").arg(rng() % 40);
    const QString code =
        QString("%1-%2").arg(QChar(static_cast<char16_t>(u'A' + rng() % 3))).arg(rng() % 100);
    data += QString("%1,%2,%3\n").arg(i).arg(city, code);
    // A city without an entry passes unchanged: c5 becomes City 5, c35 stays c35.
    const QString mapped = cities.value(city, city);
    const QString swapped = code.section('-', 1) + "-" + code.section('-', 0, 0).toLower();
    // The digest is computed over the record's bytes rather than its CSV text: the four bytes of
    // the id, the city, a zero byte, then the code. The city goes in after mapping, since the
    // digest box reads the output of the replacing box.
    QByteArray record(4, '\0');
    const quint32 id = i;
    std::memcpy(record.data(), &id, 4);
    record += encodedText(mapped);
    expected.insert(QString("%1,%2,%3,%4")
                        .arg(i)
                        .arg(mapped, swapped, md5Text(record + '\0' + encodedText(swapped))));
  }
  dir.write("data.csv", data);
  dir.write("map.csv", map);
  // The two boxes split their rows by different columns, id and then city, so rows are dealt out
  // anew between them. As the id makes all rows distinct, comparing sets loses no row.
  dir.write("graph.xml",
            "<Graph>\n"
            " <ReadCSV id='in' file='data.csv' columns='id:K,city:U,code:U'/>\n"
            " <ReadCSV id='map' file='map.csv' columns='column:U,before:U,after:U'/>\n"
            " <ReplaceStrings id='r' in='in,map' parallel='3' partition='id'><RegExp>"
            "<Group><vars><i>code</i></vars><replacements><r><s>([a-z])-(\\d+)</s>"
            "<d>\\2,\\1</d></r></replacements></Group></RegExp>"
            "<Processing lowercase='1'><i>code</i></Processing></ReplaceStrings>\n"
            " <ActionMD5 id='m' in='r' parallel='2' partition='city'/>\n"
            " <WriteCSV id='out' in='m' file='out.csv'/>\n"
            "</Graph>\n");
  ProcessResult r = runKestrilo({"run", dir.path("graph.xml"), "--quiet"});
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  EXPECT_EQ(lines(dir.read("out.csv")), expected);
}

// The renames are a to b and b to c. Looked up in the input, they hit different columns and give
// b,c. Looked up among the names so far, the first step leaves b,b and the second then finds the
// first column, which gives c,b.
TEST(TextGraphTest, DocumentVersionChoosesTheRenameLookup) {
  struct Case {
    const char* version;
    const char* header;
  } cases[] = {
      // No version, or 3.87 and later: b is looked up in the input (its own b becomes c).
      {"", "b,c"},
      {" version='3.87'", "b,c"},
      // Older documents: among the names renamed so far (a became b, then c).
      {" version='2.5'", "c,b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ScratchDir dir;
    dir.write("in.csv", "a,b\n1,2\n");
    dir.write("graph.xml", QString("<Graph%1><ReadCSV id='in' file='in.csv' columns='a:K,b:K'/>"
                                   "<ColumnRename id='c' in='in'><before><i>a</i><i>b</i></before>"
                                   "<after><i>b</i><i>c</i></after></ColumnRename>"
                                   "<WriteCSV id='o' in='c' file='out.csv'/></Graph>")
                               .arg(c.version));
    ProcessResult r = runKestrilo({"run", dir.path("graph.xml"), "--quiet"});
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    // Just the header line matters here.
    EXPECT_EQ(dir.read("out.csv").section('\n', 0, 0), c.header);
  }
  // A version that is not a number is refused with exit 2. The graph has no boxes, so nothing else
  // in it can be the cause.
  ScratchDir dir;
  dir.write("graph.xml", "<Graph version='new'></Graph>");
  ProcessResult bad = runKestrilo({"run", dir.path("graph.xml")});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(bad.err.contains("version")) << bad.err.toStdString();
}

// A pattern that does not compile must stop the run with exit 1 and without an output file, both
// as a plain attribute and inside a group of replacements.
TEST(TextGraphTest, BadPatternsStopTheRun) {
  struct Case {
    // The boxes are all called t, because the writer in the graph below reads from that id.
    const char* box;
    const char* message;
  } cases[] = {
      {"<RegularExpressionTest id='t' in='in' column='v' regexp='[a'/>",
       "ERROR: Regular expression '[a' is invalid"},
      {"<ReplaceStrings id='t' in='in'><RegExp><Group><vars><i>v</i></vars><replacements><r>"
       "<s>(a</s><d>x</d></r></replacements></Group></RegExp></ReplaceStrings>",
       "the regular expression '(a' for column 'v' is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    ScratchDir dir;
    dir.write("in.csv", "v\nabc\n");
    dir.write("graph.xml", QString("<Graph><ReadCSV id='in' file='in.csv' columns='v:U'/>%1"
                                   "<WriteCSV id='o' in='t' file='out.csv'/></Graph>")
                               .arg(c.box));
    ProcessResult r = runKestrilo({"run", dir.path("graph.xml")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_FALSE(dir.exists("out.csv"));
  }
}

}  // namespace
