#pragma once
// IntervalJoin: joins the main table (pin 0) with the intervals or points of pin 1 by place on
// the number line. mode 0: a main point in slave intervals; 1: a main interval overlapping
// slave intervals; 2: a main interval containing slave points. Intervals are half-open,
// lower <= v < upper. The first step reads pin 1 whole into an IntervalIndex or PointIndex
// (IntervalIndex.h), one per value of the partition columns when both are set; then every
// main row comes out once per match, or once with the match an outputMode selects (1 smallest
// lower bound, 2 largest lower bound, 3 smallest upper bound, 4 largest upper bound; modes 0
// and 1), or once with null slave columns (outputRowWhenNoMatch 1), or not at all.
//
// Settings: mode, outputMode, outputRowWhenNoMatch (1), outputAllColumns (1; 0: the element's
// list of pin-1 columns, in list order), mainLowKey, mainHighKey, slaveLowKey, slaveHighKey,
// partitionColumnMaster, partitionColumnSlave, prefixSlave. Bounds are read with colAsDouble,
// so any meta-type that converts serves; a main bound that is not finite matches nothing, as
// does an empty or reversed main interval. Output: the pin-0 columns, then the brought-in
// pin-1 columns named prefixSlave + name; no declared sort. Slave values point into the
// stored rows (packed records in large blocks), which live until endCompute.
//
// Parallel instances: always allowed. The master reads pin 1 and builds the indexes (even
// when its own part of pin 0 is empty); clones wait for it, then only read them (each with
// its own match list and marks). Every path of the master's first step releases its clones;
// the master frees the indexes only after every clone has ended.

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "actions/join/IntervalIndex.h"
#include "actions/join/SlaveRecordStore.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "storage/PackedRowLayout.h"

class IntervalJoin : public ActionItem {
 public:
  IntervalJoin(XMLNode node, GlobalParameters* gp);
  ~IntervalJoin() override;

  const char* getTypeName() override { return "IntervalJoin"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  int mode = 0;
  int outputMode = 0;
  char outputRowWhenNoMatch = 1;
  char outputAllColumns = 1;
  QString mainLowKey;
  QString mainHighKey;
  QString slaveLowKey;
  QString slaveHighKey;
  QString partitionColumnMaster;
  QString partitionColumnSlave;
  QString prefixSlave;
  QStringList content;

 private:
  // One index of intervals (modes 0, 1) or points (mode 2).
  struct Index {
    std::unique_ptr<kestrilo::IntervalIndex> intervals;
    std::unique_ptr<kestrilo::PointIndex> points;
  };
  // Built by the master, only read by its clones.
  struct SlaveTable {
    enum class Output { kJoin, kPassThrough, kNothing };
    Output output = Output::kJoin;
    bool describeOnly = false;
    std::vector<QString> names;  // brought-in columns, in output order
    std::vector<char> types;
    kestrilo::PackedRowLayout layout;  // unpack fills the output positions after pin 0's
    std::unique_ptr<kestrilo::SlaveRecordStore> records;
    std::vector<Index> indexes;
    QHash<QString, int> partitions;  // partition text -> index; unused without a partition
    std::uint32_t largestIndex = 0;  // entries of the largest index
  };
  struct RunState {
    bool prepared = false;  // set by initCompute, cleared by endCompute
    const SlaveTable* slave = nullptr;
    bool mainReady = false;  // the pin-0 side is resolved
    int mainColumns = 0;
    int lowColumn = -1;
    int highColumn = -1;
    int partitionColumn = -1;
    std::vector<char*> nulls;
    std::vector<std::uint32_t> matches;  // entries found for the current main row
    std::size_t next = 0;                // the next of them to emit
    const Index* index = nullptr;        // the index they were found in
    std::vector<std::uint8_t> marks;     // mode 1, every match: one byte per interval
    OneRow* out = nullptr;
  };

  // first step (IntervalJoin.cpp)
  static bool firstStep(ActionItem* self);
  static bool finishedStep(ActionItem* self);
  bool masterStart(OneRow* first);
  bool cloneStart(OneRow* first);
  bool stopMaster();
  void resetSlave();
  bool resolveMain(OneRow* first);
  bool resolveSlave(OneRow* slaveFirst, int* low, int* high, int* partition);
  bool describeOutput(OneRow* first);
  bool startRows(OneRow* first);

  // loading pin 1 (IntervalJoinLoad.cpp)
  bool loadSlave(OneRow* slaveFirst, int low, int high, int partition);
  bool readBound(const OneRow& row, int column, const QString& name, std::uint64_t r,
                 double* value);
  Index* indexFor(const OneRow& row, int partition);
  bool buildIndexes();

  // steady state (IntervalJoinSteps.cpp)
  static bool steadyStep(ActionItem* self);
  static bool matchStep(ActionItem* self);
  static bool passThroughStep(ActionItem* self);
  bool joinRow(OneRow* row);
  bool readMain(const OneRow& row, int column, const QString& name, double* value);
  static std::uint32_t refOf(const Index& index, std::uint32_t entry);
  void emitMatch();
  void emitWithNulls(const OneRow& row);
  void passRow(const OneRow& row);

  std::uint64_t equalBounds_ = 0;  // equal-bounds rows of this run
  SlaveTable slave_;
  RunState run_;
  ParallelInstances parallel_;
};
