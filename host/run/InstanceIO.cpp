/*
 * Feeds one instance with rows popped from channels and pushes the rows it produces into blocks
 * for its consumers. Reading starts in nextRowSlow, which pops a block, lets startPin choose
 * between plain and merged reading, and binds a row; later rows of an unmerged block are walked by
 * pointer and folded into the counters by settle. Writing goes from rowReady through snapshot,
 * which fixes the layout, to append or route, and ends in handOn; whole blocks take
 * handOnPrepared, which flushes pending rows first. A refused push or a call to fail sets
 * stopped_, after which output calls hand nothing on. Pins must be created and wired before the
 * first read, and finish must come last.
 */
#include "host/run/InstanceIO.h"

#include <algorithm>
#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/SortOrder.h"

using namespace kestrilo;

namespace {
// A plain load and store is enough because one thread writes each counter; a second writer would
// lose increments here.
void bump(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The columns, names and meta-types a reader of the pin relies on.
bool sameLayout(const RowMeta& a, const RowMeta& b) {
  // Sorts are left out of the comparison, so two descriptions that differ only in their declared
  // sort still count as the same layout.
  return a.metas == b.metas && a.names == b.names;
}

}  // namespace

InstanceIO::InstanceIO(FlowControl* flow, int node, QString boxType, std::size_t blockBytes,
                       bool mustComputeFull, std::atomic<int>* runState)
    : flow_(flow),
      node_(node),
      boxType_(std::move(boxType)),
      blockBytes_(blockBytes),
      mustComputeFull_(mustComputeFull),
      runState_(runState) {}

InstanceIO::~InstanceIO() = default;

// Drops all pins and their wiring, so it has to run before the other setup calls. Pins are held by
// pointer because their atomic counters cannot be moved. At least one output pin is made even when
// none is asked for, so outputs_[0] exists.
void InstanceIO::setPinCounts(int inputs, int outputs) {
  inputs_.clear();
  outputs_.clear();
  for (int i = 0; i < inputs; ++i) inputs_.push_back(std::make_unique<InPin>());
  for (int i = 0; i < std::max(outputs, 1); ++i) outputs_.push_back(std::make_unique<OutPin>());
}

void InstanceIO::setInputChannels(int pin, std::vector<Channel*> channels,
                                  std::vector<const InstanceIO*> sources,
                                  PinDescription* description) {
  InPin& p = *inputs_.at(pin);
  p.channels = std::move(channels);
  p.sources = std::move(sources);
  p.description = description;
  // One cursor exists even without channels, since unmerged reading uses cursors[0] whatever the
  // channel count.
  p.cursors.assign(std::max<std::size_t>(1, p.channels.size()), Cursor());
}

void InstanceIO::setOutputDescription(int pin, PinDescription* description) {
  outputs_.at(pin)->description = description;
}

void InstanceIO::addSharedTarget(int pin, Channel* channel) {
  outputs_.at(pin)->shared.push_back(channel);
}

void InstanceIO::addRoutedTarget(int pin, std::vector<Channel*> perInstance,
                                 PartitionRoute* route) {
  Routed target;
  // The size is read here, before the next statement moves the vector away.
  target.current.resize(perInstance.size());
  target.channels = std::move(perInstance);
  target.route = route;
  outputs_.at(pin)->routed.push_back(std::move(target));
}

// Stops this instance and the whole run. The aborted state is stored before wakeAll, so that a
// thread woken by it can already see why.
void InstanceIO::fail(const QString& message) {
  MainUI::addLog(1, message);
  if (owner_) owner_->hasError = 1;
  runState_->store(kRunAborted);
  stopped_ = true;
  flow_->wakeAll();
}

// ---------------------------------------------------------------- input pins

OneRow* InstanceIO::bind(InPin& pin, const Cursor& cursor) {
  RowBlock& block = *cursor.block;
  const int width = block.columnCount();
  char** at = block.row(cursor.row);
  pin.hasCurrent = true;
  // Counts only the row bound here; rows walked afterwards by pointer are added by settle.
  bump(pin.rows);
  // This branch leaves the fast pointers null, so each read comes back through nextRowSlow, which
  // frees the previous copy. The first loop sums the encoded lengths for a single allocation, the
  // second copies the values back to back.
  if (privateRows_) {
    std::size_t bytes = 0;
    for (int i = 0; i < width; ++i)
      bytes += static_cast<std::size_t>(encodedLength(pin.meta->metas[i].type, at[i]));
    pin.privateValues = std::make_unique<char[]>(std::max<std::size_t>(bytes, 1));
    pin.privateColumns.resize(static_cast<std::size_t>(width));
    char* to = pin.privateValues.get();
    for (int i = 0; i < width; ++i) {
      const auto length = static_cast<std::size_t>(encodedLength(pin.meta->metas[i].type, at[i]));
      std::memcpy(to, at[i], length);
      pin.privateColumns[i] = to;
      to += length;
    }
    pin.row.bindColumns(pin.privateColumns.data(), width);
    return &pin.row;
  }
  pin.row.bindColumns(at, width);
  // Opens the fast path over the rest of the block, relying on the pointer arrays of its rows
  // lying one after another. With 5 rows of width 3 and row 0 bound, fast starts 3 pointers in and
  // fastEnd is 15, which leaves 4 rows. A merge must choose between channels at each row, and
  // width 0 would make settle divide by zero, so both stay on the slow path.
  if (!pin.merge && width > 0) {
    pin.width = width;
    pin.fast = pin.counted = at + width;
    pin.fastEnd = block.row(0) + static_cast<std::size_t>(width) * block.rowCount();
  }
  return &pin.row;
}

// Turns the pointer distance walked by nextRow back into rows. At width 3, with counted at 3 and
// fast at 12, 3 rows were walked, so the counter and the cursor both move by 3. Moving counted up
// to fast makes a second call harmless. Only unmerged pins get here with a distance, hence
// cursors[0].
void InstanceIO::settle(InPin& pin) {
  if (pin.fast == pin.counted) return;
  const std::uint64_t walked = static_cast<std::uint64_t>(pin.fast - pin.counted) / pin.width;
  pin.rows.store(pin.rows.load(std::memory_order_relaxed) + walked, std::memory_order_relaxed);
  pin.cursors[0].row += static_cast<int>(walked);
  pin.counted = pin.fast;
}

// Gets the next head for one merge channel, waiting on that channel alone because the merge cannot
// choose without its head. False means only that the run stopped; a channel that ended returns
// true with done set.
bool InstanceIO::refill(InPin& pin, int channel) {
  Cursor& cursor = pin.cursors[channel];
  cursor.block.reset();
  cursor.row = 0;
  for (;;) {
    std::shared_ptr<RowBlock> block;
    int from = 0;
    FlowControl::Pop got = flow_->pop(node_, &pin.channels[channel], 1, 0, &block, &from);
    if (got == FlowControl::Pop::kStopped) return false;
    if (got == FlowControl::Pop::kEnd) {
      cursor.done = true;
      return true;
    }
    if (block->empty()) continue;
    cursor.block = std::move(block);
    return true;
  }
}

std::vector<InstanceIO::SortKey> InstanceIO::mergeKeys(const std::shared_ptr<const RowMeta>& meta,
                                                       std::shared_ptr<const RowMeta>* kept) {
  std::vector<SortKey> keys;
  for (const SortInfos& s : meta->sorts) {
    // The first key that cannot be compared ends the list, because later keys only order rows that
    // are equal on the earlier ones. With sorts on columns 2, 0 and 5, where the one on 0 is
    // unsupported, only column 2 is kept.
    if (s.column < 0 || s.column >= meta->columnCount()) break;
    char type = meta->metas[s.column].type;
    if (!isSupportedSort(type, s.sortType)) break;
    keys.push_back(SortKey{s.column, type, s.sortType});
  }
  *kept = meta;
  if (keys.size() != meta->sorts.size()) {
    // Only the part of the sort the merge keeps is declared.
    auto merged = std::make_shared<RowMeta>(*meta);
    // When no key is usable this leaves an empty sort list, which is right for a pin whose
    // channels are then read block by block in arrival order.
    merged->sorts.resize(keys.size());
    *kept = std::move(merged);
  }
  return keys;
}

// Runs once per pin, on its first non-empty block, and settles how the pin is read for the rest of
// the run. False means the run stopped while the merge was waiting for its heads.
bool InstanceIO::startPin(InPin& pin, std::shared_ptr<RowBlock> first, int from) {
  pin.started = true;
  pin.meta = first->meta();
  if (pin.channels.size() > 1) {
    pin.keys = mergeKeys(first->meta(), &pin.meta);
    pin.merge = !pin.keys.empty();
  }
  // The row takes a raw pointer, so pin.meta has to keep the description alive as long as the row
  // is used.
  pin.row.bindMeta(pin.meta.get());
  if (!pin.merge) {
    pin.cursors[0] = Cursor{std::move(first), 0, false};
    return true;
  }
  pin.cursors.assign(pin.channels.size(), Cursor());
  pin.cursors[from] = Cursor{std::move(first), 0, false};
  // Each other channel must show a head or its end before the smallest row is known, so the first
  // merged read waits for all of them.
  for (int i = 0; i < static_cast<int>(pin.channels.size()); ++i)
    if (i != from && !refill(pin, i)) return false;
  // No head has been given out yet; -1 keeps nextRowSlow from stepping past one before it is read.
  pin.last = -1;
  return true;
}

// Both cursors must hold a block, so callers skip those marked done. The first key that differs
// decides.
int InstanceIO::compareHeads(const InPin& pin, const Cursor& a, const Cursor& b) const {
  char* const* ra = a.block->row(a.row);
  char* const* rb = b.block->row(b.row);
  for (const SortKey& key : pin.keys) {
    int c = compareInSortOrder(key.metaType, key.sort, ra[key.column], rb[key.column]);
    if (c) return c;
  }
  return 0;
}

OneRow* InstanceIO::nextRowSlow(int pin) {
  if (pin < 0 || pin >= static_cast<int>(inputs_.size())) return nullptr;
  // The first read of whichever input pin lifts the wait; finish does it for an instance that
  // never read.
  if (waitsForMaster_) {
    flow_->clearMasterWait(node_);
    waitsForMaster_ = false;
  }
  InPin& p = *inputs_[pin];
  // Has to come before the pointers are cleared, as the walked distance would be lost and the
  // cursor would point at a row already given.
  settle(p);
  p.fast = p.fastEnd = p.counted = nullptr;
  p.hasCurrent = false;
  p.privateValues.reset();
  if (p.ended || p.channels.empty()) return nullptr;
  const int count = static_cast<int>(p.channels.size());

  if (!p.merge) {
    Cursor& c = p.cursors[0];
    if (c.block && ++c.row < c.block->rowCount()) return bind(p, c);
    c.block.reset();
    for (;;) {
      std::shared_ptr<RowBlock> block;
      int from = 0;
      // End and stop look the same to the caller: both end the pin, and later reads return null
      // without popping again.
      if (flow_->pop(node_, p.channels.data(), count, p.next, &block, &from) !=
          FlowControl::Pop::kBlock) {
        p.ended = true;
        return nullptr;
      }
      if (block->empty()) continue;
      // The next pop starts at the channel after the one just served, so a busy producer does not
      // starve the others. With 3 channels and from = 2, it starts at 0.
      p.next = (from + 1) % count;
      if (p.started) {
        c = Cursor{std::move(block), 0, false};
        return bind(p, c);
      }
      if (!startPin(p, std::move(block), from)) {
        p.ended = true;
        return nullptr;
      }
      if (!p.merge) return bind(p, p.cursors[0]);
      // The heads are loaded but none is consumed, so control goes straight to the choice of the
      // smallest one below.
      break;
    }
  } else if (p.last >= 0) {
    // The row returned last is stepped over only now, not when it was given, because its block
    // must live until this read.
    Cursor& c = p.cursors[p.last];
    if (++c.row >= c.block->rowCount() && !refill(p, p.last)) {
      p.ended = true;
      return nullptr;
    }
  }

  int best = -1;
  for (int i = 0; i < count; ++i) {
    if (p.cursors[i].done) continue;
    // The strict comparison keeps the lower channel on equal keys, which makes the merged order
    // repeatable.
    if (best < 0 || compareHeads(p, p.cursors[i], p.cursors[best]) < 0) best = i;
  }
  if (best < 0) {
    p.ended = true;
    return nullptr;
  }
  p.last = best;
  return bind(p, p.cursors[best]);
}

OneRow* InstanceIO::currentRow(int pin) {
  if (pin < 0 || pin >= static_cast<int>(inputs_.size())) return nullptr;
  InPin& p = *inputs_[pin];
  return p.hasCurrent ? &p.row : nullptr;
}

// Returns null until the pin's first row has been read or the pin has ended. For a pin that ended
// empty, the producer's description is taken and cached in emptyMeta, so the returned pointer
// stays valid on later calls.
const RowMeta* InstanceIO::inputDescription(int pin) {
  if (pin < 0 || pin >= static_cast<int>(inputs_.size())) return nullptr;
  InPin& p = *inputs_[pin];
  if (p.meta) return p.meta.get();
  if (!p.ended || !p.description) return nullptr;
  if (!p.emptyMeta) {
    std::shared_ptr<const RowMeta> meta;
    {
      std::lock_guard<std::mutex> lock(p.description->mutex);
      meta = p.description->meta;
    }
    if (!meta) return nullptr;
    // Declares the same shortened sort as startPin would have for a pin with rows.
    if (p.channels.size() > 1)
      mergeKeys(meta, &p.emptyMeta);
    else
      p.emptyMeta = std::move(meta);
  }
  return p.emptyMeta.get();
}

// Averages the published values of the feeding instances: 0.5 and 1.0 give 0.75. One negative
// value makes the whole result -1, meaning unknown, while an ended or unconnected pin reports 1.
float InstanceIO::inputCompletion(int pin) const {
  if (pin < 0 || pin >= static_cast<int>(inputs_.size())) return -1.0f;
  const InPin& p = *inputs_[pin];
  if (p.channels.empty() || p.ended) return 1.0f;
  float sum = 0.0f;
  for (const InstanceIO* source : p.sources) {
    const float c = source->completion();
    if (c < 0.0f) return -1.0f;
    sum += c;
  }
  return p.sources.empty() ? -1.0f : sum / static_cast<float>(p.sources.size());
}

// ---------------------------------------------------------------- output pins

OneRow* InstanceIO::outputRow(int pin) {
  // An action may fill the row of a pin that does not exist; rowReady ignores such a pin, so the
  // scratch row goes nowhere.
  if (pin < 0 || pin >= static_cast<int>(outputs_.size())) return &scratchRow_;
  return &outputs_[pin]->row;
}

// Fixes the pin's layout from its output row and caches what each later row needs: column count,
// types and partition columns. Of the instances sharing the description, the first to take the
// lock sets it and the others must match.
bool InstanceIO::snapshot(int pin, OutPin& out) {
  auto mine = std::make_shared<const RowMeta>(out.row.meta());
  if (out.description) {
    std::shared_ptr<const RowMeta> agreed;
    {
      std::lock_guard<std::mutex> lock(out.description->mutex);
      if (!out.description->meta) out.description->meta = mine;
      agreed = out.description->meta;
    }
    if (!sameLayout(*agreed, *mine)) {
      fail(QString("ERROR in '%1': its instances describe output pin %2 differently.\n")
               .arg(boxType_)
               .arg(pin));
      return false;
    }
    out.meta = std::move(agreed);
  } else {
    out.meta = mine;
  }
  out.accepted[0] = out.row.metaPtr();
  out.nextAccepted = 1;
  out.columns = out.meta->columnCount();
  out.types.resize(out.columns);
  for (int i = 0; i < out.columns; ++i) out.types[i] = out.meta->metas[i].type;
  // lengths_ is shared by all output pins, so it only grows, to the widest pin seen.
  if (static_cast<int>(lengths_.size()) < out.columns) lengths_.resize(out.columns);
  for (Routed& target : out.routed) {
    const PartitionRoute& route = *target.route;
    // The column stays -1 for such a target, which is how route recognises round-robin.
    if (route.partition.isEmpty()) continue;
    target.column = out.meta->indexOf(route.partition);
    if (target.column < 0) {
      fail(QString("ERROR in '%1': the partition column '%2' of box '%3' is not on its input "
                   "pin 0.\n")
               .arg(route.consumerType, route.partition, route.consumerBox));
      return false;
    }
  }
  return true;
}

// Known pointers are checked first, so the full layout comparison is made only for a new one. New
// pointers overwrite slots 1, 2, 3 and then 0 in turn.
bool InstanceIO::acceptDescription(int pin, OutPin& out) {
  const RowMeta* mine = out.row.metaPtr();
  for (const RowMeta* known : out.accepted)
    if (known == mine) return true;
  if (!sameLayout(*mine, *out.meta)) {
    fail(QString("ERROR in '%1': the description of output pin %2 changed after its first "
                 "row.\n")
             .arg(boxType_)
             .arg(pin));
    return false;
  }
  out.accepted[out.nextAccepted] = mine;
  out.nextAccepted = (out.nextAccepted + 1) % static_cast<int>(out.accepted.size());
  return true;
}

// Each channel receives the same block, not a copy, so callers drop their own reference afterwards
// and write no more rows into it.
bool InstanceIO::handOn(const std::shared_ptr<RowBlock>& block, Channel* const* channels,
                        int count) {
  for (int i = 0; i < count; ++i)
    if (!flow_->push(channels[i], block)) {
      stopped_ = true;
      return false;
    }
  return true;
}

// The row does not fit: the current block goes on and the row starts a new one.
bool InstanceIO::append(std::shared_ptr<RowBlock>* current, Channel* const* channels, int count,
                        const OutPin& out, char* const* cols, std::size_t bytes) {
  if (*current && !(*current)->empty() && !handOn(*current, channels, count)) {
    current->reset();
    return false;
  }
  // A row larger than blockBytes_ raises the capacity, so it gets a block of its own size instead
  // of failing to fit.
  std::size_t capacity = std::max(blockBytes_, RowBlock::capacityFor(bytes, out.columns));
  *current = std::make_shared<RowBlock>(capacity, out.columns, out.meta);
  (*current)->appendRow(cols, lengths_.data(), bytes);
  return true;
}

void InstanceIO::rowReady(int pin) {
  if (pin < 0 || pin >= static_cast<int>(outputs_.size())) return;
  OutPin& out = *outputs_[pin];
  // The observer sees the row before any check, so a row that is then refused has already been
  // shown.
  if (out.observeLeft > 0) {
    --out.observeLeft;
    observer_->rowMadeReady(pin, out.row);
  }
  if (stopped_) return;
  if (!out.meta) {
    if (!snapshot(pin, out)) return;
  } else if (out.row.metaPtr() != out.accepted[0] && !acceptDescription(pin, out)) {
    return;
  }
  OneRow& row = out.row;
  const int n = out.columns;
  if (row.count() != n) {
    fail(QString("ERROR in '%1': a row of %2 columns made ready on output pin %3, whose "
                 "description has %4.\n")
             .arg(boxType_)
             .arg(row.count())
             .arg(pin)
             .arg(n));
    return;
  }
  char* const* cols = row.columns();
  // Without routed targets no lengths are needed beforehand, so the block tries to take the row
  // directly. If it cannot, the lengths are computed below and append starts a new block.
  if (out.routed.empty()) {
    if (RowBlock* block = out.current.get(); block && block->tryAppendRow(cols, out.types.data())) {
      bump(out.rows);
      return;
    }
  }
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    char type = out.types[i];
    // Missing values become the type's null value here, so that the length, hash and copy steps
    // below never meet a null pointer.
    if (!cols[i]) row.setCol(i, nullValueFor(type));
    // A row with a 'K', an 'F' and a text encoded in 5 bytes gives 4 + 8 + 5 = 17 bytes.
    int length = type == 'K' ? 4 : type == 'F' ? 8 : encodedTextLength(cols[i]);
    lengths_[i] = length;
    bytes += static_cast<std::size_t>(length);
  }
  // With no shared channel out.current stays null and append is not called, so the row goes to the
  // routed targets alone.
  if (RowBlock* block = out.current.get(); block && block->fits(bytes))
    block->appendRow(cols, lengths_.data(), bytes);
  else if (!out.shared.empty() && !append(&out.current, out.shared.data(),
                                          static_cast<int>(out.shared.size()), out, cols, bytes))
    return;
  if (!out.routed.empty() && !route(out, cols, bytes)) return;
  // Counted once however many targets took the row, and not at all when a hand-over failed.
  bump(out.rows);
}

