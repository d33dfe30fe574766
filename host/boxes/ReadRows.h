#pragma once
// ReadRows: the engine's source box for row files (host/rowfile/RowFileFormat.h).
//
// <ReadRows file='...' doubleBuffering='1' skipCorruptedBlocks='0'/>
// No input pin, one output pin. The first step describes the output from the file's header;
// every later step gives one row, its columns pointing into the reader's block (no copy).
// When the engine has a block interface (host/api/BlockIO.h) a later step hands on a whole
// file block instead, its bytes taken over as they are.
// Settings that do not parse, and a file name with an undefined variable, are refused when the
// graph is loaded (SettingsCheck) and by initCompute.
// A damaged or unreadable file stops the run (the reader logs the cause, naming the file,
// the block and its offset); blocks skipped under skipCorruptedBlocks raise hasWarning.
// Messages of the box itself read "ERROR in 'ReadRows': ...".

#include <QString>
#include <memory>

#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"

class BlockIO;
class CItemHDReader;
struct PinOutMetaData;

class ReadRows : public ActionItem, public SettingsCheck {
 public:
  ReadRows(XMLNode node, GlobalParameters* gp);
  ~ReadRows() override;

  const char* getTypeName() override { return "ReadRows"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  // Bytes of the file behind the rows given so far, over the file's size.
  float computeCompletion() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;
  Status checkSettings() const override;

  // --- settings
  QString file;
  char doubleBuffering = 1;
  char skipCorruptedBlocks = 0;

 private:
  Status settingsProblem_;  // the first attribute that did not parse

  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  static bool blockStep(ActionItem* action);
  QString noFileMessage();
  // Takes a new reader status; true when the run must stop.
  bool statusChanged(int status);

  std::unique_ptr<PinOutMetaData> meta_;
  std::unique_ptr<CItemHDReader> reader_;
  int lastStatus_ = 0;
  int columns_ = 0;
  BlockIO* blockOut_ = nullptr;  // set when blocks go on whole
  float endCompletion_ = 0.0f;   // kept once the reader is gone
};
