/*
 * Turns column-aggregation definitions into extra output cells and fills them for each row.
 * Definitions from the element are copied to run_.xml; those of pin 1 are read into run_.table by
 * the master, copied by clones, and copied again to run_.pin1. prepare resolves both lists against
 * the first row, lays out the output columns and wires the cells, which has to happen before
 * handle evaluates any row. firstStep does this once and then leaves the work to steadyStep.
 */
#include "actions/aggregate/AggregateOnColumns.h"

#include <cstring>
#include <new>

#include "actions/aggregate/MasterSideTable.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"

using namespace kestrilo;

AggregateOnColumns::AggregateOnColumns(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  abortIfMissing = settings.flag("abortIfMissing", 1);
  checkSort = settings.flag("checkSort", 1);
  omitSuffix = settings.flag("omitSuffix", 0);
  // Every child is a definition, whatever its tag.
  for (int i = 0; i < node_.nChildNode(); ++i) {
    XMLNode child = node_.getChildNode(i);
    OneSum sum;
    sum.varName = xmltoa(child.getAttribute("varName"), QString());
    sum.ops = 0;
    // Operators are bits of one mask, and the sum is the only one on by default. A child that
    // names no operator thus gets 1u << kColSum, and sum='0' is needed to turn the sum off.
    for (int op = 0; op < kColumnOpCount; ++op)
      if (xmltob(child.getAttribute(kColumnOps[op].name), op == kColSum ? 1 : 0))
        sum.ops |= 1u << op;
    sum.columns = fromXMLSL(child);
    definitions.push_back(sum);
  }
}

AggregateOnColumns::~AggregateOnColumns() = default;

ActionItem* AggregateOnColumns::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) AggregateOnColumns(std::move(node), gp);
}

void AggregateOnColumns::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  if (!abortIfMissing) out << " abortIfMissing='0'";
  if (!checkSort) out << " checkSort='0'";
  if (omitSuffix) out << " omitSuffix='1'";
  out << ">\n";
  for (const OneSum& sum : definitions) {
    out << "  <OneSum varName='" << xmlTool.toXML(sum.varName) << "'";
    // Mirrors the constructor's defaults: the sum is written only when it is off, the other
    // operators only when they are on.
    for (int op = 0; op < kColumnOpCount; ++op) {
      const bool set = (sum.ops & (1u << op)) != 0;
      if (op == kColSum) {
        if (!set) out << " sum='0'";
      } else if (set) {
        out << " " << kColumnOps[op].name << "='1'";
      }
    }
    out << ">";
    toXML(out, sum.columns);
    out << "</OneSum>\n";
  }
  out << "</AggregateOnColumns>\n";
  xmlTool.freeBuffer();
}

char AggregateOnColumns::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// The rows of pin 1 decide which output columns exist, so that table is needed in full before the
// output can be described. Pin 0 needs only its first row.
char AggregateOnColumns::fullTableRequiredToComputeMetas(int pin, bool* required) {
  *required = pin > 0;
  return 0;
}

// --- run

bool AggregateOnColumns::initCompute() {
  return false;
}

void AggregateOnColumns::resetCompute() {
  parallel_.beginRun();
  stepFunction = &AggregateOnColumns::firstStep;
}

bool AggregateOnColumns::endCompute() {
  parallel_.finish(*this);
  run_.arena.deepReset(0);
  // Only this run's copies are dropped; definitions stays, as save() and the next run read it.
  run_.xml.clear();
  run_.table.clear();
  run_.pin1.clear();
  run_.out = nullptr;
  return false;
}

// Returns true like the other error paths, so callers can return its result directly. A clone
// stays silent once the run has stopped.
bool AggregateOnColumns::fail(const QString& message) {
  // Every instance resolves the same columns: one message for the run is enough.
  if (ParallelInstances::isClone(*this) && runStopped(this)) return true;
  return abortWithError(this, message);
}

// --- first step

bool AggregateOnColumns::firstStep(ActionItem* base) {
  auto* self = static_cast<AggregateOnColumns*>(base);
  OneRow* first = nullptr;
  // The copy takes the master's table, never its pin1, because pin1 is being resolved against the
  // master's own first row while clones may be copying.
  if (startWithMasterSideTable(
          self, self->parallel_, &first, [self] { return self->readPin1(); },
          [self](const AggregateOnColumns& master) { self->run_.table = master.run_.table; },
          [](const AggregateOnColumns& master) -> const ParallelInstances& {
            return master.parallel_;
          }))
    return true;
  if (self->prepare(first)) return true;
  self->stepFunction = &AggregateOnColumns::steadyStep;
  if (self->handle(first)) return true;
  // When no full computation is asked for, the step ends after one row; the output columns are
  // already described by then.
  return !self->mustComputeFull();
}

