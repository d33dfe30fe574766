#pragma once
// WriteCSV: the engine's CSV sink box. One input pin, no output pin.
//
// Attributes (all optional but "file"):
//   file    the CSV file to write; variables expanded, relative to the graph document
//   sep     the separator, one ASCII character ("\t" or "tab" for a tab); default ","
//   header  1 to write the column names as the first line, 0 not to; default 1
//   encoding  the text encoding, a name QTextCodec knows (windows-1252, ISO-8859-1,
//           UTF-16, ...); default "UTF-8". A character it cannot represent stops the run.
// The format is the inverse of ReadCSV's (host/csv/CsvWriter.h): what ReadCSV reads, WriteCSV
// writes back to the same values. An input without any row gives the header line alone (the
// pin's description, host/api/ActionItem.h), or an empty file when its producer described
// nothing.
//
// When the engine has a block interface (host/api/BlockIO.h) the rows after the first are
// read a run at a time and formatted on the run's worker threads (RunContext::workerThreads),
// written in order: the same file as row by row.
//
// Settings that do not parse, an unknown encoding, and a file name with an undefined variable
// are refused when the graph is loaded (SettingsCheck) and by initCompute.
//
// Rows go to a file without a name in the final file's directory (host/csv/CsvWriter.h,
// host/OutputFile.h); commitOutput, after the whole input was written, links it into place (a
// symbolic link is written through); discardOutput and the destructor drop it otherwise, so a
// failed, interrupted or killed run never leaves a partial file under the final name, nor a
// temporary beside it.

#include <QString>

#include "host/FileSink.h"
#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"
#include "host/csv/CsvWriter.h"

class BlockIO;

class WriteCSV : public ActionItem, public FileSink, public SettingsCheck {
 public:
  WriteCSV(XMLNode node, GlobalParameters* gp);
  ~WriteCSV() override;

  const char* getTypeName() override { return "WriteCSV"; }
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
  const QString& temporaryPath() const { return writer_.tempPath(); }

 private:
  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  static bool blockStep(ActionItem* action);
  bool fail(const QString& message);
  bool writeRow(const OneRow* row);
  bool finishFile();

  // settings
  QString file_;
  QString sep_;
  char header_ = 1;
  QString encoding_;
  Status settingsProblem_;  // the first attribute that did not parse

  // run state
  kestrilo::csv::CsvWriteOptions options_;
  QString path_;
  kestrilo::csv::CsvWriter writer_;
  int columns_ = 0;
  bool finished_ = false;
  bool committed_ = false;
  BlockIO* blockIn_ = nullptr;  // set when rows are read a run at a time
};
