#pragma once
// MultiJoin: enriches the main table (pin 0) with columns looked up in slave tables (pins 1 to
// nPinIn - 1) held in memory, one output row per main row at most. Each join definition (a
// child element, whatever its tag) names a slave pin, a key column on each side, the slave
// columns to bring in (every column but the key, or a list) and a prefix for their names; an
// inner definition drops the main rows whose key it does not find, an outer one gives them
// nulls. Several definitions may share a pin and a key. No input needs a sort.
//
// Settings: nPinIn (2), dataBlockSize (10240 KiB), checkUniquePKInSlaves (1: a slave key met
// twice stops the run; 0: the row read last wins), allowKeyOnly (0). Definitions: pin (1),
// mainKey, slaveKey, prefix, copyAll (1), inner (0) and the list of columns.
//
// Keys: the main key is converted to the slave key's meta-type (colAsKey, colAsDouble, col;
// a key that does not convert is not found) and compared with the equalities of
// SlaveHashMap.h. Output: the pin-0 columns, then the columns of every definition whose pin
// had rows, in document order, each group in ascending slave column order; the sort of pin 0.
// Values are never copied: slave columns point into the stored rows (SlavePinStore.h).
//
// Parallel instances: always allowed. The master reads every slave pin (even when its own
// part of pin 0 is empty) and builds the stores; clones wait for it, then only read them.
// Every path of the master's first step releases its clones; the master frees the stores in
// endCompute only after every clone has ended.

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "actions/join/SlavePinStore.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"

class MultiJoin : public ActionItem {
 public:
  struct Definition {
    int pin = 1;
    QString mainKey;
    QString slaveKey;
    QString prefix;
    char copyAll = 1;
    char inner = 0;
    QStringList columns;
  };

  MultiJoin(XMLNode node, GlobalParameters* gp);
  ~MultiJoin() override;

  const char* getTypeName() override { return "MultiJoin"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // Bytes the slave tables take from the system; valid from the first step of the instance
  // that loaded them to its endCompute.
  std::uint64_t slaveMemoryBytes() const;

  // --- settings
  int nPinIn = 2;
  int dataBlockSize = 10240;
  char checkUniquePKInSlaves = 1;
  char allowKeyOnly = 0;
  std::vector<Definition> definitions;

 private:
  // The slave side of one definition, resolved by the master; read by every instance.
  struct SlaveSide {
    bool disabled = false;                                 // its pin had no rows
    int store = -1;                                        // in Shared::stores
    int key = -1;                                          // among the store's keys
    std::vector<int> columns;                              // slave columns brought in, ascending
    std::vector<kestrilo::SlavePinStore::Location> picks;  // where each lies in a record
    bool fixedPicks = false;                               // every one at a fixed offset
    std::vector<QString> names;
    std::vector<char> types;
  };
  struct Shared {
    bool describeOnly = false;
    std::vector<std::unique_ptr<kestrilo::SlavePinStore>> stores;
    std::vector<SlaveSide> sides;  // one per definition, in document order
  };
  struct Lookup;
  using Find = const char* (*)(const Lookup& lookup, const OneRow& row);
  // One enabled definition as an instance runs it.
  struct Lookup {
    const kestrilo::SlavePinStore* store = nullptr;
    const kestrilo::SlavePinStore::KeyColumn* key = nullptr;
    const SlaveSide* side = nullptr;
    int mainColumn = -1;
    int outStart = 0;
    bool inner = false;
    Find find = nullptr;
  };
  struct RunState {
    bool prepared = false;  // set by initCompute, cleared by endCompute
    const Shared* shared = nullptr;
    bool mainReady = false;  // the pin-0 side is resolved and the output described
    int mainColumns = 0;
    std::vector<Lookup> lookups;
    std::vector<char*> nulls;        // the slave part of the output, all null
    std::vector<const char*> found;  // per lookup: the record of the current row, or null
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  static bool finishedStep(ActionItem* self);
  bool joinRow(OneRow* row);

  bool masterStart(OneRow* first);
  bool cloneStart(OneRow* first);
  bool stopMaster();
  bool checkDefinitionPins();
  bool openPin(int pin, OneRow* first, std::vector<OneRow*>* firstRows);
  bool loadStores(const std::vector<OneRow*>& firstRows);
  bool failDuplicate(const kestrilo::SlavePinStore& store,
                     const kestrilo::SlavePinStore::Duplicate& duplicate);
  bool prepareMain(OneRow* first);
  bool startRows(OneRow* first);
  void emitWithNulls(OneRow* row);
  // MultiJoinLookups.cpp: the lookup of a main key, by the slave key's meta-type and whether
  // the main key has it too (read directly) or is converted.
  static Find chooseFind(char mainType, char slaveType);
  template <bool Direct>
  static const char* findInt(const Lookup& lookup, const OneRow& row);
  template <bool Direct>
  static const char* findDouble(const Lookup& lookup, const OneRow& row);
  static const char* findTextDirect(const Lookup& lookup, const OneRow& row);
  static const char* findTextConverted(const Lookup& lookup, const OneRow& row);

  Shared shared_;
  RunState run_;
  ParallelInstances parallel_;
};
