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
// Each record gives one row: numbers point at fixed cells of the run, texts are decoded
// into an arena reset per row (actions/files/FixedWidthText.h). A last record that ends
// before its last output column gives nulls for the columns it lacks; a number or a packed
// field cut by the end of the data is null.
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
#include "actions/files/FixedWidthText.h"
#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"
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
    int lastOutputStart = 0;
    std::vector<char> cells;  // 8 bytes per output column, numbers point here
    std::vector<char16_t> units;
    RowBuffer arena{64 * 1024};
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
  };

  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  bool prepareLayout();
  bool openNextFile();
  bool startFile();
  bool refill();
  void decodeRecord(const unsigned char* record, std::size_t available);
  void noteProblem(std::size_t offsetInRecord, int column);
  void reportProblems();
  bool failRead();

  std::unique_ptr<RunState> run_;
  std::atomic<float> completion_{-1.0f};  // read by the engine's monitor thread
};