bool InstanceIO::route(OutPin& out, char* const* cols, std::size_t bytes) {
  for (Routed& target : out.routed) {
    const int instances = static_cast<int>(target.channels.size());
    int to;
    if (target.column < 0) {
      std::shared_ptr<RowBlock>& cur = target.current[target.turn];
      // The full block is handed on here rather than in append, because the turn must move first:
      // the new block then starts for the next instance.
      if (cur && !cur->fits(bytes)) {
        if (!handOn(cur, &target.channels[target.turn], 1)) return false;
        cur.reset();
        target.turn = (target.turn + 1) % instances;
      }
      to = target.turn;
    } else {
      // With 4 instances, hash 17 and offset 3, 17 % 4 = 1 and (1 + 3) % 4 = 0, so the row goes to
      // instance 0.
      const std::uint64_t h = partitionHash(out.types[target.column], cols[target.column]);
      to = static_cast<int>((h % instances + routeOffset(target, h)) % instances);
    }
    if (RowBlock* block = target.current[to].get(); block && block->fits(bytes))
      block->appendRow(cols, lengths_.data(), bytes);
    else if (!append(&target.current[to], &target.channels[to], 1, out, cols, bytes))
      return false;
  }
  return true;
}

std::uint64_t InstanceIO::routeOffset(Routed& target, std::uint64_t firstHash) {
  if (target.first) {
    // The first row of the whole pin goes to the master, so that it can describe the output;
    // every producer then deals by the same offset.
    const auto instances = static_cast<std::uint64_t>(target.channels.size());
    // Picks the offset that sends firstHash to instance 0: hash 17 with 4 instances gives 4 - 1 =
    // 3. The outer modulo covers a hash that divides evenly, where 4 - 0 must become 0.
    auto offset = static_cast<std::int64_t>((instances - firstHash % instances) % instances);
    std::int64_t unset = -1;
    // Only one producer can replace the -1. For the others the exchange fails and loads the
    // winner's offset into unset, so equal values from different producers reach the same
    // instance.
    if (!target.route->offset.compare_exchange_strong(unset, offset)) offset = unset;
    target.offset = static_cast<std::uint64_t>(offset);
    target.first = false;
  }
  return target.offset;
}

