#pragma once
// Append: stacks the tables of input pins 0 .. nPinIn-1 into one output table. The output
// mode (`output`) decides the columns, how input columns are matched to them and the order
// of the rows:
//   0 the first pin with rows' columns, by name, pin after pin
//   1 the names every pin with rows has (ascending), by name, pin after pin
//   2 every name of any pin (ascending; nulls where a pin lacks one), by name, pin after pin
//   3 the listed columns, by name, pin after pin (the default)
//   4 the first pin with rows' columns, by position, pin after pin
//   5 the listed columns, by name, one row from each pin in turn
//   6 the first pin with rows' columns, by position, one row from each pin in turn
// By name, the k-th output column of a name takes the k-th input column of that name
// (framework/ColumnLookup.h); mode 2 takes the first. Each pin's meta-types must match the
// output's; by position each pin must have as many columns as the output. `check` (modes 0
// and 3) checks every pin at the first step rather than at its turn. Pins without rows are
// skipped in every mode: they add no columns and remove none. The output declares no sort.
//
// Parallel instances: the engine's default (not run in parallel).

#include <QString>
#include <QStringList>
#include <vector>

#include "host/api/ActionItem.h"

class Append : public ActionItem {
 public:
  Append(XMLNode node, GlobalParameters* gp);
  ~Append() override;

  const char* getTypeName() override { return "Append"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  float computeCompletion() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  int output = 3;
  int nPinIn = 2;
  char check = 1;
  QStringList columns;

 private:
  struct Pin {
    OneRow* held = nullptr;  // a row read ahead (first steps), handed out before the next read
    bool ended = false;      // the pin gave null once
    bool mapped = false;     // `map` is built and the meta-types checked
    std::vector<int> map;    // per output column, the input column (-1: null, mode 2)
  };
  struct RunState {
    int mode = 3;
    int firstPin = -1;  // the first pin with rows: it fixed the output's meta-types
    int current = 0;    // the pin being read, pin after pin
    std::vector<QString> names;
    std::vector<char> types;
    std::vector<Pin> pins;
    std::vector<int> turns;  // pins taking part in turn-taking, and the next one's position
    std::size_t turn = 0;
    OneRow* out = nullptr;
  };

  // first step (Append.cpp)
  static bool firstStep(ActionItem* self);
  bool unionOrIntersection(bool intersection);
  bool mapByName(int pin, const OneRow& row, int fixedBy);
  bool mapFirstOccurrence(int pin, const OneRow& row);
  bool checkPosition(int pin, const OneRow& row, int fixedBy);
  bool checkTypes(int pin, const OneRow& row, int fixedBy);
  bool startTurns(bool byName);

  // steady state (AppendSteps.cpp)
  static bool sequentialStep(ActionItem* self);
  static bool turnStep(ActionItem* self);
  static bool plainStep(ActionItem* self);
  OneRow* readPin(int pin);
  OneRow* nextPinWithRow();
  bool preparePin(int pin, const OneRow& row);
  void emitRow(int pin, const OneRow& row);

  RunState run_;
};
