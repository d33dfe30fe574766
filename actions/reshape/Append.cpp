// Append: settings, save, and the first step (output columns, maps and checks).
// The steady-state steps are in AppendSteps.cpp.

#include "actions/reshape/Append.h"

#include <algorithm>
#include <map>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/ColumnLookup.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"

namespace {

// The modes whose maps come from mapByName, which pairs repeated names occurrence by occurrence.
// Mode 2 also matches by name but is left out, because its maps come from mapFirstOccurrence and
// may hold -1. Modes 4 and 6 go by position.
bool byName(int mode) {
  return mode == 0 || mode == 1 || mode == 3 || mode == 5;
}

// `fixedBy` is text rather than a number because union mode passes "?". The .arg calls bind to the
// last literal alone, so a column name that contains "%1" is printed unchanged.
QString typeMismatch(const QString& column, const QString& fixedBy, char outType, int pin,
                     char pinType) {
  return "An error occurred while initializing the 'Append' Action \nThe Meta-type of the "
         "column '" +
         column +
         QString("' do not match on pin %1 (type=%2) and on pin %3 (type=%4)")
             .arg(fixedBy)
             .arg(QChar(outType))
             .arg(pin)
             .arg(QChar(pinType));
}

}  // namespace

Append::Append(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  output = settings.integer("output", 3);
  check = settings.flag("check", 1);
  // A setting below 2 is raised to 2, so 0 or 1 in the node still gives two input pins.
  nPinIn = std::max(2, settings.integer("nPinIn", 2));
  columns = fromXMLSL(node_);
  inputPinCount = nPinIn;
  variablePinCount = 1;
}

Append::~Append() = default;

ActionItem* Append::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) Append(std::move(node), gp);
}

void Append::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  // The defaults given here and below (3, 1, 2) are the ones the constructor falls back on. Change
  // both together, or a setting left out on saving would load as another value.
  writeAttributeUnless(out, "output", output, 3);
  writeFlagUnless(out, "check", check, 1);
  writeAttributeUnless(out, "nPinIn", nPinIn, 2);
  out << ">\n  ";
  toXML(out, columns);
  out << "</Append>\n";
  xmlTool.freeBuffer();
}

float Append::computeCompletion() {
  return completionIsSumOfAllCompletions(this);
}

// --- run

bool Append::initCompute() {
  run_ = RunState();
  // Refusing other modes here lets the default branches of the switches in firstStep stand for
  // modes 4 and 6.
  if (output < 0 || output > 6)
    return abortWithError(this, QString("ERROR in 'Append': unknown output mode %1 (setting "
                                        "'output', 0 to 6).\n")
                                    .arg(output));
  return false;
}

void Append::resetCompute() {
  stepFunction = &Append::firstStep;
}

bool Append::endCompute() {
  // Drops the maps and the pointers to rows read ahead, so that none of them outlives the run.
  run_ = RunState();
  return false;
}

// --- first step

