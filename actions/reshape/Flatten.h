#pragma once
// Flatten: turns a long table into a wide one. Pin 0 holds several rows per key, grouped on
// the key; pin 1 lists the categories (column 0) in the order their columns take. Each key
// gives one output row: the key, the kept columns (ToKeep, from the group's first row), then
// for every category of pin 1 and every transposed column (ToTranspose) the value of the
// group's last row with that category, or the category's null.
//
// Settings: key (empty: every row is a group), category, alternativeNaming (0 col_cat,
// 1 cat_col, 2 cat), outputFullyDefinedOnly (0 every key, 1 keys with every category, 2 keys
// with at least one), checkSort (pin 0 declared sorted on the key first), allowMultithread,
// useDifferentNulls (column 1 of pin 1 holds, as text, the value of a missing category),
// advancedMode (pins 2 and 3 list more transposed and kept columns). Variables are expanded
// in key and category.
//
// The engine must read pins 1 to 3 whole to describe the output
// (fullTableRequiredToComputeMetas), and deliver the last group's row, which the step that
// reports the end of pin 0 makes ready.
//
// Memory: the category table and one group's values, copied into an arena reset per group.
//
// Parallel instances: allowed with allowMultithread, without key, or on the key column.
// The master reads pins 1 to 3 (also without rows of its own); clones share what it built,
// read-only, until every clone has ended.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class Flatten : public ActionItem {
 public:
  Flatten(XMLNode node, GlobalParameters* gp);
  ~Flatten() override;

  const char* getTypeName() override { return "Flatten"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  char fullTableRequiredToComputeMetas(int pin, bool* required) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString key;
  QString category;
  int alternativeNaming = 0;
  int outputFullyDefinedOnly = 0;
  char checkSort = 1;
  char allowMultithread = 0;
  char useDifferentNulls = 0;
  char advancedMode = 0;
  QStringList toTranspose;
  QStringList toKeep;

 private:
  // What pins 1 to 3 say (FlattenTables.cpp).
  struct Tables {
    QHash<QByteArray, int> categories;  // identity bytes of a category -> its number
    char categoryType = 'U';
    QStringList names;      // display texts, in table order
    QStringList nullTexts;  // with useDifferentNulls
    QStringList transposed;
    QStringList kept;
  };
  // What the first row of pin 0 adds (FlattenTables.cpp).
  struct Columns {
    int key = -1;  // -1: every row is its own group
    char keyType = 'U';
    int category = -1;
    std::vector<int> kept;
    std::vector<char> keptTypes;
    std::vector<int> transposed;
    std::vector<char> transposedTypes;
    std::vector<const char*> nullTemplate;  // entry c * nT + t
    RowBuffer nullValues{256};
  };
  struct RunState {
    bool firstPending = true;
    const Tables* tables = nullptr;
    const Columns* columns = nullptr;
    bool columnsReady = false;  // own `columns_` hold (in a master: for its clones)
    int nC = 0;
    int nT = 0;
    int nK = 0;
    OneRow* out = nullptr;
    RowBuffer arena{4096};
    std::vector<char> seen;  // outputFullyDefinedOnly 1: per category
    int seenCount = 0;
    bool marked = false;  // the group has a category of the table
    std::string lookup;   // scratch for the identity bytes of a category value
  };

  static bool firstStep(ActionItem* self);
  static bool groupStep(ActionItem* self);
  bool startMaster(OneRow* first);
  bool startClone(OneRow* first);
  bool readTables(Tables* tables);
  bool readCategories(OneRow* row, Tables* tables);
  bool resolveColumns(const OneRow& first, const Tables& tables, Columns* columns);
  bool resolveKey(const OneRow& first, Columns* columns);
  void fillNullTemplate(const Tables& tables, Columns* columns);
  void adopt(const Tables* tables, const Columns* columns);
  int findCategory(const char* value);
  const char* copyValue(char type, const char* value);
  bool buildGroup(OneRow* row, bool wholeGroup);
  bool groupQualifies() const;

  Tables tables_;
  std::unique_ptr<Columns> columns_ = std::make_unique<Columns>();
  RunState run_;
  ParallelInstances parallel_;
};
