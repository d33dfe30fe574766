// ReadCSV in front of the runner: the blocks its parsers lay out (and cut for the instances
// of a parallel consumer) carry the rows that reading one row at a time gives, each value of
// the partition column to one instance, in file order.

#include <QFile>
#include <map>

#include "host/boxes/EngineBoxes.h"
#include "tests/host/RunnerFixture.h"

using namespace runner_test;

namespace {

class CsvBoxesRunTest : public RunnerFixture {};

TEST_F(CsvBoxesRunTest, ParsedBlocksReachAParallelConsumerAsRowsDo) {
  addEngineBoxes(&library_);
  // More than one chunk of the parsers (a megabyte), with quoted texts and texts beyond ASCII.
  const int rows = 60000;
  const QString csv = QDir(temp_.path()).filePath("in.csv");
  std::vector<std::uint32_t> sums;
  {
    std::map<std::uint32_t, std::uint32_t> perKey;
    QByteArray text = "n,key,label\n";
    for (int n = 0; n < rows; ++n) {
      const std::uint32_t key = static_cast<std::uint32_t>(n) * 7919u % 101u;
      sums.push_back(perKey[key] += static_cast<std::uint32_t>(n));
      text += QByteArray::number(n) + "," + QByteArray::number(key) + ",";
      text += n % 7 == 0 ? QByteArray("\"a, \"\"b\"\"\"") : "row\xC3\xA9" + QByteArray::number(n);
      text += "\n";
    }
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  struct Case {
    const char* name;
    const char* reader;
    std::size_t blockBytes;
  } cases[] = {
      {"one thread", "threads='1'", 0},
      {"parsers", "threads='3'", 0},
      {"parsers, small blocks", "threads='3'", 2048},
      {"parsers, declared sort", "threads='3' sort='n:0'", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    load(QString("<ReadCSV id='src' file='%1' columns='n:K,key:K,label:U' %2/>"
                 "<KeySum id='k' in='src' parallel='4' partition='key' col='key'/>"
                 "<Record id='r' in='k'/>")
             .arg(csv, c.reader));
    options_.blockBytes = c.blockBytes ? c.blockBytes : RunOptions().blockBytes;
    ASSERT_TRUE(run().isOk());
    Recorded r = recordOf("r");
    ASSERT_EQ(r.count, static_cast<std::uint64_t>(rows));
    std::vector<int> seen(rows, 0);
    for (const QStringList& row : r.rows) {
      const int n = row[0].toInt();
      ASSERT_TRUE(n >= 0 && n < rows);
      ++seen[n];
      ASSERT_EQ(row.last(), QString::number(sums[n])) << "row " << n;
      ASSERT_EQ(row[2], n % 7 == 0 ? QString("a, \"b\"") : QString("row\u00e9%1").arg(n));
    }
    for (int n = 0; n < rows; ++n) ASSERT_EQ(seen[n], 1) << "row " << n;
  }
}

}  // namespace