// Reads the definition table of pin 1; true on error.
bool AggregateOnColumns::readPin1() {
  run_.table.clear();
  OneRow* row = getNextRowFromInPin(1);
  // An empty table is not an error: it simply adds no definitions.
  if (!row) return false;
  if (row->count() < 2)
    return abortWithError(this,
                          "ERROR: Table on pin 1 must have at least 2 columns: the first column is "
                          "name of the column to create, the second column contains the name of "
                          "the columns to sum.\n");
  // Rows are grouped by comparing each name with the one before, so equal names must be adjacent.
  // The first declared sort must be on column 0 and its type one of the four characters listed.
  if (checkSort) {
    const auto& sorts = row->sortInfos();
    const bool sorted = !sorts.empty() && sorts[0].column == 0 &&
                        QString("09AZ").contains(QChar(sorts[0].sortType));
    if (!sorted)
      return abortWithError(this,
                            "SumOnColumns: Error: Table on pin 1 is not sorted on the first column "
                            "OR unsupported sort-type.");
  }
  // The prefix makes this differ from the first name, so the first row always opens a definition
  // and back() below never meets an empty list.
  QString previous = "___" + row->col(0);
  for (; row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    const QString name = row->col(0);
    if (name != previous) {
      OneSum sum;
      sum.varName = name;
      sum.ops = 1u << kColSum;
      // The operator is read only from the row that opens a definition; later rows of the same
      // name add just their column. An unknown operator text leaves the sum in force.
      if (row->count() > 2) {
        const QString op = row->col(2);
        for (int i = 0; i < kColumnOpCount; ++i) {
          if (i != kColSum && op.compare(kColumnOps[i].name, Qt::CaseInsensitive) == 0) {
            sum.ops = 1u << i;
            break;
          }
        }
      }
      run_.table.push_back(sum);
      previous = name;
    }
    run_.table.back().columns.append(row->col(1));
    if (runStopped(this)) return true;
  }
  return false;
}

// Resolves the listed columns of every definition, from the last definition and the last
// column to the first; true on error.
bool AggregateOnColumns::resolve(OneRow* first, std::vector<OneSum>* list) {
  const bool clone = ParallelInstances::isClone(*this);
  for (auto sum = list->rbegin(); sum != list->rend(); ++sum) {
    std::vector<int> found;
    for (int i = sum->columns.size() - 1; i >= 0; --i) {
      const QString& name = sum->columns[i];
      const int column = first->getIndexOfColumn(name);
      if (column >= 0) {
        // Indexes are collected backwards and turned round below. Columns a, b, c at 4, 7, 9 are
        // found as 9, 7, 4 and stored as 4, 7, 9, which keeps the listed order for results such as
        // first and last values.
        found.push_back(column);
        continue;
      }
      if (abortIfMissing)
        return fail("An error occurred while initializing the 'SumOnColumns' Action Columns '" +
                    name + "' not found?");
      // Clones resolve the same names, so only the master or a lone instance warns. The missing
      // column gets no index, and indexes can be shorter than columns.
      if (!clone)
        logWarning(this, "Warning in 'SumOnColumns' Action: Column '" + name + "' not found?");
    }
    sum->indexes.assign(found.rbegin(), found.rend());
    sum->types.clear();
    for (int column : sum->indexes) sum->types.push_back(first->getMetaType(column));
  }
  return false;
}

bool AggregateOnColumns::prepare(OneRow* first) {
  RunState& run = run_;
  // Resolving works on copies, which leaves definitions and table as they were read.
  run.xml = definitions;
  run.pin1 = run.table;
  if (resolve(first, &run.xml) || resolve(first, &run.pin1)) return true;
  run.inputColumns = first->count();
  QStringList names;
  std::vector<char> types;
  for (std::vector<OneSum>* list : {&run.xml, &run.pin1}) {
    for (OneSum& sum : *list) {
      // types grows with each described definition, so its size gives the next free column. With 5
      // input columns and a first definition of two operators, the first starts at 5 and the
      // second at 7. The xml list comes before pin1 in the output.
      sum.outputStart = run.inputColumns + static_cast<int>(types.size());
      sum.describe(omitSuffix != 0, &names, &types);
    }
  }
  OneRow* out = getOutputRowForOutputPin(0);
  run.out = out;
  out->copyFrom(*first);
  out->setNumberOfColumns(run.inputColumns + static_cast<int>(types.size()));
  for (std::size_t i = 0; i < types.size(); ++i) {
    out->setColName(run.inputColumns + int(i), names[int(i)]);
    out->setMetaType(run.inputColumns + int(i), MetaInfo(types[i], -1));
  }
  // Wiring comes last because the output columns must exist before a definition can be tied to
  // them.
  for (std::vector<OneSum>* list : {&run.xml, &run.pin1})
    for (OneSum& sum : *list) sum.wire(out);
  return runStopped(this);
}

// --- steady state

bool AggregateOnColumns::steadyStep(ActionItem* base) {
  auto* self = static_cast<AggregateOnColumns*>(base);
  OneRow* row = self->getNextRowFromInPin(0);
  return row ? self->handle(row) : true;
}

bool AggregateOnColumns::handle(OneRow* row) {
  RunState& run = run_;
  // The arena holds text results for one row only, so whatever the previous row placed there is
  // given up here.
  run.arena.reset();
  std::memcpy(run.out->getAllColForWrite(), row->columns(), sizeof(char*) * run.inputColumns);
  // Running out of memory is turned into a run error here, so the exception does not leave the
  // step. The row is then not sent out.
  try {
    for (OneSum& sum : run.xml) sum.evaluate(*row, run.out, &run.arena);
    for (OneSum& sum : run.pin1) sum.evaluate(*row, run.out, &run.arena);
  } catch (const std::bad_alloc&) {
    return fail(
        "ERROR in 'AggregateOnColumns': not enough memory for the text results of a row.\n");
  }
  setRowReadyForOutput(0);
  return false;
}
