/*
 * Emits one output row at a time by copying value pointers out of a held input row. The first step
 * builds the working sets in run_, checks them against each other and turns column names into
 * positions; a clone copies that result from the master or, failing that, works it out itself.
 * After that emitStep walks the sets with the cursor run_.next and fetches a new input row only
 * when every set has had its turn. Positions must be resolved before emitNext runs, because it
 * indexes rows without further checks.
 */
#include "actions/reshape/Unflatten.h"

#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/MainUI.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

QString notFound(const QString& name) {
  return QString("ERROR: column '%1' not found.\n").arg(name);
}

// Each meta-type marks null differently: 'K' by a reserved key value, 'F' by its own test; any
// other type is tested as text.
bool isNullOf(char type, const char* value) {
  if (type == 'K') return readK(value) == kNullK;
  if (type == 'F') return isNullF(value);
  return isNullU(value);
}

}  // namespace

Unflatten::Unflatten(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  addSetName = settings.flag("addSetName", 1);
  setColumnName = settings.text("setColumnName", "");
  newNames = settings.text("newNames", "");
  skipNulls = settings.flag("skipNulls", 0);
  checkSort = settings.flag("checkSort", 1);
  common = settings.textList("common");
  const XMLNode setsNode = node_.getChildNode(QString("sets"));
  int i = 0;
  // getChildNode moves i past the child it returns, so the loop visits the sets in document order
  // and stops at the first empty node.
  for (XMLNode child = setsNode.getChildNode(QString("set"), &i); !child.isEmpty();
       child = setsNode.getChildNode(QString("set"), &i)) {
    Set set;
    set.name = xmltoa(child.getAttribute("name"), QString(""));
    set.columns = fromXMLSL(child);
    sets.push_back(set);
  }
}

Unflatten::~Unflatten() = default;

ActionItem* Unflatten::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Unflatten(std::move(node), gp);
}

void Unflatten::save(SaveStream& out, QString indent) {
  // skipNulls is tested first, so an element that uses both skipNulls and newNames is saved with
  // 3.76, not 2.44.
  saveAI(out, indent, skipNulls ? 3.76 : !newNames.isEmpty() ? 2.44 : 2.08);
  writeFlagUnless(out, "addSetName", addSetName, 1);
  writeFlagUnless(out, "checkSort", checkSort, 1);
  writeFlagUnless(out, "skipNulls", skipNulls, 0);
  writeAttributeUnless(out, "setColumnName", setColumnName, "");
  writeAttributeUnless(out, "newNames", newNames, "");
  out << ">\n <common>";
  toXML(out, common);
  out << "</common>\n <sets>\n";
  for (const Set& set : sets) {
    out << "  <set name='" << xmlTool.toXML(set.name) << "'>";
    toXML(out, set.columns);
    out << "</set>\n";
  }
  out << " </sets>\n</Unflatten>\n";
  xmlTool.freeBuffer();
}

char Unflatten::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// Sets read from pin 1 decide the output's columns.
char Unflatten::fullTableRequiredToComputeMetas(int pin, bool* required) {
  *required = pin > 0;
  return 0;
}

// --- run

bool Unflatten::initCompute() {
  run_.firstPending = true;
  run_.setsReady = false;
  return false;
}

void Unflatten::resetCompute() {
  parallel_.beginRun();
  stepFunction = &Unflatten::firstStep;
}

bool Unflatten::endCompute() {
  parallel_.finish(*this);
  // The sets' encodedName pointers lead into this buffer, so the sets are dropped together with
  // it.
  run_.names.deepReset(0);
  run_.common.clear();
  run_.sets.clear();
  run_.sets.shrink_to_fit();
  run_.setsReady = false;
  return false;
}

// Runs once per run: prepares the sets, sends out the first set of the first row and hands over to
// emitStep. When only the description is wanted, the step ends after that single row.
bool Unflatten::firstStep(ActionItem* base) {
  auto* self = static_cast<Unflatten*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  const bool clone = ParallelInstances::isClone(*self);
  if ((clone ? self->startClone(first) : self->startMaster(first)) || runStopped(self)) return true;
  self->run_.next = 0;
  self->run_.row = first;
  self->stepFunction = &Unflatten::emitStep;
  // The description-only pass describes the output even when the first set is skipped.
  self->emitNext(first, self->mustComputeFull());
  return !self->mustComputeFull();
}

