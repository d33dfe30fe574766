/*
 * Cuts the texts of chosen columns at a separator or at line breaks and appends the pieces to the
 * row as new columns. The first row fixes the layout, that is the range of new columns for each
 * split column, and later rows are cut or padded with nulls to fit it. prepare builds this layout
 * in the master, or in a clone that cannot copy it. The first row always passes through splitRow;
 * chooseRunPath may then replace step by runStep, which handles many rows per call. Both paths
 * size their buffer with pieceRoom and write through appendPieces.
 */
#include "actions/reshape/Split.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>

#include "actions/reshape/OutputWidth.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/RunContext.h"

using namespace kestrilo;

namespace {

constexpr char16_t kCR = 13;
constexpr char16_t kLF = 10;

// The code units of a value as text: a U value's own, else its decimal text (kept in *text).
// False for a null.
bool textOf(const OneRow& row, int column, char type, QString* text, const char** units,
            int* length) {
  // For a U value, units points into the row itself and *text stays untouched. For other types it
  // points into *text, which must therefore outlive units.
  const char* value = row.colPtr(column);
  if (type == 'U') {
    if (isNullU(value)) return false;
    *units = textUnits(value, length);
    return true;
  }
  *text = row.col(column);
  if (text->isNull()) return false;
  *units = reinterpret_cast<const char*>(text->utf16());
  *length = text->size();
  return true;
}

}  // namespace

Split::Split(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  sep = settings.text("sep", "");
  suffix = settings.text("suffix", "_S");
  useSuffix = settings.flag("useSuffix", 1);
  fixed = settings.flag("fixed", 0);
  trim = settings.flag("trim", 1);
  // Kept as text, because variables in it are expanded only at the first row, in prepare.
  number = settings.text("number", "10");
  columns = fromXMLSL(node_);
}

Split::~Split() = default;

ActionItem* Split::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Split(std::move(node), gp);
}

// Attributes equal to their default are left out, so the defaults here must match those in the
// constructor; otherwise a reloaded box would change its settings.
void Split::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeAttributeUnless(out, "sep", sep, "");
  writeAttributeUnless(out, "suffix", suffix, "_S");
  writeFlagUnless(out, "useSuffix", useSuffix, 1);
  writeFlagUnless(out, "fixed", fixed, 0);
  writeFlagUnless(out, "trim", trim, 1);
  writeAttributeUnless(out, "number", number, "10");
  out << ">\n  ";
  toXML(out, columns);
  out << "\n</Split>\n";
  xmlTool.freeBuffer();
}

char Split::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// --- run

bool Split::initCompute() {
  run_.firstPending = true;
  run_.layoutReady = false;
  // Trimming strips spaces and this character. It lies outside Layout, so a clone that copies the
  // master's layout still relies on its own initCompute to set it.
  run_.otherBlank = sep == "\t" ? u' ' : u'\t';
  return false;
}

void Split::resetCompute() {
  parallel_.beginRun();
  // An earlier run may have left runStep here, which needs a finished layout, so each run has to
  // begin with step again.
  stepFunction = &Split::step;
}

bool Split::endCompute() {
  parallel_.finish(*this);
  run_.layout.targets.clear();
  run_.layout.targets.shrink_to_fit();
  run_.layoutReady = false;
  run_.arena.deepReset(0);
  return false;
}

bool Split::step(ActionItem* base) {
  auto* self = static_cast<Split*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  if (self->run_.firstPending) {
    self->run_.firstPending = false;
    const bool clone = ParallelInstances::isClone(*self);
    if ((clone ? self->startClone(row) : self->startMaster(row)) || runStopped(self)) return true;
    if (!row) return true;
    self->splitRow(*row);
    if (!self->mustComputeFull()) return true;
    self->chooseRunPath();
    return false;
  }
  if (!row) return true;
  self->splitRow(*row);
  return !self->mustComputeFull();
}

// --- first row

