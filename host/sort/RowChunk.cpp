/*
 * Holds rows in a mapped buffer and puts them in order. Appending records where each row starts;
 * sort() builds one entry per row, sorts the entries, settles ties and finally copies the rows
 * into a new mapping. Until that copy, the low half of an entry's last word is the row's input
 * index, which leads through starts_ to its bytes; afterwards it is the row's length. Steps that
 * look up input rows must therefore run before the copy.
 */
#include "host/sort/RowChunk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "host/sort/EntrySort.h"

namespace kestrilo::sort {

namespace {

constexpr std::size_t kHugePage = 2u << 20;
// Rows ahead whose bytes the reordering copy asks for before it needs them.
constexpr std::size_t kPrefetchAhead = 16;

// Bytes mapped for `capacity` (whole huge pages); null on failure.
char* mapBytes(std::size_t capacity, std::size_t* mapped) {
  *mapped = (std::max<std::size_t>(capacity, 1) + kHugePage - 1) / kHugePage * kHugePage;
  // The length is rounded up, 5 MiB to 6 MiB, and is at least one huge page because mmap refuses a
  // length of zero. The caller needs *mapped for munmap.
  void* data = ::mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  ::madvise(data, *mapped, MADV_HUGEPAGE);
  return static_cast<char*>(data);
}

}  // namespace

std::unique_ptr<RowChunk> RowChunk::create(std::size_t capacity, std::uint32_t sequence) {
  std::size_t mapped = 0;
  char* data = mapBytes(capacity, &mapped);
  if (!data) return nullptr;
  // If the allocation or the constructor's reserve throws, no RowChunk exists whose destructor
  // would unmap the buffer, so it is unmapped here.
  try {
    return std::unique_ptr<RowChunk>(new RowChunk(data, mapped, capacity, sequence));
  } catch (const std::bad_alloc&) {
    ::munmap(data, mapped);
    return nullptr;
  }
}

RowChunk::RowChunk(char* data, std::size_t mapped, std::size_t capacity, std::uint32_t sequence)
    : data_(data), mapped_(mapped), capacity_(capacity), sequence_(sequence) {
  // Guesses one row per 16 bytes, capped at 65536 rows; the vector grows if there are more.
  starts_.reserve(std::min<std::size_t>(capacity / 16 + 1, 1 << 16));
}

RowChunk::~RowChunk() {
  ::munmap(data_, mapped_);
}

void RowChunk::appendRows(const char* bytes, std::size_t length, const std::uint32_t* rowStart,
                          std::size_t rows) {
  std::memcpy(data_ + used_, bytes, length);
  // Taken before used_ grows, to turn offsets within `bytes` into offsets within the chunk. Starts
  // must stay ascending without gaps, as inputRowLength() takes a row's end from the next start.
  const std::uint32_t base = static_cast<std::uint32_t>(used_);
  for (std::size_t r = 0; r < rows; ++r) starts_.push_back(base + rowStart[r]);
  used_ += length;
}

Status RowChunk::sort(const KeyNormalizer& keys, const RawRowLayout& layout) {
  const std::size_t n = starts_.size();
  words_ = keys.entryWords();
  rowCount_ = n;
  const std::size_t words = n * static_cast<std::size_t>(words_);
  try {
    entries_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    for (std::size_t i = 0; i < n; ++i)
      keys.encodeRaw(layout, data_ + starts_[i], static_cast<std::uint32_t>(i),
                     entries_.get() + i * words_);
    {
      // The scope frees the scratch before ties are ordered and the second row buffer is mapped,
      // which keeps the peak lower.
      auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(words);
      sortEntries(entries_.get(), n, words_, keys.keyBytes(), scratch.get());
    }
    if (keys.hasTail()) orderTies(keys, layout);
  } catch (const std::bad_alloc&) {
    entries_.reset();
    return Status::error(
        QString("out of memory while sorting %1 rows (%2 bytes)").arg(n).arg(used_));
  }
  // Runs after orderTies(), which still needs the indexes. If the mapping fails, the rows and
  // starts_ are unchanged and sorted_ stays false.
  if (!reorderRows())
    return Status::error(
        QString("out of memory while sorting %1 rows (%2 bytes)").arg(n).arg(used_));
  sorted_ = true;
  return Status::ok();
}

const char* RowChunk::inputRow(std::size_t i) const {
  return data_ + starts_[static_cast<std::uint32_t>(entry(i)[words_ - 1])];
}

std::size_t RowChunk::inputRowLength(std::size_t i) const {
  const std::uint32_t index = static_cast<std::uint32_t>(entry(i)[words_ - 1]);
  // The last input row has no next start and ends at used_: starts 0, 12, 20 with 30 bytes used
  // give lengths 12, 8, 10.
  const std::size_t end = index + 1 < rowCount_ ? starts_[index + 1] : used_;
  return end - starts_[index];
}

bool RowChunk::reorderRows() {
  std::size_t mapped = 0;
  char* sorted = mapBytes(used_, &mapped);
  if (!sorted) return false;
  char* at = sorted;
  for (std::size_t i = 0; i < rowCount_; ++i) {
    // Entries ahead of i still carry indexes, so inputRow() works on them.
    if (i + kPrefetchAhead < rowCount_) __builtin_prefetch(inputRow(i + kPrefetchAhead));
    const std::size_t length = inputRowLength(i);
    std::memcpy(at, inputRow(i), length);
    at += length;
    std::uint64_t& last = entries_[i * words_ + words_ - 1];
    // Overwrites the index, so the length and the copy above must come first. The high half may
    // hold key bytes that the merges compare, and is kept.
    last = (last & ~0xFFFFFFFFull) | static_cast<std::uint32_t>(length);
  }
  ::munmap(data_, mapped_);
  data_ = sorted;
  mapped_ = mapped;
  starts_ = {};
  return true;
}

// Entries with equal key bytes are in index order; the tail decides among them, stably.
void RowChunk::orderTies(const KeyNormalizer& keys, const RawRowLayout& layout) {
  const std::size_t n = starts_.size();
  const int columns = layout.columnCount();
  std::vector<const char*> a(static_cast<std::size_t>(columns));
  std::vector<const char*> b(static_cast<std::size_t>(columns));
  std::vector<std::uint32_t> group;
  // Reuses a and b for each comparison, which avoids allocating per call.
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    layout.columns(data_ + starts_[x], a.data());
    layout.columns(data_ + starts_[y], b.data());
    return keys.compareTail(a.data(), b.data()) < 0;
  };
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keys.compareKeys(entry(i), entry(j)) == 0) ++j;
    if (j - i > 1) {
      group.clear();
      for (std::size_t k = i; k < j; ++k) group.push_back(keys.indexOf(entry(k)));
      // The group starts in input order, so a stable sort keeps that order for rows the tail finds
      // equal.
      std::stable_sort(group.begin(), group.end(), before);
      for (std::size_t k = i; k < j; ++k) {
        std::uint64_t& last = entries_[k * words_ + words_ - 1];
        // Only the index has to move, since the key bytes are equal throughout the group: indexes
        // 3, 8, 9 may become 9, 3, 8.
        last = (last & ~0xFFFFFFFFull) | group[k - i];
      }
    }
    i = j;
  }
}

}  // namespace kestrilo::sort
