// KeyIndex against a plain model on generated keys: a sorted map from key bytes to the list
// of appended positions, ordered by the number of branching nodes above each key.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/api/MainUI.h"
#include "host/api/TextBytes.h"
#include "storage/KeyIndex.h"
#include "tests/storage/TestValues.h"

namespace kestrilo {
namespace {

// Selects which KeyIndex calls Encoder makes, and whether Model treats the end of a key as a
// branch value.
enum class Form { kInt, kDouble, kText };

// One key: for 'K' and 'F' its stored bytes, for 'U' the bytes of its code units.
struct Key {
  // Set for text keys alone. Number nulls are ordinary byte patterns here, such as 0xFFFFFFFF, and
  // go through the same grouping as other values.
  bool isNull = false;
  std::string bytes;
};

// Texts that are prefixes of others come after them (the end slot is taken last).
bool textOrder(const std::string& a, const std::string& b) {
  // The end of a text counts as 256, above any byte. Comparing "a" with "ab" gives 256 against 98
  // at index 1, so "ab" comes first. Equal texts reach 256 together and return false, which keeps
  // the ordering strict.
  for (std::size_t i = 0;; ++i) {
    int x = i < a.size() ? static_cast<unsigned char>(a[i]) : 256;
    int y = i < b.size() ? static_cast<unsigned char>(b[i]) : 256;
    if (x != y) return x < y;
    if (x == 256) return false;
  }
}

class Model {
 public:
  Model(Form form, const std::vector<Key>& keys) : form_(form) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].isNull) {
        nulls_.push_back(static_cast<int>(i));
      } else {
        groups_[keys[i].bytes].push_back(static_cast<int>(i));
      }
    }
    // Records, for each prefix of each distinct key, which byte values follow it. Text keys also
    // record 256 at their end, so "a" and "ab" branch after "a". Number keys have a fixed length
    // and stop at their last byte.
    for (const auto& [key, positions] : groups_) {
      const std::size_t end = form_ == Form::kText ? key.size() : key.size() - 1;
      for (std::size_t p = 0; p <= end; ++p) {
        int value = p < key.size() ? static_cast<unsigned char>(key[p]) : 256;
        branches_[key.substr(0, p)].insert(value);
      }
    }
  }

  // Positions of the equal keys in the order the index chains them.
  std::vector<int> chain(const Key& key) const {
    if (key.isNull) return nulls_;
    auto it = groups_.find(key.bytes);
    if (it == groups_.end()) return {};
    std::vector<int> order = it->second;
    if (nodesAbove(key.bytes) % 2 == 0) std::reverse(order.begin(), order.end());
    return order;
  }

  // The key the duplicate message names, or nothing when every key is unique.
  std::optional<Key> firstDuplicate() const {
    // Repeated nulls are reported ahead of any repeated text.
    if (nulls_.size() > 1) return Key{true, {}};
    std::optional<Key> first;
    for (const auto& [key, positions] : groups_) {
      if (positions.size() < 2) continue;
      // Numbers compare by stored bytes, not by value: on a little-endian machine 256 (00 01 00
      // 00) comes before 1 (01 00 00 00). Text needs textOrder because the map puts a prefix
      // before its extensions.
      if (!first || (form_ == Form::kText ? textOrder(key, first->bytes) : key < first->bytes)) {
        first = Key{false, key};
      }
    }
    return first;
  }

 private:
  // Counts the prefixes of key that have more than one possible next byte. With little-endian int
  // keys 5 and 261 the first byte is shared and the second differs, so each has one node above it.
  // The key must be in groups_, since at() throws for an unknown prefix.
  int nodesAbove(const std::string& key) const {
    const std::size_t end = form_ == Form::kText ? key.size() : key.size() - 1;
    int nodes = 0;
    for (std::size_t p = 0; p <= end; ++p) nodes += branches_.at(key.substr(0, p)).size() > 1;
    return nodes;
  }

  Form form_;
  // Positions are in append order, because the constructor walks the keys from first to last.
  std::map<std::string, std::vector<int>> groups_;
  std::vector<int> nulls_;
  std::map<std::string, std::set<int>> branches_;
};

