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
  p.chunk = 0;
  p.next = 0;
  p.pointed = false;
  if (meta) p.row.bindMeta(meta);
  stopped_ = false;
}

void RangeIO::setPieceOutput(const char* types, int columns, std::size_t pieceBytes, Sink sink) {
  liveOut_ = nullptr;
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
    while (p.chunk < rows.chunks().size()) {
      if (!p.pointed) {
        rows.pointChunk(p.chunk, &p.pointers);
        p.pointed = true;
        p.next = 0;
      }
      if (p.next < rows.chunks()[p.chunk].rows) {
        p.row.bindColumns(p.pointers.data() + static_cast<std::size_t>(p.next) * width, width);
        ++p.next;
        p.current = &p.row;
        return p.current;
      }
      ++p.chunk;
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
  for (RangeRows::Chunk& chunk : piece_.takeChunks())
    if (!stopped_ && !sink_(std::move(chunk))) stopped_ = true;
  return !stopped_;
}

bool RangeIO::flush() {
  if (liveOut_) return true;
  return hand();
}

}  // namespace kestrilo
