/*
 * Renames columns while passing rows through. The first step collects the rename table of pin 1,
 * and prepare applies it, then the element's own pairs, the quick rename and the letter case to
 * the output description, and last appends columns for names that were not found. From then on
 * each row costs one copy of its column pointers. Clones take the finished description from the
 * master, or only its table if the master saw no row.
 */
#include "actions/text/ColumnRename.h"

#include <QRegExp>
#include <cmath>
#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"

namespace {
constexpr double kModeVersion = 3.87;
}

// Decides the lookup rule for elements that do not state one: documents with a known version below
// 3.87 get 0; newer ones, and those without a version, get 1.
char ColumnRename::defaultMode(const GlobalParameters* gp) {
  if (!gp || gp->documentVersion == 0.0) return 1;
  return gp->documentVersion >= kModeVersion ? 1 : 0;
}

ColumnRename::ColumnRename(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  addMissingColumns = settings.flag("addMissingColumns", 1);
  caseMode = settings.integer("caseMode", 0);
  mode = settings.flag("mode", defaultMode(gp));
  before = fromXMLSV(node_.getChildNode("before"));
  after = fromXMLSV(node_.getChildNode("after"));
  // The shorter list is padded with empty strings so both can be indexed together. With three
  // `before` and two `after` names the third target becomes empty, and initCompute then refuses to
  // run.
  if (before.size() != after.size()) {
    logWarning(this, "ColumnRename: inconsistent size for before&after vectors");
    const int n = std::max(before.size(), after.size());
    before.resize(n);
    after.resize(n);
  }
  const XMLNode quick = node_.getChildNode("QuickRename");
  ActionSettings quickSettings(quick, this);
  prefix = quickSettings.text("prefix", "");
  suffix = quickSettings.text("suffix", "");
  search = quickSettings.text("search", "");
  replace = quickSettings.text("replace", "");
  quickList = fromXMLSV(quick);
}

ColumnRename::~ColumnRename() = default;

ActionItem* ColumnRename::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) ColumnRename(std::move(node), gp);
}

void ColumnRename::save(SaveStream& out, QString indent) {
  saveAI(out, indent, mode ? 3.87 : 2.08);
  writeFlagUnless(out, "addMissingColumns", addMissingColumns, 1);
  writeAttributeUnless(out, "caseMode", caseMode, 0);
  // Written even when it equals the default, because that default depends on the document's
  // version. This also closes the opening tag.
  out << " mode='" << (mode ? "1" : "0") << "'><before>\n";
  toXML(out, before);
  out << "</before><after>\n";
  toXML(out, after);
  out << "</after>\n<QuickRename";
  writeAttributeUnless(out, "prefix", prefix, "");
  writeAttributeUnless(out, "suffix", suffix, "");
  writeAttributeUnless(out, "search", search, "");
  writeAttributeUnless(out, "replace", replace, "");
  out << ">";
  toXML(out, quickList);
  out << "</QuickRename>\n</ColumnRename>\n";
  xmlTool.freeBuffer();
}

char ColumnRename::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// The names in the pin 1 table decide the output's column names, so it has to be read whole before
// the output can be described.
char ColumnRename::fullTableRequiredToComputeMetas(int pin, bool* required) {
  *required = pin > 0;
  return 0;
}

// --- run

bool ColumnRename::initCompute() {
  // An empty target among the element's pairs stops the run before any row is read. Pin 1's names
  // are not known yet and are not covered by this test.
  run_.firstPending = true;
  for (int i = 0; i < after.size(); ++i)
    if (after[i].isEmpty()) {
      MainUI::addLog(1, QString("ERROR: column '%1' is renamed to ''.\n").arg(before[i]));
      return true;
    }
  return false;
}

void ColumnRename::resetCompute() {
  parallel_.beginRun();
  stepFunction = &ColumnRename::firstStep;
}

bool ColumnRename::endCompute() {
  parallel_.finish(*this);
  run_ = RunState();
  return false;
}

// --- first step

