/*
 * Supplies the common part of a box: it reads the shared attributes from the XML node, writes them
 * back in saveAI, and gives plain default answers about parallel running, completion and files.
 * attach connects an instance to its pins, run state and parallel context, which the progress,
 * wake-up and description-copying methods then use. Text expansion turns undefined variables into
 * warnings on the action.
 */
#include "host/api/ActionItem.h"

#include "host/api/GlobalParameters.h"
#include "host/api/MainUI.h"

namespace {
QString escapeAttribute(const QString& text) {
  ToXMLStringTool tool;
  return tool.toXML(text);
}
}  // namespace

ActionItem::ActionItem(XMLNode node, GlobalParameters* gp) : gp_(gp), node_(std::move(node)) {
  boxId = node_.getAttribute("id");
  boxInputs = node_.getAttribute("in");
  // The fallback 1 is also the value saveAI leaves out, so a box without this attribute is saved
  // without it.
  boxParallel = xmltoi(node_.getAttribute("parallel"), 1);
  boxPartition = node_.getAttribute("partition");
  node_.getAttribute("version");  // written by saveAI; read so it is never reported unused
}

ActionItem::~ActionItem() = default;

QStringList ActionItem::getAlternativeNames() {
  return {};
}

ActionItem* ActionItem::clone(GlobalParameters* gp) {
  return newInstance(node_, gp, nullptr);
}

void ActionItem::wakeAll() {
  // Releases clones that wait on this master when the run is aborted.
  if (parallelContext) parallelContext->metaReady.release(1000);
}

float ActionItem::computeCompletion() {
  // -1 means unknown; completionIsSumOfAllCompletions leaves such negative values out of its sum.
  if (!io_ || inputPinCount <= 0) return -1.0f;
  return io_->inputCompletion(0);
}

bool ActionItem::completionIn2Pass() {
  return false;
}

char ActionItem::canRunInParallel(QString, bool* canRun) {
  *canRun = false;
  return 0;
}

char ActionItem::fullTableRequiredToComputeMetas(int, bool* required) {
  *required = false;
  return 0;
}

QString ActionItem::getHDFile(int, bool) {
  return QString();
}

unsigned long long ActionItem::getHDTime() {
  return 0;
}

void ActionItem::clearHDFile() {}

namespace {
// An undefined variable is left as written; the user is told once per expansion.
void warnUndefinedVariables(const QStringList& names, char* hasWarning) {
  for (const QString& name : names) {
    MainUI::addLog(2, QString("WARNING: variable '%1' is not defined.\n").arg(name));
    *hasWarning = 1;
  }
}
}  // namespace

QString ActionItem::expandString(const QString& text) {
  QStringList unknown;
  QString out = expandVariables(text, gp_, &unknown);
  warnUndefinedVariables(unknown, &hasWarning);
  return out;
}

QString ActionItem::expandFile(const QString& text) {
  QStringList unknown;
  QString out = expandFilePath(text, gp_, &unknown);
  warnUndefinedVariables(unknown, &hasWarning);
  return out;
}

void ActionItem::copyMetaFromMasterAction() {
  ActionItem* master = parallelContext ? parallelContext->masterAction : nullptr;
  // A master or lone instance has nothing to copy from and returns here. Past this point the
  // instance needs its own io_, so attach must have run on it, and the master needs at least as
  // many output pins.
  if (!master || !master->io_) return;
  for (int pin = 0; pin < outputPinCount; ++pin)
    io_->outputRow(pin)->copyDescriptionFrom(*master->io_->outputRow(pin));
}

float ActionItem::completionIsSumOfAllCompletions(ActionItem* action) {
  if (!action->io_ || action->inputPinCount <= 0) return -1.0f;
  float sum = 0.0f;
  int known = 0;
  for (int pin = 0; pin < action->inputPinCount; ++pin) {
    float c = action->io_->inputCompletion(pin);
    if (c >= 0.0f) {
      sum += c;
      ++known;
    }
  }
  // The sum is divided by all input pins, so an unknown one counts as 0: 0.5 on one pin and
  // unknown on the other give 0.25. The result is -1 when no pin is known.
  return known ? sum / static_cast<float>(action->inputPinCount) : -1.0f;
}

// The tag is left open after the version, so that an action can append its own attributes before
// ending the element.
void ActionItem::saveAI(SaveStream& out, const QString& indent, double version) {
  out << indent << "<" << getTypeName();
  if (!boxId.isEmpty()) out << " id='" << escapeAttribute(boxId) << "'";
  if (!boxInputs.isEmpty()) out << " in='" << escapeAttribute(boxInputs) << "'";
  if (boxParallel != 1) out << " parallel='" << boxParallel << "'";
  if (!boxPartition.isEmpty()) out << " partition='" << escapeAttribute(boxPartition) << "'";
  out << " version='" << QString::number(version) << "'";
}

// The three pointers are borrowed: the destructor frees none of them, so the caller must keep them
// alive while the instance uses them.
void ActionItem::attach(ActionIO* io, RunContext* run, ParallelContext* parallel) {
  io_ = io;
  runContext = run;
  parallelContext = parallel;
}
