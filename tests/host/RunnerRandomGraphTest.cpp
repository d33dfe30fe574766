// Random acyclic graphs of test boxes (drains, splits, fan-out, parallel instances feeding
// parallel instances) on short edges: every run must end, and every sink must get exactly the
// rows, in the order, that a serial model of the graph predicts.

#include <QTemporaryDir>
#include <random>

#include "tests/host/RunnerContractBoxes.h"

using namespace runner_test;

namespace {

using Row = std::vector<std::uint32_t>;  // n, key, then the columns boxes added
using Rows = std::vector<Row>;

Rows sourceRows(int count, int mod) {
  Rows rows;
  for (int n = 0; n < count; ++n)
    rows.push_back({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n % mod)});
  return rows;
}

// KeySum: the running sum of n per key, in the pin's order.
Rows keySums(Rows rows) {
  std::map<std::uint32_t, std::uint32_t> sums;
  for (Row& row : rows) row.push_back(sums[row[1]] += row[0]);
  return rows;
}

Rows withColumn(Rows rows, std::uint32_t value) {
  for (Row& row : rows) row.push_back(value);
  return rows;
}

Rows whereNIs(const Rows& rows, std::uint32_t parity) {
  Rows out;
  for (const Row& row : rows)
    if (row[0] % 2 == parity) out.push_back(row);
  return out;
}

std::vector<QStringList> asTexts(const Rows& rows) {
  std::vector<QStringList> texts;
  for (const Row& row : rows) {
    QStringList t;
    for (std::uint32_t v : row) t << QString::number(v);
    texts.push_back(t);
  }
  return texts;
}

TEST(RunnerRandomGraphTest, EverySinkGetsTheSerialModelsRows) {
  std::mt19937 random(20261222);
  for (int graphIndex = 0; graphIndex < 25; ++graphIndex) {
    SCOPED_TRACE(graphIndex);
    clearRecords();
    ActionLibrary library;
    addTestBoxes(&library);
    addContractBoxes(&library);
    struct Pin {
      QString ref;
      Rows rows;
    };
    std::vector<Pin> pins;
    QString xml = "<Graph>\n";
    std::vector<std::pair<QString, Rows>> sinks;
    const int boxes = 6 + static_cast<int>(random() % 8);
    // Half the time the newest pin, so that chains grow long and parallel boxes feed parallel
    // boxes often.
    auto pick = [&]() -> const Pin& {
      return random() % 2 ? pins.back() : pins[random() % pins.size()];
    };
    for (int b = 0; b < boxes; ++b) {
      QString id = QString("b%1").arg(b);
      int kind = b < 2 ? 0 : 1 + static_cast<int>(random() % 6);
      if (kind == 0) {
        int rows = 500 + static_cast<int>(random() % 3000);
        xml += QString("<CountSource id='%1' rows='%2' mod='11' sorted='1'/>\n").arg(id).arg(rows);
        pins.push_back({id, sourceRows(rows, 11)});
      } else if (kind == 1) {
        const Pin& in = pick();
        xml += QString("<Pass id='%1' in='%2'/>\n").arg(id, in.ref);
        pins.push_back({id, in.rows});
      } else if (kind == 2) {
        const Pin& master = pick();
        const Pin& slave = pick();
        xml += QString("<DrainJoin id='%1' in='%2,%3'/>\n").arg(id, master.ref, slave.ref);
        pins.push_back(
            {id, withColumn(master.rows, static_cast<std::uint32_t>(slave.rows.size()))});
      } else if (kind == 3) {
        const Pin in = pick();
        xml += QString("<Split id='%1' in='%2'/>\n").arg(id, in.ref);
        pins.push_back({id + ":0", whereNIs(in.rows, 0)});
        pins.push_back({id + ":1", whereNIs(in.rows, 1)});
      } else if (kind == 4) {
        // Rows dealt by key or in whole blocks: every instance starts on another row.
        const Pin& in = pick();
        xml += QString("<ParallelPass id='%1' in='%2' parallel='%3' partition='%4' mark='0'/>\n")
                   .arg(id, in.ref)
                   .arg(2 + random() % 3)
                   .arg(random() % 2 ? "key" : "");
        pins.push_back({id, in.rows});
      } else if (kind == 5) {
        // Right only when each key reaches one instance, whoever produced it.
        const Pin& in = pick();
        xml += QString("<KeySum id='%1' in='%2' parallel='%3' partition='key'/>\n")
                   .arg(id, in.ref)
                   .arg(1 + random() % 4);
        pins.push_back({id, keySums(in.rows)});
      } else {
        const Pin& in = pick();
        xml += QString("<Record id='%1' in='%2'/>\n").arg(id, in.ref);
        sinks.push_back({id, in.rows});
      }
    }
    // Every pin is read at least by a sink, so that every edge carries its rows to the end.
    for (std::size_t p = 0; p < pins.size(); ++p) {
      QString id = QString("sink%1").arg(p);
      xml += QString("<Record id='%1' in='%2'/>\n").arg(id, pins[p].ref);
      sinks.push_back({id, pins[p].rows});
    }
    xml += "</Graph>\n";
    SCOPED_TRACE(xml.toStdString());
    Graph graph;
    Status loaded = graph.loadText(xml, "", library, {});
    ASSERT_TRUE(loaded.isOk()) << loaded.message().toStdString();
    QTemporaryDir temp;
    RunOptions options;
    options.blockBytes = 512;
    options.blocksPerEdge = 2;
    options.tempDirectory = temp.path();
    RunReport report;
    Status status = runWithWatchdog(&graph, options, &report, 120);
    ASSERT_TRUE(status.isOk()) << status.message().toStdString();
    for (const auto& [id, rows] : sinks) {
      SCOPED_TRACE(id.toStdString());
      Recorded r = recordOf(id);
      const std::vector<QStringList> expected = asTexts(rows);
      ASSERT_EQ(r.rows.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(r.rows[i], expected[i]) << "row " << i;
      // Every pin declares the sources' sort on n; merges of parallel instances must keep it.
      if (!rows.empty()) {
        EXPECT_EQ(r.meta.sorts, (std::vector<SortInfos>{SortInfos(0, '0')}));
      }
    }
    EXPECT_TRUE(QDir(temp.path()).isEmpty());
  }
}

}  // namespace
