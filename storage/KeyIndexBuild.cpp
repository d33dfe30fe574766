// The one-time build of a KeyIndex: a counting-sort partition per key byte.
//
// Order of equal keys: the work list starts in reverse order of appending, and every node
// created above a group of equal keys reverses that group once (the distribution walks the
// list backwards). The first entry of a group stands for its key.
//
// The partition runs from an explicit stack in the order a depth-first recursion would take
// (lower byte values first, then the texts that end at the node), so that texts nested as
// prefixes of one another to any depth never exhaust the thread's stack, and a duplicate is
// reported for the same key a recursion would report.

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/api/ColumnValue.h"
#include "storage/KeyIndex.h"

namespace kestrilo {
namespace {

constexpr int kEndsHere = 256;

struct Task {
  char* slot;
  std::uint64_t begin;
  std::uint64_t count;
  std::uint32_t position;  // key byte (fixed keys) or text byte (text keys)
};

inline void store32(char* p, std::uint32_t x) {
  std::memcpy(p, &x, 4);
}

}  // namespace

template <typename Visit>
void KeyIndex::forEachEntry(Visit visit) const {
  const std::uint32_t fixedKey = form_ == Form::kInt ? 4 : 8;
  for (const DataBlock& block : dataBlocks_) {
    const char* base = blocks_[block.number];
    std::uint32_t offset = 0;
    while (offset < block.used) {
      const char* entry = base + offset;
      visit((block.number << shift_) | offset);
      const std::uint32_t key = form_ == Form::kText
                                    ? static_cast<std::uint32_t>(encodedTextLength(entry + 1))
                                    : fixedKey;
      offset += 1 + key + payloadSize_;
    }
  }
}

bool KeyIndex::buildFixed(std::uint32_t keyBytes) {
  const Form form = keyBytes == 4 ? Form::kInt : Form::kDouble;
  if (built_ || (form_ != Form::kNone && form_ != form)) return true;
  built_ = true;
  form_ = form;
  if (entryCount_ == 0) return false;
  if (entryCount_ == 1) {
    forEachEntry([&](std::uint32_t h) { root_ = h; });
    return false;
  }
  return keyBytes == 4 ? partitionFixed<std::uint32_t>() : partitionFixed<std::uint64_t>();
}

// The keys travel with their handles through the partition, so that no pass reads the
// entries again in the scattered order the partition leaves them in.
template <typename KeyBits>
bool KeyIndex::partitionFixed() {
  constexpr std::uint32_t keyBytes = sizeof(KeyBits);
  const std::uint64_t n = entryCount_;
  auto list = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  auto scratch = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  auto keys = std::make_unique_for_overwrite<KeyBits[]>(n);
  auto scratchKeys = std::make_unique_for_overwrite<KeyBits[]>(n);
  std::uint64_t counts[256] = {};
  std::uint64_t fill = n;
  forEachEntry([&](std::uint32_t h) {
    --fill;
    list[fill] = h;
    std::memcpy(&keys[fill], at(h) + 1, keyBytes);
  });

  std::vector<Task> stack;
  stack.push_back(Task{reinterpret_cast<char*>(&root_), 0, n, 0});
  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    std::uint32_t* items = list.get() + t.begin;
    KeyBits* itemKeys = keys.get() + t.begin;
    for (;;) {
      // A run that shares the last key byte holds equal keys.
      if (t.position == keyBytes) {
        if (!applyDuplicates(items, t.count, t.slot)) {
          root_ = 0;
          return true;
        }
        break;
      }
      const std::uint32_t b = t.position;
      const unsigned shift = 8 * b;
      unsigned low = 255, high = 0, distinct = 0;
      for (std::uint64_t i = 0; i < t.count; ++i) {
        const unsigned v = static_cast<unsigned>(itemKeys[i] >> shift) & 0xFF;
        if (counts[v]++ == 0) {
          ++distinct;
          low = std::min(low, v);
          high = std::max(high, v);
        }
      }
      if (distinct == 1) {
        counts[low] = 0;
        ++t.position;
        continue;
      }
      std::uint32_t nodeHandle;
      char* node = newNode(4 + 4 * (high - low + 1), &nodeHandle);
      if (!node) return failForMemory();
      node[0] = 0;
      node[1] = static_cast<char>(b);
      node[2] = static_cast<char>(low);
      node[3] = static_cast<char>(high - low);
      store32(t.slot, nodeHandle);

      std::uint64_t place = 0;
      for (unsigned v = low; v <= high; ++v) {
        const std::uint64_t c = counts[v];
        counts[v] = place;
        place += c;
      }
      std::uint32_t* out = scratch.get() + t.begin;
      KeyBits* outKeys = scratchKeys.get() + t.begin;
      for (std::uint64_t i = t.count; i-- > 0;) {
        const std::uint64_t to = counts[static_cast<unsigned>(itemKeys[i] >> shift) & 0xFF]++;
        out[to] = items[i];
        outKeys[to] = itemKeys[i];
      }
      std::memcpy(items, out, t.count * sizeof(std::uint32_t));
      std::memcpy(itemKeys, outKeys, t.count * sizeof(KeyBits));

      // counts[v] is now the end of value v's run; push runs so that low values pop first.
      for (unsigned v = high + 1; v-- > low;) {
        const std::uint64_t end = counts[v];
        const std::uint64_t start = v == low ? 0 : counts[v - 1];
        if (end - start == 1) {
          store32(node + 4 + 4 * (v - low), items[start]);
        } else if (end - start > 1) {
          stack.push_back(Task{node + 4 + 4 * (v - low), t.begin + start, end - start, b + 1});
        }
      }
      for (unsigned v = low; v <= high; ++v) counts[v] = 0;
      break;
    }
  }
  return false;
}

