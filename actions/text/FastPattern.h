#pragma once
// FastPattern: a QRegExp pattern of a plain subset, translated for PCRE2 (16-bit, JIT), for
// texts whose code units are all ASCII. On such texts both engines give the same answers;
// other texts, and patterns outside the subset, stay with QRegExp.
//
// Subset: ASCII literals; escaped punctuation; \n \t \r \f \v; \d \D \w \W \s \S; '.'
// (any character, newline included); classes [a-z...] and [^...] of ASCII characters,
// ranges and \d \w \s; groups ( ) and (?: ); alternation; quantifiers * + ? {n} {n,} {n,m}
// (counts up to 1000); '^' (start of the text only) and '$' (end of the text only). Anything
// else (back-references, \b, lookahead, non-ASCII characters, an unescaped ']' '{' '}' or a
// '-' that is no range) is outside it.
//
// kWholeValue answers exactMatch: whether the whole text is in the pattern's language, which
// does not depend on how an engine picks among matches. kSearch also fixes where a match
// lies and what its captures hold, where QRegExp takes the leftmost-longest match and PCRE2
// the first that backtracking finds; it is taken only for patterns where the two cannot
// differ: no alternation, capture groups that hold single characters with their quantifiers
// (not nested, not quantified), '^' first and '$' last, and every variable quantifier over a
// set of characters that no later item of the pattern can match, so that each one must take
// all it can. Greedy matching only (no setMinimal).
//
// Thread safety: a compiled pattern is shared read-only; each user holds its own FastMatch.

#include <QString>
#include <memory>

struct pcre2_real_code_16;
struct pcre2_real_match_data_16;

class FastPattern {
 public:
  enum class Use { kWholeValue, kSearch };

  // Null when the pattern is outside the subset (or its capture count is not `captures`).
  static std::shared_ptr<const FastPattern> compile(const QString& pattern, bool caseSensitive,
                                                    Use use, int captures);
  ~FastPattern();
  FastPattern(const FastPattern&) = delete;
  FastPattern& operator=(const FastPattern&) = delete;

  int captureCount() const { return captures_; }
  pcre2_real_code_16* code() const { return code_; }

  // True when every unit is below 128.
  static bool isAscii(const QChar* units, int length);

 private:
  FastPattern() = default;
  pcre2_real_code_16* code_ = nullptr;
  int captures_ = 0;
};

// One user's match state for one pattern. Copies start with no state of their own.
class FastMatch {
 public:
  FastMatch() = default;
  explicit FastMatch(std::shared_ptr<const FastPattern> pattern);
  FastMatch(const FastMatch& other);
  FastMatch& operator=(const FastMatch& other);
  ~FastMatch();

  explicit operator bool() const { return pattern_ != nullptr; }
  // kWholeValue patterns: the whole text matches. REQUIRES: ASCII text.
  bool exactMatch(const QChar* units, int length);
  // kSearch patterns: the leftmost match at or after `from`; -1 when none. REQUIRES: ASCII.
  int indexIn(const QChar* units, int length, int from);
  // After indexIn found a match: start and length of capture k (0: the whole match). As in
  // QRegExp, a capture that took the empty text has the position -1.
  int pos(int k) const;
  int capturedLength(int k) const;

 private:
  void release();
  std::shared_ptr<const FastPattern> pattern_;
  pcre2_real_match_data_16* data_ = nullptr;
};