// True when the step ends. Clones that wait get the sets even from a master without rows.
bool Unflatten::startMaster(OneRow* first) {
  // Without a first row the sets are still read and checked if clones wait, but column positions
  // stay unresolved because there is no row to look them up in.
  const bool clonesWait = parallelContext && parallelContext->cloneCount > 0;
  if (!first && !clonesWait) return true;
  // The order matters: resolve reads working[0] and relies on checkSets having refused an empty
  // list and sets of unequal width. After a failure withhold is called instead of publish.
  if (readSets() || checkSets() || (first && resolve(*first))) {
    parallel_.withhold(*this);
    return true;
  }
  // Set before publish, because a clone reads this flag to decide whether it can take over the
  // positions or must resolve them itself.
  run_.setsReady = first != nullptr;
  parallel_.publish(*this);
  return !first;
}

bool Unflatten::startClone(OneRow* first) {
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<Unflatten>(*this);
  switch (parallel_.awaitMaster(*this, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kCopyMaster: {
      const RunState& from = master->run_;
      // The copy includes encodedName pointers, which still lead into the master's names buffer;
      // that buffer must stay intact while clones emit rows.
      run_.sets = from.sets;
      // The master had no row, so its sets carry names only. Resolving here fills in the positions
      // and encodes the names into this clone's own buffer.
      if (!from.setsReady) return resolve(*first);
      run_.common = from.common;
      run_.width = from.width;
      run_.skipNullSets = from.skipNullSets;
      run_.setType = from.setType;
      run_.out = getOutputRowForOutputPin(0);
      copyMetaFromMasterAction();
      return false;
    }
    case ParallelInstances::Start::kOnOwn:
      break;
  }
  return readSets() || checkSets() || resolve(*first);
}

// --- sets

// The element's sets, then those of the table on pin 1. True when the run stops.
bool Unflatten::readSets() {
  std::vector<Set>& working = run_.sets;
  // Starts from a copy, so sets read from pin 1 never pile up in the settings from one run to the
  // next.
  working = sets;
  OneRow* row = getNextRowFromInPin(1);
  if (runStopped(this)) return true;
  if (!row) return false;
  if (row->count() < 2) {
    MainUI::addLog(1, "WARNING unflatten: Table on pin 1 should have 2 columns.\n");
    hasWarning = 1;
  }
  // Only the leading sort key counts, and it must be column 0: rows of one name have to be
  // adjacent to end up in one set.
  if (checkSort) {
    const std::vector<SortInfos>& sorts = row->sortInfos();
    if (sorts.empty() || sorts[0].column != 0)
      return abortWithError(this,
                            "ERROR unflatten: Table on pin 1 must be sorted on first "
                            "column.\n");
  }
  const bool pairs = row->count() >= 2;
  // Differs from the first name by construction (\"A\" gives \"A__\"), so the first row opens a
  // new set even when the element already supplied some, instead of adding to the last of those.
  QString previous = row->col(0) + "__";
  for (; row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    if (runStopped(this)) return true;
    if (row->count() < 1) continue;
    const QString name = row->col(0);
    if (!pairs) {
      Set set;
      set.name = name;
      set.columns << name;
      working.push_back(set);
      continue;
    }
    // Only neighbouring rows are compared. With checkSort off, the names A, B, A give three sets,
    // and checkSets then refuses the second A.
    if (name != previous || working.empty()) {
      Set set;
      set.name = name;
      working.push_back(set);
      previous = name;
    }
    working.back().columns << row->col(1);
  }
  // A null row can mean the end of the table or a stopped run, so the state is asked once more.
  return runStopped(this);
}

// The first set fixes the width the others must match. The walk goes from the last set to the
// first, so with several bad sets the error names the last of them.
bool Unflatten::checkSets() {
  const std::vector<Set>& working = run_.sets;
  if (working.empty()) return abortWithError(this, "ERROR: no set defined?.\n");
  const int width = working[0].columns.size();
  for (std::size_t i = working.size(); i-- > 0;) {
    const Set& set = working[i];
    if (set.columns.size() != width)
      return abortWithError(this, "ERROR: The set '" + set.name +
                                      QString("' has not the right size (%1): it should contain "
                                              "exactly %2 columns.\n")
                                          .arg(set.columns.size())
                                          .arg(width));
    for (std::size_t j = 0; j < i; ++j)
      if (working[j].name == set.name)
        return abortWithError(
            this, "ERROR: The same setName '" + set.name + "' is used in 2 different sets");
  }
  return false;
}

// Column positions of every set and of the common columns, and the output description.
bool Unflatten::resolve(const OneRow& first) {
  RunState& run = run_;
  std::vector<Set>& working = run.sets;
  // Empties the buffer before the names are encoded again; pointers from an earlier resolve are
  // replaced in the loop below.
  run.names.deepReset(256);
  run.width = working[0].columns.size();
  const int n = run.width;
  OneRow* out = getOutputRowForOutputPin(0);
  run.out = out;

  std::vector<MetaInfo> metas;
  for (std::size_t s = 0; s < working.size(); ++s) {
    Set& set = working[s];
    set.encodedName = bytesFromQString(&run.names, set.name);
    set.positions.assign(n, -1);
    for (int i = 0; i < n; ++i) {
      set.positions[i] = first.getIndexOfColumn(set.columns[i]);
      if (set.positions[i] < 0) return abortWithError(this, notFound(set.columns[i]));
      const char type = first.getMetaType(set.positions[i]);
      // metas was filled while handling set 0, so the i-th column of each later set is compared
      // with the i-th column of the first. They share an output column, which can have only one
      // type.
      if (s > 0 && type != metas[i].type)
        return abortWithError(this,
                              "An error occurred while initializing the 'Unflatten' Action "
                              "\nThe Meta-type of the column '" +
                                  set.columns[i] +
                                  QString("'(type=%1) do not match the meta-type of column "
                                          "'")
                                      .arg(QChar(metas[i].type)) +
                                  set.columns[i] + QString("'(type=%3)").arg(QChar(type)));
    }
    if (s > 0) continue;

    // The first set fixes the output description.
    for (int i = 0; i < n; ++i) metas.emplace_back(first.getMetaType(set.positions[i]), -1);
    QStringList names = set.columns;
    if (!newNames.isEmpty()) {
      names.clear();
      // Variables are expanded before the split, so one variable may supply several names. Empty
      // parts vanish: \"a, b,,c\" yields a, b and c, which fits sets of three columns.
      for (const QString& part : expandString(newNames).split(',', Qt::SkipEmptyParts))
        names << part.trimmed();
      if (names.size() != n)
        return abortWithError(this, QString("ERROR: Wrong number of fixed column names (%1 "
                                            "instead of %2)")
                                        .arg(names.size())
                                        .arg(n));
    }
    const int nCommon = common.size();
    // Output order is set columns, set name, common columns. With two set columns, addSetName and
    // two common columns, shift is 3: positions 0 and 1, then 2, then 3 and 4. emitNext fills the
    // row in this same order.
    const int shift = n + (addSetName ? 1 : 0);
    out->setNumberOfColumns(shift + nCommon);
    for (int i = 0; i < n; ++i) out->setColName(i, names[i]);
    if (addSetName) {
      out->setColName(n, expandString(setColumnName).trimmed());
      metas.emplace_back('U', -1);
    }
    run.common.assign(nCommon, -1);
    metas.resize(shift + nCommon);
    for (int k = nCommon - 1; k >= 0; --k) {
      run.common[k] = first.getIndexOfColumn(common[k]);
      if (run.common[k] < 0) return abortWithError(this, notFound(common[k]));
      out->setColName(shift + k, common[k]);
      metas[shift + k] = MetaInfo(first.getMetaType(run.common[k]), -1);
    }
  }
  out->setMetaData(metas);
  // No sort order is declared, since consecutive rows take their values from different sets.
  out->setSortInfos({});
  // With wider sets skipNulls has no effect. Here n is 1, so the type of column 0 is the type
  // emitNext needs for its null test.
  run.skipNullSets = skipNulls && n == 1;
  run.setType = metas[0].type;
  return false;
}

// --- emitting

bool Unflatten::emitStep(ActionItem* base) {
  auto* self = static_cast<Unflatten*>(base);
  RunState& run = self->run_;
  // Each call handles one set. With sets Q1 and Q2, next goes 0, 1, 2; at 2 a new row is fetched
  // and the cursor returns to 0. The input row is kept until then because the output points into
  // it.
  if (run.next == run.sets.size()) {
    run.row = self->getNextRowFromInPin(0);
    run.next = 0;
  }
  if (!run.row) return true;
  self->emitNext(run.row);
  return false;
}

// The output row of the next set of `row`.
void Unflatten::emitNext(OneRow* row, bool skippable) {
  RunState& run = run_;
  // The cursor moves before the null test, so a skipped set is not tried again.
  const Set& set = run.sets[run.next++];
  char** cols = run.out->getAllColForWrite();
  char* const* in = row->columns();
  for (int i = 0; i < run.width; ++i) cols[i] = in[set.positions[i]];
  // Leaving here makes no row ready; the pointer already written is simply overwritten by the next
  // set.
  if (skippable && run.skipNullSets && isNullOf(run.setType, cols[0])) return;
  int k = run.width;
  if (addSetName) cols[k++] = const_cast<char*>(set.encodedName);
  for (int position : run.common) cols[k++] = in[position];
  setRowReadyForOutput(0);
}
