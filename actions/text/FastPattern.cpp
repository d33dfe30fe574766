/*
 * Parses a pattern by recursive descent and writes an equivalent PCRE2 pattern as it goes, giving
 * up at the first construct it does not handle. Alongside the text it records each
 * single-character item with its set and counts, and deterministic() judges from these whether a
 * search may use the pattern. FastPattern::compile runs the translator, checks the capture count
 * and compiles the result into an object that is shared afterwards. A FastMatch creates its match
 * data on first use, and pos() and capturedLength() read the offsets left there by the last match
 * call.
 */
#include "actions/text/FastPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <bitset>
#include <cstdio>
#include <vector>

namespace {

constexpr int kMaxCount = 1000;
using CharSet = std::bitset<128>;

// One piece of a pattern being translated; `set` is meaningful for single characters only.
struct Piece {
  // Stays false for groups and anchors; the items inside a group are recorded by the nested
  // sequence() call instead.
  bool single = false;  // one character of `set`
  CharSet set;
  int min = 1, max = 1;  // max -1: unbounded
};

class Translator {
 public:
  Translator(const QString& pattern, bool caseSensitive) : p_(pattern), sensitive_(caseSensitive) {}

  // False when the pattern is outside the subset.
  bool run() {
    // A stray ')' ends the top sequence early, so "a)" stops with one unit unread and is refused.
    if (!alternation(0) || i_ != p_.size()) return false;
    return true;
  }
  const std::u16string& out() const { return out_; }
  int captures() const { return captures_; }
  // The search condition (see the header).
  bool deterministic() const {
    if (!flat_) return false;
    CharSet later;
    // Walks backwards so that `later` holds every character a following item can match. "\d+[a-z]"
    // passes, since digits and letters do not overlap; "\d+\w" fails, since a digit could belong
    // to either item. Items with a fixed count skip the test because they have no choice of
    // length.
    for (int k = static_cast<int>(pieces_.size()) - 1; k >= 0; --k) {
      const Piece& piece = pieces_[k];
      if (piece.min != piece.max && (piece.set & later).any()) return false;
      later |= piece.set;
    }
    return true;
  }