// Turns model keys into stored values and forwards each operation to the KeyIndex method for the
// chosen form, so one check routine serves all three forms.
class Encoder {
 public:
  explicit Encoder(Form form) : form_(form) {}
  const char* value(const Key& key) {
    if (form_ != Form::kText) return values_.raw(key.bytes);
    if (key.isNull) return values_.nullU();
    return values_.u(
        std::u16string(reinterpret_cast<const char16_t*>(key.bytes.data()), key.bytes.size() / 2));
  }
  char* append(KeyIndex* index, const Key& key) {
    const char* v = value(key);
    if (form_ == Form::kInt) return index->appendInt(v);
    if (form_ == Form::kDouble) return index->appendDouble(v);
    return index->appendText(v);
  }
  // A true result means the build failed.
  bool build(KeyIndex* index) {
    if (form_ == Form::kInt) return index->buildInt();
    if (form_ == Form::kDouble) return index->buildDouble();
    return index->buildText();
  }
  const char* find(const KeyIndex& index, const Key& key) {
    const char* v = value(key);
    if (form_ == Form::kInt) return index.findInt(v);
    if (form_ == Form::kDouble) return index.findDouble(v);
    return index.findText(v);
  }
  // The many-key walk over every probe at once.
  std::vector<const char*> findMany(const KeyIndex& index, const std::vector<Key>& probes) {
    std::vector<const char*> values, out(probes.size());
    for (const Key& probe : probes) values.push_back(value(probe));
    const int n = static_cast<int>(values.size());
    if (form_ == Form::kInt) index.findIntMany(values.data(), n, out.data());
    if (form_ == Form::kDouble) index.findDoubleMany(values.data(), n, out.data());
    if (form_ == Form::kText) index.findTextMany(values.data(), n, out.data());
    return out;
  }
  QString text(const Key& key) {
    const char* v = value(key);
    if (form_ == Form::kInt) return QString::number(readK(v));
    if (form_ == Form::kDouble) return QStringLiteral("%1").arg(readF(v));
    return qStringFromBytes(v);
  }

 private:
  Form form_;
  test::Values values_;
};

// Reads back the append position that checkAgainstModel stores in bytes 4 to 7 of the payload;
// memcpy avoids assuming alignment.
int positionOf(const char* payload) {
  std::int32_t x;
  std::memcpy(&x, payload + 4, 4);
  return x;
}

// Builds the same keys under each duplicate policy and compares lookups with the model. Policy 0
// rejects duplicates, policy 1 exposes one entry per key, and policy 2 exposes the whole chain.
void checkAgainstModel(Form form, const std::vector<Key>& keys, const std::vector<Key>& probes,
                       std::uint32_t blockSize) {
  Model model(form, keys);
  Encoder encoder(form);
  for (std::uint8_t policy : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "policy " << int(policy));
    LogSink::instance().clear();
    KeyIndex index(blockSize, 8, policy);
    index.setColumnName(QStringLiteral("key"));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      char* payload = encoder.append(&index, keys[i]);
      ASSERT_NE(payload, nullptr);
      auto position = static_cast<std::int32_t>(i);
      // The position is written before the build, so finding it again shows that the payload still
      // belongs to its key.
      std::memcpy(payload + 4, &position, 4);
    }
    EXPECT_EQ(index.entryCount(), keys.size());
    const bool failed = encoder.build(&index);
    const std::optional<Key> duplicate = model.firstDuplicate();
    if (policy == 0 && duplicate) {
      EXPECT_TRUE(failed);
      auto log = LogSink::instance().entries();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].level, 1);
      EXPECT_EQ(log[0].text, QStringLiteral("Error: Primary key in column 'key' on pin 1 is not "
                                            "unique: Duplicate value is :'") +
                                 encoder.text(*duplicate) + QStringLiteral("'"));
      // After a failed build even keys that were appended must not be found, by either kind of
      // lookup.
      for (const Key& probe : probes) EXPECT_EQ(encoder.find(index, probe), nullptr);
      for (const char* found : encoder.findMany(index, probes)) EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_FALSE(failed);
    EXPECT_TRUE(LogSink::instance().entries().empty());
    for (const Key& probe : probes) {
      const std::vector<int> expected = model.chain(probe);
      const char* payload = encoder.find(index, probe);
      if (expected.empty()) {
        EXPECT_EQ(payload, nullptr);
        continue;
      }
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(positionOf(payload), expected[0]);
      if (policy == 2) {
        std::vector<int> chained;
        // Walking the links checks the order of the duplicates as well as their number.
        for (const char* p = payload; p; p = index.nextDuplicate(p))
          chained.push_back(positionOf(p));
        EXPECT_EQ(chained, expected);
      } else {
        EXPECT_EQ(index.nextDuplicate(payload), nullptr);
      }
    }
    const std::vector<const char*> many = encoder.findMany(index, probes);
    // Both lookups must return the same pointer, not merely an entry with an equal key.
    for (std::size_t i = 0; i < probes.size(); ++i)
      ASSERT_EQ(many[i], encoder.find(index, probes[i])) << "probe " << i;
  }
  // Without payload, entries sit back to back: nothing may read past a key.
  KeyIndex bare(blockSize, 0, KeyIndex::kKeepFirst);
  for (const Key& key : keys) ASSERT_NE(encoder.append(&bare, key), nullptr);
  ASSERT_FALSE(encoder.build(&bare));
  for (const Key& probe : probes) {
    // There is no payload to hold a position, so only presence can be compared. An empty chain
    // means the key was never appended.
    EXPECT_EQ(encoder.find(bare, probe) != nullptr, !model.chain(probe).empty());
  }
  const std::vector<const char*> many = encoder.findMany(bare, probes);
  for (std::size_t i = 0; i < probes.size(); ++i)
    ASSERT_EQ(many[i], encoder.find(bare, probes[i])) << "probe " << i;
}

