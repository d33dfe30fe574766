#pragma once
// Sort: the engine's sort box. One input pin, one output pin.
//
// <Sort id='s' in='x' by='k:0,name:A' memory='512M' threads='0' spillCompress='0'/>
// `by` and `memory` may hold ${VARIABLES}.
//   by             the keys, "name:order" entries from the first to decide to the last; the
//                  orders are the declared-sort letters 0 9 A Z I D, compared exactly as
//                  host/api/SortOrder.h compares them. Required.
//   memory         what the rows held for sorting may take: a whole number of bytes with an
//                  optional K, M or G (KiB, MiB, GiB), at least 16K; default a quarter of the
//                  machine's physical memory. Beyond it, sorted runs spill to files.
//   threads        sorting threads: 0 (default) min(cores, 8), else that many (at most 256)
//   spillCompress  zlib level 1 to 9 for the spill files; 0 (default) stores them raw
// Output: the input's rows and columns in the order of `by`, rows with equal keys in their
// input order (a stable sort). The output pin declares the sort `by`, so that a sorted merge
// (Join) accepts it and a check of that sort passes (NaNs other than the default one under
// '9' excepted: host/sort/KeyNormalizer.h).
//
// Steps: the first reads the first row, resolves the keys (an unknown column, or an order the
// column's meta-type cannot have, stops the run) and describes the output; later steps read
// the input a block at a time (a row at a time outside the runner's block path) into the
// sorter (host/sort/ExternalSorter.h); after the last input row, each step gives a block of
// sorted rows (a row). Spill files go to the run's spill directory (RunContext), else, outside
// a runner, to the graph's temporary directory, else the system's; they have no name there
// and go on success, failure and interrupt (endCompute), and with the process if it is killed. A
// description-only pass makes the first row ready and stops.
//
// Settings that cannot work fail the loading of the graph (SettingsCheck) and initCompute.
// An input without any row gives no row; its description (host/api/ActionItem.h), with the
// keys resolved on it, describes the output: the input's columns and the sort `by`. Not run in
// parallel instances: the box sorts on its own threads.

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"

namespace kestrilo::sort {
class ExternalSorter;
struct SortKeyColumn;
}  // namespace kestrilo::sort

class Sort : public ActionItem, public SettingsCheck {
 public:
  Sort(XMLNode node, GlobalParameters* gp);
  ~Sort() override;

  const char* getTypeName() override { return "Sort"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  Status checkSettings() const override;

  // What the last run did, for tests: chunk runs spilled and merge passes over them.
  int spilledRuns() const { return spilledRuns_; }
  int mergePasses() const { return mergePasses_; }

  // "64K", "512M", "2G", "65536" as bytes; false for anything else.
  static bool parseMemory(const QString& text, std::uint64_t* bytes);
  static std::uint64_t defaultMemory();

 private:
  struct RunState;
  static bool firstStep(ActionItem* action);
  static bool readRowsStep(ActionItem* action);
  static bool readRunsStep(ActionItem* action);
  static bool writeRowsStep(ActionItem* action);
  static bool writeBlocksStep(ActionItem* action);
  bool fail(const QString& message);
  bool failUnlessStopped(const Status& status);
  bool stopped() const;
  bool endOfInput();
  bool describeOutput(const RowMeta& meta, std::vector<kestrilo::sort::SortKeyColumn>* keys);
  QString spillDirectory() const;
  // A setting with the graph's variables expanded.
  QString expanded(const QString& text) const;

  // settings
  QString by_;
  QString memoryText_;
  int threads_ = 0;
  int spillCompress_ = 0;
  Status settingsProblem_;  // the first attribute that did not parse

  std::unique_ptr<RunState> run_;
  int spilledRuns_ = 0;
  int mergePasses_ = 0;
};
