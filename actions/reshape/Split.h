#pragma once
// Split: cuts the text of each listed column at a separator character and writes the pieces
// into new 'U' columns after all input columns. The first row decides how many new columns a
// split column gets (its piece count, or `number` with `fixed` and one split column); later
// rows fill as many as they have pieces: extra text is dropped, missing pieces are null.
//
// Settings: sep (its first character; empty: the space; "LB": line breaks, a CR, LF or CR LF
// each), suffix ("_S"), useSuffix (1: names N_S0, N_S1, ...; 0: the parts of the column's
// own name cut at the separator), fixed, number ("10", variables expanded), trim (1: blanks
// around each piece removed, unless the separator is the space). The element's list names the
// split columns. A null value gives nulls; an empty one an empty first piece.
//
// Pieces are encoded straight from the input's code units. Where the engine offers it
// (host/api/BlockIO.h), the rows after the first are read a run at a time and handed on with
// only their pieces written (the other values are not copied); otherwise row by row, the
// pieces in an arena reset per row.
//
// Parallel instances: always allowed; clones take the master's column layout.

#include <QString>
#include <QStringList>
#include <vector>

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"
#include "host/api/RowBuffer.h"

class Split : public ActionItem {
 public:
  Split(XMLNode node, GlobalParameters* gp);
  ~Split() override;

  const char* getTypeName() override { return "Split"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  char canRunInParallel(QString partitionColumn, bool* canRun) override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString sep;
  QString suffix = "_S";
  char useSuffix = 1;
  char fixed = 0;
  char trim = 1;
  QString number = "10";
  QStringList columns;

 private:
  struct Target {
    int column = -1;  // on pin 0
    char type = 'U';
    int begin = 0;  // its first new column in the output
    int end = 0;    // past its last new column
  };
  struct Layout {
    char16_t separator = u' ';
    bool lineBreaks = false;
    bool trimming = false;
    int inputColumns = 0;
    std::vector<Target> targets;
  };
  struct RunState {
    bool firstPending = true;
    char16_t otherBlank = u'\t';
    bool layoutReady = false;  // in a master: for its clones to copy
    Layout layout;
    OneRow* out = nullptr;
    RowBuffer arena{4096};
    BlockIO* blocks = nullptr;  // set when the rows after the first go a run at a time
  };

  static bool step(ActionItem* self);
  static bool runStep(ActionItem* self);
  bool startMaster(OneRow* first);
  bool startClone(OneRow* first);
  bool prepare(const OneRow& first);
  int countPieces(const char* units, int length, int limit) const;
  void chooseRunPath();
  void splitRow(const OneRow& row);
  static std::size_t pieceRoom(const Target& target, int length);
  int appendPieces(const char* units, int length, const Target& target, char* out) const;
  int nextCut(const char* units, int from, int length) const;

  RunState run_;
  ParallelInstances parallel_;
};
