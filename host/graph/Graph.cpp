/*
 * Turns an XML document, or boxes built by the caller, into a checked graph with an execution
 * order. Loading sets the variables, builds one action per box element from the library's
 * prototypes, then checks the output files, resolves the inputs and sorts, stopping at the first
 * error. assemble() joins that path at checkInputs() and sortBoxes(). Boxes refer to each other by
 * their index in boxes_, so that vector must not be reordered once inputs are wired. Loading
 * appends to boxes_ and variables_, so it expects a fresh graph.
 */
#include "host/graph/Graph.h"

#include <QFileInfo>
#include <QHash>

#include "host/ActionLibrary.h"
#include "host/FileSink.h"
#include "host/OutputFile.h"
#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"
#include "io/PathProblem.h"

namespace {
QString at(const QString& place, int line) {
  return QString("%1:%2: ").arg(place).arg(line);
}

// One text per file however it is named: through links (a dangling one names the file a sink
// makes), "..", "." and relative names.
QString fileIdentity(const QString& path) {
  const QFileInfo info(kestrilo::OutputFile::followLinks(path));
  if (info.exists()) return info.canonicalFilePath();
  // canonicalFilePath() is empty for a path that does not exist, so a file still to be made is
  // identified by its canonical directory plus its name. If the directory is missing too, the
  // plain absolute path serves.
  const QString directory = QFileInfo(info.absolutePath()).canonicalFilePath();
  return (directory.isEmpty() ? info.absolutePath() : directory) + "/" + info.fileName();
}
}  // namespace

QString unreadAttributeWarning(const QString& boxId, const QString& type, int line,
                               const QString& attribute) {
  return QString(
             "WARNING: box '%1' (%2, line %3): attribute '%4' is not a setting of %2; it is "
             "ignored.\n")
      .arg(boxId, type)
      .arg(line)
      .arg(attribute);
}

int warnUnreadAttributes(const XMLNode& element, const QString& boxId, const QString& type,
                         int line) {
  const QStringList unread = element.unreadAttributes();
  for (const QString& name : unread)
    MainUI::addLog(2, unreadAttributeWarning(boxId, type, line, name));
  return unread.size();
}

// ownGlobals_ is declared before globals_, so it is already set when its pointer is taken here. It
// also stands before boxes_, so the actions are destroyed before the parameters they point to.
Graph::Graph() : ownGlobals_(std::make_unique<GlobalParameters>()), globals_(ownGlobals_.get()) {}

// ownGlobals_ stays null, so the destructor leaves the caller's parameters alone.
Graph::Graph(GlobalParameters* globals) : globals_(globals) {}

// Defined here because deleting the boxes' actions needs the complete ActionItem type, which the
// header only forward-declares.
Graph::~Graph() = default;

int Graph::indexOf(const QString& id) const {
  for (std::size_t i = 0; i < boxes_.size(); ++i)
    if (boxes_[i].id == id) return static_cast<int>(i);
  return -1;
}

Status Graph::loadFile(const QString& path, const ActionLibrary& library,
                       const QList<QPair<QString, QString>>& overrides) {
  QFileInfo info(path);
  if (!info.exists()) {
    // Tells a path that runs through a plain file, such as "a.xml/b.xml" where a.xml is a file,
    // from one that is simply missing.
    const QString along = kestrilo::io::fileInsteadOfDirectory(path);
    if (!along.isEmpty())
      return Status::error(
          QString("%1: no such file: '%2' is a file, not a directory").arg(path, along));
    return Status::error(QString("%1: no such file").arg(path));
  }
  if (info.isDir()) return Status::error(QString("%1: is a directory, not a graph file").arg(path));
  XmlParseError error;
  XMLNode root = XMLNode::parseFile(path, &error);
  if (root.isEmpty()) return Status::error(error.message);
  // Set before build(), since the actions are handed globals_ as they are constructed.
  globals_->documentPath = info.absoluteFilePath();
  return build(root, path, library, overrides);
}

