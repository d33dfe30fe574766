/*
 * Copies each input row and adds a running number and constant values behind its columns, or makes
 * such rows without input. The first step builds the output description once and points the added
 * cells at memory in run_; later steps refresh only what changes, namely the input pointers and
 * the counter. firstStep then replaces itself with the step that fits the settings, so the choice
 * is not repeated for each row. initCompute has to set the counters before the first step runs,
 * and a step that returns true ends the work.
 */
#include "actions/reshape/InsertKey.h"

#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace {

constexpr std::uint64_t kLargestKey = 4294967294u;  // 4294967295 is the 'K' null

// Any type other than 'K' and 'F' becomes text, so an unknown type letter in the settings still
// gives a usable column.
char outputType(char type) {
  return type == 'K' || type == 'F' ? type : 'U';
}

}  // namespace

InsertKey::InsertKey(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  ActionSettings settings(node_, this);
  insertKey = settings.flag("insertKey", 1);
  startCount = settings.wideInteger("startCount", 0);
  columnName = settings.text("columnName", "Key");
  keyType = settings.flag("keyType", 1);
  isInfinite = settings.flag("isInfinite", 0);
  maxRows = settings.wideInteger("maxRows", 0);
  // Each child element becomes a constant whatever its tag, and their order is the order of the
  // output columns.
  for (int i = 0; i < node_.nChildNode(); ++i) {
    const XMLNode child = node_.getChildNode(i);
    ConstantColumn constant;
    constant.name = xmltoa(child.getAttribute("name"), QString(""));
    constant.value = xmltoa(child.getAttribute("value"), QString(""));
    constant.type = xmltoc(child.getAttribute("type"), 'U');
    constants.push_back(constant);
  }
  inputPinCount = isInfinite ? 0 : 1;
}

InsertKey::~InsertKey() = default;

ActionItem* InsertKey::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) InsertKey(std::move(node), gp);
}

// The cast keeps the low 32 bits and reads them as signed: 4294967301 gives 5, while 3000000000
// and -5 both come out negative and give 0.
std::uint32_t InsertKey::startValue() const {
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(startCount));
  return low < 0 ? 0u : static_cast<std::uint32_t>(low);
}

void InsertKey::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  if (isInfinite) out << " isInfinite='1'";
  if (maxRows != 0) out << " maxRows='" << maxRows << "'";
  if (!insertKey) out << " insertKey='0'";
  if (!keyType) out << " keyType='0'";
  // startCount is written as it was read, not as startValue() adjusts it, so saving does not
  // change the setting. The quote opened for columnName is closed by either branch below.
  out << " startCount='" << startCount << "' columnName='" << xmlTool.toXML(columnName);
  if (constants.empty()) {
    out << "'/>\n";
  } else {
    out << "'>\n";
    for (const ConstantColumn& c : constants)
      out << "  <c name='" << xmlTool.toXML(c.name) << "' value='" << xmlTool.toXML(c.value)
          << "' type='" << QString(QChar(c.type)) << "'/>\n";
    out << "</InsertKey>\n";
  }
  xmlTool.freeBuffer();
}

char InsertKey::canRunInParallel(QString, bool* canRun) {
  // One counter numbers the whole table.
  *canRun = !insertKey;
  return 0;
}

// --- run

bool InsertKey::initCompute() {
  run_.firstPending = true;
  run_.counter = startValue();
  run_.made = 0;
  run_.keyText.deepReset(30);
  run_.constantPointers.clear();
  // A negative maxRows is refused like 0. Without isInfinite the setting has no effect, as
  // inputStep does not look at it.
  if (isInfinite && maxRows <= 0)
    return abortWithError(this,
                          "ERROR in 'InsertKey': isInfinite='1' makes rows without end and "
                          "nothing in a graph stops a source; set maxRows to the number of "
                          "rows to make.\n");
  return false;
}

// initCompute sets the counter itself, so a value given earlier would be overwritten.
void InsertKey::startCountingAt(std::uint64_t value) {
  run_.counter = value;
}

// The steps overwrite stepFunction, so each run has to be pointed back at firstStep or it would
// skip buildLayout.
void InsertKey::resetCompute() {
  stepFunction = &InsertKey::firstStep;
}

bool InsertKey::endCompute() {
  run_.keyText.deepReset(0);
  run_.constantValues.deepReset(0);
  run_.constantPointers.clear();
  run_.constantPointers.shrink_to_fit();
  return false;
}

// --- layout