bool KeyIndex::buildText() {
  if (built_ || (form_ != Form::kNone && form_ != Form::kText)) return true;
  built_ = true;
  form_ = Form::kText;
  if (!dataBlocks_.empty()) {
    DataBlock& last = dataBlocks_.back();
    if (last.used < last.size) blocks_[last.number][last.used] = 0;  // end mark
  }
  const std::uint64_t n = entryCount_;
  if (n == 0) return false;
  auto list = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::uint64_t nulls = 0;
  std::uint64_t fill = n;
  forEachEntry([&](std::uint32_t h) {
    if (static_cast<unsigned char>(at(h)[1]) == kNullU) {
      list[nulls++] = h;
    } else {
      list[--fill] = h;
    }
  });
  if (n == 1) {
    root_ = list[0];
    if (nulls == 1) nullEntry_ = list[0];
    return false;
  }
  if (nulls > 0) {
    if (nulls > 1) {
      if (!applyDuplicates(list.get(), nulls, reinterpret_cast<char*>(&nullEntry_))) return true;
    } else {
      nullEntry_ = list[0];
    }
  }
  const std::uint64_t rest = n - nulls;
  if (rest == 1) root_ = list[nulls];
  if (rest < 2) return false;

  return partitionText(list.get() + nulls, rest);
}

namespace {

// A text in the partition: its handle, its byte length and a copy of the 8 text bytes of the
// window that holds the current position, so that an entry is read once per 8 positions.
struct TextItem {
  std::uint32_t handle;
  std::uint32_t length;
  std::uint64_t window;
};

inline void loadWindow(const char* text, TextItem* item, std::uint32_t base) {
  item->window = 0;
  if (base < item->length)
    std::memcpy(&item->window, text + base, std::min(8u, item->length - base));
}

inline unsigned textByte(const TextItem& item, std::uint32_t p) {
  return p < item.length ? static_cast<unsigned>(item.window >> (8 * (p % 8))) & 0xFF : kEndsHere;
}

}  // namespace