bool Append::firstStep(ActionItem* base) {
  auto* self = static_cast<Append*>(base);
  RunState& run = self->run_;
  run.mode = self->output;
  run.out = self->getOutputRowForOutputPin(0);
  run.pins.assign(self->nPinIn, Pin());
  const int mode = run.mode;

  OneRow* first = nullptr;
  // Stops at the first pin that gives a row. readPin marks the empty pins before it as ended, so
  // later calls do not read them again.
  for (int p = 0; p < self->nPinIn && !first; ++p) {
    first = self->readPin(p);
    if (first) run.firstPin = p;
    if (runStopped(self)) return true;
  }
  // With no row on any pin the run ends before output columns are declared.
  if (!first) return true;
  // The row goes back into `held` because unionOrIntersection looks for the first pin's row there.
  run.pins[run.firstPin].held = first;

  switch (mode) {
    case 0:
      run.names = first->meta().names;
      break;
    case 1:
    case 2:
      if (self->unionOrIntersection(mode == 1)) return true;
      // An intersection without a common name ends the run quietly, with no row and no error.
      if (run.names.empty()) return true;
      break;
    case 3:
    case 5:
      if (self->columns.isEmpty())
        return abortWithError(self,
                              "An error occurred while initializing the 'Append' Action "
                              "\nNo columns to output?\n");
      run.names.assign(self->columns.begin(), self->columns.end());
      break;
    default:
      // Modes 4 and 6 take names and types straight from the first pin. Its map stays empty, which
      // emitRow reads as "copy all the column pointers in order".
      run.names = first->meta().names;
      run.types.clear();
      for (const MetaInfo& m : first->vMetaData()) run.types.push_back(m.type);
      break;
  }

  // The first pin fixes the meta-types of the columns matched by name.
  const int n = static_cast<int>(run.names.size());
  if (byName(mode)) {
    // The -2 skips the type check, since run.types is filled from this very map just below. A name
    // that this pin lacks ends the run here.
    if (self->mapByName(run.firstPin, *first, -2)) return true;
    run.types.assign(n, 'U');
    for (int k = 0; k < n; ++k) run.types[k] = first->getMetaType(run.pins[run.firstPin].map[k]);
  } else if (mode == 2) {
    self->mapFirstOccurrence(run.firstPin, *first);
  }
  // Modes 4 and 6 build no map for this pin, so the flag has to be set here as well.
  run.pins[run.firstPin].mapped = true;
  OneRow* out = run.out;
  out->setNumberOfColumns(n);
  std::vector<MetaInfo> metas;
  for (int k = 0; k < n; ++k) {
    out->setColName(k, run.names[k]);
    metas.emplace_back(run.types[k], -1);
  }
  out->setMetaData(metas);
  out->setSortInfos({});
  run.current = run.firstPin;
  // Writes nulls into the output columns the first pin lacks, so it has to follow the column setup
  // above. With output names A, B, C and a pin holding A, C, the map is {0, -1, 1}; B is set to
  // null once and emitRow leaves it alone for all the pin's rows.
  if (mode == 2) self->preparePin(run.firstPin, *first);

  switch (mode) {
    case 0:
    case 3:
      // Reading one row of each later pin now reports a mismatch before any row goes out. With
      // `check` off, preparePin finds it at the pin's turn, after the earlier pins' rows.
      if (self->check && self->mustComputeFull())
        for (int p = run.firstPin + 1; p < self->nPinIn; ++p) {
          OneRow* row = self->readPin(p);
          if (runStopped(self)) return true;
          if (!row) continue;
          run.pins[p].held = row;
          if (self->mapByName(p, *row, run.firstPin)) return true;
        }
      break;
    case 1:
      // unionOrIntersection already holds these rows, so nothing is read here. The names are known
      // to exist on each of these pins; what can still fail is the type check.
      for (int p = run.firstPin + 1; p < self->nPinIn; ++p)
        if (run.pins[p].held && self->mapByName(p, *run.pins[p].held, run.firstPin)) return true;
      break;
    case 5:
    case 6:
      if (self->mustComputeFull() && self->startTurns(mode == 5)) return true;
      break;
    default:
      break;
  }

  // Without this, the next readPin of the pin would return the same row and it would be output
  // twice.
  run.pins[run.firstPin].held = nullptr;
  self->emitRow(run.firstPin, *first);
  // When only the description is wanted, one row is enough and the step ends the run.
  if (!self->mustComputeFull()) return true;
  if (mode == 5 || mode == 6)
    self->stepFunction = run.turns.size() > 1 ? &Append::turnStep : &Append::plainStep;
  else
    self->stepFunction = &Append::sequentialStep;
  return false;
}

// Modes 1 and 2: the names of every pin with rows; their first rows stay held for their turn.
bool Append::unionOrIntersection(bool intersection) {
  RunState& run = run_;
  std::map<QString, int> pinsHaving;  // ordered by UTF-16 code units
  std::map<QString, std::pair<char, int>> firstType;
  int pinsWithRows = 0;
  // Starts at firstPin because the pins before it have ended. The first pin's row is taken from
  // `held` directly: readPin would clear it.
  for (int p = run.firstPin; p < nPinIn; ++p) {
    OneRow* row = p == run.firstPin ? run.pins[p].held : readPin(p);
    if (runStopped(this)) return true;
    if (!row) continue;  // an empty pin neither adds nor removes columns
    run.pins[p].held = row;
    ++pinsWithRows;
    std::map<QString, int> onPin;
    for (int i = 0; i < row->count(); ++i) {
      const QString& name = row->colName(i);
      // A repeated name would also spoil the count below: twice on one pin and absent from another
      // gives 2, the same as being on both.
      if (onPin[name]++ > 0)
        return abortWithError(this,
                              "An error occurred while initializing the 'Append' "
                              "Action:\nThe column '" +
                                  name +
                                  QString("' is in double on pin %1 (this is unsupported "
                                          "in 'Intersection' and 'Union' mode).")
                                      .arg(p));
      ++pinsHaving[name];
      const char type = row->getMetaType(i);
      auto known = firstType.find(name);
      if (known == firstType.end())
        firstType.emplace(name, std::make_pair(type, p));
      else if (!intersection && known->second.first != type)
        return abortWithError(this, typeMismatch(name, "?", known->second.first, p, type));
    }
  }
  run.names.clear();
  run.types.clear();
  // The map's order becomes the column order, so "B" (66) comes before "a" (97). With three of
  // four pins holding rows, an intersection keeps the names counted three times.
  for (const auto& [name, count] : pinsHaving) {
    if (intersection && count != pinsWithRows) continue;
    run.names.push_back(name);
    run.types.push_back(firstType[name].first);
  }
  return false;
}

