/*
 * Tests one column per row and either routes the row or adds a flag column. The first step
 * resolves column names, compiles a fixed expression and describes the outputs, then replaces
 * itself with steadyStep() for the later rows. Both steps pass rows to handle(), which asks
 * matches() for the answer and forwards the column pointers rather than the values. What the steps
 * share lives in run_, which endCompute() resets.
 */
#include "actions/text/RegularExpressionTest.h"

#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

// After the @ come two or three parts separated by dots: a.b and a.b.c are accepted, a.b.c.d is
// not, because the optional last group can occur only once.
const char* const RegularExpressionTest::kEmailPattern =
    "^[0-9a-zA-Z\\-_\\.]+@[0-9a-zA-Z\\-]+\\.[0-9a-zA-Z\\-]+((\\.[0-9a-zA-Z]+)|)$";

RegularExpressionTest::RegularExpressionTest(XMLNode node, GlobalParameters* gp)
    : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  column = settings.text("column", "");
  regexp = settings.text("regexp", "");
  // The default is stored in the setting itself, so save() writes the pattern out in full.
  if (regexp.isEmpty()) regexp = kEmailPattern;
  dynamicRE = settings.flag("dynamicRE", 0);
  recol = settings.text("recol", "");
  action = settings.integer("action", 0);
  result = settings.text("result", "");
  nullIsFalse = settings.flag("nullIsFalse", 1);
  // This count has to agree with the routing in handle(), which uses pin 1 only when action is 0.
  outputPinCount = action == 0 ? 2 : 1;
}

RegularExpressionTest::~RegularExpressionTest() = default;

ActionItem* RegularExpressionTest::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  // A failed allocation gives a null pointer instead of an exception.
  return new (std::nothrow) RegularExpressionTest(std::move(node), gp);
}

void RegularExpressionTest::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeFlagUnless(out, "nullIsFalse", nullIsFalse, 1);
  writeAttributeUnless(out, "action", action, 0);
  // Each piece opens with the quote that closes the attribute before it.
  out << " result='" << xmlTool.toXML(result);
  if (dynamicRE) out << "' dynamicRE='1";
  if (!regexp.isEmpty()) out << "' regexp='" << xmlTool.toXML(regexp);
  if (!recol.isEmpty()) out << "' recol='" << xmlTool.toXML(recol);
  out << "' column='" << xmlTool.toXML(column) << "'/>\n";
  xmlTool.freeBuffer();
}

char RegularExpressionTest::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// --- run

bool RegularExpressionTest::initCompute() {
  return false;
}

void RegularExpressionTest::resetCompute() {
  // Each run has to start at firstStep() again, because the column positions and the compiled
  // expression of the last run are gone.
  stepFunction = &RegularExpressionTest::firstStep;
}

bool RegularExpressionTest::endCompute() {
  run_ = RunState();
  return false;
}

bool RegularExpressionTest::firstStep(ActionItem* base) {
  auto* self = static_cast<RegularExpressionTest*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  // Returning true ends the stepping: there is no row, or prepare() has already reported an error.
  if (!first || self->prepare(first)) return true;
  // When a full run is not needed, the first row goes untested to each output pin and the stepping
  // ends.
  if (!self->mustComputeFull()) {
    for (int pin = 0; pin < self->outputPinCount; ++pin) {
      std::memcpy(self->getOutputRowForOutputPin(pin)->getAllColForWrite(), first->columns(),
                  sizeof(char*) * self->run_.columns);
      self->setRowReadyForOutput(pin);
    }
    return true;
  }
  self->stepFunction = &RegularExpressionTest::steadyStep;
  return self->handle(first);
}