bool InstanceIO::takesRawRows(int pin) const {
  return pin >= 0 && pin < static_cast<int>(outputs_.size());
}

void InstanceIO::rawRowsReady(int pin, std::unique_ptr<char[]> data, std::size_t bytes, int rows) {
  if (stopped_ || !takesRawRows(pin) || rows <= 0) return;
  OutPin& out = *outputs_[pin];
  // The layout comes from the output row, so the action must have described that row before
  // handing over bytes.
  if (!out.meta && !snapshot(pin, out)) return;
  if (out.row.count() != out.columns || out.columns == 0) {
    fail(QString("ERROR in '%1': rows of %2 columns made ready on output pin %3, whose "
                 "description has %4.\n")
             .arg(boxType_)
             .arg(out.row.count())
             .arg(pin)
             .arg(out.columns));
    return;
  }
  PreparedBlock prepared;
  prepared.block =
      RowBlock::adoptRows(std::move(data), bytes, rows, out.types.data(), out.columns, out.meta);
  // Cutting is needed only for routed targets; shared channels take the block whole.
  if (!out.routed.empty()) cutBlock(out.types.data(), cutsOf(out, *out.meta), &prepared);
  handOnPrepared(pin, out, prepared);
}

void InstanceIO::appendedRunReady(int pin, const RowRun& run, std::unique_ptr<char[]> data,
                                  std::size_t bytes, int added) {
  if (stopped_ || !takesAppendedRuns(pin) || run.rows <= 0) return;
  OutPin& out = *outputs_[pin];
  if (!out.meta && !snapshot(pin, out)) return;
  // The columns read and the columns added must together make up the pin's layout, for example 5 +
  // 2 = 7. The owner is required because the new block points at values that belong to the run's
  // block.
  if (!run.owner || added < 0 || run.columnCount + added != out.columns ||
      out.row.count() != out.columns) {
    fail(QString("ERROR in '%1': rows of %2 columns and %3 added made ready on output pin %4, "
                 "whose description has %5.\n")
             .arg(boxType_)
             .arg(run.columnCount)
             .arg(added)
             .arg(pin)
             .arg(out.columns));
    return;
  }
  PreparedBlock prepared;
  // The types passed on start at run.columnCount, since only the added values still have to be
  // located in data.
  prepared.block =
      RowBlock::withAppended(run.columns, run.rows, run.columnCount, run.owner, std::move(data),
                             bytes, out.types.data() + run.columnCount, added, out.meta);
  if (!out.routed.empty()) cutBlock(out.types.data(), cutsOf(out, *out.meta), &prepared);
  handOnPrepared(pin, out, prepared);
}