Status Graph::loadText(const QString& text, const QString& documentPath,
                       const ActionLibrary& library,
                       const QList<QPair<QString, QString>>& overrides) {
  XmlParseError error;
  XMLNode root = XMLNode::parseString(text, &error);
  QString place = documentPath.isEmpty() ? QString("<graph>") : documentPath;
  if (root.isEmpty()) return Status::error(place + ": " + error.message);
  // An empty documentPath stays empty instead of going through QFileInfo; a relative one is made
  // absolute against the current directory.
  globals_->documentPath =
      documentPath.isEmpty() ? QString() : QFileInfo(documentPath).absoluteFilePath();
  return build(root, place, library, overrides);
}

Status Graph::build(const XMLNode& root, const QString& place, const ActionLibrary& library,
                    const QList<QPair<QString, QString>>& overrides) {
  if (root.getName() != "Graph")
    return Status::error(at(place, root.lineNumber()) +
                         QString("the root element is '%1', not 'Graph'").arg(root.getName()));
  bool versionOk = true;
  const QString version = root.getAttribute("version");
  // The default of 0.0 is also the value for which save() leaves the version attribute out.
  globals_->documentVersion = xmltof(version, 0.0, &versionOk);
  if (!versionOk || globals_->documentVersion < 0.0)
    return Status::error(at(place, root.lineNumber()) +
                         QString("the document's version '%1' is not a number").arg(version));

  // Variables first: boxes may expand them while they read their settings.
  for (int i = 0; i < root.nChildNode(); ++i) {
    XMLNode child = root.getChildNode(i);
    if (child.getName() != "Var") continue;
    QString name = child.getAttribute("name");
    if (name.isEmpty())
      return Status::error(at(place, child.lineNumber()) + "a Var without a name");
    QString value = child.getAttribute("value");
    // variables_ keeps what the document declares, for save(), while globals_ holds the values in
    // effect. A Var without a value counts as empty text.
    variables_.append(qMakePair(name, value.isNull() ? QString("") : value));
    globals_->setVariable(name, value.isNull() ? QString("") : value);
  }
  // Applied after the document's values so that they win, and to globals_ alone. A name the
  // document does not declare is accepted.
  for (const auto& o : overrides) globals_->setVariable(o.first, o.second);

  QHash<QString, int> lines;
  for (int i = 0; i < root.nChildNode(); ++i) {
    XMLNode child = root.getChildNode(i);
    if (child.getName() == "Var") continue;
    const int line = child.lineNumber();
    ActionItem* prototype = library.prototype(child.getName());
    if (!prototype)
      return Status::error(at(place, line) + QString("unknown box type '%1'").arg(child.getName()));
    std::unique_ptr<ActionItem> action(prototype->newInstance(child, globals_, nullptr));
    if (!action)
      return Status::error(at(place, line) +
                           QString("cannot build a box of type '%1'").arg(child.getName()));
    GraphBox box;
    box.id = action->boxId;
    box.type = child.getName();
    box.line = line;
    box.partition = action->boxPartition;
    if (box.id.isEmpty())
      return Status::error(at(place, line) + QString("the %1 box has no 'id'").arg(box.type));
    if (lines.contains(box.id))
      return Status::error(
          at(place, line) +
          QString("duplicate box id '%1' (first on line %2)").arg(box.id).arg(lines.value(box.id)));
    // Remembers the line of each id so that a duplicate's message can point to the first use.
    lines.insert(box.id, line);
    QString parallel = child.getAttribute("parallel");
    bool ok = true;
    // The default is one instance. With the limit at 256, '0', '257' and text that is no whole
    // number are refused.
    box.parallel = xmltoi(parallel, 1, &ok);
    if (!ok || box.parallel < 1 || box.parallel > kMaxParallel)
      return Status::error(at(place, line) +
                           QString("box '%1': 'parallel' must be a whole number from 1 to %2, not "
                                   "'%3'")
                               .arg(box.id)
                               .arg(kMaxParallel)
                               .arg(parallel));
    // Has to follow the construction of the action from this element: before that, its own
    // settings would still count as unread.
    warnUnreadAttributes(child, box.id, box.type, line);
    // An action opts into this check by also deriving from SettingsCheck; for others the cast
    // gives null and the step is passed over.
    if (const auto* checked = dynamic_cast<const SettingsCheck*>(action.get()))
      if (Status s = checked->checkSettings(); !s)
        return Status::error(at(place, line) +
                             QString("box '%1' (%2): %3").arg(box.id, box.type, s.message()));
    box.action = std::move(action);
    boxes_.push_back(std::move(box));
  }
  if (Status s = checkOutputFiles(place); !s) return s;
  // Waits until boxes_ is complete because inputs are looked up by id: a box may read one that
  // stands further down in the document.
  Status wired = wire(place);
  if (!wired) return wired;
  return sortBoxes(place);
}

