/*
 * Compiles one pattern rule and rewrites texts with it. compile() turns the option number into
 * QRegExp settings, prepares the replacement texts and settles on one of four modes. rewrite()
 * then chooses a matching engine for each text and passes it to rewriteWith(), which builds the
 * result in scratch_ and swaps it in at the end. Both engines sit behind the same small interface,
 * so one loop serves either. compile() has to succeed before rewrite() is used.
 */
#include "actions/text/PatternRule.h"

#include <algorithm>

#include "host/api/ActionFailure.h"

namespace {

constexpr QRegExp::PatternSyntax kSyntaxes[] = {QRegExp::RegExp2, QRegExp::RegExp,
                                                QRegExp::W3CXmlSchema11};

// Removes the first of each "\\" pair and records where "\d" (d <= captures) stands.
std::vector<int> scanBackslashes(QString* text, int captures) {
  std::vector<int> positions;
  int i = 0;
  while (i < text->size()) {
    if (text->at(i) != QLatin1Char('\\')) {
      ++i;
      continue;
    }
    if (i + 1 == text->size()) break;
    const QChar next = text->at(i + 1);
    if (next == QLatin1Char('\\')) {
      // Dropping one backslash and stepping past the other keeps the one that stays from opening a
      // reference. With two captures, a\\1\2 becomes a\1\2 and only position 3 is recorded.
      // Positions already recorded stay valid because removals happen to their right.
      text->remove(i, 1);
      ++i;
    } else if (next >= QLatin1Char('0') && next <= QLatin1Char('9')) {
      if (next.unicode() - u'0' <= captures) positions.push_back(i);
      i += 2;
    } else {
      ++i;
    }
  }
  return positions;
}

}  // namespace

bool PatternRule::compile(const ReplaceRule& rule, const QString& sep, int slot,
                          const QString& column, ActionItem* owner, QString* error) {
  slot_ = slot;
  if (rule.option < 0 || rule.option > 23) {
    *error = QString(
                 "ERROR in 'ReplaceStrings': option %1 of the regular expression '%2' for column "
                 "'%3' is not a number from 0 to 23.\n")
                 .arg(rule.option)
                 .arg(rule.before, column);
    return false;
  }
  const int option = rule.option;
  // Option 17, for example, gives s = 2, f = 1, m = 0 and sensitive: W3CXmlSchema11 syntax, first
  // match only, greedy, case-sensitive.
  const int s = option % 3;
  const int f = (option % 6) / 3;
  const int m = (option % 12) / 6;
  const bool sensitive = option >= 12;
  expression_ =
      QRegExp(rule.before, sensitive ? Qt::CaseSensitive : Qt::CaseInsensitive, kSyntaxes[s]);
  expression_.setMinimal(m == 1);
  if (!expression_.isValid()) {
    *error = QString(
                 "ERROR in 'ReplaceStrings': the regular expression '%1' for column '%2' is "
                 "invalid: %3\n")
                 .arg(rule.before, column, expression_.errorString());
    return false;
  }
  mode_ = f;
  captures_ = expression_.captureCount();
  fast_ = FastMatch();
  if (s == 0 && m == 0)
    fast_ = FastMatch(
        FastPattern::compile(rule.before, sensitive, FastPattern::Use::kSearch, captures_));
  replacements_.clear();
  references_.clear();
  if (captures_ == 0) {
    plain_ = rule.after;
    return true;
  }
  // Adding 2 sets bit 1, which sends rewriteWith() past its two plain cases to the loop over
  // captures.
  mode_ += 2;
  replacements_ = rule.after.split(sep, Qt::KeepEmptyParts, Qt::CaseSensitive);
  // A differing count is no error. With three captures and a comma as separator, "a,b" gains a
  // null third text and "a,b,c,d" loses its last.
  if (replacements_.size() != captures_) {
    const QString warning = "WARNING: number of replace strings in '" + rule.after +
                            "' does not match number of 'captures' in Reg Exp '" + rule.before +
                            "'";
    if (owner) logWarning(owner, warning);
    while (replacements_.size() > captures_) replacements_.removeLast();
    while (replacements_.size() < captures_) replacements_.append(QString());
  }
  // This runs after the padding, so references_ has one entry per capture and appendExpanded() can
  // index both lists with the same k.
  for (QString& text : replacements_) references_.push_back(scanBackslashes(&text, captures_));
  return true;
}