// Resolves the columns, compiles a fixed expression and describes the outputs; true on error.
bool RegularExpressionTest::prepare(OneRow* first) {
  RunState& run = run_;
  run.columns = first->count();
  run.tested = first->getIndexOfColumn(column);
  if (run.tested < 0)
    return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(column));
  // Case sensitivity and syntax are fixed here once. The later setPattern() calls change only the
  // pattern.
  run.expression = QRegExp(QString(), Qt::CaseSensitive, QRegExp::RegExp);
  if (dynamicRE) {
    run.patternColumn = first->getIndexOfColumn(recol);
    if (run.patternColumn < 0)
      return abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(recol));
  } else {
    const QString pattern = expandString(regexp);
    run.expression.setPattern(pattern);
    if (!run.expression.isValid())
      return abortWithError(this, "ERROR: Regular expression '" + pattern +
                                      "' is invalid: " + run.expression.errorString());
    // For a pattern outside the subset fast stays false, and matches() falls back to QRegExp.
    run.fast = FastMatch(FastPattern::compile(pattern, true, FastPattern::Use::kWholeValue,
                                              run.expression.captureCount()));
  }
  run.testedType = first->getMetaType(run.tested);
  if (action != 0) {
    OneRow* out = getOutputRowForOutputPin(0);
    out->copyFrom(*first);
    out->setNumberOfColumns(run.columns + 1);
    out->setColName(run.columns, result);
    out->setMetaType(run.columns, MetaInfo('K', -1));
    // The added column points at run_.cell for the whole run. handle() changes only the number in
    // that cell, so the pointer is set once and run_ must stay where it is.
    out->setCol(run.columns, reinterpret_cast<const char*>(&run.cell));
    run.cell = 1;
  } else {
    getOutputRowForOutputPin(0)->copyFrom(*first);
    getOutputRowForOutputPin(1)->copyFrom(*first);
  }
  return false;
}

// --- every row

bool RegularExpressionTest::steadyStep(ActionItem* base) {
  auto* self = static_cast<RegularExpressionTest*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->handle(row) : true;
}

bool RegularExpressionTest::matches(OneRow* row) {
  RunState& run = run_;
  // Nulls leave before any expression is looked at, so the code below can rely on a value being
  // there.
  if (row->isNull(run.tested)) return !nullIsFalse;
  if (run.patternColumn >= 0) {
    QString pattern = row->col(run.patternColumn);
    // The pattern is compiled again only when it differs from the last row's. QString treats null
    // and empty as equal, hence the second comparison. The initial null lastPattern agrees with
    // the null pattern set in prepare().
    if (pattern != run.lastPattern || pattern.isNull() != run.lastPattern.isNull()) {
      run.expression.setPattern(pattern);
      run.lastPattern = pattern;
    }
  }
  // 'K' and 'F' cells do not hold text units, so they take the last line, where col() supplies the
  // text.
  if (run.fast && run.testedType != 'K' && run.testedType != 'F') {
    // The value's units, copied to aligned memory: no text is built for ASCII values.
    int length = 0;
    const char* units = kestrilo::textUnits(row->colPtr(run.tested), &length);
    run.scratch.resize(length);
    // Each UTF-16 unit takes two bytes. The scratch buffer is kept from row to row.
    std::memcpy(run.scratch.data(), units, 2 * static_cast<std::size_t>(length));
    const auto* chars = reinterpret_cast<const QChar*>(run.scratch.data());
    if (FastPattern::isAscii(chars, length)) return run.fast.exactMatch(chars, length);
    return run.expression.exactMatch(QString(chars, length));
  }
  return run.expression.exactMatch(row->col(run.tested));
}

bool RegularExpressionTest::handle(OneRow* row) {
  const bool match = matches(row);
  const int pin = action != 0 ? 0 : (match ? 0 : 1);
  if (action != 0) run_.cell = match ? 1 : 0;
  // Only the incoming columns are copied, which leaves the added result column's pointer in place.
  std::memcpy(getOutputRowForOutputPin(pin)->getAllColForWrite(), row->columns(),
              sizeof(char*) * run_.columns);
  setRowReadyForOutput(pin);
  return false;
}
