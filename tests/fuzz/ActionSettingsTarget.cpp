// Every box type's settings on arbitrary elements: the first byte picks the type (the
// catalogue's actions by index, then the engine's boxes), the rest is an XML document whose
// root is built with newInstance. Its save must parse, build again and save to the same text;
// boxes that check their settings at load (host/SettingsCheck.h) must judge both alike.

#include <QString>
#include <memory>

#include "host/SettingsCheck.h"
#include "host/api/ActionItem.h"
#include "host/api/GlobalParameters.h"
#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"
#include "tests/fuzz/FuzzLibrary.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

namespace {

QString saveOf(ActionItem* action) {
  SaveStream out;
  action->save(out, "");
  return out.toQString();
}

// Empty when the box does not check its settings or they pass.
QString checkOf(ActionItem* action) {
  const auto* checked = dynamic_cast<const SettingsCheck*>(action);
  if (!checked) return QString();
  Status s = checked->checkSettings();
  return s.isOk() ? QString() : s.message();
}

}  // namespace

int actionSettings(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::vector<ActionItem*>& prototypes = fuzzPrototypes();
  ActionItem* prototype = prototypes[in.byte() % prototypes.size()];
  const QString type = QString::fromLatin1(prototype->getTypeName());
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(in.rest()), static_cast<int>(in.restSize()));
  XmlParseError error;
  XMLNode element = XMLNode::parseString(text, &error);
  if (element.isEmpty()) {
    endOfInput();
    return 0;
  }
  GlobalParameters globals;
  globals.documentPath = scratchDirectory() + "/graph.xml";
  std::unique_ptr<ActionItem> first(prototype->newInstance(element, &globals, nullptr));
  if (!first) fuzzFailure(type + ": newInstance gave no box");
  const QString saved = saveOf(first.get());
  const QString firstCheck = checkOf(first.get());

  XMLNode savedElement = XMLNode::parseString(saved, &error);
  if (savedElement.isEmpty())
    fuzzFailure(type + ": its save does not parse (" + error.message + "):\n" + saved);
  std::unique_ptr<ActionItem> second(prototype->newInstance(savedElement, &globals, nullptr));
  if (!second) fuzzFailure(type + ": newInstance gave no box for its own save");
  const QString savedAgain = saveOf(second.get());
  if (savedAgain != saved)
    fuzzFailure(type + ": the save of its save differs:\n" + saved + "then:\n" + savedAgain);
  if (firstCheck.isEmpty() && !checkOf(second.get()).isEmpty())
    fuzzFailure(type + ": settings that passed their check fail it once saved: " +
                checkOf(second.get()) + "\n" + saved);
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
