/*
 * Collects replacement rules from the settings and three rule pins, resolves them on the first
 * data row and then rewrites each row. step() calls firstRow() until the tables are ready, and
 * forward() afterwards. With parallel instances the master gathers the rules and publishes them,
 * and a clone copies the resolved tables or resolves the master's rules on its own row. Each
 * instance rewrites through its own copy, whose patterns must be bound to it first.
 */
#include "actions/text/ReplaceStrings.h"

#include <cmath>
#include <cstring>
#include <new>

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/TextCleaning.h"

ReplaceStrings::ReplaceStrings(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  // Pin 0 carries the data, and pins 1 to 3 the rule tables.
  inputPinCount = 4;
  globalRules = readRuleGroups(node_.getChildNode("Global"));
  const XMLNode strings = node_.getChildNode("String");
  stringRules = readRuleGroups(strings);
  checks = ActionSettings(strings, this).flag("checks", 1);
  const XMLNode patterns = node_.getChildNode("RegExp");
  regExpRules = readRuleGroups(patterns);
  sep = ActionSettings(patterns, this).text("sep", ",");
  const XMLNode processingElement = node_.getChildNode("Processing");
  processing.read(processingElement, this);
  processingColumns = fromXMLSL(processingElement);
}

ReplaceStrings::~ReplaceStrings() = default;

ActionItem* ReplaceStrings::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) ReplaceStrings(std::move(node), gp);
}

void ReplaceStrings::save(SaveStream& out, QString indent) {
  saveAI(out, indent, processing.replaceNonLatin1 ? 2.17 : 2.08);
  out << ">\n<Global>\n";
  writeRuleGroups(out, globalRules);
  out << "</Global><String";
  writeFlagUnless(out, "checks", checks, 1);
  out << ">\n";
  writeRuleGroups(out, stringRules);
  out << "</String><RegExp";
  writeAttributeUnless(out, "sep", sep, ",");
  out << ">\n";
  writeRuleGroups(out, regExpRules);
  out << "</RegExp>\n<Processing";
  processing.writeAttributes(out);
  out << ">\n";
  toXML(out, processingColumns);
  out << "</Processing></ReplaceStrings>\n";
  xmlTool.freeBuffer();
}

char ReplaceStrings::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// --- run

bool ReplaceStrings::initCompute() {
  run_.firstPending = true;
  run_.tablesBuilt = false;
  run_.arena.deepReset(4096);
  return false;
}

void ReplaceStrings::resetCompute() {
  parallel_.beginRun();
  stepFunction = &ReplaceStrings::step;
}

bool ReplaceStrings::endCompute() {
  // The master's shared tables outlive every clone's copy.
  parallel_.finish(*this);
  // Clones read the master's gathered rules and shared tables, so both are cleared only after
  // finish().
  run_.gathered = GatheredRules();
  run_.shared = RuleTables();
  run_.tables = RuleTables();
  run_.tablesBuilt = false;
  run_.out = nullptr;
  run_.arena.deepReset(4096);
  return false;
}

bool ReplaceStrings::step(ActionItem* base) {
  auto* self = static_cast<ReplaceStrings*>(base);
  // The row is fetched before the pending check because firstRow() also has work to do for a null
  // row: a master without data still publishes its rules.
  OneRow* row = self->getNextRowFromInPin(0);
  if (self->run_.firstPending) return self->firstRow(row);
  return row ? self->forward(row) : true;
}

// --- first row

// Reads the rule tables of pins 1 to 3 whole; true when the run stopped meanwhile.
bool ReplaceStrings::gather() {
  GatheredRules& rules = run_.gathered;
  rules = GatheredRules();
  rules.element[0] = globalRules;
  rules.element[1] = stringRules;
  rules.element[2] = regExpRules;
  for (int pin = 1; pin <= 3; ++pin) {
    QList<ReplaceRule>& list = rules.pins[pin - 1];
    for (OneRow* row = getNextRowFromInPin(pin); row; row = getNextRowFromInPin(pin)) {
      activityState = 10;
      if (runStopped(this)) return true;
      if (row->count() < 3) {
        // The message is only stored here. build() reports it when it reaches this pin, after the
        // element rules of the same kind.
        rules.pinError[pin - 1] = narrowPinMessage(pin);
        break;
      }
      const QString column = row->col(0);
      // A rule row without a column name is skipped.
      if (column.isEmpty()) continue;
      ReplaceRule rule;
      rule.vars = QStringList{detach(column)};
      rule.before = detach(row->col(1));
      rule.after = detach(row->col(2));
      // Without a fourth column, or with a null in it, the option stays 0.
      if (pin == 3 && row->count() > 3 && !row->isNull(3)) {
        const double option = row->colAsDouble(3);
        // A cell that is no number, or far outside 0..23, is refused when compiled.
        rule.option =
            std::isfinite(option) && std::fabs(option) < 1e6 ? static_cast<int>(option) : -1;
      }
      list.append(rule);
    }
  }
  // The loops end on a null row without asking again, so a stop is checked once more here.
  return runStopped(this);
}

