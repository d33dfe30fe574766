// TimeAggregate: settings, save, the run's steps. The first step's parsing and the output
// layout are in TimeAggregateSetup.cpp.
#include "actions/aggregate/TimeAggregate.h"

#include <new>

#include "actions/aggregate/MasterSideTable.h"
#include "actions/aggregate/TimeAggregateOperators.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"

using namespace kestrilo;

TimeAggregate::TimeAggregate(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  // The second pin carries the (variable, operator) rows that readPin1 collects.
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  colEventTime = settings.text("colEventTime", "EventTime");
  timeWindows = settings.text("timeWindows", "");
  minTimeWindows = settings.text("minTimeWindows", "0");
  colPartition = settings.text("colPartition", "");
  colKey = settings.text("colKey", "");
  colWeight = settings.text("colWeight", "");
  hasCounts = settings.flag("hasCounts", 0);
  outputOriginalVar = settings.flag("outputOriginalVar", 1);
  checkSort = settings.flag("checkSort", 1);
  cbAction = settings.integer("cbAction", 0);
  timeWindowTarget = settings.text("timeWindowTarget", "");
  timeWindowNoTarget = settings.text("timeWindowNoTarget", "0");
  excludeCurrTimeFromTarget = settings.flag("excludeCurrTimeFromTarget", 1);
  XMLNode vars = node_.getChildNode(QString("OutputVars"));
  const int count = vars.nChildNode(QString("v"));
  // The position `at` is handed back to getChildNode on each turn, so that every call moves on to
  // the next <v> element.
  for (int i = 0, at = 0; i < count; ++i) {
    XMLNode v = vars.getChildNode(QString("v"), &at);
    Variable variable;
    variable.name = xmltoa(v.getAttribute("name"), QString());
    // Each operator is one bit, numbered by its place in kTimeOperators: attributes set for
    // entries 0 and 2 give ops 5. The shift needs kOpCount to stay within the bits of an unsigned
    // int.
    for (int op = 0; op < kOpCount; ++op)
      if (xmltob(v.getAttribute(kTimeOperators[op].attribute), 0)) variable.ops |= 1u << op;
    outputVars.push_back(variable);
  }
  targets = settings.textList("Targets");
}

TimeAggregate::~TimeAggregate() = default;

ActionItem* TimeAggregate::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) TimeAggregate(std::move(node), gp);
}

void TimeAggregate::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 3.31);
  // Each value is left without its closing quote; the next attribute's text starts with that
  // quote, and the "'>" after the last one closes it. So timeWindows is written unconditionally as
  // the first, and a new attribute must follow the same pattern, with its test matching the
  // constructor's default.
  out << " timeWindows='" << xmlTool.toXML(timeWindows);
  if (colEventTime != "EventTime") out << "' colEventTime='" << xmlTool.toXML(colEventTime);
  if (hasCounts) out << "' hasCounts='1";
  if (!excludeCurrTimeFromTarget) out << "' excludeCurrTimeFromTarget='0";
  if (!colKey.isEmpty()) out << "' colKey='" << xmlTool.toXML(colKey);
  if (!colPartition.isEmpty()) out << "' colPartition='" << xmlTool.toXML(colPartition);
  if (!colWeight.isEmpty()) out << "' colWeight='" << xmlTool.toXML(colWeight);
  if (!timeWindowTarget.isEmpty()) out << "' timeWindowTarget='" << xmlTool.toXML(timeWindowTarget);
  if (timeWindowNoTarget != "0")
    out << "' timeWindowNoTarget='" << xmlTool.toXML(timeWindowNoTarget);
  if (cbAction != 0) out << "' cbAction='1";
  if (!minTimeWindows.isEmpty()) out << "' minTimeWindows='" << xmlTool.toXML(minTimeWindows);
  if (!checkSort) out << "' checkSort='0";
  if (!outputOriginalVar) out << "' outputOriginalVar='0";
  out << "'>\n <OutputVars>\n";
  for (const Variable& v : outputVars) {
    out << "\t<v name='" << xmlTool.toXML(v.name) << "'";
    // Operators are saved by attribute name, not by bit, so reordering kTimeOperators does not
    // change the meaning of saved boxes.
    for (int op = 0; op < kOpCount; ++op)
      if (v.ops & (1u << op)) out << " " << kTimeOperators[op].attribute << "='1'";
    out << "/>\n";
  }
  out << " </OutputVars>\n";
  if (!targets.isEmpty()) {
    out << " <Targets>";
    toXML(out, targets);
    out << "</Targets>\n";
  }
  out << "</TimeAggregate>\n";
  xmlTool.freeBuffer();
}

char TimeAggregate::canRunInParallel(QString partitionColumn, bool* canRun) {
  // Without a partition column one partition would be spread over the instances.
  *canRun = !partitionColumn.isEmpty() && partitionColumn == colPartition;
  return 0;
}

// --- run

bool TimeAggregate::initCompute() {
  run_.engine.release();
  return false;
}

