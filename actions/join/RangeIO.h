#pragma once
// RangeIO: the engine a Join merge runs on when it joins one key range of its inputs instead
// of the live pins (Join's parallel path, actions/join/JoinRanges.h).
//
// Input: each pin gives the rows of a RangeRows (copied or held), in order, then the rows of a run
// of column arrays (rows the live engine gave and the caller did not read), then, when a live
// engine is given for it, the rows the live engine gives for the same pin; otherwise its end. Rows
// stay valid at least until the next read of their pin, as the engine's do. Output, one of:
//  - pieces: every row made ready on pin 0 is copied (values back to back) into a RangeRows of
//    the output's meta-types; a piece of about `pieceBytes` goes to `sink`, the last one at
//    flush(). A sink that answers false stops the inputs: every pin reads as ended.
//  - live: outputRow and rowReady are the live engine's.
//
// Thread safety: one thread at a time, the one that runs the merge.

#include <functional>
#include <memory>
#include <vector>

#include "actions/join/RangeRows.h"
#include "host/api/ActionItem.h"

namespace kestrilo {

class RangeIO final : public ActionIO {
 public:
  using Sink = std::function<bool(RangeRows::Chunk&&)>;

  explicit RangeIO(int pins);

  // Pin `pin` reads `rows` (may be null: none), then `restRows` rows of `width` column
  // pointers each at `rest`, then `live` (may be null: the end). `meta` is the pin's
  // description, for the rows given from `rows` and `rest`.
  void setInput(int pin, const RangeRows* rows, const RowMeta* meta, ActionIO* live,
                char* const* rest = nullptr, int restRows = 0, int width = 0);
  void setPieceOutput(const char* types, int columns, std::size_t pieceBytes, Sink sink);
  void setLiveOutput(ActionIO* live);
  // Hands the last piece to the sink. False when the sink refused it.
  bool flush();

  OneRow* nextRow(int pin) override;
  OneRow* currentRow(int pin) override;
  OneRow* outputRow(int pin) override;
  void rowReady(int pin) override;
  bool mustComputeFull() const override { return true; }
  float inputCompletion(int) const override { return -1.0f; }

 private:
  struct Pin {
    const RangeRows* rows = nullptr;
    ActionIO* live = nullptr;
    OneRow row;
    OneRow* current = nullptr;
    std::vector<char*> pointers;  // of the current part, when copied
    char* const* at = nullptr;    // the current part's column arrays
    std::size_t part = 0;
    int partRows = 0;
    int next = 0;  // row of the current part
    bool pointed = false;
    char* const* rest = nullptr;
    int restRows = 0;
    int restNext = 0;
    int width = 0;
  };
  bool hand();

  std::vector<std::unique_ptr<Pin>> pins_;
  ActionIO* liveOut_ = nullptr;
  OneRow out_;
  std::vector<char*> outColumns_;
  RangeRows piece_;
  std::size_t pieceBytes_ = 0;
  Sink sink_;
  bool stopped_ = false;
};

}  // namespace kestrilo
