#pragma once
// RowSamples: the first rows made ready on chosen output pins during a run (the run report's
// rows per edge, `kestrilo preview`'s rows). Memory stays flat: at most `limit` rows per pin,
// whatever the run's size.
//
// The runner asks observerFor(box, instance) once per instance before the run; the observers
// are called on the instances' own threads (host/run/RowObserver.h). The rows of a pin fed by
// several instances of a parallel box are kept in the order they were made ready, across
// instances. The pin's description is the one of its first row.
//
// setOnFull: called once, on the thread that kept the last row, when every pin with a limit
// has all its rows (preview stops the run there).
//
// Thread safety: observers may run at once; sample() is for after the run.

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/api/MetaInfo.h"
#include "host/run/RowObserver.h"

class OneRow;
class RowBuffer;

struct RowSample {
  std::shared_ptr<const RowMeta> meta;  // null when no row was kept
  std::vector<std::vector<char>> rows;  // each as OneRow::storeInBuffer writes it

  // Points `out` (built on `meta`) at a copy of one row's values in `arena`; false for a row
  // that does not fit the pin's description.
  bool bind(std::size_t row, OneRow* out, RowBuffer* arena) const;
  // One row's values as texts (OneRow::col: null gives a null QString); empty when the row does
  // not fit the pin's description.
  std::vector<QString> texts(std::size_t row) const;
};

class RowSamples {
 public:
  // `limits[box][pin]`: rows to keep from that output pin (0: none).
  explicit RowSamples(std::vector<std::vector<int>> limits);
  ~RowSamples();
  RowSamples(const RowSamples&) = delete;
  RowSamples& operator=(const RowSamples&) = delete;

  void setOnFull(std::function<void()> onFull) { onFull_ = std::move(onFull); }
  // An observer for one instance of `box`; null when no pin of the box keeps rows. It lives
  // as long as this object.
  RowObserver* observerFor(int box);

  const RowSample& sample(int box, int pin) const { return samples_[box][pin]; }
  // How many rows the pin keeps at most.
  int limit(int box, int pin) const { return limits_[box][pin]; }

 private:
  class Observer;
  void keep(int box, int pin, const OneRow& row);

  std::vector<std::vector<int>> limits_;
  std::vector<std::vector<RowSample>> samples_;
  std::vector<std::unique_ptr<Observer>> observers_;
  std::function<void()> onFull_;
  std::mutex mutex_;
  int pinsToFill_ = 0;
};
