/*
 * Turns gathered rules into tables per column and applies them to rows. build() resolves names on
 * the first row, returns false at the first error it reports, and fills value maps, substring
 * tables and pattern slots, which are found through maps from column to index. describe() derives
 * the output's types and sort order from the columns build() marked. rewrite() reads values from
 * the incoming row and sets results in the output row, with the arena for new texts. A copy of the
 * tables needs bindPatterns() before its first rewrite().
 */
#include "actions/text/RuleTables.h"

#include <algorithm>
#include <cstring>

#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"
#include "host/api/ColumnValue.h"
#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

const char* const kNarrowPin[3] = {
    "ERROR: The input table on pin 1 must have at least 3 columns: These columns contains:\n"
    "   Column 0: the name of the column to process\n"
    "   Column 1: the string to search&replace (before)\n"
    "   Column 2: the new string after replacement (after)\n",
    "ERROR: The input table on pin 2 must have at least 3 columns: These columns contains:\n"
    "   Column 0: the name of the column to process\n"
    "   Column 1: the string to search&replace (before)\n"
    "   Column 2: the new string after replacement (after)\n",
    "ERROR: The input table on pin 3 must have at least 3 columns: These columns contains:\n"
    "   Column 0: the name of the column to process\n"
    "   Column 1: the Reg.Exp. string to search for (before)\n"
    "   Column 2: the new string after replacement (after)\n"
    "   Column 3 (optional): number from 0->23 (option)\n",
};

// Replacement texts are encoded once while building, so that rewrite() only has to set a pointer
// to the finished bytes.
std::string encoded(const QString& text) {
  std::string bytes(encodedTextSize(text.size()), '\0');
  bytesFromQString(bytes.data(), text);
  return bytes;
}

}  // namespace

const char* narrowPinMessage(int pin) {
  // The pin must be 1, 2 or 3, since it indexes the array directly.
  return kNarrowPin[pin - 1];
}

// --- building

int RuleTables::findColumn(const OneRow& row, const QString& name, ActionItem* owner) {
  const int column = row.getIndexOfColumn(name);
  // The error is reported here, so a caller that gets a negative column just returns false.
  if (column < 0) abortWithError(owner, QString("ERROR: column '%1' not found.\n").arg(name));
  return column;
}

bool RuleTables::checkColumn(const OneRow& row, int column, ActionItem* owner) {
  if (row.getMetaType(column) == 'F') {
    abortWithError(
        owner, QString("ERROR: column '%1' has \"Float\" meta-type.\n").arg(row.colName(column)));
    return false;
  }
  // The mark makes describe() turn the column into 'U' and cut the sort order there. It is set
  // only after the type is accepted, and build() must have sized rewritten_ by then.
  rewritten_[column] = 1;
  return true;
}

bool RuleTables::claim(int column) {
  auto it = claims_.find(column);
  // A processing column is entered with its own number and set to -1 once taken, so only the first
  // table on that column gets true. An entry still at 0 or above at the end of build() belongs to
  // no rule.
  if (it == claims_.end() || it.value() < 0) return false;
  it.value() = -1;
  return true;
}

bool RuleTables::addValueRule(const OneRow& row, const QString& name, const QString& before,
                              const QString& after, ActionItem* owner) {
  const int column = findColumn(row, name, owner);
  if (column < 0) return false;
  auto at = valueMapOf_.find(column);
  if (at == valueMapOf_.end()) {
    if (!checkColumn(row, column, owner)) return false;
    // The map holds an index rather than a pointer because valueMaps_ may move its elements when
    // it grows. The reference below is taken after the insertion for the same reason.
    at = valueMapOf_.insert(column, static_cast<int>(valueMaps_.size()));
    valueMaps_.emplace_back();
    valueMaps_.back().column = column;
  }
  ValueMapTable& table = valueMaps_[at.value()];
  if (claim(column)) table.process = true;
  auto known = table.afterText.find(before);
  if (known == table.afterText.end()) {
    if (after.isNull()) {
      // A before text that maps to null goes into a set of its own, as there are no bytes to store
      // for it. build() later gives these texts the result -1.
      table.nulls.insert(before);
    } else {
      table.afterText.insert(before, after);
      // The index is taken before the push, so it names the entry added on the next line: the
      // first text gets 0, the second 1.
      table.map.insert(before, static_cast<int>(table.after.size()));
      table.after.push_back(encoded(after));
    }
    return true;
  }
  // Repeating a pair with the same after text is harmless and adds nothing. A different one stops
  // the build.
  if (known.value() != after) {
    abortWithError(owner, QString("ERROR: multiple replacement for column '%1': from '%2' to "
                                  "either '%3' or '%4'\n")
                              .arg(name, before, known.value(), after));
    return false;
  }
  return true;
}