std::shared_ptr<const RowMeta> InstanceIO::preparedMeta(int pin) const {
  return takesRawRows(pin) ? outputs_[pin]->meta : nullptr;
}

std::vector<RoutedCut> InstanceIO::preparedCuts(int pin) const {
  if (!takesRawRows(pin)) return {};
  const OutPin& out = *outputs_[pin];
  return out.meta ? cutsOf(out, *out.meta) : std::vector<RoutedCut>();
}

void InstanceIO::preparedBlockReady(int pin, PreparedBlock prepared) {
  if (stopped_ || !takesRawRows(pin) || !prepared.block || prepared.block->empty()) return;
  OutPin& out = *outputs_[pin];
  // Descriptions are compared by pointer, so a block has to be built with the very object
  // preparedMeta returned; an equal copy is refused.
  if (!out.meta || prepared.block->meta() != out.meta ||
      prepared.block->columnCount() != out.columns) {
    fail(QString("ERROR in '%1': a block made ready on output pin %2 under another "
                 "description.\n")
             .arg(boxType_)
             .arg(pin));
    return;
  }
  // There must be one set of parts per routed target. If the block came with another number, they
  // are dropped and cut again here.
  if (prepared.parts.size() != out.routed.size()) {
    prepared.parts.clear();
    if (!out.routed.empty()) cutBlock(out.types.data(), cutsOf(out, *out.meta), &prepared);
  }
  handOnPrepared(pin, out, prepared);
}

