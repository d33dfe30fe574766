#pragma once
// InMemoryJoin: joins an unsorted master table (pin 0) with a slave table (pin 1) held in
// memory. The first step packs every slave row into large blocks (SlaveRecordStore) and
// indexes it by its key (KeyIndex, duplicates chained); then each master row is looked up and
// comes out once per matching slave row, in the index's chain order, or once with null slave
// columns (jm 0, left outer join) or not at all (jm 1, inner join). Master rows are read a
// run at a time and their keys looked up together (KeyIndex's many-key walk), so that the
// cache misses of several lookups overlap; rows still come out in input order.
//
// Settings: jm (0), dataBlockSize (10240, in KiB), copyAll (1: every slave column but the key;
// 0: the element's list of slave columns), mainKey, slaveKey, prefixMain, prefixSlave.
// Output: the pin-0 columns named prefixMain + name, then the slave columns named
// prefixSlave + name; no declared sort. Values are never copied: slave columns point into
// the packed records, which live until endCompute.
//
// Index payload grammar (one per slave row):
//   payload := link:u32 (record:u32 | packed)
//   link    := KeyIndex's chain of equal keys
//   record  := the SlaveRecordStore reference of the row's packed columns, when they hold a
//              text (records of varying size)
//   packed  := the packed columns themselves, when all are 'K' or 'F' (no record blocks)
//
// Parallel instances (jm 0 or 1): the master reads pin 1 and builds the index even when its
// own part of pin 0 is empty; clones wait for it, then read the master's index and blocks
// without locking. Every path of the master's first step releases the clones. The master
// frees the shared table in endCompute only after every clone has ended.

#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>
#include <vector>

#include "actions/join/KeyIndexForms.h"
#include "actions/join/LookupRun.h"
#include "actions/join/SlaveKeyLoader.h"
#include "actions/join/SlaveRecordStore.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "storage/KeyIndex.h"
#include "storage/PackedRowLayout.h"

class InMemoryJoin : public ActionItem {
 public:
  InMemoryJoin(XMLNode node, GlobalParameters* gp);
  ~InMemoryJoin() override;

  const char* getTypeName() override { return "InMemoryJoin"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // Bytes the slave table takes from the system (record blocks and index), 0 when none is
  // loaded; valid between the first step and endCompute of the instance that loaded it.
  std::uint64_t slaveMemoryBytes() const;

  // --- settings
  int jm = 0;
  int dataBlockSize = 10240;
  char copyAll = 1;
  QString mainKey;
  QString slaveKey;
  QString prefixMain;
  QString prefixSlave;
  QStringList content;

 private:
  using RowHandler = bool (*)(InMemoryJoin* self, OneRow* row);

  // Built by the master (or a lone instance), only read by its clones.
  struct SlaveTable {
    bool empty = false;          // pin 1 had no row
    bool inlineRecords = false;  // fixed-size records live in the index payloads
    kestrilo::SlaveKey key;
    std::vector<int> sources;  // selected slave columns, in output order
    std::vector<QString> names;
    std::vector<MetaInfo> metas;
    kestrilo::PackedRowLayout layout;
    std::unique_ptr<kestrilo::KeyIndex> index;
    std::unique_ptr<kestrilo::SlaveRecordStore> store;
  };
  struct RunState {
    const SlaveTable* slave = nullptr;  // this instance's own or the master's
    const kestrilo::PackedRowLayout* layout = nullptr;
    kestrilo::PackedRowLayout cloneLayout;  // a clone's copy of the master's
    bool mainReady = false;                 // the pin-0 side is resolved, output described
    int mainColumns = 0;
    int mainKeyColumn = -1;
    StepFunction steady = nullptr;  // null: no output at all
    RowHandler handle = nullptr;
    std::vector<char*> nulls;  // the slave part of an unmatched row
    OneRow* out = nullptr;
    const char* chain = nullptr;  // payload of the next match of the current master row
    // Master rows read ahead and looked up together; the steady step emits them in order.
    kestrilo::LookupRun ahead;
    const char* found[kestrilo::LookupRun::kRows] = {};
    int aheadNext = 0;
  };

  static bool firstStep(ActionItem* self);
  static bool passThroughStep(ActionItem* self);
  static bool finishedStep(ActionItem* self);
  using Find = const char* (*)(const kestrilo::KeyIndex&, const char*);
  using FindMany = void (*)(const kestrilo::KeyIndex&, const char* const*, int, const char**);
  template <bool Inline>
  static bool chainStep(ActionItem* self);
  template <FindMany findMany, bool Inner, bool Inline>
  static bool steadyStep(ActionItem* self);
  template <Find find, bool Inner, bool Inline>
  static bool joinRow(InMemoryJoin* self, OneRow* row);
  template <bool Inline>
  bool emitRow(char* const* master, const char* payload);
  template <FindMany findMany, bool Inline>
  bool readAhead();
  template <bool Inline>
  static const char* recordOf(const SlaveTable& slave, const char* payload);
  template <Find find, FindMany findMany>
  void pickSteps(bool inner, bool inlined);
  static bool passRow(InMemoryJoin* self, OneRow* row);

  bool masterStart(OneRow* first);
  bool cloneStart(OneRow* first);
  bool stopMaster();
  void resetSlave();
  bool resolveSlave(OneRow* slaveFirst);
  bool loadSlave(OneRow* slaveFirst);
  bool prepareMain(OneRow* first);
  void chooseSteps();
  void prepareNulls();
  bool startRows(OneRow* first);
  void emitDescriptionRow(OneRow* first, OneRow* slaveFirst);

  SlaveTable slave_;
  RunState run_;
  ParallelInstances parallel_;
};