 private:
  bool more() const { return i_ < p_.size(); }
  char16_t peek(int ahead = 0) const {
    // Reading past the end gives 0, so callers can test the next unit without a bounds check; a
    // real 0 in the pattern is refused by atom().
    return i_ + ahead < p_.size() ? p_[i_ + ahead].unicode() : 0;
  }
  void emit(const char* s) {
    while (*s) out_.push_back(static_cast<char16_t>(*s++));
  }
  // Writes the unit in hexadecimal, so that a character with a meaning in PCRE2 stands for itself:
  // '*' becomes \x{2a}.
  void emitUnit(char16_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(c));
    emit(buffer);
  }
  void addChar(CharSet* set, char16_t c) const {
    set->set(c);
    // Both cases enter the set because deterministic() compares sets: without case sensitivity,
    // "a+A" has to count as an overlap.
    if (!sensitive_) {
      if (c >= 'a' && c <= 'z') set->set(c - 32);
      if (c >= 'A' && c <= 'Z') set->set(c + 32);
    }
  }
  static CharSet escapeClass(char16_t e) {
    CharSet s;
    const char16_t lower = e | 0x20;
    for (int c = 0; c < 128; ++c) {
      bool in = false;
      if (lower == 'd') in = c >= '0' && c <= '9';
      if (lower == 'w')
        in = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (lower == 's') in = (c >= 9 && c <= 13) || c == ' ';
      // A capital escape inverts the test: for 'D', '5' is in the digits and is left out, while
      // 'x' is not and is added.
      if (in != (e != lower)) s.set(c);
    }
    return s;
  }
  static bool isClassEscape(char16_t e) {
    return e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S';
  }
  static int controlEscape(char16_t e) {
    switch (e) {
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'r':
        return '\r';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      default:
        return -1;
    }
  }
  static bool isPunct(char16_t c) {
    // Letters and digits are excluded because escaped ones have meanings of their own, such as \b
    // or \1. Setting bit 0x20 folds capitals onto small letters for the range test.
    return c < 128 && c > 32 && !(c >= '0' && c <= '9') &&
           !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  // Emits a set as a PCRE2 class of explicit units.
  void emitSet(const CharSet& set) {
    emit("[");
    for (int c = 0; c < 128; ++c)
      if (set[c]) emitUnit(static_cast<char16_t>(c));
    // An empty "[]" would make PCRE2 take the ']' as a member, so the empty set is written as the
    // negation of all units, which matches nothing.
    if (set.none()) emit("^\\x{0}-\\x{ffff}");
    emit("]");
  }
  // A negated class matches every non-ASCII unit as well; only ASCII texts reach it.
  void emitNegated(const CharSet& set) {
    CharSet complement = ~set;
    emitSet(complement);
  }

  bool alternation(int depth) {
    if (!sequence(depth)) return false;
    while (peek() == '|') {
      flat_ = false;
      out_.push_back(u'|');
      ++i_;
      if (!sequence(depth)) return false;
    }
    return true;
  }

  bool sequence(int depth) {
    while (more() && peek() != '|' && peek() != ')') {
      Piece piece;
      // The order matters: atom() writes the item and quantifier() then writes its count directly
      // behind it. Anchors come back with the counts 1 and 1, as atom() refuses a quantifier after
      // them.
      if (!atom(depth, &piece)) return false;
      if (!quantifier(&piece)) return false;
      if (piece.single) {
        pieces_.push_back(piece);
      } else if (piece.min != 1 || piece.max != 1) {
        flat_ = false;  // a quantified group
      }
    }
    return true;
  }

  bool atom(int depth, Piece* piece) {
    const char16_t c = peek();
    if (c >= 128) return false;
    if (c == '(') {
      ++i_;
      bool capturing = true;
      if (peek() == '?') {
        if (peek(1) != ':') return false;
        i_ += 2;
        capturing = false;
        flat_ = false;
      }
      // A nested group rules out searching but not matching the whole value; `flat_` never makes
      // the translation itself fail.
      if (depth > 0) flat_ = false;
      if (capturing) ++captures_;
      emit(capturing ? "(" : "(?:");
      if (!alternation(depth + 1) || peek() != ')') return false;
      ++i_;
      emit(")");
      return true;
    }
    if (c == '^' || c == '$') {
      ++i_;
      // Anchors only at the ends of a flat pattern.
      if (c == '^' && (i_ != 1)) flat_ = false;
      // `i_` is already past the anchor here, so equality with the size means that '$' was the
      // last unit.
      if (c == '$' && (i_ != p_.size())) flat_ = false;
      if (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{') return false;
      out_.push_back(c);
      return true;
    }
    piece->single = true;
    if (c == '.') {
      ++i_;
      // The full set overlaps every non-empty set, so ".*x" is refused for searching while "x.*"
      // is accepted.
      piece->set.set();
      emit(".");
      return true;
    }
    if (c == '[') return charClass(piece);
    if (c == '\\') {
      const char16_t e = peek(1);
      if (e == 0 || e >= 128) return false;
      i_ += 2;
      if (isClassEscape(e)) {
        piece->set = escapeClass(e);
        emitSet(piece->set);
        return true;
      }
      int literal = controlEscape(e);
      if (literal < 0 && isPunct(e)) literal = e;
      if (literal < 0) return false;
      addChar(&piece->set, static_cast<char16_t>(literal));
      emitUnit(static_cast<char16_t>(literal));
      return true;
    }
    if (c == ']' || c == '{' || c == '}' || c == '*' || c == '+' || c == '?' || c == 0)
      return false;
    ++i_;
    addChar(&piece->set, c);
    emitUnit(c);
    return true;
  }

  bool charClass(Piece* piece) {
    ++i_;  // '['
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++i_;
    }
    if (peek() == ']') return false;
    CharSet set;
    while (more() && peek() != ']') {
      int from = -1;
      char16_t c = peek();
      if (c >= 128 || c == '[') return false;
      if (c == '\\') {
        const char16_t e = peek(1);
        if (e == 0 || e >= 128) return false;
        i_ += 2;
        if (e == 'd' || e == 'w' || e == 's') {
          set |= escapeClass(e);
          continue;
        }
        from = controlEscape(e);
        if (from < 0 && isPunct(e)) from = e;
        if (from < 0) return false;
      } else if (c == '-') {
        return false;  // a '-' that opens or ends no range
      } else {
        from = c;
        ++i_;
      }
      int to = from;
      // In "[a-]" the '-' is followed by ']', so no range starts here; the next turn of the loop
      // then meets the bare '-' and refuses the pattern. A literal '-' has to be written as "\-".
      if (peek() == '-' && peek(1) != ']') {
        ++i_;
        const char16_t e = peek();
        if (e >= 128 || e == '[' || e == '\\' || e == 0) return false;
        to = e;
        ++i_;
        if (to < from) return false;
      }
      // Adding the range unit by unit lets addChar fold each one: [a-c] without case sensitivity
      // holds a, b, c, A, B and C.
      for (int k = from; k <= to; ++k) addChar(&set, static_cast<char16_t>(k));
    }
    if (peek() != ']') return false;
    ++i_;
    if (negated) {
      // Case folding applies to the class before it is negated.
      piece->set = ~set;
      emitNegated(set);
    } else {
      piece->set = set;
      emitSet(set);
    }
    return true;
  }

  bool quantifier(Piece* piece) {
    const char16_t c = peek();
    int min = 1, max = 1;
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
      min = c == '+' ? 1 : 0;
      max = c == '?' ? 1 : -1;
      out_.push_back(c);
    } else if (c == '{') {
      ++i_;
      if (!number(&min)) return false;
      // "{3}" keeps max equal to min, "{3,}" leaves max at -1, and "{3,5}" reads both; "{,5}"
      // fails because the first number is required.
      max = min;
      if (peek() == ',') {
        ++i_;
        max = -1;
        if (peek() != '}' && !number(&max)) return false;
        if (max >= 0 && max < min) return false;
      }
      if (peek() != '}') return false;
      ++i_;
      char buffer[32];
      if (max < 0)
        std::snprintf(buffer, sizeof buffer, "{%d,}", min);
      else
        std::snprintf(buffer, sizeof buffer, "{%d,%d}", min, max);
      emit(buffer);
    } else {
      return true;
    }
    const char16_t next = peek();
    // A second quantifier must be refused because PCRE2 reads "a+?" as lazy and "a++" as
    // possessive, which would change the match.
    if (next == '*' || next == '+' || next == '?' || next == '{') return false;
    piece->min = min;
    piece->max = max;
    return true;
  }

  bool number(int* value) {
    int v = 0, digits = 0;
    while (peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      ++i_;
      // Stopping at the fifth digit keeps `v` at 99999 or less, so the sum cannot overflow before
      // the test against kMaxCount.
      if (++digits > 4) return false;
    }
    if (digits == 0 || v > kMaxCount) return false;
    *value = v;
    return true;
  }

  const QString& p_;
  const bool sensitive_;
  int i_ = 0;
  int captures_ = 0;
  bool flat_ = true;
  std::u16string out_;
  std::vector<Piece> pieces_;
};

}  // namespace

