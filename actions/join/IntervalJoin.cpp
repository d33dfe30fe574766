// IntervalJoin: settings, save and the first step (columns, output, the master and clone
// starts). Loading pin 1 is in IntervalJoinLoad.cpp, the steady state in IntervalJoinSteps.cpp.

#include "actions/join/IntervalJoin.h"

#include <new>

#include "actions/join/SlaveKeyLoader.h"
#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/ActionFailure.h"
#include "host/api/ColumnValue.h"

using namespace kestrilo;

// Handles an interval join's settings, its reset between runs, and the first step that prepares
// the output and hands over to row-by-row processing. The master resolves its pin-0 columns, has
// pin 1 loaded and indexed, then publishes slave_; clones wait for that and point run_.slave at
// the master's table. Steps and their helpers return true to end this instance's work and false to
// go on. endCompute lets the clones finish before the shared table is cleared.
IntervalJoin::IntervalJoin(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
  inputPinCount = 2;
  ActionSettings settings(node_, this);
  mode = settings.integer("mode", 0);
  outputMode = settings.integer("outputMode", 0);
  outputRowWhenNoMatch = settings.flag("outputRowWhenNoMatch", 1);
  outputAllColumns = settings.flag("outputAllColumns", 1);
  mainLowKey = settings.text("mainLowKey", "");
  mainHighKey = settings.text("mainHighKey", "");
  slaveLowKey = settings.text("slaveLowKey", "");
  slaveHighKey = settings.text("slaveHighKey", "");
  partitionColumnMaster = settings.text("partitionColumnMaster", "");
  partitionColumnSlave = settings.text("partitionColumnSlave", "");
  prefixSlave = settings.text("prefixSlave", "");
  content = fromXMLSL(node_);
}

IntervalJoin::~IntervalJoin() = default;

ActionItem* IntervalJoin::newInstance(XMLNode node, GlobalParameters* gp, void*) {
  return new (std::nothrow) IntervalJoin(std::move(node), gp);
}

// Defaults are left out here and filled in again by the constructor, so both must agree: a mode of
// 0 is not written and reads back as 0.
void IntervalJoin::save(SaveStream& out, QString indent) {
  saveAI(out, indent, 2.08);
  writeAttributeUnless(out, "mode", mode, 0);
  writeFlagUnless(out, "outputRowWhenNoMatch", outputRowWhenNoMatch, 1);
  writeFlagUnless(out, "outputAllColumns", outputAllColumns, 1);
  writeAttribute(out, "mainLowKey", mainLowKey);
  writeAttributeUnless(out, "mainHighKey", mainHighKey, "");
  writeAttribute(out, "slaveLowKey", slaveLowKey);
  writeAttribute(out, "slaveHighKey", slaveHighKey);
  writeAttributeUnless(out, "partitionColumnMaster", partitionColumnMaster, "");
  writeAttributeUnless(out, "partitionColumnSlave", partitionColumnSlave, "");
  writeAttributeUnless(out, "prefixSlave", prefixSlave, "");
  writeAttributeUnless(out, "outputMode", outputMode, 0);
  if (content.isEmpty()) {
    out << "/>\n";
  } else {
    out << ">\n  ";
    toXML(out, content);
    out << "\n</IntervalJoin>\n";
  }
  xmlTool.freeBuffer();
}

// Any split of pin 0 will do, whatever the partition column, because a clone matches its rows
// against the master's complete table of pin 1.
char IntervalJoin::canRunInParallel(QString, bool* canRun) {
  *canRun = true;
  return 0;
}

// --- run

bool IntervalJoin::initCompute() {
  run_ = RunState();
  // Set before the mode check, so an endCompute after a rejected mode still does its cleanup.
  run_.prepared = true;
  equalBounds_ = 0;
  if (mode < 0 || mode > 2)
    return abortWithError(
        this, QString("ERROR in 'IntervalJoin': mode='%1' is not 0, 1 or 2.").arg(mode));
  return false;
}

void IntervalJoin::resetCompute() {
  parallel_.beginRun();
  stepFunction = &IntervalJoin::firstStep;
}

bool IntervalJoin::endCompute() {
  // Makes a repeated call, or one without initCompute, do nothing; the reset of run_ below clears
  // the flag.
  if (!run_.prepared) return false;
  // A clone releases the master's clonesDone; the master waits for every clone first.
  parallel_.finish(*this);
  run_ = RunState();
  resetSlave();
  return false;
}

// These members describe one pin-1 table and have to go together: a position left in partitions
// would point into an emptied indexes vector. largestIndex returns to 0 because buildIndexes only
// raises it.
void IntervalJoin::resetSlave() {
  SlaveTable& slave = slave_;
  slave.output = SlaveTable::Output::kJoin;
  slave.describeOnly = false;
  slave.names.clear();
  slave.types.clear();
  slave.layout.release();
  slave.records.reset();
  slave.indexes.clear();
  slave.partitions.clear();
  slave.largestIndex = 0;
}