bool ReplaceStrings::resolve(OneRow* row, const GatheredRules& rules) {
  // The tables are built in a local object and moved to shared only on success, so a failed build
  // leaves no half-filled tables there.
  RuleTables tables;
  const RuleSettings settings{&processingColumns, &processing, checks, sep};
  if (!tables.build(*row, settings, rules, this)) return false;
  run_.out = getOutputRowForOutputPin(0);
  tables.describe(*row, run_.out);
  run_.shared = std::move(tables);
  return true;
}

bool ReplaceStrings::firstRow(OneRow* row) {
  if (ParallelInstances::isClone(*this)) return cloneFirstRow(row);
  const bool clones = parallelContext && parallelContext->cloneCount > 0;
  // With neither a row nor clones, nobody needs the rules and the pins are left unread.
  if (!row && !clones) return true;
  if (gather()) {
    // From here on, each way out of this method calls either withhold() or publish(), because
    // clones depend on the outcome in awaitMaster().
    parallel_.withhold(*this);
    return true;
  }
  if (!row) {
    parallel_.publish(*this);  // clones resolve the master's rules on their own rows
    return true;
  }
  if (!resolve(row, run_.gathered)) {
    parallel_.withhold(*this);
    return true;
  }
  // This is set before publish() because clones read it to choose between copying the tables and
  // resolving the rules themselves.
  run_.tablesBuilt = true;
  parallel_.publish(*this);
  run_.tables = run_.shared;
  // The copied rules still point at the working texts of shared. Without this call they would
  // rewrite the wrong object's texts.
  run_.tables.bindPatterns();
  run_.columns = row->count();
  run_.firstPending = false;
  forward(row);
  return !mustComputeFull();
}

bool ReplaceStrings::cloneFirstRow(OneRow* row) {
  // A clone without rows needs no tables, so it does not wait for the master.
  if (!row) return true;
  ReplaceStrings* master = ParallelInstances::masterOf<ReplaceStrings>(*this);
  switch (parallel_.awaitMaster(*this, master->parallel_)) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kOnOwn:
      gather();
      if (!resolve(row, run_.gathered)) return true;
      run_.tables = run_.shared;
      break;
    case ParallelInstances::Start::kCopyMaster:
      if (master->run_.tablesBuilt) {
        run_.tables = master->run_.shared;
        copyMetaFromMasterAction();
        // resolve() normally sets out and describes the output. On this path it does not run, so
        // both are done here.
        run_.out = getOutputRowForOutputPin(0);
      } else {
        if (runStopped(this) || !resolve(row, master->run_.gathered)) return true;
        run_.tables = run_.shared;
      }
      break;
  }
  // Each path above ends with a copied set of tables, whose patterns must be pointed at this
  // instance's own slots.
  run_.tables.bindPatterns();
  run_.columns = row->count();
  run_.firstPending = false;
  return forward(row);
}

// --- every row

bool ReplaceStrings::forward(OneRow* row) {
  OneRow* out = run_.out;
  // All incoming pointers are copied first, and rewrite() then replaces those of the changed
  // columns. The other way round, the copy would undo the rewriting.
  std::memcpy(out->getAllColForWrite(), row->columns(), sizeof(char*) * run_.columns);
  // The arena holds the new texts of one row, so it is emptied before the next row's texts are
  // written.
  run_.arena.reset();
  run_.tables.rewrite(*row, out, &run_.arena);
  setRowReadyForOutput(0);
  return false;
}