bool RuleTables::addSubstringRule(const OneRow& row, const QString& name, const QString& before,
                                  const QString& after, ActionItem* owner, char checks) {
  const int column = findColumn(row, name, owner);
  if (column < 0) return false;
  auto at = substringOf_.find(column);
  if (at == substringOf_.end()) {
    if (!checkColumn(row, column, owner)) return false;
    at = substringOf_.insert(column, static_cast<int>(substrings_.size()));
    substrings_.emplace_back();
    substrings_.back().column = column;
  }
  SubstringTable& table = substrings_[at.value()];
  if (claim(column)) table.process = true;
  if (checks) {
    const int known = table.before.indexOf(before);
    if (known >= 0) {
      // With checks on, an identical pair is kept once. With checks off, repeated pairs are all
      // appended and run in order.
      if (table.after[known] == after) return true;
      abortWithError(owner, QString("ERROR: multiple conflicting replacement for column '%1': "
                                    "from '%2' to either '%3' or '%4'\n")
                                .arg(name, before, table.after[known], after));
      return false;
    }
  }
  table.before.append(before);
  table.after.append(after);
  return true;
}

bool RuleTables::addPatternRule(const OneRow& row, const QString& name, const ReplaceRule& rule,
                                ActionItem* owner, const QString& sep) {
  const int column = findColumn(row, name, owner);
  if (column < 0) return false;
  auto at = slotOf_.find(column);
  if (at == slotOf_.end()) {
    if (!checkColumn(row, column, owner)) return false;
    // All pattern rules of one column share a slot, so each of them continues on the text the
    // previous one left.
    at = slotOf_.insert(column, static_cast<int>(slots_.size()));
    slots_.emplace_back();
    slots_.back().column = column;
  }
  if (claim(column)) slots_[at.value()].process = true;
  PatternRule pattern;
  QString error;
  // The rule gets the slot's index, not its address. bindPatterns() turns it into a pointer once
  // the slots are complete.
  if (!pattern.compile(rule, sep, at.value(), name, owner, &error)) {
    abortWithError(owner, error);
    return false;
  }
  patterns_.push_back(std::move(pattern));
  return true;
}

bool RuleTables::build(const OneRow& first, const RuleSettings& settings,
                       const GatheredRules& rules, ActionItem* owner) {
  processing_ = *settings.processing;
  // The marks need one entry per column before the first checkColumn() call writes to them.
  rewritten_.assign(first.count(), 0);
  for (const QString& name : *settings.processingColumns) {
    const int column = findColumn(first, name, owner);
    if (column < 0 || !checkColumn(first, column, owner)) return false;
    // Processing columns are entered before any rule is added, because claim() can only take over
    // columns it finds here.
    claims_.insert(column, column);
  }
  for (const ReplaceRule& rule : rules.element[0])
    for (const QString& name : rule.vars)
      if (!addValueRule(first, name, rule.before, rule.after, owner)) return false;
  // abortWithError() returns true, so the negation gives false for failure. The check stands
  // before the pin's own rules, so a table that is too narrow is refused before its rows are used.
  if (!rules.pinError[0].isEmpty()) return !abortWithError(owner, rules.pinError[0]);
  for (const ReplaceRule& rule : rules.pins[0])
    if (!addValueRule(first, rule.vars[0], rule.before, rule.after, owner)) return false;
  for (const ReplaceRule& rule : rules.element[1])
    for (const QString& name : rule.vars)
      if (!addSubstringRule(first, name, rule.before, rule.after, owner, settings.checks))
        return false;
  if (!rules.pinError[1].isEmpty()) return !abortWithError(owner, rules.pinError[1]);
  for (const ReplaceRule& rule : rules.pins[1])
    if (!addSubstringRule(first, rule.vars[0], rule.before, rule.after, owner, settings.checks))
      return false;
  // Slots are never added once a rule points at them.
  int slotsNeeded = 0;
  for (const ReplaceRule& rule : rules.element[2]) slotsNeeded += rule.vars.size();
  // This is an upper bound, one slot for each pair of rule and column name. Rules on the same
  // column share a slot and use fewer.
  slots_.reserve(slotsNeeded + rules.pins[2].size());
  for (const ReplaceRule& rule : rules.element[2])
    for (const QString& name : rule.vars)
      if (!addPatternRule(first, name, rule, owner, settings.sep)) return false;
  if (!rules.pinError[2].isEmpty()) return !abortWithError(owner, rules.pinError[2]);
  for (const ReplaceRule& rule : rules.pins[2])
    if (!addPatternRule(first, rule.vars[0], rule, owner, settings.sep)) return false;
  for (auto it = claims_.cbegin(); it != claims_.cend(); ++it)
    if (it.value() >= 0) processingOnly_.push_back(it.key());
  // Sorting gives a fixed column order, whatever order claims_ is walked in.
  std::sort(processingOnly_.begin(), processingOnly_.end());
  for (ValueMapTable& table : valueMaps_) {
    table.integer = first.getMetaType(table.column) == 'K';
    // The lookup returns the index of the encoded after text, or -1 for a rule that gives null.
    // rewrite() tells the cases apart by these numbers.
    for (auto it = table.map.cbegin(); it != table.map.cend(); ++it)
      table.lookup.add(it.key(), it.value());
    for (const QString& before : table.nulls) table.lookup.add(before, -1);
  }
  bindPatterns();
  return true;
}