bool Split::startMaster(OneRow* first) {
  if (!first || prepare(*first)) {
    parallel_.withhold(*this);
    return true;
  }
  run_.layoutReady = true;
  parallel_.publish(*this);
  return false;
}

bool Split::startClone(OneRow* first) {
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<Split>(*this);
  switch (parallel_.awaitMaster(*this, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kCopyMaster:
      if (!master->run_.layoutReady) break;
      run_.layout = master->run_.layout;
      // The output row is this instance's own. It is fetched here because prepare, which sets it
      // otherwise, is skipped.
      run_.out = getOutputRowForOutputPin(0);
      copyMetaFromMasterAction();
      return false;
    case ParallelInstances::Start::kOnOwn:
      break;
  }
  return prepare(*first);
}

// Pieces in a text: 1 plus its separators (or line breaks), counting stops at `limit` (0: no
// limit).
int Split::countPieces(const char* units, int length, int limit) const {
  // An empty text counts as one piece. With line breaks, CR LF counts once: a, CR, LF, b, LF gives
  // 3 pieces, the last one empty.
  const Layout& layout = run_.layout;
  int pieces = 1;
  for (int i = 0; i < length && (limit == 0 || pieces < limit); ++i) {
    const char16_t c = textUnit(units, i);
    if (layout.lineBreaks) {
      if (c == kCR && i + 1 < length && textUnit(units, i + 1) == kLF) ++i;
      if (c == kCR || c == kLF) ++pieces;
    } else if (c == layout.separator) {
      ++pieces;
    }
  }
  return pieces;
}

// The layout of the new columns from the first row and the output description. True when
// the run stops.
bool Split::prepare(const OneRow& first) {
  Layout& layout = run_.layout;
  // Only the first code unit of sep separates. For "LB" the separator becomes CR, and countPieces
  // and nextCut then cut at LF as well.
  layout.separator = sep.isEmpty() ? u' ' : static_cast<char16_t>(sep.at(0).unicode());
  layout.lineBreaks = sep == "LB";
  if (layout.lineBreaks) layout.separator = kCR;
  layout.trimming = trim && layout.separator != u' ';
  layout.inputColumns = first.count();
  int fixedCount = 0;
  // A fixed width counts only for exactly one split column. A text that is no whole number, or a
  // negative one, yields 0, and the width then follows the first value.
  if (columns.size() == 1 && fixed) {
    bool ok = false;
    fixedCount = expandString(number).toInt(&ok);
    if (!ok || fixedCount < 0) fixedCount = 0;
  }
  // Without a fixed count, counting may stop at 1048577 pieces: that alone exceeds the width limit
  // checked below, and it still fits an int.
  const long long limit = fixedCount > 0 ? fixedCount : kMaxOutputColumns + 1;
  layout.targets.assign(columns.size(), Target());
  long long width = layout.inputColumns;
  for (int s = 0; s < columns.size(); ++s) {
    Target& target = layout.targets[s];
    target.column = first.getIndexOfColumn(columns[s]);
    if (target.column < 0)
      return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(columns[s]));
    target.type = first.getMetaType(target.column);
    QString text;
    const char* units = nullptr;
    int length = 0;
    int pieces = 1;
    if (textOf(first, target.column, target.type, &text, &units, &length))
      pieces = countPieces(units, length, static_cast<int>(limit));
    if (fixedCount > 0) pieces = fixedCount;
    // Ranges are half open and follow each other. With 3 input columns and first values of 2 and 4
    // pieces, the targets run from 3 to 5 and from 5 to 9, and width ends at 9.
    target.begin = static_cast<int>(width);
    width += pieces;
    if (width > kMaxOutputColumns)
      return abortWithError(
          this, tooManyColumnsMessage("Split",
                                      QString("the pieces of column '%1' (setting 'number' or "
                                              "its first value)")
                                          .arg(columns[s]),
                                      width));
    target.end = static_cast<int>(width);
  }

  OneRow* out = getOutputRowForOutputPin(0);
  run_.out = out;
  out->copyFrom(first);
  out->setNumberOfColumns(static_cast<int>(width));
  for (int s = 0; s < columns.size(); ++s) {
    const Target& target = layout.targets[s];
    const QString& name = columns[s];
    // Without useSuffix the column's name is cut like its values. "City;Zip" with separator ";",
    // suffix "_S" and 3 pieces gives "City", "Zip" and, as no part is left, "City;Zip_S2".
    const QStringList parts = useSuffix ? QStringList() : name.split(QChar(layout.separator));
    for (int i = 0; i < target.end - target.begin; ++i)
      out->setColName(target.begin + i,
                      i < parts.size() ? parts[i].trimmed() : name + suffix + QString::number(i));
  }
  return false;
}

