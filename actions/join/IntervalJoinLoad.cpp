// IntervalJoin: reading pin 1 whole into the stored rows and the indexes of its partitions.

#include <cmath>
#include <new>

#include "actions/join/IntervalJoin.h"
#include "actions/join/SlaveKeyLoader.h"
#include "host/api/ActionFailure.h"

using namespace kestrilo;

namespace {

// Reads the rows of pin 1, checks their bounds, packs each kept row into the record store and adds
// its bounds with the row's reference to the index of its partition. loadSlave passes the lambda
// take to readSlaveRows as the handler of a row; buildIndexes must follow once all rows are in,
// since the indexes can't be searched before they are built. As elsewhere in the join, true means
// that the run stops.
constexpr std::uint32_t kRecordBlockBytes = 4u << 20;
constexpr std::uint64_t kEqualBoundsReported = 499;
const char kNoMemory[] = "IntervalJoin: not enough memory for the table of pin 1.";

}  // namespace

// The bound in `column` of the r-th pin-1 row; true (the run stops) when it is no number.
bool IntervalJoin::readBound(const OneRow& row, int column, const QString& name, std::uint64_t r,
                             double* value) {
  bool ok = false;
  *value = row.colAsDouble(column, &ok);
  if (ok) return false;
  return failLookup(this, QString("Error: column '") + name +
                              QString("' on pin 1 is not a number on row %1: content is :'%2'")
                                  .arg(r)
                                  .arg(row.col(column)));
}

IntervalJoin::Index* IntervalJoin::indexFor(const OneRow& row, int partition) {
  SlaveTable& slave = slave_;
  int at = 0;
  if (partition < 0) {
    if (slave.indexes.empty()) slave.indexes.emplace_back();
  } else {
    // Partitions are told apart by this text and numbered by first appearance: values a, b, a give
    // indexes 0, 1, 0.
    const QString value = row.colForHash(partition);
    auto it = slave.partitions.constFind(value);
    if (it == slave.partitions.constEnd()) {
      at = static_cast<int>(slave.indexes.size());
      slave.partitions.insert(value, at);
      slave.indexes.emplace_back();
    } else {
      at = *it;
    }
  }
  Index& index = slave.indexes[at];
  if (mode == 2 && !index.points) index.points = std::make_unique<PointIndex>();
  if (mode != 2 && !index.intervals) index.intervals = std::make_unique<IntervalIndex>(outputMode);
  return &index;
}

bool IntervalJoin::loadSlave(OneRow* slaveFirst, int low, int high, int partition) {
  SlaveTable& slave = slave_;
  slave.records = std::make_unique<SlaveRecordStore>(kRecordBlockBytes);
  std::uint64_t r = 0;
  auto store = [&](const OneRow& row, std::uint32_t* ref) {
    const auto bytes = static_cast<std::uint32_t>(slave.layout.packedSize(row));
    char* dest = nullptr;
    if (slave.records->reserveAnySize(bytes, &dest, ref) != SlaveRecordStore::Reserve::kOk)
      return false;
    slave.layout.pack(row, dest);
    return true;
  };
  auto take = [&](const OneRow& row) {
    // Counted before any check, so messages number rows from 1 and discarded rows count too.
    ++r;
    double lower = 0, upper = 0;
    if (readBound(row, low, slaveLowKey, r, &lower)) return true;
    if (mode == 2) {
      // These messages stop the run: they are errors, whatever their first word.
      if (!std::isfinite(lower))
        return failLookup(
            this, QString("Warning: invalid (non-finite) number on row %2 on pin 1.").arg(r));
      std::uint32_t ref = 0;
      if (!store(row, &ref)) return failLookup(this, kNoMemory);
      indexFor(row, partition)->points->add(lower, ref);
      return false;
    }
    if (readBound(row, high, slaveHighKey, r, &upper)) return true;
    // Has to precede the comparisons below: two equal infinities would pass for an empty interval,
    // and a NaN would slip through both tests into the index.
    if (!std::isfinite(lower))
      return failLookup(this, QString("Warning: invalid lower bound on row %2 on pin 1.").arg(r));
    if (!std::isfinite(upper))
      return failLookup(this, QString("Warning: invalid upper bound on row %2 on pin 1.").arg(r));
    // A half-open interval such as [5, 5) contains no value, and add requires lower < upper. The
    // row is dropped before store, so it takes no space in the records.
    if (lower == upper) {
      hasWarning = 1;
      // Rows 1 to 499 of this kind are reported singly, the 500th brings the closing message, and
      // later ones are dropped silently.
      ++equalBounds_;
      if (equalBounds_ <= kEqualBoundsReported)
        logWarning(this, QString("Warning: lower and upper bounds are equal (%1) on row %2 on pin "
                                 "1: Discarding this interval.")
                             .arg(lower, 0, 'g')
                             .arg(r));
      else if (equalBounds_ == kEqualBoundsReported + 1)
        logWarning(this,
                   "Warnings: Some More Warnings (lower and upper bounds are equal) are not "
                   "reported");
      return false;
    }
    if (lower > upper)
      return failLookup(this, QString("Error: lower bound is greater than upper bounds (%1>%2) on "
                                      "row %3 on pin 1.")
                                  .arg(lower, 0, 'g')
                                  .arg(upper, 0, 'g')
                                  .arg(r));
    std::uint32_t ref = 0;
    if (!store(row, &ref)) return failLookup(this, kNoMemory);
    indexFor(row, partition)->intervals->add(lower, upper, ref);
    return false;
  };
  // store reports a full record store by its result; this catches allocations that throw, such as
  // a new index or a growing vector.
  try {
    return readSlaveRows(*this, slaveFirst, take);
  } catch (const std::bad_alloc&) {
    return failLookup(this, kNoMemory);
  }
}

bool IntervalJoin::buildIndexes() {
  SlaveTable& slave = slave_;
  for (Index& index : slave.indexes) {
    // An Index holds one of the two kinds, chosen by mode in indexFor. Only mode 1 calls
    // findOverlapping, so only it asks for the bounds to be kept.
    const bool built = index.points ? index.points->build() : index.intervals->build(mode == 1);
    if (!built) return failLookup(this, kNoMemory);
    const std::uint32_t size = index.points ? index.points->size() : index.intervals->size();
    slave.largestIndex = std::max(slave.largestIndex, size);
  }
  // Every interval discarded: without a partition nothing can match.
  if (mode != 2 && partitionColumnSlave.isEmpty() && slave.largestIndex == 0)
    slave.output =
        outputRowWhenNoMatch ? SlaveTable::Output::kPassThrough : SlaveTable::Output::kNothing;
  return false;
}