// Keeps the order of out.routed, because handOnPrepared matches parts to targets by index. Column
// -1 asks for no cutting by hash.
std::vector<RoutedCut> InstanceIO::cutsOf(const OutPin& out, const RowMeta& meta) const {
  std::vector<RoutedCut> cuts;
  for (const Routed& target : out.routed) {
    RoutedCut cut;
    cut.instances = static_cast<int>(target.channels.size());
    cut.column = target.route->partition.isEmpty() ? -1 : meta.indexOf(target.route->partition);
    cuts.push_back(cut);
  }
  return cuts;
}

void InstanceIO::handOnPrepared(int pin, OutPin& out, PreparedBlock& prepared) {
  RowBlock& block = *prepared.block;
  const int rows = block.rowCount();
  if (out.observeLeft > 0) {
    OneRow view(out.meta.get());
    // The smaller of what the observer still wants and what the block holds: with 3 wanted and 100
    // rows, 3 are shown.
    const int shown = static_cast<int>(std::min<std::uint64_t>(out.observeLeft, rows));
    out.observeLeft -= static_cast<std::uint64_t>(shown);
    for (int r = 0; r < shown; ++r) {
      view.bindColumns(block.row(r), out.columns);
      observer_->rowMadeReady(pin, view);
    }
  }
  Channel* const* channels = out.shared.data();
  const int count = static_cast<int>(out.shared.size());
  if (count) {
    // Rows copied earlier by rowReady go out before this block, or consumers would see them out of
    // order.
    if (out.current && !out.current->empty() && !handOn(out.current, channels, count)) {
      out.current.reset();
      return;
    }
    out.current.reset();
    if (!handOn(prepared.block, channels, count)) return;
  }
  for (std::size_t t = 0; t < out.routed.size(); ++t) {
    Routed& target = out.routed[t];
    const int instances = static_cast<int>(target.channels.size());
    // Flushes what instance i has gathered and clears its slot. An empty slot counts as success;
    // false means the run stopped.
    auto pending = [&](int i) {
      std::shared_ptr<RowBlock>& cur = target.current[i];
      const bool ok = !cur || cur->empty() || handOn(cur, &target.channels[i], 1);
      cur.reset();
      return ok;
    };
    const PreparedBlock::Parts& parts = prepared.parts[t];
    if (parts.byHash.empty()) {
      // Whole blocks round-robin: the rows routed before close their block.
      if (target.current[target.turn] && !target.current[target.turn]->empty()) {
        if (!pending(target.turn)) return;
        target.turn = (target.turn + 1) % instances;
      }
      if (!handOn(prepared.block, &target.channels[target.turn], 1)) return;
      target.turn = (target.turn + 1) % instances;
      continue;
    }
    // parts.firstHash matters only if this target has routed nothing yet; otherwise the stored
    // offset is returned. Both paths share it, so a value keeps its instance when an action mixes
    // them.
    const std::uint64_t offset = routeOffset(target, parts.firstHash);
    for (int b = 0; b < instances; ++b) {
      const std::shared_ptr<RowBlock>& part = parts.byHash[b];
      // No row of the block hashed to this instance.
      if (!part) continue;
      const int to = static_cast<int>((static_cast<std::uint64_t>(b) + offset) % instances);
      // Views of consecutive blocks gather into one of about a block's size, so that an
      // instance gets as few hand-overs as on the row path.
      std::shared_ptr<RowBlock>& cur = target.current[to];
      if (cur && cur->isView() && cur->rowCount() + part->rowCount() <= RowBlock::kMaxRows &&
          cur->viewBytes() + part->viewBytes() <= blockBytes_) {
        cur->absorb(*part);
        continue;
      }
      // What was gathered before could not absorb this part, so it must leave first to keep the
      // row order.
      if (!pending(to)) return;
      // A small part waits in the slot for views of later blocks; one that already has a block's
      // size is pushed at once.
      if (part->viewBytes() < blockBytes_)
        cur = part;
      else if (!handOn(part, &target.channels[to], 1))
        return;
    }
  }
  out.rows.store(out.rows.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(rows),
                 std::memory_order_relaxed);
}

