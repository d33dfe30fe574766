#pragma once
// NaiveDeduplicate: of every run of consecutive rows of pin 0 with the same key, passes the
// first n to output pin 0. Nothing but the previous key is held, so the input must be sorted
// (grouped) on the key columns: checkSort checks that they lead its declared sort.
//
// Settings: n ("1", variables expanded; a whole number of at least 1 that fits 32 bits,
// a fraction truncated), checkSort (1), outputDuplicates (0: with 1, output pins 1 and 2
// also receive every input row: pin 1 the rows whose key occurs once, pin 2 all rows of the
// keys that occur more than once, each one row after it was read), allowMultithread (0),
// counterName (empty: with a name, pin 0 gets a 'K' column of that name numbering the rows
// of each key from 1). The element's list names the key columns; column 0 of the rows of
// pin 1 adds more (empty texts skipped). Keys compare as their colForHash texts do
// (framework/ValueIdentity.h).
//
// Parallel instances: allowed with allowMultithread, or when the listed keys are exactly the
// partition column, or when none is listed; in that last case the keys read from pin 1 must
// then be exactly the partition column too, or the first step stops the run with the same
// refusal. Clones copy the master's key columns.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class NaiveDeduplicate : public ActionItem {
 public:
  NaiveDeduplicate(XMLNode node, GlobalParameters* gp);
  ~NaiveDeduplicate() override;

  const char* getTypeName() override { return "NaiveDeduplicate"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString n = "1";
  char checkSort = 1;
  char outputDuplicates = 0;
  char allowMultithread = 0;
  QString counterName;
  QStringList keys;

 private:
  using SameValue = bool (*)(const char* a, const char* b);
  struct Key {
    int column = -1;
    char type = 'U';
    SameValue same = nullptr;
    std::vector<char> previous;  // the value that started the current key
  };
  // A row kept for pin 1 or 2 until the next row tells whether its key repeats.
  struct Pending {
    bool held = false;
    int pin = 1;
    int current = 0;  // which arena holds it
    RowBuffer arenas[2];
    std::vector<const char*> values;
  };
  struct RunState {
    bool firstPending = true;
    QStringList workingKeys;
    bool keysReady = false;  // `keys` are resolved (in a master: for its clones to copy)
    std::vector<Key> keys;
    // In a master, `keys` as published, before any row: what clones copy, while the master's
    // own `keys` change with every row.
    std::vector<Key> publishedKeys;
    bool haveKey = false;     // `previous` holds a key
    std::uint64_t count = 0;  // rows of the current key so far
    std::uint32_t counterCell = 0;
    bool counterColumn = false;
    std::uint32_t limit = 1;
    int inputColumns = 0;
    OneRow* out = nullptr;
    Pending pending;
  };

  static bool step(ActionItem* self);
  bool prepareMaster(OneRow* first);
  bool prepareClone(OneRow* first);
  bool readKeyNames();
  bool resolveKeys(const OneRow& first, const QStringList& names);
  bool readLimit();
  bool refuseParallel(const QString& key);
  void describe(const OneRow& first);
  bool handle(OneRow* row);
  bool sameKey(const OneRow& row) const;
  void keepKey(const OneRow& row);
  void releasePending(int pinForHeld);
  void holdRow(const OneRow& row, int pin);
  void emitFirst(const OneRow& row);

  RunState run_;
  ParallelInstances parallel_;
  QString askedPartition_;  // what canRunInParallel was last asked, before any run
  bool parallelAsked_ = false;
};
