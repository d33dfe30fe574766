#pragma once
// Graph: a loaded graph document, its boxes built and wired.
//
// Document: a root element "Graph" whose children are, in any order,
//   <Var name="NAME" value="..."/>     a variable (a -D override replaces its value)
//   <TYPE id="ID" in="..." [parallel="N"] [partition="COL"] .../>   one box
// TYPE is an action's type name (also its XML tag). "in" wires the input pins in order:
// comma-separated entries "BOX" (output pin 0 of BOX) or "BOX:PIN"; an empty entry leaves a
// pin unconnected. Pins beyond the entries are unconnected too.
//
// Loading checks, and fails with a message naming the file and line: the root, unknown box
// types, missing or duplicate ids, a pin wired to a missing box or output pin, more entries
// than the box has input pins, a bad "parallel" (a whole number from 1 to kMaxParallel), a
// parallel box without an input, cycles, the settings of boxes that check their own
// (host/SettingsCheck.h), and two file sinks (host/FileSink.h) writing the same file, however
// named (relative names, "..", symbolic links).
// Attributes of a box that its action did not read are reported as warnings (level 2).
//
// Lifetime: the boxes' actions hold a pointer to the graph's GlobalParameters; a Graph is
// neither copied nor moved. One Graph runs at most once.

#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <vector>

#include "host/Status.h"
#include "host/api/GlobalParameters.h"

class ActionItem;
class ActionLibrary;
class XMLNode;

// The loader's check, once a box is built, that its action read every attribute of its element
// (the common ones are read by ActionItem's constructor), so that a typing slip such as
// colPartiton is seen: one warning (level 2) per unread attribute, in document order. `type`
// is the element's tag, `line` its line in the document. Returns how many were unread.
// Touches no flag of the action: an unread attribute does not change the run's outcome.
int warnUnreadAttributes(const XMLNode& element, const QString& boxId, const QString& type,
                         int line);
// The text of one such warning, ending with "\n".
QString unreadAttributeWarning(const QString& boxId, const QString& type, int line,
                               const QString& attribute);

// Instances of one box at most: each is a thread of the run.
inline constexpr int kMaxParallel = 256;

struct PinSource {
  int box = -1;  // index in Graph::boxes(), -1 when the pin is unconnected
  int pin = 0;
};

struct GraphBox {
  QString id;
  QString type;
  int line = 0;
  std::unique_ptr<ActionItem> action;
  std::vector<PinSource> inputs;  // one per "in" entry
  int parallel = 1;
  QString partition;
};

class Graph {
 public:
  Graph();
  // A graph whose boxes were built elsewhere with `globals` (which must outlive the graph),
  // given to assemble() instead of a document: the action test harness builds its graphs so.
  explicit Graph(GlobalParameters* globals);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  GlobalParameters* globals() { return globals_; }
  std::vector<GraphBox>& boxes() { return boxes_; }
  const std::vector<GraphBox>& boxes() const { return boxes_; }
  // Box indexes, every box after the boxes it reads.
  const std::vector<int>& order() const { return order_; }
  int indexOf(const QString& id) const;
  // Variables as the document declares them (before -D overrides), in document order.
  const QList<QPair<QString, QString>>& documentVariables() const { return variables_; }

  // Builds the graph from a document. `overrides` are -D NAME=VALUE pairs.
  Status loadFile(const QString& path, const ActionLibrary& library,
                  const QList<QPair<QString, QString>>& overrides);
  Status loadText(const QString& text, const QString& documentPath, const ActionLibrary& library,
                  const QList<QPair<QString, QString>>& overrides);

  // Takes boxes built and wired by the caller (`inputs` set, `in` attributes ignored) and
  // checks them as loading does: pins that exist, no more inputs than input pins, pin 0 wired
  // for a parallel box, no cycle.
  Status assemble(std::vector<GraphBox> boxes);

  // The document again: the variables, then every box through its action's save.
  QString save() const;

 private:
  Status build(const XMLNode& root, const QString& place, const ActionLibrary& library,
               const QList<QPair<QString, QString>>& overrides);
  Status checkOutputFiles(const QString& place) const;
  Status wire(const QString& place);
  // The checks of wire() on boxes whose inputs are set.
  Status checkInputs(const QString& place);
  Status sortBoxes(const QString& place);

  std::unique_ptr<GlobalParameters> ownGlobals_;
  GlobalParameters* globals_;
  std::vector<GraphBox> boxes_;
  std::vector<int> order_;
  QList<QPair<QString, QString>> variables_;
};