// Runs start only after nextRow has read the first row, since startPin decides then whether the
// pin merges. A merged pin has no run to give, as neighbouring rows may come from different
// channels.
bool InstanceIO::givesRuns(int pin) const {
  if (privateRows_ || pin < 0 || pin >= static_cast<int>(inputs_.size())) return false;
  const InPin& p = *inputs_[pin];
  return p.started && !p.merge && p.meta && p.meta->columnCount() > 0;
}

bool InstanceIO::nextRun(int pin, RowRun* run) {
  if (!givesRuns(pin)) return false;
  InPin& p = *inputs_[pin];
  settle(p);
  p.fast = p.fastEnd = p.counted = nullptr;
  p.hasCurrent = false;
  if (p.ended || p.channels.empty()) return false;
  Cursor& c = p.cursors[0];
  // settle has put the cursor on the last row read, so the run starts just after it: at row 3 of
  // 10, rows 4 to 9 make a run of 6.
  int first = c.row + 1;
  if (!c.block || first >= c.block->rowCount()) {
    c.block.reset();
    const int count = static_cast<int>(p.channels.size());
    for (;;) {
      std::shared_ptr<RowBlock> block;
      int from = 0;
      if (flow_->pop(node_, p.channels.data(), count, p.next, &block, &from) !=
          FlowControl::Pop::kBlock) {
        p.ended = true;
        return false;
      }
      if (block->empty()) continue;
      p.next = (from + 1) % count;
      c = Cursor{std::move(block), 0, false};
      first = 0;
      break;
    }
  }
  RowBlock& block = *c.block;
  const int last = block.rowCount() - 1;
  run->columns = block.row(first);
  run->rows = last + 1 - first;
  run->columnCount = block.columnCount();
  // A contiguous block also offers its values as one stretch, from the first value of the run to
  // the end of the block's data. Otherwise bytes is null and the reader has to use the column
  // pointers.
  if (block.contiguous()) {
    run->bytes = run->columns[0];
    run->byteCount = static_cast<std::size_t>(block.data() + block.dataBytes() - run->bytes);
  } else {
    run->bytes = nullptr;
    run->byteCount = 0;
  }
  run->owner = c.block;
  // Standing on the last row makes currentRow return the end of the run and makes the next read
  // fetch a new block.
  c.row = last;
  bind(p, c);
  p.fast = p.fastEnd = p.counted = nullptr;
  // bind has already counted one row of the run, hence the minus one.
  p.rows.store(p.rows.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(run->rows - 1),
               std::memory_order_relaxed);
  return true;
}

