/*
 * Decides which consumer instance gets each row, by hashing one column and taking the remainder by
 * the instance count. cutBlock does this for each cut that names a column and gathers the rows of
 * each instance into a view, so that no value is copied.
 */
#include "host/run/RowRouting.h"

#include <QHash>

#include "host/api/ColumnValue.h"

using namespace kestrilo;

std::uint64_t partitionHash(char metaType, const char* v) {
  switch (metaType) {
    case 'K':
      return qHashBits(v, 4, 0x9e37);
    case 'F': {
      std::uint64_t bits = readFBits(v);
      double d = readF(v);
      // Values that compare equal must hash alike, so -0.0 joins 0.0 and all NaNs share one
      // pattern. The null is tested first and keeps its own bits.
      if (bits != kNullFBits) {
        if (d == 0.0)
          bits = 0;
        else if (d != d)
          bits = kDefaultNaNBits;
      }
      return qHashBits(&bits, 8, 0x9e37);
    }
    default: {
      if (isNullU(v)) return 0x5bd1e995u;
      int length = 0;
      const char* units = textUnits(v, &length);
      // Hashes the 2-byte units without the length prefix.
      return qHashBits(units, 2 * static_cast<std::size_t>(length), 0x9e37);
    }
  }
}

void cutBlock(const char* types, const std::vector<RoutedCut>& cuts, PreparedBlock* prepared) {
  const std::shared_ptr<RowBlock>& block = prepared->block;
  const int rows = block->rowCount();
  prepared->parts.assign(cuts.size(), PreparedBlock::Parts());
  std::vector<std::uint32_t> buckets;
  std::vector<std::size_t> sizes;
  for (std::size_t t = 0; t < cuts.size(); ++t) {
    const RoutedCut& cut = cuts[t];
    if (cut.column < 0) continue;
    const auto n = static_cast<std::uint32_t>(cut.instances);
    const char type = types[cut.column];
    buckets.resize(static_cast<std::size_t>(rows));
    sizes.assign(n, 0);
    for (int r = 0; r < rows; ++r) {
      const std::uint64_t h = partitionHash(type, block->row(r)[cut.column]);
      if (r == 0) prepared->parts[t].firstHash = h;
      buckets[r] = static_cast<std::uint32_t>(h % n);
      // Counting first lets each view be sized exactly. Hashes 7, 4, 9, 1 with n = 3 give buckets
      // 1, 1, 0, 1 and sizes 1, 3, 0; the third view stays null.
      ++sizes[buckets[r]];
    }
    std::vector<std::shared_ptr<RowBlock>>& byHash = prepared->parts[t].byHash;
    byHash.assign(n, nullptr);
    for (std::uint32_t b = 0; b < n; ++b) {
      if (sizes[b] == 0) continue;
      byHash[b] = RowBlock::view(block->columnCount(), sizes[b], block->meta());
      byHash[b]->addBase(block);
      // An estimate from the average row: 1003 bytes in 10 rows give 100 * 4 = 400 for 4 rows. A
      // block without rows never gets here, as its sizes are all 0.
      byHash[b]->setViewBytes(block->dataBytes() / static_cast<std::size_t>(rows) * sizes[b]);
    }
    for (int r = 0; r < rows; ++r) byHash[buckets[r]]->appendPointers(block->row(r));
  }
}