bool IntervalJoin::finishedStep(ActionItem*) {
  return true;
}

// --- first step

bool IntervalJoin::firstStep(ActionItem* base) {
  auto* self = static_cast<IntervalJoin*>(base);
  OneRow* first = self->getNextRowFromInPin(0);
  if (ParallelInstances::isClone(*self)) return self->cloneStart(first);
  return self->masterStart(first);
}

// Ends the master's first step: the clones see the stopped run (or nothing shared) and end.
bool IntervalJoin::stopMaster() {
  // Clones wait in cloneStart for the master's table, so a failure before publishing has to come
  // through here to release them.
  parallel_.withhold(*this);
  stepFunction = &IntervalJoin::finishedStep;
  return true;
}

bool IntervalJoin::masterStart(OneRow* first) {
  if (!masterMustLoad(*this, first)) return stopMaster();
  resetSlave();
  run_.slave = &slave_;
  // A wrong bound column on pin 0 stops the run before pin 1 is read; resolveMain looks the
  // positions up again and stores them.
  if (first && findMainKey(this, *first, mainLowKey) < 0) return stopMaster();
  if (first && mode != 0 && findMainKey(this, *first, mainHighKey) < 0) return stopMaster();

  OneRow* slaveFirst = getNextRowFromInPin(1);
  // Tested before a null row is taken to mean an empty pin 1, since a stopped run must not end up
  // as pass-through output.
  if (runStopped(this)) return stopMaster();
  if (!slaveFirst) {
    logWarning(this, "No rows on pin 1?");
    slave_.output =
        outputRowWhenNoMatch ? SlaveTable::Output::kPassThrough : SlaveTable::Output::kNothing;
    slave_.describeOnly = !mustComputeFull();
    parallel_.publish(*this);
    return first ? startRows(first) : true;
  }
  int low = -1, high = -1, partition = -1;
  if (resolveSlave(slaveFirst, &low, &high, &partition)) return stopMaster();
  // describeOutput needs the names from resolveSlave and the column count from resolveMain, hence
  // this order. Without a pin-0 row mainReady stays false and clones resolve their own columns.
  if (first && (resolveMain(first) || describeOutput(first))) return stopMaster();

  if (!mustComputeFull()) {
    slave_.describeOnly = true;
    parallel_.publish(*this);
    return first ? startRows(first) : true;
  }
  // Both return true on failure, so indexes are built only after a complete load. buildIndexes may
  // still change slave_.output, so publishing has to wait for it.
  if (loadSlave(slaveFirst, low, high, partition) || buildIndexes()) return stopMaster();
  parallel_.publish(*this);
  return first ? startRows(first) : true;
}

// The pin-0 columns of this instance's first row: bounds and the partition column.
bool IntervalJoin::resolveMain(OneRow* first) {
  RunState& run = run_;
  run.mainColumns = first->count();
  run.lowColumn = findMainKey(this, *first, mainLowKey);
  if (run.lowColumn < 0) return true;
  if (mode != 0) {
    run.highColumn = findMainKey(this, *first, mainHighKey);
    if (run.highColumn < 0) return true;
  }
  if (!partitionColumnMaster.isEmpty() && !partitionColumnSlave.isEmpty()) {
    run.partitionColumn = findMainKey(this, *first, partitionColumnMaster);
    if (run.partitionColumn < 0) return true;
  }
  // Set last, so cloneStart copies the positions only when all the needed ones were found.
  run.mainReady = true;
  return false;
}

// The pin-1 side, from its first row: bounds, partition, the brought-in columns and their
// layout. True when the run stops.
bool IntervalJoin::resolveSlave(OneRow* slaveFirst, int* low, int* high, int* partition) {
  auto onPinOne = [&](const QString& name) {
    const int column = slaveFirst->getIndexOfColumn(name);
    if (column < 0) failLookup(this, QString("Cannot find column '%1' on pin 1.").arg(name));
    return column;
  };
  *low = onPinOne(slaveLowKey);
  if (*low < 0) return true;
  if (mode != 2) {
    *high = onPinOne(slaveHighKey);
    if (*high < 0) return true;
  }
  // A set master partition column is checked on pin 0 by the instance that has its first row.
  if (!partitionColumnSlave.isEmpty()) {
    *partition = onPinOne(partitionColumnSlave);
    if (*partition < 0) return true;
  }
  // Partitioning needs a column on both pins or on neither; one alone is an error, not a join
  // without partitions.
  if (partitionColumnMaster.isEmpty() != partitionColumnSlave.isEmpty())
    return failLookup(this, "Additional nominal join is not properly defined");

  SlaveTable& slave = slave_;
  QVector<int> sources;
  if (outputAllColumns) {
    slave.layout.initAll(*slaveFirst);
    for (int c = 0; c < slaveFirst->count(); ++c) sources << c;
  } else {
    for (const QString& name : content)
      if (onPinOne(name) < 0) return true;
    slave.layout.initFromNames(*slaveFirst, content, &sources);
  }
  // With one partition name on both pins and no prefix, the output would hold that name twice:
  // "region" of pin 0 keeps its name and that of pin 1 becomes "_region".
  const bool renamePartition = outputAllColumns && !partitionColumnMaster.isEmpty() &&
                               partitionColumnMaster == partitionColumnSlave &&
                               prefixSlave.isEmpty();
  for (int c : sources) {
    QString name = prefixSlave + slaveFirst->colName(c);
    if (renamePartition && c == *partition) name = "_" + name;
    slave.names.push_back(name);
    slave.types.push_back(slaveFirst->getMetaType(c));
  }
  return false;
}

