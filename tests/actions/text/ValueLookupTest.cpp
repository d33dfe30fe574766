// ValueLookup against QHash<QString, int> (what the whole-value rules looked values up in
// before) on generated keys and probes: short and long texts, shared prefixes, the empty and
// the null text, non-ASCII units, probes at odd addresses.

#include <gtest/gtest.h>

#include <QHash>
#include <QString>
#include <cstring>
#include <random>
#include <vector>

#include "actions/text/ValueLookup.h"

namespace {

QString randomKey(std::mt19937_64& rng) {
  static const char16_t units[] = {u'a', u'b', u'c', u' ', u'-', u'0', 0x00E9, 0x4E2D, 0xD83D};
  QString key;
  const int length =
      rng() % 20 == 0 ? 20 + static_cast<int>(rng() % 40) : static_cast<int>(rng() % 9);
  for (int i = 0; i < length; ++i) key += QChar(units[rng() % (sizeof units / sizeof units[0])]);
  return key;
}

}  // namespace

TEST(ValueLookupTest, AnswersAsTheHashOfQStrings) {
  for (int keys : {0, 1, 7, 300, 5000}) {
    SCOPED_TRACE(keys);
    std::mt19937_64 rng(static_cast<std::uint64_t>(keys) + 1);
    QHash<QString, int> model;
    ValueLookup lookup;
    for (int i = 0; i < keys; ++i) {
      const QString key = randomKey(rng);
      const int result = static_cast<int>(rng() % 5) - 1;  // -1 too, as the null rules
      lookup.add(key, result);
      if (!model.contains(key)) model.insert(key, result);  // the first result stays
    }
    EXPECT_EQ(lookup.size(), model.size());
    const QList<QString> known = model.keys();
    std::vector<char> bytes(2 * 64 + 1);
    for (int probe = 0; probe < 20000; ++probe) {
      const QString text = probe % 3 == 0 && !model.isEmpty()
                               ? known[static_cast<int>(rng() % known.size())]
                               : randomKey(rng);
      // At an odd address, as the code units inside an encoded value may lie.
      std::memcpy(bytes.data() + 1, text.utf16(), 2 * static_cast<std::size_t>(text.size()));
      const int expected = model.value(text, ValueLookup::kAbsent);
      ASSERT_EQ(lookup.find(bytes.data() + 1, text.size()), expected) << text.toStdString();
    }
    // The null text is the empty key.
    EXPECT_EQ(lookup.find(nullptr, 0), model.value(QString(), ValueLookup::kAbsent));
  }
}
