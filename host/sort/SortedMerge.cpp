/*
 * Merges sorted sources into one ordered stream of rows. start() moves each source to its first
 * row and sets up the tree, whose winner top() hands out; pop() advances that one source and
 * replays the tree. Comparisons read head_ and done_, so both must be current before the tree is
 * reset or replayed.
 */
#include "host/sort/SortedMerge.h"

#include <QFile>

#include "host/api/CItemHDReader.h"
#include "host/api/ColumnValue.h"
#include "host/rowfile/RowFileFormat.h"

namespace kestrilo::sort {

// --- ChunkSource

ChunkSource::ChunkSource(std::shared_ptr<RowChunk> chunk, const RawRowLayout* layout)
    : chunk_(std::move(chunk)), layout_(layout) {
  columns_.resize(static_cast<std::size_t>(layout_->columnCount()));
}

bool ChunkSource::advance() {
  if (!chunk_) return false;
  const std::size_t i = next_++;
  if (i >= chunk_->rows()) {
    chunk_.reset();
    return false;
  }
  // length_ still holds the previous row's length here, so this must come before its update below:
  // rows of 40 and 24 bytes put the third at offset 64.
  row_ = i == 0 ? chunk_->data() : row_ + length_;
  // Each chunk is two streams of a many-way merge: more than the hardware follows.
  constexpr std::size_t kAhead = 8;
  if (i + kAhead < chunk_->rows()) __builtin_prefetch(chunk_->entry(i + kAhead));
  __builtin_prefetch(row_ + 256);
  key_ = chunk_->entry(i);
  length_ = chunk_->rowLength(i);
  return true;
}

const char* const* ChunkSource::columns() {
  layout_->columns(row_, columns_.data());
  return columns_.data();
}

// --- RunSource

RunSource::RunSource(RunFile run, const KeyNormalizer* keys, const RawRowLayout* layout)
    : run_(std::move(run)), keys_(keys), layout_(layout) {
  keyBuffer_.resize(static_cast<std::size_t>(keys_->entryWords()));
  columns_.resize(static_cast<std::size_t>(layout_->columnCount()));
}

RunSource::~RunSource() {
  close();
}

// The reader is closed before the file whose descriptor it was given is let go. A repeated call
// finds nothing left to release.
void RunSource::close() {
  if (reader_) reader_->closeHD();
  reader_.reset();
  block_.reset();
  next_ = end_ = nullptr;
  if (opened_) run_.file.reset();
  opened_ = false;
}

bool RunSource::nextBlock() {
  if (!opened_) {
    if (!status_.isOk()) return false;
    opened_ = true;
    reader_ = std::make_unique<CItemHDReader>();
    const int status =
        run_.file ? reader_->initFromDescriptor(run_.file->descriptor(), run_.name, 1, false)
                  : rowfile::kRowFileCannotOpen;
    if (rowfile::isFatalRowFileStatus(status)) {
      status_ = Status::error(QString("cannot read back the spill file '%1': %2")
                                  .arg(run_.name, reader_->message().trimmed()));
      close();
      return false;
    }
  }
  if (!reader_) return false;
  std::size_t bytes = 0;
  std::uint32_t rows = 0;
  // False means the end or a failure; only a fatal reader status turns it into an error.
  if (!reader_->takeBlock(&block_, &bytes, &rows)) {
    if (rowfile::isFatalRowFileStatus(reader_->status()))
      status_ = Status::error(QString("cannot read back the spill file '%1': %2")
                                  .arg(run_.name, reader_->message().trimmed()));
    close();
    return false;
  }
  next_ = block_.get();
  end_ = next_ + bytes;
  return true;
}

bool RunSource::advance() {
  // Both pointers start out null, so the first call opens the file; the loop also passes over
  // blocks without bytes. The test needs the last row of a block to end exactly at end_.
  while (next_ == end_)
    if (!nextBlock()) return false;
  row_ = next_;
  length_ = layout_->rowLength(row_);
  next_ += length_;
  // The merge comes back to this run after a row of every other: fetch its next rows now.
  __builtin_prefetch(next_);
  __builtin_prefetch(next_ + 64);
  keys_->encodeRaw(*layout_, row_, 0, keyBuffer_.data());
  key_ = keyBuffer_.data();
  return true;
}

const char* const* RunSource::columns() {
  layout_->columns(row_, columns_.data());
  return columns_.data();
}

// --- SortedMerge

SortedMerge::SortedMerge(const KeyNormalizer* keys,
                         std::vector<std::unique_ptr<MergeSource>> sources)
    : keys_(keys),
      sources_(std::move(sources)),
      headMask_(keys->keyWordMask(0)),
      tree_(Before{this}) {}

// Settles ties between head words. Columns are worked out only when the keys tie and a tail
// exists; if that ties too, source 0 goes before source 2.
bool SortedMerge::beforeFromSecondWord(int a, int b) const {
  MergeSource& x = *sources_[a];
  MergeSource& y = *sources_[b];
  int c = keys_->compareKeys(x.key(), y.key());
  if (c == 0 && keys_->hasTail()) c = keys_->compareTail(x.columns(), y.columns());
  return c != 0 ? c < 0 : a < b;
}

void SortedMerge::setHead(int source) {
  // Bits outside the mask must not decide the order in before(), so they are cleared here.
  head_[source] = sources_[source]->key()[0] & headMask_;
}

Status SortedMerge::start() {
  const int k = static_cast<int>(sources_.size());
  done_.assign(static_cast<std::size_t>(k), 0);
  head_.assign(static_cast<std::size_t>(k), 0);
  live_ = 0;
  for (int i = 0; i < k; ++i) {
    if (sources_[i]->advance()) {
      setHead(i);
      ++live_;
    } else {
      done_[i] = 1;
      if (!sources_[i]->status().isOk()) return sources_[i]->status();
    }
  }
  tree_.reset(k);
  return Status::ok();
}

Status SortedMerge::pop() {
  if (live_ == 0) return Status::ok();
  // A done source loses to a live one, so while live_ is above zero the winner has a current row.
  const int w = tree_.winner();
  if (sources_[w]->advance()) {
    setHead(w);
  } else {
    done_[w] = 1;
    --live_;
    // A failure returns before the replay, leaving the tree out of step with done_, so the merge
    // cannot continue.
    if (!sources_[w]->status().isOk()) return sources_[w]->status();
  }
  tree_.replay();
  return Status::ok();
}

}  // namespace kestrilo::sort