bool IntervalJoin::describeOutput(OneRow* first) {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  run.out = getOutputRowForOutputPin(0);
  OneRow& out = *run.out;
  if (slave.output == SlaveTable::Output::kPassThrough) {
    out.copyDescriptionFrom(*first);
    return false;
  }
  const int slaveColumns = static_cast<int>(slave.names.size());
  // The brought-in columns follow those of pin 0: with 3 main and 2 slave columns the row has 5,
  // the slave ones at positions 3 and 4.
  out.setNumberOfColumns(run.mainColumns + slaveColumns);
  for (int c = 0; c < run.mainColumns; ++c) {
    out.setColName(c, first->colName(c));
    out.setMetaType(c, MetaInfo(first->getMetaType(c), -1));
  }
  run.nulls.clear();
  for (int j = 0; j < slaveColumns; ++j) {
    out.setColName(run.mainColumns + j, slave.names[j]);
    out.setMetaType(run.mainColumns + j, MetaInfo(slave.types[j], -1));
    run.nulls.push_back(const_cast<char*>(nullValueFor(slave.types[j])));
  }
  out.setSortInfos({});
  return false;
}

// Installs the steady step for this instance's rows and handles the first one as it would.
bool IntervalJoin::startRows(OneRow* first) {
  RunState& run = run_;
  const SlaveTable& slave = *run.slave;
  switch (slave.output) {
    case SlaveTable::Output::kNothing:
      stepFunction = &IntervalJoin::finishedStep;
      return true;
    case SlaveTable::Output::kPassThrough:
      run.mainColumns = first->count();
      run.out = getOutputRowForOutputPin(0);
      // Replaces the joined description that describeOutput may already have set, because
      // buildIndexes can switch to pass-through afterwards, when all intervals were discarded.
      run.out->copyDescriptionFrom(*first);
      passRow(*first);
      if (slave.describeOnly) return true;
      stepFunction = &IntervalJoin::passThroughStep;
      return false;
    case SlaveTable::Output::kJoin:
      break;
  }
  if (slave.describeOnly) {
    emitWithNulls(*first);
    return true;
  }
  const bool selects = outputMode >= 1 && outputMode <= 4;
  // findOverlapping wants a zeroed byte per interval of the index it searches. Sizing for the
  // largest one lets a single array serve all partitions: indexes of 10 and 250 intervals need 250
  // bytes.
  if (mode == 1 && !selects) run.marks.assign(slave.largestIndex, 0);
  stepFunction = &IntervalJoin::steadyStep;
  if (runStopped(this)) return true;
  return joinRow(first);
}

bool IntervalJoin::cloneStart(OneRow* first) {
  if (!first) return true;
  auto* master = ParallelInstances::masterOf<IntervalJoin>(*this);
  if (!awaitSlaveOfMaster(
          *this, parallel_, master->parallel_,
          "IntervalJoin: the master instance released its clones without the table of pin 1."))
    return true;
  // Borrowed, not copied: the table stays valid until the master's endCompute, which waits for the
  // clones before clearing it.
  run_.slave = &master->slave_;
  if (run_.slave->output == SlaveTable::Output::kJoin) {
    const RunState& from = master->run_;
    // Reusing the master's positions relies on this clone's rows having the same columns in the
    // same order.
    if (from.mainReady) {
      run_.mainColumns = from.mainColumns;
      run_.lowColumn = from.lowColumn;
      run_.highColumn = from.highColumn;
      run_.partitionColumn = from.partitionColumn;
      run_.nulls = from.nulls;
      run_.mainReady = true;
      run_.out = getOutputRowForOutputPin(0);
      copyMetaFromMasterAction();
    } else if (resolveMain(first) || describeOutput(first)) {
      return true;
    }
  }
  return startRows(first);
}
