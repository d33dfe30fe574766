#pragma once
// JoinInput: the sorted merge of a master table (pin 0) with row files the engine wrote
// (docs/row-files.md), named by the rows of pin 1. Every file is sorted on a key like the
// master; they are read side by side in key order, as Join's mode 0 does: every master row
// comes out once, with the first row of every file whose key equals its key, or with nulls for
// that file. With `partition`, consecutive files of the list with equal partition values form
// one group whose columns appear once: the first of its files that matches fills them.
//
// Settings: keyA, prefixA, fileColumn ("filenames"), constantKey (1: every file's key is
// keyBconstant; 0: the keyBColumn of its pin-1 row), keyBconstant, keyBColumn ("keys"),
// prefix and partition (pin-1 columns, empty: none), allowNullInput (1), skipCorruptedBlocks
// (0) and doubleBuffering (0), passed to the file reader (host/api/CItemHDReader.h).
//
// Files: one that cannot be opened (missing, unreadable, a directory) is left out with a
// warning. One that is not a sound row file (another format, truncated, damaged), or whose
// reader reports a fatal status at any read, stops the run: the reader logs the cause; a
// skipped block (statuses 1 and 2) only raises the warning flag. The declared sorts are
// checked at the first step; the rows of pin 0 and of every file are also checked against
// their declared order as they are read, and a row that breaks it stops the run.
// Values are never copied: the output points into the master row and the readers' rows.
//
// Parallel instances: the engine's default (not run in parallel).

#include <QString>
#include <memory>
#include <vector>

#include "actions/join/SortedKeyComparator.h"
#include "host/api/ActionItem.h"
#include "host/api/SortOrder.h"

class CItemHDReader;
struct PinOutMetaData;

class JoinInput : public ActionItem {
 public:
  JoinInput(XMLNode node, GlobalParameters* gp);
  ~JoinInput() override;

  const char* getTypeName() override { return "JoinInput"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString keyA;
  QString prefixA;
  QString fileColumn = "filenames";
  char constantKey = 1;
  QString keyBconstant;
  QString keyBColumn = "keys";
  QString prefix;
  QString partition;
  char allowNullInput = 1;
  char skipCorruptedBlocks = 0;
  char doubleBuffering = 0;

 private:
  struct File {
    QString name;  // expanded
    QString keyName;
    QString prefix;
    QString partition;
    std::unique_ptr<PinOutMetaData> meta;
    std::unique_ptr<CItemHDReader> reader;
    int status = 0;  // the reader's, as last seen
    int keyColumn = -1;
    int columns = 0;
    bool present = false;   // the file had a first row
    bool match = false;     // its current row matches the current key group
    OneRow* row = nullptr;  // current row, null once the file ended
    std::uint64_t rowNumber = 0;
    std::vector<char> lastKey;  // the key of the row before `row`, for the order check
  };
  // Files whose columns share one place in the output.
  struct Group {
    std::vector<File*> files;  // with a first row, in list order
    int outStart = 0;
    std::vector<char*> nulls;
  };
  struct RunState {
    std::vector<std::unique_ptr<File>> files;  // opened, in list order
    std::vector<Group> groups;
    OneRow* out = nullptr;
    int masterColumns = 0;
    int masterKey = -1;
    std::uint64_t masterRow = 0;
    std::vector<char> groupKey;         // the first key of the current master key group
    SortOrderFunction order = nullptr;  // the declared sort's, on raw keys
  };

  static bool firstStep(ActionItem* self);
  static bool steadyStep(ActionItem* self);
  static bool passThroughStep(ActionItem* self);
  bool abortRun();
  bool readFileList();
  bool openFile(const QString& name, std::unique_ptr<File>* opened);
  bool readFileRow(File& file);
  bool startFiles(OneRow* first);
  bool formGroups();
  bool groupFilesAgree(const File& a, const File& b);
  void describeOutput(const OneRow& first);
  bool joinRow(OneRow* row);
  bool advance(File& file);
  bool breaksOrder(const std::vector<char>& before, const char* key) const;

  RunState run_;
  SortedKeyComparator comparator_;
};
