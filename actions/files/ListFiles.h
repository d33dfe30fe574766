#pragma once
// ListFiles: a source with one row per entry of a directory listing, optionally descending
// into every subdirectory.
//
// Settings: directory (":/", variables expanded; backslashes become "/"), filter ("*", a
// wildcard name pattern; "**" reads as "*"), sort (0 by name ignoring case, 1 by time, 2 by
// size, 3 unsorted; 4-6 as 0-2 keeping only the first entry, 7-9 only the last), type (0
// files, 1 directories, 2 both; "." and ".." never), nothing (what an empty listing does: 0
// nothing, 1 a warning, 2 an error that stops the run), getSize (adds the 'F' column size),
// recurse, dtFormat ("yyyyMMdd hh:mm:ss", the QDateTime format of the three times).
//
// Columns: filePath, fileName, created, modified, lastAccessed, absolutePath (texts), isDir,
// isHidden, isReadable, isWritable, isExecutable ('K', 0 or 1), size ('F', with getSize).
// Times are the file's local clock readings. created is the birth time where the file
// system records one, else the time of the last status change.
//
// Recursion: a directory's own entries come first; its subdirectories are queued in the
// reverse of their name order, after every directory queued before them. A directory
// reached again (a link back up the tree, a link cycle) is listed once; a directory that
// cannot be read lists as empty. A missing directory is an empty listing.

#include <QDir>
#include <QFileInfoList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>

#include "host/api/ActionItem.h"
#include "host/api/RowBuffer.h"

class ListFiles : public ActionItem {
 public:
  ListFiles(XMLNode node, GlobalParameters* gp);
  ~ListFiles() override;

  const char* getTypeName() override { return "ListFiles"; }
  void save(SaveStream& out, QString indent) override;
  bool initCompute() override;
  bool endCompute() override;
  void resetCompute() override;
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) override;

  // --- settings
  QString directory;
  QString filter;
  int sort = 0;
  int type = 0;
  int nothing = 0;
  char getSize = 0;
  char recurse = 0;
  QString dtFormat;

 private:
  struct RunState {
    QString directory;  // normalised: "/" separators, a trailing "/"
    QString filter;
    QDir::SortFlags sortFlags;
    QDir::Filters filterFlags;
    QFileInfoList entries;
    int next = 0;
    std::deque<QString> queue;  // directories still to list
    QSet<QString> seen;         // canonical paths of the directories queued or listed
    std::int64_t handled = 0;
    std::uint32_t flags[5] = {};
    double size = 0;
    RowBuffer arena{4096};
    OneRow* out = nullptr;
  };

  static bool firstStep(ActionItem* action);
  static bool steadyStep(ActionItem* action);
  void list(const QString& dir);
  void queueSubdirectories(const QString& dir);
  void fillRow(const QFileInfo& entry);
  bool finish();

  RunState run_;
};