// --- every row

// After the first row: whole runs when the engine offers them and every split column is a
// text (other types take their decimal text from the row).
void Split::chooseRunPath() {
  run_.blocks = nullptr;
  BlockIO* io = blockIO();
  if (!io || !io->givesRuns(0) || !io->takesAppendedRuns(0)) return;
  for (const Target& target : run_.layout.targets)
    if (target.type != 'U') return;
  run_.blocks = io;
  stepFunction = &Split::runStep;
}

void Split::splitRow(const OneRow& row) {
  const Layout& layout = run_.layout;
  char** cols = run_.out->getAllColForWrite();
  std::memcpy(cols, row.columns(), sizeof(char*) * layout.inputColumns);
  // The previous row's pieces are given up here, so pointers to them hold only until the next
  // call.
  run_.arena.reset();
  for (const Target& target : layout.targets) {
    QString text;
    const char* units = nullptr;
    int length = -1;
    if (!textOf(row, target.column, target.type, &text, &units, &length)) length = -1;
    char* space = run_.arena.alloc(pieceRoom(target, length));
    appendPieces(units, length, target, space);
    // appendPieces leaves one encoded value per new column back to back, nulls included, so
    // stepping by each value's length finds the next start.
    for (int i = target.begin; i < target.end; ++i) {
      cols[i] = space;
      space += encodedTextLength(space);
    }
  }
  setRowReadyForOutput(0);
}

bool Split::runStep(ActionItem* base) {
  auto* self = static_cast<Split*>(base);
  if (self->runContext && self->runContext->runState.load(std::memory_order_relaxed) != kRunGoing)
    return true;
  BlockIO::RowRun rows;
  if (!self->run_.blocks->nextRun(0, &rows)) return true;
  const std::vector<Target>& targets = self->run_.layout.targets;
  const int width = rows.columnCount;
  // The new values of every row back to back: room from the texts' lengths first.
  std::size_t room = 0;
  // The run is walked twice: this pass adds up an upper bound, so that the second can write
  // through one moving pointer without checking for space.
  for (int r = 0; r < rows.rows; ++r) {
    char* const* row = rows.columns + static_cast<std::size_t>(r) * width;
    for (const Target& target : targets) room += pieceRoom(target, textLength(row[target.column]));
  }
  std::unique_ptr<char[]> pieces(new (std::nothrow) char[room]);
  if (!pieces)
    return abortWithError(
        self, QString("ERROR in 'Split': no memory for the pieces of %1 rows.\n").arg(rows.rows));
  char* o = pieces.get();
  for (int r = 0; r < rows.rows; ++r) {
    char* const* row = rows.columns + static_cast<std::size_t>(r) * width;
    for (const Target& target : targets) {
      int length = -1;
      const char* units =
          isNullU(row[target.column]) ? nullptr : textUnits(row[target.column], &length);
      o += self->appendPieces(units, length, target, o);
    }
  }
  const auto bytes = static_cast<std::size_t>(o - pieces.get());
  const int added = targets.back().end - targets.front().begin;
  self->run_.blocks->appendedRunReady(0, rows, std::move(pieces), bytes, added);
  return false;
}

