#pragma once
// The fixture of the runner tests: a library of the test boxes, a spill directory the options
// point at, a graph loaded from box elements, and the report of its run.

#include <QDir>
#include <QTemporaryDir>

#include "tests/host/RunnerContractBoxes.h"

namespace runner_test {

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRecords();
    LogSink::instance().clear();
    addTestBoxes(&library_);
    addContractBoxes(&library_);
    ASSERT_TRUE(temp_.isValid());
    options_.tempDirectory = temp_.path();
  }
  void load(const QString& boxes) {
    graph_ = std::make_unique<Graph>();
    Status loaded = graph_->loadText("<Graph>\n" + boxes + "</Graph>\n", "", library_, {});
    ASSERT_TRUE(loaded.isOk()) << loaded.message().toStdString();
  }
  Status run() { return runWithWatchdog(graph_.get(), options_, &report_); }
  // Small blocks and short edges, so that drains must spill.
  void tightEdges() {
    options_.blockBytes = 512;
    options_.blocksPerEdge = 2;
  }
  bool spillDirectoryIsGone() const {
    return QDir(temp_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty();
  }
  const BoxReport& box(const QString& id) const {
    for (const BoxReport& b : report_.boxes)
      if (b.id == id) return b;
    static BoxReport none;
    ADD_FAILURE() << "no box " << id.toStdString();
    return none;
  }
  static std::uint64_t sumTo(std::uint64_t n) { return n * (n - 1) / 2; }

  ActionLibrary library_;
  QTemporaryDir temp_;
  RunOptions options_;
  std::unique_ptr<Graph> graph_;
  RunReport report_;
};

}  // namespace runner_test
