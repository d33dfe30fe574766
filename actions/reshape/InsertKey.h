#pragma once
// InsertKey: appends to every row of pin 0 a counter column (the "key") and constant columns.
// With isInfinite it has no input and is a source of rows made of the counter and the
// constants only; maxRows (ours) bounds it.
//
// Settings: insertKey (1), startCount (0; its low 32 bits as a signed number, below 0 taken
// as 0), columnName ("Key"), keyType (1: a 'K' counter; 0: a 'U' counter written in decimal),
// isInfinite (0), maxRows (0: none; the number of rows the endless form makes). Each child
// element is one constant: attributes name, value and type ('K', 'F', anything else a 'U'
// text); a 'K' or 'F' value that does not convert is null in every row.
//
// The counter column declares the sort '0' when the input declares none. The 'K' counter
// counts up to 4294967294, the largest 'K' value that is not the null: a row that would need
// more stops the run with an error (a wrap would give the null and then values that break
// the declared sort). The 'U' counter counts on 64 bits.
//
// An endless form without maxRows would never end in this engine (nothing downstream stops
// a source), so initCompute refuses it.
//
// Parallel instances: only without the counter (insertKey 0); each instance adds the same
// constants to its own rows.

#include <QString>
#include <cstdint>
#include <vector>

#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class InsertKey : public ActionItem {
 public:
  InsertKey(XMLNode node, GlobalParameters* gp);
  ~InsertKey() override;

  const char* getTypeName() override { return "InsertKey"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  struct ConstantColumn {
    QString name;
    QString value;
    char type = 'U';
  };

  // --- settings
  char insertKey = 1;
  long long startCount = 0;  // as read; the run starts at startValue()
  QString columnName = "Key";
  char keyType = 1;
  char isInfinite = 0;
  long long maxRows = 0;
  std::vector<ConstantColumn> constants;

  // The first counter value startCount gives: 0 .. 2147483647.
  std::uint32_t startValue() const;

 protected:
  // For tests of the counter's end: the next row is numbered `value`. Call after initCompute.
  void startCountingAt(std::uint64_t value);

 private:
  struct RunState {
    bool firstPending = true;
    std::uint64_t counter = 0;      // the next row's number
    std::uint64_t made = 0;         // rows made by the endless form
    std::uint32_t counterCell = 0;  // the 'K' key's value, which the output row points at
    RowBuffer keyText{30};
    RowBuffer constantValues{256};
    std::vector<const char*> constantPointers;
    int inputColumns = 0;
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* self);
  static bool inputStep(ActionItem* self);
  static bool endlessKStep(ActionItem* self);
  static bool endlessTextStep(ActionItem* self);
  static bool endlessConstantStep(ActionItem* self);
  void buildLayout(const OneRow* input);
  bool numberRow();
  bool endlessDone();

  RunState run_;
};
