#pragma once
// WriteRows: the engine's sink box for row files (host/rowfile/RowFileFormat.h).
//
// <WriteRows file='...' compress='0' blockSize='1048576'/>
// One input pin, no output pin. `compress` 0 stores blocks raw; 1 to 9 compresses them with
// zlib at that level. `blockSize` is the target size of a block in bytes, 4096 to 256 MiB.
// Settings that do not parse or lie outside these ranges, and a file name with an undefined
// variable, are refused when the graph is loaded (SettingsCheck) and by initCompute.
//
// When the engine has a block interface (host/api/BlockIO.h) the rows after the first are
// read a block at a time and their bytes copied into the file's blocks whole (the same file
// as row by row).
//
// An input without any row gives a file of no row with the pin's description
// (host/api/ActionItem.h), or of no column when its producer described nothing.
//
// Rows go to a file without a name in the final file's directory (host/OutputFile.h: a hidden
// temporary beside it where the file system has no unnamed files). Only commitOutput, after
// the whole input was written and prepareCommit synced it, links it under the final name
// (a symbolic link is written through); discardOutput and the destructor drop it otherwise.
// So a failed, interrupted or killed run never leaves a partial file under the final name,
// nor a temporary beside it.

#include <QString>
#include <memory>

#include "host/FileSink.h"
#include "host/OutputFile.h"
#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"

namespace kestrilo::rowfile {
class RowFileWriter;
}
class BlockIO;

class WriteRows : public ActionItem, public FileSink, public SettingsCheck {
 public:
  WriteRows(XMLNode node, GlobalParameters* gp);
  ~WriteRows() override;

  const char* getTypeName() override { return "WriteRows"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  bool prepareCommit(QString* error) override;
  Status checkSettings() const override;
  bool commitOutput(QString* error) override;
  void discardOutput() override;
  QString outputFile() const override;

  // The named temporary standing in for an unnamed file (host/OutputFile.h), empty when the
  // file has no name or none is being written.
  const QString& temporaryPath() const { return file_.temporaryPath(); }

  // --- settings
  QString file;
  int compress = 0;
  int blockSize = 1 << 20;

 private:
  Status settingsProblem_;  // the first attribute that did not parse
  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  static bool blockStep(ActionItem* action);
  // Closes the file and stops the run with "ERROR in 'WriteRows': <text>".
  bool fail(const QString& text);
  bool finishFile();

  std::unique_ptr<kestrilo::rowfile::RowFileWriter> writer_;
  QString finalPath_;
  kestrilo::OutputFile file_;
  bool finished_ = false;
  bool prepared_ = false;
  bool committed_ = false;
  BlockIO* blockIn_ = nullptr;  // set when rows are read a block at a time
};
