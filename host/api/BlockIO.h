#pragma once
// BlockIO: the optional block interface of an engine, for boxes whose rows already are raw
// rows (row files, a CSV reader's parsed pieces) or that pass rows through: rows handed on,
// or read, a block at a time instead of one by one.
//
// Raw rows: the encoded values (host/api/ColumnValue.h) of each row back to back, row after
// row, in the column order and meta-types of the pin's description. Both calls keep the order
// and the lifetimes of the row calls of ActionIO (host/api/ActionItem.h), and may be mixed with
// them on the same pin. An engine that has no block path gives no BlockIO
// (ActionIO::blockIO() null): the box then uses the row calls.
//
// Appended columns: a box that passes the rows of an input run through and adds columns (a
// running sum, a computed value) reads the run with nextRun, writes only the new values, and
// hands both on with appendedRunReady: the other values are not copied, the output block
// points into the input's. The box takes this path when takesAppendedRuns(out) and
// givesRuns(in) both hold after its first row, which goes the row way (it carries the
// description); otherwise it stays on the row calls. An engine may decline it (the instances
// of a parallel box: their copies run side by side, and the one box that merges their rows
// then reads values back to back).
//
// Thread safety: as ActionIO, every call from the instance's own thread.

#include <cstddef>
#include <memory>

class BlockIO {
 public:
  virtual ~BlockIO() = default;

  // --- output: true when rawRowsReady may be used on the pin.
  virtual bool takesRawRows(int pin) const = 0;
  // Hands on `rows` raw rows of `bytes` bytes for the pin's description (the output row's,
  // fixed here when no row came before), after the rows made ready before.
  // REQUIRES: takesRawRows(pin); the values are well formed and end inside the bytes; the
  // output row has its description and at least one column.
  virtual void rawRowsReady(int pin, std::unique_ptr<char[]> data, std::size_t bytes, int rows) = 0;

  // --- input: rows of a pin with their bytes, valid until the next read of the pin.
  struct RowRun {
    char* const* columns = nullptr;  // rows * columnCount pointers, row after row
    int rows = 0;
    int columnCount = 0;
    // The values of the rows, back to back; null when they are not (rows cut from a bigger
    // block for one instance, rows with columns added): read them through `columns` then.
    const char* bytes = nullptr;
    std::size_t byteCount = 0;
    // While held, the rows and their values stay valid past the next read of the pin, on
    // any thread (a box may hand the run to a worker of its own); null when the engine
    // cannot keep them.
    std::shared_ptr<const void> owner;
  };
  // True when nextRun may be used on the pin: its first row was read (with nextRow), it
  // merges no channels and has columns.
  virtual bool givesRuns(int pin) const = 0;
  // The rows after the last one read, up to the end of what the engine holds at once; the
  // pin's current row becomes the run's last. False at the end of the pin.
  // REQUIRES: givesRuns(pin).
  virtual bool nextRun(int pin, RowRun* run) = 0;

  // --- output: rows read as a run, with columns appended (see the top)
  // True when appendedRunReady may be used on the pin.
  virtual bool takesAppendedRuns(int /*pin*/) const { return false; }
  // Hands on the rows of `run` (read with nextRun, its owner set), each followed by `added`
  // values: those of every row back to back in `data` (`bytes` bytes), row after row, as
  // encoded for the pin's last `added` columns. The run's values are not copied: the engine
  // keeps the run's owner as long as it needs the rows. REQUIRES: takesAppendedRuns(pin); the
  // output row describes the run's columns followed by the added ones.
  virtual void appendedRunReady(int /*pin*/, const RowRun& /*run*/,
                                std::unique_ptr<char[]> /*data*/, std::size_t /*bytes*/,
                                int /*added*/) {}
};
