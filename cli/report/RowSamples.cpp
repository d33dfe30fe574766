/*
 * Keeps the first rows of each output pin, up to a limit per box and pin. observerFor() hands out
 * an observer that passes rows to keep(), which stores them as bytes under a mutex, and RowSample
 * later binds those bytes to a row again to read its texts. Once the last pin with a limit is
 * full, onFull_ is called.
 */
#include "cli/report/RowSamples.h"

#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"

bool RowSample::bind(std::size_t row, OneRow* out, RowBuffer* arena) const {
  // The index is not checked; the caller has to keep it below rows.size().
  const std::vector<char>& stored = rows[row];
  return out->initFromBuffer(stored.data(), stored.size(), arena);
}

std::vector<QString> RowSample::texts(std::size_t row) const {
  OneRow bound(meta.get());
  RowBuffer arena;
  std::vector<QString> out;
  if (!bind(row, &bound, &arena)) return out;
  out.reserve(static_cast<std::size_t>(bound.count()));
  for (int i = 0; i < bound.count(); ++i) out.push_back(bound.col(i));
  return out;
}

class RowSamples::Observer final : public RowObserver {
 public:
  Observer(RowSamples* owner, int box) : owner_(owner), box_(box) {}
  void rowMadeReady(int pin, const OneRow& row) override { owner_->keep(box_, pin, row); }
  std::uint64_t rowsWanted(int pin) const override {
    const std::vector<int>& limits = owner_->limits_[box_];
    // A pin outside the limits wants no rows.
    return pin >= 0 && pin < static_cast<int>(limits.size()) ? limits[pin] : 0;
  }

 private:
  RowSamples* owner_;
  int box_;
};

RowSamples::RowSamples(std::vector<std::vector<int>> limits) : limits_(std::move(limits)) {
  samples_.resize(limits_.size());
  for (std::size_t b = 0; b < limits_.size(); ++b) {
    samples_[b].resize(limits_[b].size());
    // Pins with a limit of 0 never fill up, so they are not counted: limits {2, 0} and {1} make
    // two pins to fill.
    for (int limit : limits_[b])
      if (limit > 0) ++pinsToFill_;
  }
}

RowSamples::~RowSamples() = default;

RowObserver* RowSamples::observerFor(int box) {
  if (box < 0 || box >= static_cast<int>(limits_.size())) return nullptr;
  bool wanted = false;
  for (int limit : limits_[box]) wanted = wanted || limit > 0;
  // Null tells the caller that this box needs no observing. Otherwise the observer returned stays
  // owned by this object and must not be used after it is gone.
  if (!wanted) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.push_back(std::make_unique<Observer>(this, box));
  return observers_.back().get();
}

void RowSamples::keep(int box, int pin, const OneRow& row) {
  if (pin < 0 || pin >= static_cast<int>(limits_[box].size())) return;
  const std::size_t limit = static_cast<std::size_t>(limits_[box][pin]);
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RowSample& sample = samples_[box][pin];
    if (sample.rows.size() >= limit) return;
    // The meta is taken from the first row kept; texts() needs it to read the stored bytes.
    if (!sample.meta) sample.meta = std::make_shared<const RowMeta>(row.meta());
    sample.rows.emplace_back();
    row.storeInBuffer(&sample.rows.back());
    // The counter goes down only when a pin reaches its limit, which happens once per pin, so
    // `full` becomes true a single time.
    full = sample.rows.size() == limit && --pinsToFill_ == 0;
  }
  // Called after the lock is released, so that a callback which comes back into this object does
  // not block on the mutex.
  if (full && onFull_) onFull_();
}
