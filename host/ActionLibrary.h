#pragma once
// ActionLibrary: the actions an engine can build, by type name: the prototypes of an action
// pack module loaded at run time, and any added directly (tests).
//
// A module is loaded with dlopen; its verification text is checked, its plug-in object is
// taken from qt_plugin_instance and cast to KestriloPluginInterface through qt_metacast, and
// createAction is asked for every catalogue index. Prototypes make the boxes of a graph with
// newInstance.

#include <QString>
#include <memory>
#include <vector>

#include "host/Status.h"

class ActionItem;
class KestriloPluginInterface;

class ActionLibrary {
 public:
  struct Entry {
    int index;  // catalogue index, -1 for prototypes added directly
    QString typeName;
    ActionItem* prototype;
  };

  ActionLibrary();
  ~ActionLibrary();
  ActionLibrary(const ActionLibrary&) = delete;
  ActionLibrary& operator=(const ActionLibrary&) = delete;

  // Loads a module; a missing file, a file that is not a plug-in, or a module of another
  // build key is an error that names the path.
  Status loadModule(const QString& path);
  // $KESTRILO_PLUGIN when set, else the module beside the running executable.
  static QString defaultModulePath();

  // The prototype whose type name (or one of its alternative names) is `name`, or null.
  ActionItem* prototype(const QString& name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // Takes ownership of a prototype (used by tests and by engine-provided boxes).
  void addPrototype(int index, ActionItem* prototype);
  double moduleVersion() const { return moduleVersion_; }

 private:
  std::vector<Entry> entries_;
  std::vector<void*> modules_;
  double moduleVersion_ = 0.0;
};