namespace {

// The two engines behind one face: QRegExp, and FastPattern for ASCII texts.
struct QtMatcher {
  QRegExp& re;
  int indexIn(const QString& w, int from) { return re.indexIn(w, from); }
  int matchedLength() const { return re.matchedLength(); }
  int pos(int k) const { return re.pos(k); }
  int length(int k) const { return re.cap(k).size(); }
};

struct FastMatcher {
  FastMatch& m;
  int indexIn(const QString& w, int from) { return m.indexIn(w.constData(), w.size(), from); }
  int matchedLength() const { return m.capturedLength(0); }
  int pos(int k) const { return m.pos(k); }
  int length(int k) const { return m.capturedLength(k); }
};

// The next match at or after `from`, -1 when none can start inside the text: a search from
// its end would only find an empty match there, which the rewriting loops stop at anyway.
template <class Matcher>
int searchOn(Matcher& re, const QString& w, int from) {
  return from < w.size() ? re.indexIn(w, from) : -1;
}

}  // namespace

template <class Matcher>
void PatternRule::appendExpanded(int k, const QString& w, const Matcher& m) {
  const QString& r = replacements_[k];
  const std::vector<int>& refs = references_[k];
  if (refs.empty()) {
    scratch_ += r;
    return;
  }
  int c = 0;
  for (int i : refs) {
    scratch_.append(r.constData() + c, i - c);
    // The digit stands right after the recorded backslash, and copying resumes at i + 2. "<\1>"
    // with capture 1 holding "ab" gives "<ab>".
    const int d = r.at(i + 1).unicode() - u'0';
    // A capture that took no part has a negative position and adds nothing. The text is read from
    // w, which keeps the original value until the final swap.
    if (m.pos(d) >= 0) scratch_.append(w.constData() + m.pos(d), m.length(d));
    c = i + 2;
  }
  scratch_.append(r.constData() + c, r.size() - c);
}

void PatternRule::rewrite(QString& w) {
  if (w.isNull()) return;
  if (fast_ && FastPattern::isAscii(w.constData(), w.size())) {
    FastMatcher m{fast_};
    rewriteWith(w, m);
  } else {
    QtMatcher m{expression_};
    rewriteWith(w, m);
  }
}

template <class Matcher>
void PatternRule::rewriteWith(QString& w, Matcher& re) {
  const int length = w.size();
  switch (mode_) {
    case 0: {
      int p = re.indexIn(w, 0);
      // A match that starts at the end of the text can only be empty. It changes nothing in this
      // mode, so an empty text stays as it is.
      if (p < 0 || p >= length) return;
      scratch_.clear();
      int copy = 0;
      while (p >= 0 && p < length) {
        const int matched = re.matchedLength();
        scratch_.append(w.constData() + copy, p - copy);
        scratch_ += plain_;
        copy = p + matched;
        // An empty match moves the search on by one character, or the loop would find it again
        // forever. The skipped character is still copied, since copy stays at p: x* replaced by
        // "-" turns "abc" into "-a-b-c".
        p = searchOn(re, w, matched > 0 ? p + matched : p + 1);
      }
      scratch_.append(w.constData() + copy, length - copy);
      w.swap(scratch_);
      return;
    }
    case 1: {
      const int p = re.indexIn(w, 0);
      // Unlike the mode above, an empty match at the very end counts here, so $ replaced by "!"
      // turns "abc" into "abc!".
      if (p < 0) return;
      const int matched = re.matchedLength();
      scratch_ = w.left(p);
      scratch_ += plain_;
      scratch_.append(w.constData() + p + matched, length - p - matched);
      w.swap(scratch_);
      return;
    }
    default:
      break;
  }
  int p = re.indexIn(w, 0);
  if (p < 0 || p >= length) return;
  scratch_.clear();
  int copy = 0;
  while (p >= 0 && p < length) {
    bool stop = false;
    for (int k = 1; k <= captures_; ++k) {
      const int q = re.pos(k);
      // Captures already replaced in this match stay replaced, and the rest is copied unchanged:
      // (a)|(b) with "X,Y" turns "ab" into "Xb".
      if (q < 0) {
        stop = true;
        break;
      }
      // Text of the match that lies between captures is kept: ([0-9]+)-([0-9]+) with "a,b" turns
      // "10-20" into "a-b".
      if (q > copy) scratch_.append(w.constData() + copy, q - copy);
      appendExpanded(k - 1, w, re);
      // The maximum keeps copy from moving back when a capture lies inside an earlier one, which
      // would copy text twice. ((a)b) with "X,Y" turns "ab" into "XY".
      copy = std::max(copy, q + re.length(k));
    }
    if (stop || mode_ == 3) break;
    const int matched = re.matchedLength();
    p = searchOn(re, w, matched > 0 ? p + matched : p + 1);
  }
  scratch_.append(w.constData() + copy, length - copy);
  w.swap(scratch_);
}