void InstanceIO::publishEmptyDescriptions() {
  for (auto& outPtr : outputs_) {
    OutPin& out = *outPtr;
    // Skips pins that made rows, pins with no shared description and pins whose output row was
    // never given columns.
    if (out.meta || !out.description || out.row.count() == 0) continue;
    auto mine = std::make_shared<const RowMeta>(out.row.meta());
    std::lock_guard<std::mutex> lock(out.description->mutex);
    // A description already set by another instance stays; this one made no rows, so it is not
    // compared.
    if (!out.description->meta) out.description->meta = std::move(mine);
  }
}

void InstanceIO::finish() {
  if (waitsForMaster_) {
    flow_->clearMasterWait(node_);
    waitsForMaster_ = false;
  }
  // After a stop or an abort the remaining blocks are dropped, not pushed, but the ends below are
  // still signalled.
  bool going = !stopped_ && runState_->load() == kRunGoing;
  // Before the pins end: a consumer that sees the end may read the description at once.
  if (going) publishEmptyDescriptions();
  for (auto& outPtr : outputs_) {
    OutPin& out = *outPtr;
    // The first refused push clears going, so the later blocks are only released.
    if (going && out.current && !out.current->empty())
      going = handOn(out.current, out.shared.data(), static_cast<int>(out.shared.size()));
    out.current.reset();
    for (Routed& target : out.routed)
      for (std::size_t i = 0; i < target.current.size(); ++i) {
        if (going && target.current[i] && !target.current[i]->empty())
          going = handOn(target.current[i], &target.channels[i], 1);
        target.current[i].reset();
      }
  }
  // Comes after the last push, since consumers take it as the end of this instance's output.
  flow_->producerFinished(node_);
  for (auto& in : inputs_) {
    // Adds the rows walked in the current block to the counter, which would otherwise miss them,
    // before the block is released.
    settle(*in);
    in->fast = in->fastEnd = in->counted = nullptr;
    for (Cursor& c : in->cursors) c.block.reset();
    in->hasCurrent = false;
    in->ended = true;
  }
  flow_->consumerFinished(node_);
}

