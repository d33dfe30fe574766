#pragma once
// TimeTravel: puts beside every row the values of selected columns in the `latency` rows
// before it and the `future` rows after it in its partition (a run of rows with equal key
// values; no key: the whole input). Values outside the partition are null. The first `skip`
// and the last `skipFuture` rows of each partition are not output.
//
// Settings: key (empty), latency (1), future (0), skip (0), skipFuture (0, at most future),
// checkSort (1: the input must declare its sort on key), allowMultithread (0), allowEmpty (0:
// an empty selection is an error; 1: rows pass unchanged, after a warning). The element's own
// <i> entries name the columns; pin 1 (optional) names more, one per row in its column 0.
//
// Column order. P: the element's columns from the last to the first, then pin 1's that are
// not in P yet. The past block is `latency` groups "NAME_T-u" (u = 1..latency), each in past
// order: the 'K' columns of P, then the 'F' ones, then the others, each group in the reverse
// of P. The future block is `future` groups "NAME_T+i" in the order of P. Added columns keep
// their input column's meta-type.
//
// Storage. Past values are packed (PackedRowLayout over P) into latency + 1 arenas used in
// turn, so the rows the output points at stay whole while the next is written. With future >
// 0 each row is packed whole (the input's layout) into a ring of future + 1 slots: the row
// being output and the rows after it; the output points into the ring. Nothing is converted.
//
// Parallel instances: allowed on key (or on any column with allowMultithread). The master
// reads pin 1 (MasterSideTable.h), even when its own part of pin 0 is empty; every instance
// then resolves the same columns from those names on its own first row and keeps its own
// rings.

#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <memory>
#include <vector>

#include "actions/aggregate/PartitionKey.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"
#include "storage/PackedRowLayout.h"

class TimeTravel : public ActionItem {
 public:
  TimeTravel(XMLNode node, GlobalParameters* gp);
  ~TimeTravel() override;

  const char* getTypeName() override { return "TimeTravel"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString key;
  int latency = 1;
  int future = 0;
  int skip = 0;
  int skipFuture = 0;
  char checkSort = 1;
  char allowMultithread = 0;
  char allowEmpty = 0;
  QStringList columns;

 private:
  enum class Step { kPast, kLookAhead, kDrain, kPassThrough };
  // One row of the future ring: its packed record and pointers into it.
  struct FutureSlot {
    RowBuffer arena{0};
    std::vector<char*> cols;      // every column of the row, as packed
    std::vector<char*> selected;  // the columns of P, in P's order
  };
  struct RunState {
    // Read by the master and copied by clones; only read once published.
    QStringList pinNames;  // the columns pin 1 names
    // Each instance's own, resolved on its first row.
    int inputColumns = 0;
    int keyIndex = -1;
    char keyType = 'U';
    std::vector<int> selection;    // P
    std::vector<char*> pastNulls;  // one group, past order
    std::vector<char*> futureNulls;
    kestrilo::PackedRowLayout pastLayout;
    kestrilo::PackedRowLayout futureLayout;
    kestrilo::PartitionKey partition;
    bool started = false;  // a row has been read (past-only mode)
    std::vector<std::unique_ptr<RowBuffer>> pastArenas;
    std::vector<char*> pastValues;  // per arena, the packed values of its row (past order)
    int pastNext = 0;
    int pastKept = 0;                       // rows of the partition in the arenas, at most latency
    std::unique_ptr<FutureSlot[]> futures;  // future + 1 slots
    int write = 0;
    int read = 0;
    int buffered = 0;
    long long skipLeft = 0;
    int margin = 0;  // rows of the partition's end left in the ring
    Step step = Step::kPast;
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  bool settingsRefused();
  bool prepare(OneRow* first);
  void warnEmptySelection(TimeTravel& master);
  bool resolveSelection(OneRow* first);
  void describeOutput(OneRow* first);
  bool startRows(OneRow* first);
  bool passThrough(OneRow* row);

  // --- rings and steps (TimeTravelRings.cpp)
  bool allocateRings(OneRow* first);
  void releaseRings();
  void fillPast();
  void storePast(const OneRow& row);
  void storeFuture(const OneRow& row);
  bool handlePastRow(OneRow* row);
  bool fillPartition(OneRow* row);
  bool lookAhead();
  bool emitRow();
  bool finishRow();

  RunState run_;
  ParallelInstances parallel_;
  std::atomic<bool> emptyWarned_{false};  // the master's: one warning for all instances
};