bool KeyIndex::partitionText(const std::uint32_t* handles, std::uint64_t n) {
  auto list = std::make_unique_for_overwrite<TextItem[]>(n);
  auto scratch = std::make_unique_for_overwrite<TextItem[]>(n);
  auto textOf = [this](std::uint32_t handle) {
    const char* value = at(handle) + 1;
    int prefix;
    decodeTextPrefix(value, &prefix);
    return value + prefix;
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* value = at(handles[i]) + 1;
    int prefix;
    const std::uint32_t units = decodeTextPrefix(value, &prefix);
    list[i].handle = handles[i];
    list[i].length = 2 * (units - 1);
    loadWindow(value + prefix, &list[i], 0);
  }
  std::vector<std::uint32_t> group;
  auto duplicates = [&](const TextItem* items, std::uint64_t count, char* slot) {
    group.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) group[i] = items[i].handle;
    return applyDuplicates(group.data(), count, slot);
  };

  std::uint64_t counts[257] = {};
  std::vector<Task> stack;
  stack.push_back(Task{reinterpret_cast<char*>(&root_), 0, n, 0});
  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    TextItem* items = list.get() + t.begin;
    for (;;) {
      const std::uint32_t p = t.position;
      if (p % 8 == 0 && p > 0) {
        for (std::uint64_t i = 0; i < t.count; ++i)
          loadWindow(textOf(items[i].handle), &items[i], p);
      }
      unsigned low = 255, high = 0, distinct = 0;
      for (std::uint64_t i = 0; i < t.count; ++i) {
        const unsigned v = textByte(items[i], p);
        if (v != kEndsHere && counts[v] == 0) {
          ++distinct;
          low = std::min(low, v);
          high = std::max(high, v);
        }
        ++counts[v];
      }
      const std::uint64_t ending = counts[kEndsHere];
      if (ending == t.count) {
        counts[kEndsHere] = 0;
        if (!duplicates(items, t.count, t.slot)) {
          root_ = 0;
          nullEntry_ = 0;
          return true;
        }
        break;
      }
      if (distinct + (ending > 0 ? 1 : 0) == 1) {
        counts[low] = 0;
        ++t.position;
        continue;
      }
      std::uint32_t nodeHandle;
      char* node = newNode(12 + 4 * (high - low + 1), &nodeHandle);
      if (!node) return failForMemory();
      node[0] = 0;
      node[1] = static_cast<char>(p);
      node[2] = static_cast<char>(p >> 8);
      node[3] = static_cast<char>(p >> 16);
      node[4] = static_cast<char>(low);
      node[5] = static_cast<char>(high - low);
      node[6] = static_cast<char>(p >> 24);
      node[7] = 0;
      store32(t.slot, nodeHandle);

      std::uint64_t place = 0;
      for (unsigned v = low; v <= high; ++v) {
        const std::uint64_t c = counts[v];
        counts[v] = place;
        place += c;
      }
      counts[kEndsHere] = place;
      TextItem* out = scratch.get() + t.begin;
      for (std::uint64_t i = t.count; i-- > 0;) out[counts[textByte(items[i], p)]++] = items[i];
      std::memcpy(items, out, t.count * sizeof(TextItem));

      // The texts that end here come last in the list and are taken last.
      const std::uint64_t endStart = t.count - ending;
      if (ending == 1) {
        store32(node + 8, items[endStart].handle);
      } else if (ending > 1) {
        stack.push_back(Task{node + 8, t.begin + endStart, ending, p + 1});
      }
      for (unsigned v = high + 1; v-- > low;) {
        const std::uint64_t end = counts[v];
        const std::uint64_t start = v == low ? 0 : counts[v - 1];
        if (end - start == 1) {
          store32(node + 12 + 4 * (v - low), items[start].handle);
        } else if (end - start > 1) {
          stack.push_back(Task{node + 12 + 4 * (v - low), t.begin + start, end - start, p + 1});
        }
      }
      for (unsigned v = low; v <= high; ++v) counts[v] = 0;
      counts[kEndsHere] = 0;
      break;
    }
  }
  return false;
}

}  // namespace kestrilo