// Maps each output file's identity to the first box that writes it, so "out.csv" and "./out.csv"
// meet under one key. Boxes that are no file sinks, or name no file, are left out. The message
// shows the path as the second box spells it.
Status Graph::checkOutputFiles(const QString& place) const {
  QHash<QString, int> writers;  // file identity -> box index
  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const auto* sink = dynamic_cast<const FileSink*>(boxes_[i].action.get());
    const QString file = sink ? sink->outputFile() : QString();
    if (file.isEmpty()) continue;
    const QString identity = fileIdentity(file);
    const auto first = writers.constFind(identity);
    if (first == writers.constEnd()) {
      writers.insert(identity, static_cast<int>(i));
      continue;
    }
    const GraphBox& other = boxes_[first.value()];
    return Status::error(at(place, boxes_[i].line) +
                         QString("box '%1' (%2) writes the file '%3', which box '%4' (line %5) "
                                 "writes too: one would replace the other")
                             .arg(boxes_[i].id, boxes_[i].type, file, other.id)
                             .arg(other.line));
  }
  return Status::ok();
}

// Resolves each "in" list to box indexes and pins. The text "a:1, ,b" gives pin 1 of a, an
// unconnected pin and pin 0 of b. The position in the list is the input pin's number, so an empty
// entry still takes a place.
Status Graph::wire(const QString& place) {
  for (GraphBox& box : boxes_) {
    const QString inputs = box.action->boxInputs;
    // Splitting an empty string would give one empty entry, which checkInputs() would refuse on a
    // box without input pins.
    if (!inputs.isEmpty()) {
      const QStringList entries = inputs.split(',');
      for (const QString& raw : entries) {
        QString entry = raw.trimmed();
        PinSource source;
        if (!entry.isEmpty()) {
          QString id = entry;
          int colon = entry.lastIndexOf(':');
          // The last colon separates the pin, so "a:b:2" is pin 2 of box "a:b". An id that holds a
          // colon therefore needs its pin written out: "a:b" alone takes "b" for the pin and
          // fails.
          if (colon >= 0) {
            bool ok = false;
            int pin = entry.mid(colon + 1).trimmed().toInt(&ok);
            if (!ok || pin < 0)
              return Status::error(at(place, box.line) +
                                   QString("box '%1': bad pin in input '%2'").arg(box.id, entry));
            id = entry.left(colon).trimmed();
            source.pin = pin;
          }
          source.box = indexOf(id);
          if (source.box < 0)
            return Status::error(
                at(place, box.line) +
                QString("box '%1': input '%2' names no box of the graph").arg(box.id, entry));
          const GraphBox& from = boxes_[source.box];
          // A box without output pins fails here even for the default pin 0.
          if (source.pin >= from.action->outputPinCount)
            return Status::error(at(place, box.line) +
                                 QString("box '%1': input '%2': box '%3' has no output pin %4 "
                                         "(it has %5)")
                                     .arg(box.id, entry, from.id)
                                     .arg(source.pin)
                                     .arg(from.action->outputPinCount));
        }
        box.inputs.push_back(source);
      }
    }
  }
  return checkInputs(place);
}

