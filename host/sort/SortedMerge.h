#pragma once
// SortedMerge: the k-way merge of sorted sources, in the order of their normalized keys
// (host/sort/KeyNormalizer.h), then their tails, then the sources' numbers: sources numbered
// in input order give a stable merge.
//
// A source is a sorted chunk in memory (ChunkSource) or a run file in the spill directory
// (RunSource: a row file read back a block at a time). A source's current row, and its column
// pointers, stay valid until the source moves on: for the merge's first row, until pop().
// Thread safety: one merging thread.

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/OutputFile.h"
#include "host/Status.h"
#include "host/sort/KeyNormalizer.h"
#include "host/sort/LoserTree.h"
#include "host/sort/RawRowLayout.h"
#include "host/sort/RowChunk.h"

class CItemHDReader;

namespace kestrilo::sort {

using kestrilo::OutputFile;

class MergeSource {
 public:
  virtual ~MergeSource() = default;
  // Moves to the first, then the next row; false at the end, or after a failure (status()).
  virtual bool advance() = 0;
  // Column pointers of the current row.
  virtual const char* const* columns() = 0;
  const std::uint64_t* key() const { return key_; }
  const char* row() const { return row_; }
  std::size_t length() const { return length_; }
  const Status& status() const { return status_; }

 protected:
  const std::uint64_t* key_ = nullptr;
  const char* row_ = nullptr;
  std::size_t length_ = 0;
  Status status_;
};

// The rows of a sorted chunk; the chunk is freed when its last row has been passed.
class ChunkSource final : public MergeSource {
 public:
  ChunkSource(std::shared_ptr<RowChunk> chunk, const RawRowLayout* layout);
  bool advance() override;
  const char* const* columns() override;

 private:
  std::shared_ptr<RowChunk> chunk_;
  const RawRowLayout* layout_;
  std::size_t next_ = 0;
  std::vector<const char*> columns_;
};

// A sorted run written to disk: a row file without a name (host/OutputFile.h), which goes
// when the last holder lets it go; `name` names it in messages.
struct RunFile {
  std::shared_ptr<OutputFile> file;
  QString name;
};

// The rows of a run file, read a block at a time; the file is let go once read to its end.
class RunSource final : public MergeSource {
 public:
  RunSource(RunFile run, const KeyNormalizer* keys, const RawRowLayout* layout);
  ~RunSource() override;
  bool advance() override;
  const char* const* columns() override;

 private:
  bool nextBlock();
  void close();

  RunFile run_;
  const KeyNormalizer* keys_;
  const RawRowLayout* layout_;
  std::unique_ptr<CItemHDReader> reader_;
  bool opened_ = false;
  std::unique_ptr<char[]> block_;
  const char* next_ = nullptr;  // the row after the current one
  const char* end_ = nullptr;
  std::vector<std::uint64_t> keyBuffer_;
  std::vector<const char*> columns_;
};

class SortedMerge {
 public:
  SortedMerge(const KeyNormalizer* keys, std::vector<std::unique_ptr<MergeSource>> sources);
  SortedMerge(const SortedMerge&) = delete;
  SortedMerge& operator=(const SortedMerge&) = delete;

  // Reads the first row of every source.
  Status start();
  // The source whose current row comes first; null when every source is done.
  MergeSource* top() const { return live_ > 0 ? sources_[tree_.winner()].get() : nullptr; }
  // Moves past top()'s row.
  Status pop();

 private:
  struct Before {
    const SortedMerge* merge;
    bool operator()(int a, int b) const { return merge->before(a, b); }
  };
  // The first key word of each source decides most comparisons without following a pointer.
  bool before(int a, int b) const {
    if (done_[a]) return false;
    if (done_[b]) return true;
    if (head_[a] != head_[b]) return head_[a] < head_[b];
    return beforeFromSecondWord(a, b);
  }
  bool beforeFromSecondWord(int a, int b) const;
  void setHead(int source);

  const KeyNormalizer* keys_;
  std::vector<std::unique_ptr<MergeSource>> sources_;
  std::vector<char> done_;
  std::vector<std::uint64_t> head_;
  std::uint64_t headMask_;
  int live_ = 0;
  LoserTree<Before> tree_;
};

}  // namespace kestrilo::sort
