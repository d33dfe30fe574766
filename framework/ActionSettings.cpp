/*
 * Turns XML attributes and child elements into typed settings. The numeric, flag and character
 * readers share one sequence: fetch the raw text, convert it with the default as fallback, and
 * hand both to a common warning when the conversion reports failure. A bad value thus does not
 * stop construction; it costs a log line and, with an owner, sets its warning flag.
 */
#include "framework/ActionSettings.h"

#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/api/NumberText.h"

ActionSettings::ActionSettings(const XMLNode& node, ActionItem* owner)
    : node_(node), owner_(owner) {}

void ActionSettings::warnBadValue(const char* name, const QString& value,
                                  const QString& def) const {
  // All four texts go into one arg() call, so a '%1' inside the user's own value is not taken for
  // a placeholder.
  QString message = QString(
                        "WARNING: %1: attribute '%2' has the value '%3', which is not valid; "
                        "the default '%4' is used.\n")
                        .arg(describeElement(node_), QString::fromLatin1(name), value, def);
  if (owner_) {
    logWarning(owner_, message);
  } else {
    MainUI::addLog(2, message);
  }
}

QString ActionSettings::text(const char* name, const QString& def) const {
  return xmltoa(node_.getAttribute(name), def);
}

int ActionSettings::integer(const char* name, int def) const {
  QString value = node_.getAttribute(name);
  // ok separates the two ways to end up with def: an absent attribute leaves it true and is
  // silent, a bad value clears it and is reported.
  bool ok = true;
  int v = xmltoi(value, def, &ok);
  if (!ok) warnBadValue(name, value, QString::number(def));
  return v;
}

long long ActionSettings::wideInteger(const char* name, long long def) const {
  QString value = node_.getAttribute(name);
  bool ok = true;
  long long v = xmltol(value, def, &ok);
  if (!ok) warnBadValue(name, value, QString::number(def));
  return v;
}

char ActionSettings::flag(const char* name, char def) const {
  QString value = node_.getAttribute(name);
  bool ok = true;
  char v = xmltob(value, def, &ok);
  // The default is shown as 1 or 0, the form the element uses, whatever non-zero char def holds.
  if (!ok) warnBadValue(name, value, QString::number(def ? 1 : 0));
  return v ? 1 : 0;
}

double ActionSettings::real(const char* name, double def) const {
  QString value = node_.getAttribute(name);
  bool ok = true;
  double v = xmltof(value, def, &ok);
  if (!ok) warnBadValue(name, value, kestrilo::shortestDoubleText(def));
  return v;
}

char ActionSettings::character(const char* name, char def) const {
  QString value = node_.getAttribute(name);
  bool ok = true;
  char v = xmltoc(value, def, &ok);
  if (!ok) warnBadValue(name, value, QString(QChar::fromLatin1(def)));
  return v;
}

QStringList ActionSettings::textList(const char* child) const {
  return fromXMLSL(node_.getChildNode(QString::fromLatin1(child)));
}

QVector<QString> ActionSettings::textVector(const char* child) const {
  return fromXMLSV(node_.getChildNode(QString::fromLatin1(child)));
}

QString ActionSettings::childText(const char* child) const {
  return fromXMLS(node_.getChildNode(QString::fromLatin1(child)));
}

QString describeElement(const XMLNode& node) {
  // Read through the attribute list: looking "id" up would mark it read.
  QString id;
  // The loop runs on after a match, so the last id in the list would win.
  for (int i = 0; i < node.nAttribute(); ++i)
    if (node.getAttributeName(i) == "id") id = node.getAttributeValue(i);
  if (id.isEmpty()) return QString("<%1>").arg(node.getName());
  return QString("<%1 id='%2'>").arg(node.getName(), id);
}
