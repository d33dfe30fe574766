// Graphs that read files through the file layer run end to end through the kestrilo
// executable: fixed-width records in archives, directory listings, compressed and re-encoded
// CSV, and the failures that must stop the run with exit status 1.

#include <gtest/gtest.h>

#include <QDir>
#include <QTextCodec>
#include <random>

#include "tests/cli/KestriloProcess.h"
#include "tests/fixtures/ContainerFixtures.h"

namespace {

using kestrilo_cli_test::ProcessResult;
using kestrilo_cli_test::runKestrilo;
using kestrilo_cli_test::ScratchDir;

class FileSourcesGraphTest : public ::testing::Test {
 protected:
  ProcessResult runGraph(const QString& boxes) {
    dir_.write("graph.xml", "<Graph>\n" + boxes + "</Graph>\n");
    return runKestrilo({"run", dir_.path("graph.xml"), "--quiet"});
  }
  ScratchDir dir_;
};

// Builds the records byte by byte together with the CSV lines they must turn into, then reads the
// same records from both archives. A record takes 8 + 2 + 2 + 2 = 14 bytes.
TEST_F(FileSourcesGraphTest, FixedWidthRecordsFromAZipMemberAndARarArchive) {
  // name (8 bytes, windows-1252), a little-endian 16-bit count, a packed amount, CR LF.
  std::mt19937 rng(3);
  QByteArray data;
  // The header is part of the comparison. The definition has four widths but only three columns
  // are expected: the last width covers CR LF and gives none.
  QStringList expected{"C0,C1,C2"};
  for (int i = 0; i < 500; ++i) {
    const QString name = QString("n\u00e9%1").arg(i);
    // The name is encoded before it is padded, so the width of 8 counts bytes. The blanks added
    // here must be gone from the output, since the expected line holds the bare name.
    data += QTextCodec::codecForName("windows-1252")->fromUnicode(name).leftJustified(8, ' ');
    const unsigned count = rng() % 65536;
    // The low byte goes first: a count of 4660 (0x1234) is stored as 34 12.
    data += static_cast<char>(count & 0xFF);
    data += static_cast<char>(count >> 8);
    const int amount = static_cast<int>(rng() % 2000) - 1000;
    const QString digits = QString::number(std::abs(amount)).rightJustified(3, '0');
    // Two digits share a byte, and the last half byte holds the sign, D for negative and C
    // otherwise. For -42 the digits are 042 and the bytes 0x04 0x2D; 7 gives 0x00 0x7C.
    data += static_cast<char>(((digits[0].unicode() - '0') << 4) | (digits[1].unicode() - '0'));
    data += static_cast<char>(((digits[2].unicode() - '0') << 4) | (amount < 0 ? 0xD : 0xC));
    data += "\r\n";
    // The amount is expected in quotes, the name and the count without them.
    expected << QString("%1,%2,\"%3\"").arg(name).arg(count).arg(amount);
  }
  // The zip holds a second member, so the part after '@' has to select the right one; the rar
  // holds a single member and is named without one.
  ASSERT_TRUE(fixtures::writeZip(dir_.path("in.zip"), {{"readme", "x"}, {"d/data.dat", data}}));
  ASSERT_TRUE(fixtures::writeFile(dir_.path("in.rar"), fixtures::storedRar4({{"data.dat", data}})));
  for (const QString& file : {dir_.path("in.zip@d/data.dat"), dir_.path("in.rar")}) {
    SCOPED_TRACE(file.toStdString());
    const auto r =
        runGraph(QString("<ReadSquareFiles id='r' fileName='%1' widths='8,H,B3,2' encoding='0'/>\n"
                         "<WriteCSV id='w' in='r' file='%2'/>\n")
                     .arg(file, dir_.path("out.csv")));
    ASSERT_EQ(r.exit, 0) << r.err.toStdString();
    EXPECT_EQ(dir_.read("out.csv").split('\n', Qt::SkipEmptyParts), expected);
  }
}

// Expects the files of a directory before those of its subdirectories, and subdirectory y before
// x, hence f3 ahead of f2. File sizes of 1, 2 and 3 bytes tie each size to its name.
TEST_F(FileSourcesGraphTest, ARecursiveListingInItsOrder) {
  const QString root = dir_.path("tree");
  QDir().mkpath(root + "/a/x");
  QDir().mkpath(root + "/a/y");
  fixtures::writeFile(root + "/a/f1", "1");
  fixtures::writeFile(root + "/a/x/f2", "22");
  fixtures::writeFile(root + "/a/y/f3", "333");
  const auto r = runGraph(QString("<ListFiles id='l' directory='%1' recurse='1' getSize='1'/>\n"
                                  "<WriteCSV id='w' in='l' file='%2'/>\n")
                              .arg(root + "/a", dir_.path("out.csv")));
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  QStringList names;
  // section counts fields from 0, so these are the second and the twelfth column, the name and the
  // size; mid(1) drops the header line.
  for (const QString& line : dir_.read("out.csv").split('\n', Qt::SkipEmptyParts).mid(1))
    names << line.section(',', 1, 1) + ":" + line.section(',', 11, 11);
  EXPECT_EQ(names, QStringList({"f1:1", "f3:3", "f2:2"}));
}

TEST_F(FileSourcesGraphTest, CompressedLegacyCsvToUtf16) {
  QString text = "id,city\n";
  for (int i = 0; i < 3000; ++i) text += QString("%1,M\u00fcnchen %1\n").arg(i);
  // In this encoding the u with two dots is one byte, which is not valid UTF-8 on its own, so the
  // graph has to name the encoding for the text to survive.
  const QByteArray latin = QTextCodec::codecForName("ISO-8859-1")->fromUnicode(text);
  ASSERT_TRUE(fixtures::writeFile(dir_.path("in.csv.gz"), fixtures::gzipBytes(latin)));
  const auto r = runGraph(QString("<ReadCSV id='r' file='%1' encoding='ISO-8859-1'/>\n"
                                  "<WriteCSV id='w' in='r' file='%2' encoding='UTF-16'/>\n")
                              .arg(dir_.path("in.csv.gz"), dir_.path("out.csv")));
  ASSERT_EQ(r.exit, 0) << r.err.toStdString();
  const QByteArray written = fixtures::readFile(dir_.path("out.csv"));
  // FF FE is the byte order mark of little-endian UTF-16. The codec consumes it when decoding, so
  // the comparison below is with the plain text, header and last line end included.
  EXPECT_TRUE(written.startsWith("\xFF\xFE"));
  EXPECT_EQ(QTextCodec::codecForName("UTF-16")->toUnicode(written), text);
}

TEST_F(FileSourcesGraphTest, BadInputStopsTheRunWithExitOne) {
  QByteArray gz = fixtures::gzipBytes(fixtures::textBytes(1, 200000));
  // XOR with a nonzero value always changes the byte. It lies halfway into the data, so the gzip
  // header stays intact and the file is still recognised as gzip.
  gz[gz.size() / 2] = static_cast<char>(gz[gz.size() / 2] ^ 0x21);
  fixtures::writeFile(dir_.path("bad.csv.gz"), gz);
  fixtures::writeFile(dir_.path("bad.dat.gz"), gz);
  const struct {
    const char* what;
    QString boxes;
    QString message;
  } cases[] = {
      {"a missing fixed-width file",
       QString("<ReadSquareFiles id='r' fileName='%1'/>").arg(dir_.path("none.dat")),
       QString("ERROR: cannot open fixed-width file '%1'").arg(dir_.path("none.dat"))},
      {"damaged gzip under ReadSquareFiles",
       QString("<ReadSquareFiles id='r' fileName='%1' widths='7'/>").arg(dir_.path("bad.dat.gz")),
       QString("%1: corrupted gzip data").arg(dir_.path("bad.dat.gz"))},
      {"damaged gzip under ReadCSV",
       QString("<ReadCSV id='r' file='%1' header='0' columns='a:U'/>").arg(dir_.path("bad.csv.gz")),
       QString("%1: corrupted gzip data").arg(dir_.path("bad.csv.gz"))},
      {"a zip member that is missing",
       QString("<ReadCSV id='r' file='%1'/>").arg(dir_.path("none.zip@x.csv")),
       dir_.path("none.zip")},
      {"a definition list of 0 bytes",
       QString("<ReadSquareFiles id='r' fileName='%1' widths='B'/>").arg(dir_.path("bad.dat.gz")),
       "give records of 0 bytes"},
      {"an empty directory that must not be",
       QString("<ListFiles id='r' directory='%1' nothing='2'/>").arg(dir_.path("nothing-here")),
       "Error: Empty directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases give only the source box with id 'r'; the sink reading from it is added here, so
    // each graph has an output that could wrongly appear.
    const auto r = runGraph(
        c.boxes + QString("\n<WriteCSV id='w' in='r' file='%1'/>\n").arg(dir_.path("out.csv")));
    EXPECT_EQ(r.exit, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_FALSE(dir_.exists("out.csv"));
  }
}

}  // namespace