// Reads the rename table of pin 1; true when it is too narrow or the run stopped.
bool ColumnRename::gatherPin1() {
  run_.gathered = true;
  OneRow* row = getNextRowFromInPin(1);
  // The width is tested on the first row only, and columns past the second are ignored. An absent
  // or empty table is fine and leaves both lists empty.
  if (row && row->count() < 2)
    return abortWithError(this,
                          "ERROR: Table on pin 1 must have at least 2 columns: The first column "
                          "is the column name \"before\" and the second column is the column "
                          "name \"after\".\n");
  for (; row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    if (runStopped(this)) return true;
    run_.pinBefore.append(row->col(0));
    run_.pinAfter.append(row->col(1));
  }
  return runStopped(this);
}

bool ColumnRename::firstStep(ActionItem* base) {
  auto* self = static_cast<ColumnRename*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  if (!ParallelInstances::isClone(*self)) {
    const bool clones = self->parallelContext && self->parallelContext->cloneCount > 0;
    if (!first && !clones) return true;
    // Pin 1 is read even when the master has no row of its own. In that case prepare is not called
    // and run_.out stays unset, which tells the clones below that only the table can be taken
    // over.
    if (self->gatherPin1() || (first && self->prepare(first, self->run_))) {
      self->parallel_.withhold(*self);
      return true;
    }
    self->parallel_.publish(*self);
    if (!first) return true;
    self->forward(first);
    return !self->mustComputeFull();
  }
  if (!first) return true;
  ColumnRename* master = ParallelInstances::masterOf<ColumnRename>(*self);
  switch (self->parallel_.awaitMaster(*self, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kOnOwn:
      if (self->prepare(first, self->run_)) return true;
      break;
    case ParallelInstances::Start::kCopyMaster:
      // The master has described its output, so names and types are copied. The null values of
      // added columns belong to each instance's own output row and are set here, as is the step
      // function, because prepare is not run.
      if (master->run_.out) {
        self->run_.added = master->run_.added;
        self->run_.columns = first->count();
        self->copyMetaFromMasterAction();
        self->run_.out = self->getOutputRowForOutputPin(0);
        for (int i = 0; i < self->run_.added.size(); ++i)
          self->run_.out->setCol(self->run_.columns + i, kestrilo::kNullUValue);
        self->stepFunction = &ColumnRename::steadyStep;
      } else if (self->prepare(first, master->run_)) {
        return true;
      }
      break;
  }
  return self->forward(first);
}

// One rename; false after an error.
bool ColumnRename::renameOne(OneRow* first, const QString& from, const QString& to) {
  OneRow* out = run_.out;
  int column = -1;
  // Mode 1 looks names up in the input, so pairs do not affect each other and a to b, b to a swaps
  // two columns. Mode 0 looks in the output as renamed so far: a to b, then b to c turns a into c.
  if (mode) {
    // \">#\" gives a position counted from zero: \">#2\" is the third column, and a fraction is
    // cut off, so \">#1.7\" means 1. The range is tested before the conversion to int, which is
    // undefined for values that do not fit.
    if (from.startsWith(">#")) {
      bool ok = false;
      const double position = from.mid(2).toDouble(&ok);
      // A negative or unreadable position is refused like one past the last column.
      if (!ok || !std::isfinite(position) || position < 0 || position >= first->count()) {
        abortWithError(this,
                       QString("ERROR: invalid column index (%1)")
                           .arg(ok ? QString::number(std::trunc(position), 'g', 17) : from.mid(2)));
        return false;
      }
      column = static_cast<int>(position);
    } else {
      column = first->getIndexOfColumn(expandString(from));
    }
  } else {
    for (int i = 0; i < out->count() && column < 0; ++i)
      if (out->colName(i) == from) column = i;
  }
  const QString name = expandString(to).trimmed();
  if (column >= 0) {
    out->setColName(column, name);
    return true;
  }
  if (!addMissingColumns) {
    abortWithError(this, QString("ERROR: column '%1' not found.\n").arg(from));
    return false;
  }
  logWarning(this, QString("Warning: column '%1' not found.\n").arg(from));
  // Several missing columns with the same target share one added column, though each logs its own
  // warning.
  if (!run_.added.contains(name)) run_.added.append(name);
  return true;
}

QString ColumnRename::cased(const QString& name) const {
  switch (caseMode) {
    case 1:
      return name.toUpper();
    case 2:
      return name.toLower();
    case 3: {
      if (name.isEmpty()) return name;
      QString text = name.toLower();
      text[0] = text[0].toUpper();
      // Finds a non-word character followed by a word character and raises the latter: \"unit
      // price\" becomes \"Unit Price\". The underscore counts as a word character, so
      // \"unit_price\" becomes \"Unit_price\". Going on at p + 2 misses nothing, as the character
      // at p + 1 cannot start a match.
      QRegExp wordStart("\\W\\w");
      for (int p = wordStart.indexIn(text, 0); p >= 0; p = wordStart.indexIn(text, p + 2))
        text[p + 1] = text[p + 1].toUpper();
      return text;
    }
    default:
      return name;
  }
}

// Names the output; true after an error. `table` holds the rename table of pin 1.
bool ColumnRename::prepare(OneRow* first, const RunState& table) {
  run_.columns = first->count();
  run_.out = getOutputRowForOutputPin(0);
  // Gives the output the input's names first; mode 0 searches these, and columns without a rename
  // keep them.
  run_.out->copyFrom(*first);
  run_.added.clear();
  for (int i = 0; i < table.pinBefore.size(); ++i)
    if (!renameOne(first, table.pinBefore[i], table.pinAfter[i])) return true;
  for (int i = 0; i < before.size(); ++i)
    if (!renameOne(first, before[i], after[i])) return true;
  // With all three settings empty the list is skipped entirely, so a listed column that does not
  // exist raises no error.
  if (!search.isEmpty() || !prefix.isEmpty() || !suffix.isEmpty()) {
    const QString head = expandString(prefix);
    const QString tail = expandString(suffix);
    for (const QString& listed : quickList) {
      int column = -1;
      if (mode) {
        column = first->getIndexOfColumn(listed);
      } else {
        for (int i = 0; i < run_.out->count() && column < 0; ++i)
          if (run_.out->colName(i) == listed) column = i;
      }
      if (column < 0)
        return abortWithError(this,
                              QString("ERROR Quick Rename: column '%1' not found.\n").arg(listed));
      // Starts from the listed name, not from the column's current output name. In mode 1 a column
      // qty already renamed to amount and then given the prefix x_ ends up as x_qty, since the
      // quick rename comes later.
      QString middle = listed;
      if (!search.isEmpty()) middle.replace(search, replace, Qt::CaseSensitive);
      run_.out->setColName(column, head + middle + tail);
    }
  }
  // Applies to all columns, renamed or not, and to the added names before they are placed.
  if (caseMode != 0) {
    for (int i = 0; i < run_.columns; ++i) run_.out->setColName(i, cased(run_.out->colName(i)));
    for (QString& name : run_.added) name = cased(name);
  }
  if (!run_.added.isEmpty()) {
    // Added columns follow the input's: with three input columns and two added, they take
    // positions 3 and 4. Their null is set once, because forward overwrites only the first
    // run_.columns pointers.
    run_.out->setNumberOfColumns(run_.columns + run_.added.size());
    for (int i = 0; i < run_.added.size(); ++i) {
      run_.out->setColName(run_.columns + i, run_.added[i]);
      run_.out->setMetaType(run_.columns + i, MetaInfo('U', -1));
      run_.out->setCol(run_.columns + i, kestrilo::kNullUValue);
    }
  }
  stepFunction = &ColumnRename::steadyStep;
  return runStopped(this);
}

// --- steady state

bool ColumnRename::steadyStep(ActionItem* base) {
  auto* self = static_cast<ColumnRename*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->forward(row) : true;
}

bool ColumnRename::forward(OneRow* row) {
  // Copies pointers, not values, so each row needs at least as many columns as the first one had.
  std::memcpy(run_.out->getAllColForWrite(), row->columns(), sizeof(char*) * run_.columns);
  setRowReadyForOutput(0);
  return false;
}
