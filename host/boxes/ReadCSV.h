#pragma once
// ReadCSV: the engine's CSV source box. No input pin, one output pin.
//
// Attributes (all optional but "file"):
//   file          the CSV file; variables expanded, relative to the graph document
//   sep           the separator, one ASCII character ("\t" or "tab" for a tab); default ","
//   header        1 when the first line names the columns, 0 when it is data (the columns
//                 are then named C0, C1, ...); default 1
//   columns       the declared columns, "name:K,amount:F,label:U"; default empty: the
//                 meta-types are inferred from the first 1000 rows ('K' for integers from 0
//                 to 4294967293, 'F' for other numbers, 'U' otherwise). With a header, the
//                 declared names must be the header's, in order.
//   sort          the declared sort, "id:0,name:A" with the SortType characters; default
//                 empty. Checked while reading: a row that breaks it stops the run.
//   skipBadLines  1 to skip malformed lines (broken quotes, wrong field count, numbers that do
//                 not parse, invalid UTF-8) with a counted warning; default 0 (stop the run)
//   threads       parser threads for a regular file: 0 automatic (the worker threads the run
//                 leaves, RunContext::workerThreads; min(4, cores) outside a run), 1 a single
//                 thread, at most 256; default 0. Rows, types, errors and skips do not depend on
//                 it.
//   encoding      the file's text encoding, a name QTextCodec knows (windows-1252,
//                 ISO-8859-1, UTF-16, Shift_JIS, ...); default "UTF-8". A byte sequence the
//                 encoding does not define is an error naming its line and column.
// The file format is that of host/csv/CsvReader.h. The file may be compressed or in an
// archive: NAME.gz, NAME.Z, NAME.rar, ARCHIVE.zip@MEMBER (io/FileSource.h).
//
// Settings that do not parse, an unknown encoding, and a file name with an undefined variable
// are refused when the graph is loaded (SettingsCheck) and by initCompute.
//
// Steps: initCompute opens the file and describes it; the first step describes the output
// pin; each later step makes one row ready, or, when the engine takes raw rows
// (host/api/BlockIO.h), hands on a block of the rows its parsers made ahead: the block the
// parser encoded them into, already cut for a parallel consumer, when the engine takes such
// blocks (PreparedBlockSink), else its values. Completion is
// the fraction of the file's bytes read.

#include <memory>

#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"
#include "host/api/BlockIO.h"
#include "host/csv/CsvReader.h"
#include "host/run/RowRouting.h"

class ReadCSV : public ActionItem, public SettingsCheck {
 public:
  ReadCSV(XMLNode node, GlobalParameters* gp);
  ~ReadCSV() override;

  const char* getTypeName() override { return "ReadCSV"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  float computeCompletion() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  Status checkSettings() const override;

 private:
  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  static bool blockStep(ActionItem* action);
  bool fail(const QString& message);
  void describe(OneRow* out);
  void reportSkips();
  bool finish();
  // The reader's options from the settings, or the problem of the first that cannot work.
  Status readOptions(kestrilo::csv::CsvReadOptions* options) const;

  // settings
  QString file_;
  QString sep_;
  char header_ = 1;
  QString columns_;
  QString sort_;
  char skipBadLines_ = 0;
  int threads_ = 0;
  QString encoding_;
  Status settingsProblem_;  // the first attribute that did not parse

  // run state
  QString path_;
  std::unique_ptr<kestrilo::csv::CsvReader> reader_;
  std::size_t skipsLogged_ = 0;
  BlockIO* blockOut_ = nullptr;             // set when parsed rows are handed on whole
  PreparedBlockSink* blockSink_ = nullptr;  // set when the parsers' blocks go on as they are
};
