/*
 * Lets a merge read collected rows, then leftover rows, then the live engine, through the calls it
 * would make on live pins. setInput prepares a pin, and setPieceOutput or setLiveOutput picks the
 * output. For pieces, rowReady gathers rows until hand passes them to the sink; a refusal sets
 * stopped_, which nextRow checks for every pin.
 */
#include "actions/join/RangeIO.h"

namespace kestrilo {

RangeIO::RangeIO(int pins) {
  for (int i = 0; i < pins; ++i) pins_.push_back(std::make_unique<Pin>());
}

void RangeIO::setInput(int pin, const RangeRows* rows, const RowMeta* meta, ActionIO* live,
                       char* const* rest, int restRows, int width) {
  Pin& p = *pins_.at(static_cast<std::size_t>(pin));
  p.rows = rows;
  p.live = live;
  p.rest = rest;
  p.restRows = rest ? restRows : 0;
  p.restNext = 0;
  p.width = width;
  p.current = nullptr;
  p.part = 0;
  p.next = 0;
  p.pointed = false;
  if (meta) p.row.bindMeta(meta);
  // A refusal by the sink no longer counts from here on, for this pin or the others.
  stopped_ = false;
}

void RangeIO::setPieceOutput(const char* types, int columns, std::size_t pieceBytes, Sink sink) {
  liveOut_ = nullptr;
  // The spare quarter lets the row that crosses the limit stay in the same chunk: with 1000, a
  // chunk takes 1250, so a 200-byte row after 990 bytes still fits and one piece goes out.
  piece_.reset(types, columns, pieceBytes + pieceBytes / 4);
  pieceBytes_ = pieceBytes;
  sink_ = std::move(sink);
  outColumns_.assign(static_cast<std::size_t>(columns), nullptr);
  out_.bindColumns(outColumns_.data(), columns);
}

void RangeIO::setLiveOutput(ActionIO* live) {
  liveOut_ = live;
}

OneRow* RangeIO::nextRow(int pin) {
  if (stopped_ || pin < 0 || static_cast<std::size_t>(pin) >= pins_.size()) return nullptr;
  Pin& p = *pins_[pin];
  if (p.rows) {
    const RangeRows& rows = *p.rows;
    const int width = rows.columns();
    const std::vector<RangeRows::Part>& parts = rows.parts();
    while (p.part < parts.size()) {
      const RangeRows::Part& part = parts[p.part];
      if (!p.pointed) {
        // Held rows are read where the engine keeps them; copied ones get column arrays.
        if (part.chunk >= 0) {
          // p.pointers is reused, so the arrays of the previous chunk's rows are overwritten here,
          // while their values stay in `rows`.
          rows.pointChunk(static_cast<std::size_t>(part.chunk), &p.pointers);
          p.at = p.pointers.data();
          p.partRows = rows.chunks()[static_cast<std::size_t>(part.chunk)].rows;
        } else {
          p.at = part.columns;
          p.partRows = part.rows;
        }
        p.pointed = true;
        p.next = 0;
      }
      if (p.next < p.partRows) {
        p.row.bindColumns(const_cast<char**>(p.at) + static_cast<std::size_t>(p.next) * width,
                          width);
        ++p.next;
        p.current = &p.row;
        return p.current;
      }
      ++p.part;
      p.pointed = false;
    }
  }
  if (p.restNext < p.restRows) {
    char** at = const_cast<char**>(p.rest) + static_cast<std::size_t>(p.restNext++) * p.width;
    p.row.bindColumns(at, p.width);
    p.current = &p.row;
    return p.current;
  }
  p.current = p.live ? p.live->nextRow(pin) : nullptr;
  return p.current;
}

// Reads nothing. After a refusal this is still the last row given, since nextRow returns before it
// changes `current`.
OneRow* RangeIO::currentRow(int pin) {
  if (pin < 0 || static_cast<std::size_t>(pin) >= pins_.size()) return nullptr;
  return pins_[pin]->current;
}

OneRow* RangeIO::outputRow(int pin) {
  return liveOut_ ? liveOut_->outputRow(pin) : &out_;
}

void RangeIO::rowReady(int pin) {
  if (liveOut_) {
    liveOut_->rowReady(pin);
    return;
  }
  if (pin != 0 || stopped_) return;
  piece_.append(out_.columns(), 0);
  if (piece_.bytes() >= pieceBytes_) hand();
}

bool RangeIO::hand() {
  // takeChunks empties piece_, so its byte count starts again at 0. Chunks left after a refusal
  // are dropped.
  for (RangeRows::Chunk& chunk : piece_.takeChunks())
    if (!stopped_ && !sink_(std::move(chunk))) stopped_ = true;
  return !stopped_;
}

bool RangeIO::flush() {
  if (liveOut_) return true;
  return hand();
}

}  // namespace kestrilo
