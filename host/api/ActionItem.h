#pragma once
// ActionItem: the base class of every box an action pack provides.
//
// Life cycle, driven by the engine on one thread per instance:
//   constructor(node, gp)   settings read from the box's XML element
//   initCompute()           before a run; true means the settings are unusable (run fails)
//   resetCompute()          installs the first step in stepFunction
//   stepFunction(this)      called again and again until it returns true; each call that
//                           returns false has, as a rule, made one row ready on one pin
//   endCompute()            frees what the run allocated
//
// Rows: getNextRowFromInPin(pin) gives the next row of an input pin (null at its end), valid
// until the next read of that pin. getOutputRowForOutputPin(pin) is the row to fill;
// setRowReadyForOutput(pin) hands it to the engine, which copies its values.
//
// Descriptions of pins without rows: an action that describes an output row (its columns,
// meta-types and sort) and ends without making a row ready still gives that pin its
// description. A consumer whose input pin ended without a row reads it with
// getInPinDescription(pin), so that an empty table keeps its columns downstream: a sink
// writes its header, a box that describes its output from its input (Sort) describes it.
//
// Errors: an action logs with MainUI::addLog, sets hasError, writes kRunAborted into
// runContext->runState and returns true from its step. No exception leaves an action.
//
// Parallel instances: see host/api/RunContext.h. The engine sets masterAction in a clone's
// parallelContext to the master; the master's own context carries the semaphores.

#include <QString>
#include <QStringList>

#include "host/api/OneRow.h"
#include "host/api/RunContext.h"
#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"

class ActionItem;
class BlockIO;
class GlobalParameters;

using StepFunction = bool (*)(ActionItem*);

// What an engine gives an action instance for one run. Implemented by the graph runner;
// all calls come from the instance's own thread.
class ActionIO {
 public:
  virtual ~ActionIO() = default;
  virtual OneRow* nextRow(int pin) = 0;     // null at the end of the pin
  virtual OneRow* currentRow(int pin) = 0;  // the last row nextRow gave, or null
  virtual OneRow* outputRow(int pin) = 0;
  virtual void rowReady(int pin) = 0;
  virtual bool mustComputeFull() const = 0;
  // Fraction (0..1) of the input read so far on `pin`, -1 when unknown.
  virtual float inputCompletion(int pin) const = 0;
  // The description of input pin `pin`: its rows' once a row was read, else, once the pin
  // ended without a row, the one its producer gave the output row it never made ready. Null
  // before either, for an unconnected pin, and for a producer that described nothing. Valid
  // for the run.
  virtual const RowMeta* inputDescription(int /*pin*/) { return nullptr; }
  // The engine's block interface (host/api/BlockIO.h), null when it has none.
  virtual BlockIO* blockIO() { return nullptr; }
};

class ActionItem {
 public:
  ActionItem(XMLNode node, GlobalParameters* gp);

  // --- the virtual table, in the engine's order
  virtual const char* getTypeName() = 0;
  virtual QStringList getAlternativeNames();
  virtual ActionItem* clone(GlobalParameters* gp);
  virtual void save(SaveStream& out, QString indent) = 0;
  virtual bool initCompute() = 0;
  virtual bool endCompute() = 0;
  virtual void resetCompute() = 0;
  virtual void wakeAll();
  // Fraction (0..1) of the work done, -1 when unknown. The engine calls it on the instance's
  // own thread, between steps and once after the last, and publishes the answer to the
  // progress display; it is never called from another thread.
  virtual float computeCompletion();
  virtual bool completionIn2Pass();
  // Asked once, of the master, before initCompute and before any clone exists: the answer
  // must come from the settings alone.
  virtual char canRunInParallel(QString partitionColumn, bool* canRun);
  // Asked before a description-only pass (mustComputeFull() false), before initCompute: true
  // in *required when the box must read the whole of `pin` to describe its outputs. The
  // engine then runs everything upstream of that pin in full.
  virtual char fullTableRequiredToComputeMetas(int pin, bool* required);
  virtual QString getHDFile(int pin, bool forWrite);
  virtual unsigned long long getHDTime();
  virtual void clearHDFile();
  virtual ~ActionItem();
  virtual ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void* hostWord) = 0;

  ActionItem(const ActionItem&) = delete;
  ActionItem& operator=(const ActionItem&) = delete;

  // --- rows
  OneRow* getNextRowFromInPin(int pin) { return io_->nextRow(pin); }
  OneRow* getCurRowFromInPin(int pin) { return io_->currentRow(pin); }
  // See ActionIO::inputDescription: for a pin that ended without a row, its description.
  const RowMeta* getInPinDescription(int pin) { return io_->inputDescription(pin); }
  OneRow* getOutputRowForOutputPin(int pin) { return io_->outputRow(pin); }
  void setRowReadyForOutput(int pin) { io_->rowReady(pin); }
  bool mustComputeFull() const { return io_->mustComputeFull(); }
  // Null when the engine passes rows one by one only (host/api/BlockIO.h).
  BlockIO* blockIO() const { return io_ ? io_->blockIO() : nullptr; }

  // --- helpers
  QString expandString(const QString& text);
  QString expandFile(const QString& text);
  // Takes the master's output descriptions onto this clone's output rows.
  void copyMetaFromMasterAction();
  static float completionIsSumOfAllCompletions(ActionItem* action);
  // Writes the opening of the element: indent, "<" tag, the engine's common attributes and
  // the version; the start tag is left open for the action's own attributes.
  void saveAI(SaveStream& out, const QString& indent, double version);

  // --- engine side
  void attach(ActionIO* io, RunContext* run, ParallelContext* parallel);
  ActionIO* io() const { return io_; }
  GlobalParameters* globalParameters() const { return gp_; }
  const XMLNode& node() const { return node_; }
  // The box's id and wiring, read from the common attributes.
  QString boxId;
  QString boxInputs;
  int boxParallel = 1;
  QString boxPartition;

  // --- base members actions read and write
  int inputPinCount = 1;
  int outputPinCount = 1;
  char variablePinCount = 0;
  char hasWarning = 0;
  char hasError = 0;
  int activityState = 0;
  StepFunction stepFunction = nullptr;
  RunContext* runContext = nullptr;
  ParallelContext* parallelContext = nullptr;

 protected:
  GlobalParameters* gp_;
  XMLNode node_;

 private:
  ActionIO* io_ = nullptr;
};
