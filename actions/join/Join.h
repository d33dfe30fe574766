#pragma once
// Join: the streaming merge of a master table (pin 0) with slave tables (pin 1, or pins 1, 2,
// ... in modes 0 and 5) that are already sorted on their keys, in twelve modes:
//   0 left outer (several slaves), 1 inner, 2 full outer (first match each), 3 and 9 anti,
//   4 and 10 exclusive, 5 side by side, 6 left outer, 7 inner, 8 full outer (all matches),
//   11 cross product.
// The inputs' declared sorts are checked at the first step (SortedKeyComparator) and keys are
// compared in that order; nothing is sorted here.
//
// Settings: mergeMode (older graphs; 9 = absent), joinMode, keyA, closeB, the child lists
// SlaveKeys (entry i-1 names the key of pin i) and Prefixes (entry p prefixes pin p's output
// names). Modes 0 and 5 have one input pin per Prefixes entry, the others two.
//
// Memory: the one-match modes hold only the current row of each pin; modes 6, 7 and 8 hold
// the slave rows of one key group packed in an arena reset per group; mode 11 holds pin 1.
// Output columns point into the current input rows or into the packed copies.
//
// Parallel instances: the engine's default (not run in parallel). Instead, in every mode but
// 5 and 11, where the engine takes raw rows, a full run joins key ranges of its inputs on
// worker threads (JoinRanges.h), with the same rows in the same order as the merge on one
// thread.

#include <QString>
#include <QVector>
#include <memory>
#include <vector>

#include "actions/join/SortedKeyComparator.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"
#include "storage/PackedRowLayout.h"

namespace kestrilo {
class JoinRanges;
}

class Join : public ActionItem {
 public:
  Join(XMLNode node, GlobalParameters* gp);
  ~Join() override;

  const char* getTypeName() override { return "Join"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  int joinMode = 0;
  QString keyA;
  char closeB = 0;
  QVector<QString> slaveKeys;
  QVector<QString> prefixes;

 private:
  friend class kestrilo::JoinRanges;
  struct RangeMergeTag {};
  // A merge over key ranges for the parallel path: this Join's settings and prepared run state
  // (after its first step), attached to no engine yet.
  Join(const Join& prepared, RangeMergeTag);
  std::unique_ptr<Join> makeRangeMerge() const;
  // Reads the first rows of the pins of its engine and installs the mode's steady step, as
  // a merge that starts at a new key group.
  void beginRange();
  static bool rangeStep(ActionItem* self);

  struct SlavePin {
    int pin = 1;
    int keyColumn = -1;
    int columns = 0;                    // columns of the pin
    int outStart = 0;                   // first output column of its part
    bool present = false;               // the pin had a first row
    bool match = false;                 // the current key group matches on this pin
    OneRow* row = nullptr;              // current row, null once the pin ended
    std::vector<const char*> nullPart;  // one per output column of the part
  };
  struct RunState {
    int slavePinCount = 1;
    int masterColumns = 0;
    int masterKey = -1;
    int outColumns = 0;
    OneRow* out = nullptr;
    OneRow* master = nullptr;  // current master row, null once pin 0 ended
    std::vector<SlavePin> slaves;
    std::vector<const char*> nullMaster;
    bool slaveMet = false;     // mode 2: the current slave row met a master row
    bool groupActive = false;  // mode 8: `packed` holds the group of the kept key
    bool pending = false;      // a master row is being emitted over `packed`
    std::size_t position = 0;
    kestrilo::PackedRowLayout layout;
    RowBuffer arena;
    std::vector<const char*> packed;
    std::vector<char> previousKept;
    // The kept key's order can call equal bytes different ('F' NaNs, texts kept as numbers).
    bool keptBytesDecide = false;
  };

  // first step (Join.cpp)
  static bool firstStep(ActionItem* self);
  bool startPassThrough();
  bool describeOutput();
  bool stopRun();
  static bool passThroughStep(ActionItem* self);

  // steady state (JoinModes.cpp)
  static bool stepLookup(ActionItem* self);      // 0, 1
  static bool stepFullFirst(ActionItem* self);   // 2
  static bool stepAnti(ActionItem* self);        // 3, 9
  static bool stepExclusive(ActionItem* self);   // 4, 10
  static bool stepSideBySide(ActionItem* self);  // 5
  static bool stepGroups(ActionItem* self);      // 6, 7
  static bool stepFullGroups(ActionItem* self);  // 8
  static bool stepCross(ActionItem* self);       // 11
  StepFunction steadyStep() const;

  bool startsGroup(const char* masterKey);
  int keptLength(const char* kept) const;
  bool readMaster();
  bool readSlave(SlavePin& slave);
  bool advance(SlavePin& slave);
  bool packGroup(SlavePin& slave);
  bool finishMaster();
  bool drain(int pin);
  void writeMaster(char** cols) const;
  void writeSlave(char** cols, const SlavePin& slave, const OneRow& row) const;
  void writeNull(char** cols, const SlavePin& slave) const;
  void writeSlaveOnly(char** cols, const SlavePin& slave) const;
  bool rowOut();
  bool emitMasterAlone(char** cols, const SlavePin& slave);
  bool emitSlaveAlone(char** cols, SlavePin& slave);
  bool emitPacked(char** cols, const SlavePin& slave);
  bool skipUnmatched(const SlavePin& slave);
  int masterOrder(const SlavePin& slave);

  int mergeMode_ = 9;
  RunState run_;
  SortedKeyComparator comparator_;
  std::unique_ptr<kestrilo::JoinRanges> ranges_;
};