// Each pin has its own budget of rows to show. A null observer sets it to 0, and that alone keeps
// the output paths from calling through observer_.
void InstanceIO::setObserver(RowObserver* observer) {
  observer_ = observer;
  for (std::size_t p = 0; p < outputs_.size(); ++p)
    outputs_[p]->observeLeft = observer ? observer->rowsWanted(static_cast<int>(p)) : 0;
}

// An unknown pin counts as 0. While a block is being walked the value can lag behind the rows
// really read.
std::uint64_t InstanceIO::rowsIn(int pin) const {
  return pin >= 0 && pin < static_cast<int>(inputs_.size())
             ? inputs_[pin]->rows.load(std::memory_order_relaxed)
             : 0;
}

std::uint64_t InstanceIO::rowsOut(int pin) const {
  return pin >= 0 && pin < static_cast<int>(outputs_.size())
             ? outputs_[pin]->rows.load(std::memory_order_relaxed)
             : 0;
}

// The pins are read one after another, so during a run the sum is a close figure, not a snapshot
// of one moment.
std::uint64_t InstanceIO::rowsIn() const {
  std::uint64_t sum = 0;
  for (const auto& in : inputs_) sum += in->rows.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t InstanceIO::rowsOut() const {
  std::uint64_t sum = 0;
  for (const auto& out : outputs_) sum += out->rows.load(std::memory_order_relaxed);
  return sum;
}