// Takes over the boxes and replaces those held before. Ids, settings and output files are not
// examined on this path; the lines in messages are those the caller set.
Status Graph::assemble(std::vector<GraphBox> boxes) {
  boxes_ = std::move(boxes);
  const QString place("<assembled graph>");
  for (const GraphBox& box : boxes_)
    for (const PinSource& source : box.inputs) {
      if (source.box < 0) continue;
      // The index is tested before boxes_ is accessed with it, so the order of these conditions
      // matters. A negative box means an unconnected pin and was passed over above.
      if (source.box >= static_cast<int>(boxes_.size()) || source.pin < 0 ||
          source.pin >= boxes_[source.box].action->outputPinCount)
        return Status::error(
            at(place, box.line) +
            QString("box '%1': an input names no output pin of the graph").arg(box.id));
    }
  Status checked = checkInputs(place);
  if (!checked) return checked;
  return sortBoxes(place);
}

Status Graph::checkInputs(const QString& place) {
  for (const GraphBox& box : boxes_) {
    // A negative pin count is taken as none. Fewer entries than pins are fine: a box with two
    // input pins accepts zero, one or two entries and fails with three, where unconnected entries
    // count as well.
    const int pins = std::max(0, box.action->inputPinCount);
    if (static_cast<int>(box.inputs.size()) > pins)
      return Status::error(at(place, box.line) +
                           QString("box '%1' has %2 input pin(s) but 'in' wires %3")
                               .arg(box.id)
                               .arg(pins)
                               .arg(box.inputs.size()));
    if (box.parallel > 1 && (box.inputs.empty() || box.inputs[0].box < 0))
      return Status::error(at(place, box.line) +
                           QString("box '%1' runs %2 instances but its pin 0 is not connected")
                               .arg(box.id)
                               .arg(box.parallel));
  }
  return Status::ok();
}

// Topological sort: pending[i] counts the connected inputs of box i whose source is not yet
// placed. A box that reads the same source on two pins is counted twice and listed twice among its
// readers, so the count still comes down to zero.
Status Graph::sortBoxes(const QString& place) {
  const int n = static_cast<int>(boxes_.size());
  std::vector<int> pending(n, 0);
  std::vector<std::vector<int>> readers(n);
  for (int i = 0; i < n; ++i)
    for (const PinSource& s : boxes_[i].inputs)
      if (s.box >= 0) {
        ++pending[i];
        readers[s.box].push_back(i);
      }
  order_.clear();
  for (int i = 0; i < n; ++i)
    if (pending[i] == 0) order_.push_back(i);
  // order_ is both the result and the work queue. It grows inside this loop, so it is walked by
  // index: push_back may reallocate and would invalidate iterators.
  for (std::size_t k = 0; k < order_.size(); ++k)
    for (int r : readers[order_[k]])
      if (--pending[r] == 0) order_.push_back(r);
  if (static_cast<int>(order_.size()) == n) return Status::ok();
  QStringList cycle;
  int line = 0;
  // What is left are the boxes on a cycle and those fed by one. If a and b read each other and c
  // reads b, the three are listed, and the line is that of the first in box order.
  for (int i = 0; i < n; ++i)
    if (pending[i] > 0) {
      cycle.append("'" + boxes_[i].id + "'");
      if (!line) line = boxes_[i].line;
    }
  return Status::error(at(place, line) +
                       QString("the graph has a cycle through the boxes %1").arg(cycle.join(", ")));
}

QString Graph::save() const {
  SaveStream out;
  out << "<Graph";
  if (globals_->documentVersion != 0.0)
    out << " version='" << QString::number(globals_->documentVersion) << "'";
  out << ">\n";
  ToXMLStringTool tool;
  // Variables come first whatever their place in the document was, with their declared values, not
  // the overriding ones.
  for (const auto& v : variables_)
    out << "  <Var name='" << tool.toXML(v.first) << "' value='" << tool.toXML(v.second) << "'/>\n";
  for (const GraphBox& box : boxes_) box.action->save(out, "  ");
  out << "</Graph>\n";
  return out.toQString();
}