void TimeAggregate::resetCompute() {
  parallel_.beginRun();
  stepFunction = &TimeAggregate::firstStep;
}

bool TimeAggregate::endCompute() {
  // Clones copy pin1 from the master's run_, so it is cleared only after parallel_.finish. The
  // other members are emptied or reset to defaults so that no column or plan resolved in this run
  // reaches the next, whose firstStep calls prepare again.
  parallel_.finish(*this);
  run_.engine.release();
  run_.feed.release();
  run_.pin1.clear();
  run_.variables.clear();
  run_.variableColumns.clear();
  run_.plan = WindowPlan();
  run_.columns = FeedColumns();
  run_.out = nullptr;
  return false;
}

// Returns true on both paths, so a step can end the run by returning its result. A master or lone
// instance logs without condition; a clone logs only while the run has not been stopped yet.
bool TimeAggregate::fail(const QString& message) {
  // Every instance resolves the same columns: one message for the run is enough.
  if (ParallelInstances::isClone(*this) && runStopped(this)) return true;
  return abortWithError(this, message);
}

// --- first step

bool TimeAggregate::firstStep(ActionItem* base) {
  auto* self = static_cast<TimeAggregate*>(base);
  OneRow* first = nullptr;
  // The first lambda reads pin 1, the second lets a clone take its own copy of the master's rows
  // and sort flag, and the third gives the helper access to the master's private parallel_. A true
  // result ends this instance before prepare.
  if (startWithMasterSideTable(
          self, self->parallel_, &first, [self] { return self->readPin1(); },
          [self](const TimeAggregate& master) {
            self->run_.pin1 = master.run_.pin1;
            self->run_.pin1Sorted = master.run_.pin1Sorted;
          },
          [](const TimeAggregate& master) -> const ParallelInstances& { return master.parallel_; }))
    return true;
  // prepare must have made the feed and the engine ready, because emitNext pulls events through
  // run_.feed and is not handed a row.
  if (self->prepare(first)) return true;
  self->stepFunction = &TimeAggregate::steadyStep;
  return self->emitNext();
}

// Reads the (variable, operator) rows of pin 1; true when the run stopped meanwhile.
bool TimeAggregate::readPin1() {
  run_.pin1.clear();
  OneRow* row = getNextRowFromInPin(1);
  if (!row || row->count() < 2) return false;
  const auto& sorts = row->sortInfos();
  // This is the declared sort, not a check of the rows: a sort on columns 0 then 1 sets the flag,
  // one on 1 then 0 does not.
  run_.pin1Sorted = !sorts.empty() && sorts[0].column == 0;
  for (; row; row = getNextRowFromInPin(1)) {
    activityState = 10;
    run_.pin1.emplace_back(row->col(0), row->col(1));
    // Tested after each row, so that a stopped run does not have to read a long pin 1 to its end.
    if (runStopped(this)) return true;
  }
  return false;
}

// --- steady state

bool TimeAggregate::steadyStep(ActionItem* base) {
  return static_cast<TimeAggregate*>(base)->emitNext();
}

// Asks the engine for one step and outputs at most one row per call. True ends the run, after the
// last row or a failure; false has the step called again.
bool TimeAggregate::emitNext() {
  RunState& run = run_;
  TimeWindowEngine::Step step;
  try {
    // Memory can run out in two ways: an exception from the call, caught here, or a kFailed step
    // with the reason kMemory, which can also report how many events were held.
    step = run.engine.next(run.feed);
  } catch (const std::bad_alloc&) {
    return fail(
        "ERROR in 'TimeAggregate': not enough memory for the events of the time windows.\n");
  }
  switch (step) {
    case TimeWindowEngine::Step::kFinished:
      return true;
    case TimeWindowEngine::Step::kFailed:
      switch (run.engine.failure()) {
        case TimeWindowEngine::Failure::kMemory:
          return fail(QString("ERROR in 'TimeAggregate': not enough memory to keep the events of "
                              "the time windows (%1 events held).\n")
                          .arg(run.engine.capacity()));
        case TimeWindowEngine::Failure::kTimeOrder:
          // With times 5 and then 3 in one partition, the message says that 3 comes after 5.
          return fail(QString("ERROR in 'TimeAggregate': the event time %1 in column '%2' comes "
                              "after %3 in the same partition; the events of a partition must "
                              "be in increasing order of time.\n")
                          .arg(run.engine.disorderedTime())
                          .arg(colEventTime)
                          .arg(run.engine.previousTime()));
        default:
          return true;  // the feed logged why
      }
    case TimeWindowEngine::Step::kRow:
      break;
  }
  // A negative index means that the output has no such column. Both texts are taken after the
  // step, so they belong to the row just produced.
  if (run.keyOut >= 0) run.out->setCol(run.keyOut, run.engine.key()->data());
  if (run.partitionOut >= 0) run.out->setCol(run.partitionOut, run.feed.partitionText());
  setRowReadyForOutput(0);
  // With describeOnly set, the run ends after this one row.
  return run.describeOnly;
}