void RuleTables::bindPatterns() {
  // The pointers lead into this object's own slots_. Copying the tables copies the pointers as
  // well, so the copy has to call this again or its rules would work on the texts of the source.
  for (PatternRule& rule : patterns_) rule.bind(&slots_[rule.slot()].working);
}

void RuleTables::describe(const OneRow& first, OneRow* out) const {
  out->copyFrom(first);
  for (int c = 0; c < first.count(); ++c)
    if (rewritten_[c]) out->setMetaType(c, MetaInfo('U', -1));
  std::vector<SortInfos> kept;
  for (const SortInfos& s : first.getSortInfosDeep()) {
    // Rows sorted on (a, k) are not sorted on k once a is rewritten.
    if (s.column < 0 || s.column >= first.count() || rewritten_[s.column]) break;
    kept.push_back(s);
  }
  // The loop stops at the first rewritten column instead of skipping it. A sort on columns 2, 5, 1
  // with 5 rewritten keeps only 2.
  out->setSortInfos(kept);
}

// --- every row

namespace {

// The text of a U value, as qStringFromBytes gives it, in `text`'s own buffer (the working
// texts keep theirs from row to row).
void assignText(QString* text, const char* value) {
  int length;
  const char* units = textUnits(value, &length);
  // A negative length stands for null and zero for an empty text. They are kept apart because
  // PatternRule leaves a null alone but can still put text into an empty value.
  if (length <= 0) {
    *text = length < 0 ? QString() : QString("");
    return;
  }
  // The length counts UTF-16 units, so the copy below takes twice as many bytes.
  text->resize(length);
  std::memcpy(text->data(), units, 2 * static_cast<std::size_t>(length));
}

}  // namespace

QString RuleTables::valueText(const OneRow& in, int column, bool process) {
  QString text = in.col(column);
  return process ? processing_.processText(text) : text;
}

void RuleTables::rewrite(const OneRow& in, OneRow* out, RowBuffer* arena) {
  for (const ValueMapTable& table : valueMaps_) {
    const int c = table.column;
    const char* raw = in.colPtr(c);
    QString value;
    int result;
    if (table.process || table.integer) {
      // Processing comes before the lookup, so before texts are compared with the processed value.
      // 'K' cells also take this path and are compared as the text col() gives.
      value = valueText(in, c, table.process);
      result = table.lookup.find(reinterpret_cast<const char*>(value.utf16()), value.size());
    } else if (isNullU(raw)) {
      result = table.lookup.find(nullptr, 0);  // a null looks up as the empty text
    } else {
      int length = 0;
      const char* units = textUnits(raw, &length);
      result = table.lookup.find(units, length);
    }
    // With rules a to x and b to y, the value b finds 1 and the output points at after[1]. That
    // pointer leads into the tables, so they must live as long as the row is in use.
    if (result >= 0)
      out->setCol(c, table.after[static_cast<std::size_t>(result)].data());
    else if (result == -1)
      out->setCol(c, nullValueFor('U'));
    else if (table.integer || table.process)
      out->setColAsString(c, value, arena);
  }
  for (const SubstringTable& table : substrings_) {
    QString value = valueText(in, table.column, table.process);
    // Each pair works on the result of the one before: with a to b and then b to c, "ab" becomes
    // "bb" and then "cc".
    for (int i = 0; i < table.before.size(); ++i)
      value.replace(table.before[i], table.after[i], Qt::CaseSensitive);
    out->setColAsString(table.column, value, arena);
  }
  if (!slots_.empty()) {
    // Slots are loaded before any pattern runs, because apply() works on the bound text alone.
    // Columns that are not 'U' or need processing go through valueText(), the others are copied
    // straight into the slot's buffer.
    for (PatternSlot& slot : slots_) {
      if (slot.process || in.getMetaType(slot.column) != 'U')
        slot.working = valueText(in, slot.column, slot.process);
      else
        assignText(&slot.working, in.colPtr(slot.column));
    }
    // The rules run in the order they were added, and the results are written out only after the
    // last one.
    for (PatternRule& rule : patterns_) rule.apply();
    for (const PatternSlot& slot : slots_) out->setColAsString(slot.column, slot.working, arena);
  }
  // These are the processing columns that no rule table claimed.
  for (int c : processingOnly_) out->setColAsString(c, processing_.processText(in.col(c)), arena);
}
