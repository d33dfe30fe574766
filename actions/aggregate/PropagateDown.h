#pragma once
// PropagateDown: fills the missing values of selected columns with the nearest present value
// of the same column in the partition (a run of rows with equal partition values, compared as
// col texts; no partition column: the whole input). Downward (default) a missing value takes
// the last present value above it; upward (up 1) the first present value below it, so rows
// wait, packed, until that value arrives. A row without such a value gets null.
//
// Settings: rule (0: a null or an empty text is missing; other values up to 255: only a null),
// mode (1: the filled values replace the columns, 0: they are added as columns named
// NAME + suffix; 0..255), up (0), colPartition (empty), checkSort (1: the input must declare
// its sort on colPartition first), suffix ("_", variables expanded); child <colsPropagate>
// (string list). Pin 1 (optional) names more columns, one per row in its column 0.
//
// Missing: 'K' the null, 'F' the null (every other NaN is a value), texts the null and, with
// rule 0, the empty text. Filled columns are taken in list order downward and in column
// order upward; added columns follow that order and keep their column's meta-type.
//
// Output sort: the input's, except that in mode 1 the declared sort stops before the first
// filled column, whose values (and so the order of what follows it) change.
//
// Never runs as parallel instances.

#include <QString>
#include <QStringList>
#include <vector>

#include "actions/aggregate/PartitionKey.h"
#include "host/api/ActionItem.h"
#include "storage/PackedRowLayout.h"

class PropagateDown : public ActionItem {
 public:
  PropagateDown(XMLNode node, GlobalParameters* gp);
  ~PropagateDown() override;

  const char* getTypeName() override { return "PropagateDown"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  int rule = 0;
  int mode = 1;
  char up = 0;
  QString colPartition;
  char checkSort = 1;
  QString suffix;
  QStringList colsPropagate;

 private:
  using IsMissing = bool (*)(const char* value);
  // Downward: the value last seen of one filled column.
  struct Cell {
    char fixed[8];
    std::vector<char> text;  // encoded text, grown to the longest seen (plus 100 bytes)
    char* value = nullptr;   // fixed or text.data()
  };
  // Upward: one row waiting for values below it.
  struct StoredRow {
    std::vector<char> bytes;  // the packed row
    std::vector<char*> cols;  // every column, pointing into bytes
  };
  // Upward: the value found for one filled column, and the last row it serves.
  struct Found {
    const char* value = nullptr;
    long long until = -1;
  };
  struct RunState {
    int inputColumns = 0;
    int partitionIndex = -1;
    kestrilo::PartitionKey partition;
    std::vector<int> positions;  // filled columns: list order down, column order up
    std::vector<char> types;
    std::vector<IsMissing> missing;
    std::vector<int> targets;  // where each filled value goes in the output row
    OneRow* out = nullptr;
    // downward
    std::vector<Cell> cells;
    // upward
    kestrilo::PackedRowLayout layout;
    std::vector<StoredRow> ring;
    std::size_t head = 0;    // slot of the next row to output
    std::size_t stored = 0;  // rows in the ring
    long long headNumber = 0;
    std::vector<Found> found;
    bool partitionEnded = false;
    bool pending = false;  // pin 0's current row starts the next partition
    bool inputEnded = false;
  };

  static bool firstStep(ActionItem* self);
  static bool downStep(ActionItem* self);
  static bool upStep(ActionItem* self);
  bool settingsRefused();
  bool prepare(OneRow* first);
  bool resolveColumns(OneRow* first, QStringList* names);
  void describeOutput(OneRow* first, const QStringList& names, const QString& expandedSuffix);
  void prepareDown();
  bool handleDown(OneRow* row);

  // --- upward (PropagateUp.cpp)
  void prepareUp(OneRow* first);
  bool handleUp();
  bool isMissingAt(char* const* cols, std::size_t c) const;
  StoredRow& store(const OneRow& row);
  StoredRow& storedAt(std::size_t i);
  bool findBelow(std::size_t c);

  RunState run_;
};