// Keeps the integer's bytes in machine order, which is the order the model branches on.
Key intKey(std::uint32_t x) {
  return Key{false, std::string(reinterpret_cast<char*>(&x), 4)};
}
Key bitsKey(std::uint64_t x) {
  return Key{false, std::string(reinterpret_cast<char*>(&x), 8)};
}
Key textKey(const std::u16string& t) {
  return Key{false, std::string(reinterpret_cast<const char*>(t.data()), 2 * t.size())};
}

struct Generated {
  std::vector<Key> keys;
  std::vector<Key> probes;  // every key, and keys that are absent
};

// The extra keys may happen to equal real ones. That is harmless, because the expected result
// comes from the model and not from this list.
void addProbes(Generated* g, const std::vector<Key>& absent) {
  g->probes = g->keys;
  g->probes.insert(g->probes.end(), absent.begin(), absent.end());
}

Generated intKeys(std::mt19937* rng, int count, int shape) {
  Generated g;
  std::vector<Key> absent;
  auto draw = [&]() -> std::uint32_t {
    switch (shape) {
      case 0:
        return (*rng)() % 50;  // many duplicates
      case 1:
        return 5 + 256 * ((*rng)() % 40);  // one first byte, then a branch
      case 2:
        return ((*rng)() % 8) << 24 | ((*rng)() % 3);  // differ in the first and last bytes
      default:
        return (*rng)() % 2 ? (*rng)() : 0xFFFFFFFFu;  // unique-ish, with the null value
    }
  };
  for (int i = 0; i < count; ++i) g.keys.push_back(intKey(draw()));
  // Flipping 0x100 changes the second-lowest byte. In shape 0, 7 becomes 263, which shares its
  // first little-endian byte with 7 but is outside the drawn range.
  for (int i = 0; i < 200; ++i) absent.push_back(intKey(draw() ^ ((*rng)() % 2 ? 0x100u : 0u)));
  absent.push_back(intKey((*rng)()));
  addProbes(&g, absent);
  return g;
}

// The pool has 11 bit patterns, so any count above 11 must contain duplicates. Keys are compared
// by bits: 0.0 and -0.0 stay separate, and a NaN can be found again.
Generated doubleKeys(std::mt19937* rng, int count) {
  const std::uint64_t pool[] = {
      0x0000000000000000ull,  // 0.0
      0x8000000000000000ull,  // -0.0
      0x3FF0000000000000ull,  // 1.0
      0xBFF0000000000000ull,  // -1.0
      0x7FF8000000000000ull,  // a quiet NaN
      0xFFF8000000000000ull,  // the default NaN
      0x7FF0000000000001ull,  // a signalling NaN
      0xFFFFFFFFFFFFFFFFull,  // the 'F' null
      0x7FF0000000000000ull,  // infinity
      0x0000000000000001ull,  // the smallest denormal
      0x3FF0000000000001ull,  // 1.0 and one ulp
  };
  Generated g;
  for (int i = 0; i < count; ++i) g.keys.push_back(bitsKey(pool[(*rng)() % std::size(pool)]));
  std::vector<Key> absent;
  for (std::uint64_t bits : pool) absent.push_back(bitsKey(bits));
  // These two differ from the 'F' null in one bit each, the lowest and the highest, and are not in
  // the pool.
  absent.push_back(bitsKey(0xFFFFFFFFFFFFFFFEull));
  absent.push_back(bitsKey(0x7FFFFFFFFFFFFFFFull));
  addProbes(&g, absent);
  return g;
}