// The output description and the constant values, from the first input row (none for the
// endless form).
void InsertKey::buildLayout(const OneRow* input) {
  RunState& run = run_;
  OneRow* out = getOutputRowForOutputPin(0);
  run.out = out;
  if (input) {
    out->copyFrom(*input);
  } else {
    out->setNumberOfColumns(0);
    out->setSortInfos({});
  }
  run.inputColumns = input ? input->count() : 0;
  const int keyColumns = insertKey ? 1 : 0;
  // With 3 input columns, a key and 2 constants the row has 6 columns: the key is column 3 and the
  // constants are 4 and 5.
  out->setNumberOfColumns(run.inputColumns + keyColumns + static_cast<int>(constants.size()));
  if (insertKey) {
    const int column = run.inputColumns;
    out->setColName(column, columnName);
    out->setMetaType(column, MetaInfo(keyType ? 'K' : 'U', -1));
    // A sort inherited from the input still holds after columns are appended, so it is kept; the
    // counter's own sort is declared only when there is none.
    if (out->sortInfos().empty()) out->setSortInfos({SortInfos(column, '0')});
    // The cell is connected once; from then on a new value in counterCell is enough to change the
    // output row. A text key is instead set for each row in numberRow.
    if (keyType) out->setCol(column, reinterpret_cast<const char*>(&run.counterCell));
  }
  run.constantValues.deepReset(256);
  run.constantPointers.clear();
  for (std::size_t i = 0; i < constants.size(); ++i) {
    const ConstantColumn& c = constants[i];
    const int column = run.inputColumns + keyColumns + static_cast<int>(i);
    const char type = outputType(c.type);
    out->setColName(column, c.name);
    out->setMetaType(column, MetaInfo(type, -1));
    // Stays the null unless a conversion below succeeds. For 'K', both 1.5 and 4294967296 fail to
    // convert and leave the null.
    const char* value = nullValueFor(type);
    bool ok = false;
    if (type == 'F') {
      const double d = c.value.toDouble(&ok);
      if (ok) {
        char* cell = run.constantValues.alloc(8);
        writeF(cell, d);
        value = cell;
      }
    } else if (type == 'K') {
      const std::uint32_t k = c.value.toUInt(&ok, 10);
      if (ok) {
        char* cell = run.constantValues.alloc(4);
        writeK(cell, k);
        value = cell;
      }
    } else {
      value = bytesFromQString(&run.constantValues, c.value);
    }
    run.constantPointers.push_back(value);
    out->setCol(column, value);
  }
}

// Numbers the output row and counts it; true when the 'K' counter has no value left.
bool InsertKey::numberRow() {
  RunState& run = run_;
  if (insertKey) {
    if (!keyType) {
      // The buffer is reused for each row, so the text of the previous row is valid only until
      // here.
      run.keyText.reset();
      run.out->setColAsString(run.inputColumns, static_cast<std::int64_t>(run.counter),
                              &run.keyText);
    } else if (run.counter > kLargestKey) {
      return abortWithError(this, QString("ERROR in 'InsertKey': the 'K' key column '%1' cannot "
                                          "count past 4294967294; keyType='0' gives a text key "
                                          "that counts on 64 bits.\n")
                                      .arg(columnName));
    } else {
      run.counterCell = static_cast<std::uint32_t>(run.counter);
    }
  }
  // Runs after the limit test: the row numbered 4294967294 still goes out, the counter becomes
  // 4294967295, and the next row stops the run before it is made ready.
  ++run.counter;
  return false;
}

// --- steps

bool InsertKey::firstStep(ActionItem* base) {
  // With input, the first row is passed straight to inputStep, so it takes the same path as the
  // later ones. The endless form makes its first row here, because the layout has to exist before
  // the endless steps run.
  auto* self = static_cast<InsertKey*>(base);
  if (!self->isInfinite) {
    self->stepFunction = &InsertKey::inputStep;
    return inputStep(self);
  }
  self->buildLayout(nullptr);
  if (self->numberRow()) return true;
  self->setRowReadyForOutput(0);
  // This row did not pass through endlessDone, so it is counted by hand.
  self->run_.made = 1;
  if (!self->insertKey)
    self->stepFunction = &InsertKey::endlessConstantStep;
  else
    self->stepFunction = self->keyType ? &InsertKey::endlessKStep : &InsertKey::endlessTextStep;
  // When only the description is wanted, one row is enough and the step ends.
  return !self->mustComputeFull();
}

bool InsertKey::inputStep(ActionItem* base) {
  auto* self = static_cast<InsertKey*>(base);
  RunState& run = self->run_;
  OneRow* row = self->getNextRowFromInPin(0);
  if (!row) return true;
  if (run.firstPending) {
    run.firstPending = false;
    self->buildLayout(row);
  }
  // Copies pointers, not values, and only for the input columns, so the cells of the key and the
  // constants keep what buildLayout gave them.
  std::memcpy(run.out->getAllColForWrite(), row->columns(), sizeof(char*) * run.inputColumns);
  if (self->numberRow()) return true;
  self->setRowReadyForOutput(0);
  return !self->mustComputeFull();
}

// The endless form ends after maxRows rows, or when the run stops.
bool InsertKey::endlessDone() {
  // The test comes before the count. With maxRows 3, firstStep leaves made at 1, two more calls
  // raise it to 3, and the next call ends the run.
  if (run_.made >= static_cast<std::uint64_t>(maxRows) || runStopped(this)) return true;
  ++run_.made;
  return false;
}

bool InsertKey::endlessKStep(ActionItem* base) {
  auto* self = static_cast<InsertKey*>(base);
  RunState& run = self->run_;
  if (self->endlessDone()) return true;
  // At the end of the range numberRow is called just for its error; below it, the counter is
  // advanced here without its tests on the settings.
  if (run.counter > kLargestKey) return self->numberRow();
  run.counterCell = static_cast<std::uint32_t>(run.counter++);
  self->setRowReadyForOutput(0);
  return false;
}

bool InsertKey::endlessTextStep(ActionItem* base) {
  auto* self = static_cast<InsertKey*>(base);
  if (self->endlessDone()) return true;
  // The result can be ignored: with a text key numberRow has no limit to hit and returns false.
  self->numberRow();
  self->setRowReadyForOutput(0);
  return false;
}

// Nothing in the output row changes between calls, so the row that firstStep built is made ready
// again as it is.
bool InsertKey::endlessConstantStep(ActionItem* base) {
  auto* self = static_cast<InsertKey*>(base);
  if (self->endlessDone()) return true;
  self->setRowReadyForOutput(0);
  return false;
}