// Bytes the pieces of one value may take: each piece's longest prefix and all the code units
// (a null value: one null byte per piece).
std::size_t Split::pieceRoom(const Target& target, int length) {
  // Three columns and the text "a;bc" get 4 * 3 + 2 * 4 = 20 bytes. Written are 3 for "a", 5 for
  // "bc" and 1 for the null, 9 in all.
  return 4u * static_cast<std::size_t>(target.end - target.begin) +
         2u * static_cast<std::size_t>(length < 0 ? 0 : length);
}

// Writes the encoded pieces of one value (length -1: null) for the target's new columns back
// to back at `out`: a null for each column past the value's pieces; returns the bytes written.
int Split::appendPieces(const char* units, int length, const Target& target, char* out) const {
  const Layout& layout = run_.layout;
  char* o = out;
  int column = target.begin;
  auto null = [&] {
    for (; column < target.end; ++column) *o++ = static_cast<char>(kNullU);
    return static_cast<int>(o - out);
  };
  if (length < 0) return null();
  const char16_t otherBlank = run_.otherBlank;
  auto write = [&](int begin, int end) {
    if (layout.trimming) {
      auto blank = [&](int i) {
        const char16_t c = textUnit(units, i);
        return c == u' ' || c == otherBlank;
      };
      while (begin < end && blank(begin)) ++begin;
      while (end > begin && blank(end - 1)) --end;
    }
    const int count = end - begin;
    ++column;
    int prefix = 1;
    // The prefix holds count + 1: "abc" gives 0x84 and then six bytes. 125 units give 0xFE, the
    // highest value written here; longer pieces leave the prefix and its size to writeTextPrefix.
    if (count < 126)
      *o = static_cast<char>(0x80 | (count + 1));  // the one-byte prefix of most pieces
    else
      prefix = writeTextPrefix(o, static_cast<std::uint32_t>(count) + 1);
    if (count > 0)  // an empty piece may sit at the value's very end
      copyValueBytes(o + prefix, units + 2 * static_cast<std::ptrdiff_t>(begin),
                     2 * static_cast<std::size_t>(count));
    o += prefix + 2 * count;
  };
  int start = 0;
  for (int i = nextCut(units, 0, length); i < length; i = nextCut(units, i + 1, length)) {
    write(start, i);
    // With two columns, "a;b;c" ends here after "b". Otherwise at least one column is still free,
    // which the write after the loop depends on.
    if (column == target.end) return static_cast<int>(o - out);  // the rest is dropped
    if (layout.lineBreaks && textUnit(units, i) == kCR && i + 1 < length &&
        textUnit(units, i + 1) == kLF)
      ++i;
    start = i + 1;
  }
  // start equals length when the text ends with a separator, so "a;" gives "a" and an empty text,
  // not a null. Only the columns after that become null.
  write(start, length);
  return null();
}

// The first code unit at or after `from` where the value is cut (the separator, or CR or LF),
// `length` when none is.
int Split::nextCut(const char* units, int from, int length) const {
  const Layout& layout = run_.layout;
  // A single separator is put in both places, so the same two comparisons serve both modes.
  const char16_t first = layout.lineBreaks ? kCR : layout.separator;
  const char16_t second = layout.lineBreaks ? kLF : layout.separator;
  int i = from;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi16(static_cast<short>(first));
  const __m128i b = _mm_set1_epi16(static_cast<short>(second));
  // Looks at 8 code units at a time, and only while 8 remain, so nothing past the value is read;
  // the plain loop below takes the rest.
  for (; i + 8 <= length; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 2 * i));
    // The mask has one bit per byte, thus two per code unit. A first hit at unit 3 sets bits 6 and
    // 7; the 6 zeros below them, halved, give 3 again.
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, a), _mm_cmpeq_epi16(v, b)));
    if (hits != 0) return i + std::countr_zero(static_cast<unsigned>(hits)) / 2;
  }
#endif
  for (; i < length; ++i) {
    const char16_t c = textUnit(units, i);
    if (c == first || c == second) return i;
  }
  return length;
}
