// Random acyclic graphs of test boxes (drains, splits, fan-out, parallel instances) on short
// edges: every run must end, and every sink must get the rows a plain model predicts.

#include <QTemporaryDir>
#include <random>

#include "tests/host/RunnerTestBoxes.h"

using namespace runner_test;

namespace {

struct PinModel {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;  // of column n
  std::uint64_t evenCount = 0;
  std::uint64_t evenSum = 0;
};

PinModel source(std::uint64_t rows) {
  PinModel m;
  for (std::uint64_t n = 0; n < rows; ++n) {
    m.count++;
    m.sum += n;
    if (n % 2 == 0) {
      m.evenCount++;
      m.evenSum += n;
    }
  }
  return m;
}

TEST(RunnerRandomGraphTest, EveryGraphEndsWithTheModelsRows) {
  std::mt19937 random(20261222);
  for (int graphIndex = 0; graphIndex < 25; ++graphIndex) {
    SCOPED_TRACE(graphIndex);
    clearRecords();
    ActionLibrary library;
    addTestBoxes(&library);
    struct Pin {
      QString ref;
      PinModel model;
    };
    std::vector<Pin> pins;
    QString xml = "<Graph>\n";
    std::vector<std::pair<QString, PinModel>> sinks;
    const int boxes = 6 + static_cast<int>(random() % 8);
    auto pick = [&]() -> const Pin& { return pins[random() % pins.size()]; };
    for (int b = 0; b < boxes; ++b) {
      QString id = QString("b%1").arg(b);
      int kind = b < 2 ? 0 : 1 + static_cast<int>(random() % 5);
      if (kind == 0) {
        int rows = 500 + static_cast<int>(random() % 3000);
        xml += QString("<CountSource id='%1' rows='%2' mod='11' sorted='1'/>\n").arg(id).arg(rows);
        pins.push_back({id, source(rows)});
      } else if (kind == 1) {
        const Pin& in = pick();
        xml += QString("<Pass id='%1' in='%2'/>\n").arg(id, in.ref);
        pins.push_back({id, in.model});
      } else if (kind == 2) {
        const Pin& master = pick();
        const Pin& slave = pick();
        xml += QString("<DrainJoin id='%1' in='%2,%3'/>\n").arg(id, master.ref, slave.ref);
        pins.push_back({id, master.model});
      } else if (kind == 3) {
        const Pin in = pick();
        xml += QString("<Split id='%1' in='%2'/>\n").arg(id, in.ref);
        PinModel even{in.model.evenCount, in.model.evenSum, in.model.evenCount, in.model.evenSum};
        PinModel odd{in.model.count - in.model.evenCount, in.model.sum - in.model.evenSum, 0, 0};
        pins.push_back({id + ":0", even});
        pins.push_back({id + ":1", odd});
      } else if (kind == 4) {
        const Pin& in = pick();
        xml += QString("<ParallelPass id='%1' in='%2' parallel='%3' partition='%4'/>\n")
                   .arg(id, in.ref)
                   .arg(2 + random() % 3)
                   .arg(random() % 2 ? "key" : "");
        pins.push_back({id, in.model});
      } else {
        const Pin& in = pick();
        xml += QString("<Record id='%1' in='%2' keep='0'/>\n").arg(id, in.ref);
        sinks.push_back({id, in.model});
      }
    }
    // Every pin is read at least by a sink, so that every edge carries its rows to the end.
    for (std::size_t p = 0; p < pins.size(); ++p) {
      QString id = QString("sink%1").arg(p);
      xml += QString("<Record id='%1' in='%2' keep='0'/>\n").arg(id, pins[p].ref);
      sinks.push_back({id, pins[p].model});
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
    for (const auto& [id, model] : sinks) {
      SCOPED_TRACE(id.toStdString());
      Recorded r = recordOf(id);
      EXPECT_EQ(r.count, model.count);
      EXPECT_EQ(r.sum, model.sum);
      // Every pin declares the sources' sort on n; merges of parallel instances must keep it.
      if (model.count) {
        EXPECT_EQ(r.meta.sorts, (std::vector<SortInfos>{SortInfos(0, '0')}));
      }
      EXPECT_FALSE(r.sortBroken);
    }
    EXPECT_TRUE(QDir(temp.path()).isEmpty());
  }
}

}  // namespace