Generated textKeys(std::mt19937* rng, int count, int shape) {
  // In little-endian bytes 'a' is 61 00 and 0x0161 is 61 01, so they part only at the second byte.
  // The zero unit checks that a text does not end at a zero.
  const char16_t units[] = {u'a', u'b', 0x0161, 0x6100, 0x0000};
  Generated g;
  auto draw = [&]() {
    if ((*rng)() % 10 == 0) return Key{true, {}};
    std::u16string t;
    // Shape 0 allows at most 127 different texts, of 0 to 6 units from two letters, so large
    // counts repeat heavily. Shape 1 uses all five units and up to 29 of them.
    const int length = shape == 0 ? (*rng)() % 7 : (*rng)() % 30;
    const int alphabet = shape == 0 ? 2 : 5;
    for (int i = 0; i < length; ++i) t.push_back(units[(*rng)() % alphabet]);
    return textKey(t);
  };
  for (int i = 0; i < count; ++i) g.keys.push_back(draw());
  std::vector<Key> absent;
  for (int i = 0; i < 200; ++i) absent.push_back(draw());
  for (const Key& k : g.keys) {
    if (k.isNull) continue;
    // Probes one unit longer and one unit shorter than each key test where a walk ends. The
    // explicit length 2 keeps the zero byte of 'a'.
    absent.push_back(Key{false, k.bytes + std::string("a\0", 2)});
    if (!k.bytes.empty()) absent.push_back(Key{false, k.bytes.substr(0, k.bytes.size() - 2)});
  }
  // Null and the empty text are separate keys, and both are probed even when no keys exist.
  absent.push_back(Key{true, {}});
  absent.push_back(textKey(u""));
  addProbes(&g, absent);
  return g;
}

TEST(KeyIndexModel, IntKeys) {
  std::mt19937 rng(1);
  // Count 0 checks that an empty index builds and finds nothing. The generator runs on across
  // cases, so changing one case changes the data of those after it.
  for (int count : {0, 1, 2, 3, 17, 400, 3000}) {
    for (int shape = 0; shape < 4; ++shape) {
      SCOPED_TRACE(testing::Message() << "count " << count << " shape " << shape);
      Generated g = intKeys(&rng, count, shape);
      checkAgainstModel(Form::kInt, g.keys, g.probes, 4096);
    }
  }
}

TEST(KeyIndexModel, UniqueIntKeysBuildUnderEveryPolicy) {
  std::mt19937 rng(5);
  std::set<std::uint32_t> seen;
  Generated g;
  while (g.keys.size() < 20000) {
    std::uint32_t x = rng() % 1000000;
    if (seen.insert(x).second) g.keys.push_back(intKey(x));
  }
  // Both probes lie outside the drawn range of 0 to 999999, so they are certainly absent.
  addProbes(&g, {intKey(1000001), intKey(0xFFFFFFFFu)});
  checkAgainstModel(Form::kInt, g.keys, g.probes, 4096);
}

TEST(KeyIndexModel, DoubleKeysKeepEveryBitPatternApart) {
  std::mt19937 rng(2);
  for (int count : {0, 1, 2, 5, 40, 1000}) {
    SCOPED_TRACE(count);
    Generated g = doubleKeys(&rng, count);
    checkAgainstModel(Form::kDouble, g.keys, g.probes, 4096);
  }
}

TEST(KeyIndexModel, TextKeysWithPrefixesNullsAndEmptyTexts) {
  std::mt19937 rng(3);
  for (int count : {0, 1, 2, 3, 10, 300, 2000}) {
    for (int shape = 0; shape < 2; ++shape) {
      SCOPED_TRACE(testing::Message() << "count " << count << " shape " << shape);
      Generated g = textKeys(&rng, count, shape);
      checkAgainstModel(Form::kText, g.keys, g.probes, 4096);
    }
  }
}

TEST(KeyIndexModel, UniqueTextKeysAcrossManyBlocks) {
  std::mt19937 rng(4);
  Generated g = textKeys(&rng, 5000, 1);
  std::set<std::string> seen;
  std::vector<Key> unique;
  bool haveNull = false;
  for (const Key& k : g.keys) {
    // Null is tracked by its own flag because its bytes are empty too, and in seen it would
    // collide with the empty text.
    if (k.isNull ? !std::exchange(haveNull, true) : seen.insert(k.bytes).second)
      unique.push_back(k);
  }
  // The probes still come from the full list, so each dropped repeat must find the copy that was
  // kept.
  checkAgainstModel(Form::kText, unique, g.probes, 4096);
}

}  // namespace
}  // namespace kestrilo