// The map of a pin matched by name with occurrences, and its meta-type check against the
// output. `fixedBy` is the pin named in a mismatch (-2: the first pin, which fixes them).
bool Append::mapByName(int pin, const OneRow& row, int fixedBy) {
  Pin& p = run_.pins[pin];
  const int n = static_cast<int>(run_.names.size());
  p.map.assign(n, -1);
  // `used` marks the columns already taken, so a repeated name moves on to its next occurrence:
  // names A, A on a row A, B, A give the map {0, 2}.
  std::vector<char> used(row.count(), 0);
  for (int k = 0; k < n; ++k) {
    p.map[k] = findColumnOccurrence(row, run_.names[k], &used, pin + 1);
    if (p.map[k] < 0) return abortLoggedRun(this);
  }
  p.mapped = true;
  return fixedBy != -2 && checkTypes(pin, row, fixedBy);
}

bool Append::mapFirstOccurrence(int pin, const OneRow& row) {
  Pin& p = run_.pins[pin];
  const int n = static_cast<int>(run_.names.size());
  p.map.assign(n, -1);
  // A missing name stays -1 and means null. No type check is needed, since unionOrIntersection has
  // compared the types of all pins with rows.
  for (int k = 0; k < n; ++k) p.map[k] = row.getIndexOfColumn(run_.names[k]);
  p.mapped = true;
  return false;
}

bool Append::checkTypes(int pin, const OneRow& row, int fixedBy) {
  const Pin& p = run_.pins[pin];
  for (std::size_t k = 0; k < run_.names.size(); ++k) {
    // An empty map means matching by position, where output column k is input column k.
    const int column = p.map.empty() ? static_cast<int>(k) : p.map[k];
    if (column < 0) continue;
    const char type = row.getMetaType(column);
    if (type != run_.types[k])
      return abortWithError(
          this, typeMismatch(run_.names[k], QString::number(fixedBy), run_.types[k], pin, type));
  }
  return false;
}

// By position a pin needs exactly the output's columns, with its meta-types.
bool Append::checkPosition(int pin, const OneRow& row, int fixedBy) {
  const int n = static_cast<int>(run_.names.size());
  // The count is compared first, so that checkTypes cannot ask for a column beyond the end of the
  // row.
  if (row.count() != n)
    return abortWithError(this, QString("'Append' Action: incorrect number of column on pin %3 "
                                        "(%1!=%2)")
                                    .arg(row.count())
                                    .arg(n)
                                    .arg(pin));
  // The empty map makes emitRow copy the pointers in one block.
  run_.pins[pin].map.clear();
  run_.pins[pin].mapped = true;
  return checkTypes(pin, row, fixedBy);
}

// Modes 5 and 6: the first row of every later pin, checked; the pins with rows take turns.
bool Append::startTurns(bool names) {
  RunState& run = run_;
  run.turns.assign(1, run.firstPin);
  for (int p = run.firstPin + 1; p < nPinIn; ++p) {
    OneRow* row = readPin(p);
    if (runStopped(this)) return true;
    if (!row) continue;
    run.pins[p].held = row;
    if (names ? mapByName(p, *row, run.firstPin) : checkPosition(p, *row, run.firstPin))
      return true;
    run.turns.push_back(p);
  }
  // firstStep itself outputs the first pin's row, so the turns go on from position 1. With rows on
  // pins 0, 2 and 3 the output runs 0, 2, 3, 0 and so on.
  run.turn = run.turns.size() > 1 ? 1 : 0;
  return false;
}
