#pragma once
// ReadSquareFiles: a source that reads fixed-width files into rows of pin 0.
//
// Settings: fileName (a file, or a directory and a wildcard pattern that lists several, read
// one after the other; each plain or in a container io/FileSource.h reads), widths (the
// definition list, actions/files/FixedWidthLayout.h; "10,10,2"), hasTitle (0: the first
// record of each file names the columns when every definition is a text width and the
// encoding is not EBCDIC, else it is skipped), dropLastColumn (1: the last definition, a
// line end say, gives no column), ignoreBOM (1; 0: a file that starts with a UTF-8
// byte-order mark is read as UTF-8), bufferSize (4, MiB per read), encoding (1; 0 and 1:
// windows-1252, which stands for the system's ANSI code page; 2 UTF-8; 3 and above EBCDIC,
// IBM code page 037).
//
// Each record gives one row, decoded into the engine's values (actions/files/FixedWidthRecord.h).
// A last record that ends before its last output column gives nulls for the columns it
// lacks; a number or a packed field cut by the end of the data is null.
//
// A file longer than two buffers (or of unknown length) is read ahead on a thread of its own
// and decoded by worker threads (actions/files/FixedWidthPipeline.h, min(4, cores) of them,
// none on one core), in the same reads; rows, warnings and errors are those of the sequential
// read.
//
// Errors: a bad definition or a definition list of records of 0 bytes stops the run; a
// first file that cannot be opened, or a name that lists no file, ends the action with an
// error; a later file that cannot be opened is skipped with a warning; damaged data (a
// corrupted archive) stops the run. Conversion problems (bytes a code page cannot convert,
// invalid UTF-8, digits above 9) set the warning flag and are reported once per file.

#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <vector>

#include "actions/files/FixedWidthLayout.h"
#include "actions/files/FixedWidthPipeline.h"
#include "actions/files/FixedWidthRecord.h"
#include "actions/files/FixedWidthText.h"
#include "host/api/ActionItem.h"
#include "io/FileSource.h"

class ReadSquareFiles : public ActionItem {
 public:
  ReadSquareFiles(XMLNode node, GlobalParameters* gp);
  ~ReadSquareFiles() override;

  const char* getTypeName() override { return "ReadSquareFiles"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  float computeCompletion() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // Decoding threads of the runs that start afterwards: -1 (the default) min(4, cores), 0 the
  // sequential read whatever the file's length, n > 0 that many for every file longer than
  // two buffers. For tests that compare the two reads.
  static void setWorkersForTesting(int workers);

  // --- settings
  QString fileName;
  QString widths;
  char hasTitle = 0;
  char dropLastColumn = 1;
  char ignoreBOM = 1;
  int bufferSize = 4;
  int encoding = 1;

 private:
  struct RunState {
    kestrilo::files::FixedWidthLayout layout;
    int outputColumns = 0;
    std::unique_ptr<kestrilo::files::FixedWidthRecordDecoder> decoder;
    std::unique_ptr<char[]> values;    // the values of the record decoded last
    std::vector<const char*> columns;  // and its column pointers
    std::vector<char16_t> units;       // a title
    OneRow* out = nullptr;

    QStringList files;
    int fileIndex = -1;
    std::unique_ptr<kestrilo::io::FileSource> source;
    kestrilo::files::TextEncoding textEncoding = kestrilo::files::TextEncoding::kCodePage1252;

    std::unique_ptr<unsigned char[]> buffer;
    std::size_t bufferBytes = 0;    // L, a whole number of records
    std::size_t carried = 0;        // bytes read ahead for the byte-order mark test
    std::size_t length = 0;         // data in the buffer
    std::size_t position = 0;       // start of the next record
    std::int64_t bufferOffset = 0;  // file offset of the buffer's first byte

    bool ended = false;         // the source gave its last byte
    std::int64_t problems = 0;  // conversion problems in the current file

    // The parallel read of the current file (after `source`: it goes first).
    int workers = 0;
    double sourceSize = -2;
    std::unique_ptr<kestrilo::files::FixedWidthPipeline> pipeline;
    const kestrilo::files::FixedWidthPiece* piece = nullptr;
    int pieceRow = 0;
  };

  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  static bool pipelineStep(ActionItem* action);
  bool prepareLayout();
  bool openNextFile();
  bool startFile();
  bool startPipeline();
  bool endPipeline();
  bool refill();
  void updateCompletion(float sourceProgress);
  void decodeRecord(const unsigned char* record, std::size_t available);
  void noteProblems(const kestrilo::files::RecordProblems& problems, std::int64_t recordOffset);
  void reportProblems();
  bool failRead(const QString& error);

  std::unique_ptr<RunState> run_;
  std::atomic<float> completion_{-1.0f};  // read by the engine's monitor thread
};