std::shared_ptr<const FastPattern> FastPattern::compile(const QString& pattern, bool caseSensitive,
                                                        Use use, int captures) {
  Translator t(pattern, caseSensitive);
  if (!t.run() || t.captures() != captures) return nullptr;
  if (use == Use::kSearch && !t.deterministic()) return nullptr;
  // With these options '.' also matches a newline, and '$' matches only at the very end, not
  // before a final newline.
  uint32_t options = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
  if (!caseSensitive) options |= PCRE2_CASELESS;
  // Anchoring both ends inside the engine makes it backtrack until the whole text fits: "a|ab" on
  // "ab" first tries "a", fails at the end condition and goes on to "ab".
  if (use == Use::kWholeValue) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.out().data()), t.out().size(),
                                   options, &error, &offset, nullptr);
  if (!code) return nullptr;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT cannot
  std::shared_ptr<FastPattern> compiled(new FastPattern());
  compiled->code_ = code;
  compiled->captures_ = captures;
  return compiled;
}

FastPattern::~FastPattern() {
  pcre2_code_free(code_);
}

bool FastPattern::isAscii(const QChar* units, int length) {
  const auto* u = reinterpret_cast<const char16_t*>(units);
  char16_t any = 0;
  // The combined value is below 128 exactly when no unit has a higher bit set; an empty text gives
  // true.
  for (int i = 0; i < length; ++i) any |= u[i];
  return any < 128;
}

// --- match state

FastMatch::FastMatch(std::shared_ptr<const FastPattern> pattern) : pattern_(std::move(pattern)) {}

FastMatch::FastMatch(const FastMatch& other) : pattern_(other.pattern_) {}

FastMatch& FastMatch::operator=(const FastMatch& other) {
  if (this != &other) {
    // The match data was sized for the captures of the old pattern, so it is dropped and created
    // again at the next match.
    release();
    pattern_ = other.pattern_;
  }
  return *this;
}

FastMatch::~FastMatch() {
  release();
}

void FastMatch::release() {
  pcre2_match_data_free(data_);
  data_ = nullptr;
}

bool FastMatch::exactMatch(const QChar* units, int length) {
  if (!data_) data_ = pcre2_match_data_create_from_pattern(pattern_->code(), nullptr);
  return pcre2_match(pattern_->code(), reinterpret_cast<PCRE2_SPTR>(units), length, 0, 0, data_,
                     nullptr) >= 0;
}

int FastMatch::indexIn(const QChar* units, int length, int from) {
  if (!data_) data_ = pcre2_match_data_create_from_pattern(pattern_->code(), nullptr);
  // A start equal to the length is allowed, since an empty match can lie at the end of the text.
  if (from > length) return -1;
  // The whole text is passed with a start offset rather than a shortened text, so '^' still means
  // the start of the text and the offsets count from there.
  const int rc = pcre2_match(pattern_->code(), reinterpret_cast<PCRE2_SPTR>(units), length, from, 0,
                             data_, nullptr);
  if (rc < 0) return -1;
  return static_cast<int>(pcre2_get_ovector_pointer(data_)[0]);
}

int FastMatch::pos(int k) const {
  // The vector holds a start and an end for each capture. For "(\d*)x" on "x", capture 1 is 0 to 0
  // and gives -1, while capture 0 gives 0.
  const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data_);
  // QRegExp reports a capture that took the empty text as not taking part.
  if (v[2 * k] == PCRE2_UNSET || (k > 0 && v[2 * k] == v[2 * k + 1])) return -1;
  return static_cast<int>(v[2 * k]);
}

int FastMatch::capturedLength(int k) const {
  const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data_);
  return v[2 * k] == PCRE2_UNSET ? 0 : static_cast<int>(v[2 * k + 1] - v[2 * k]);
}
