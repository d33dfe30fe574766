/*
 * Turns attribute texts into values and words the problems a user sees. flag and number hand a
 * text that does not convert to note, and still return a usable value. checkFileSetting keeps no
 * state and judges a file name against the graph's variables.
 */
#include "host/boxes/BoxSettings.h"

#include <QStringList>
#include <climits>

#include "host/api/GlobalParameters.h"

void BoxSettings::note(const QString& message) {
  if (problem_.isOk()) problem_ = Status::error(message);
}

QString BoxSettings::text(const char* name, const QString& def) {
  return xmltoa(node_.getAttribute(name), def);
}

char BoxSettings::flag(const char* name, char def) {
  const QString value = node_.getAttribute(name);
  bool ok = true;
  const char v = xmltob(value, def, &ok);
  if (!ok) note(QString("'%1' must be 0 or 1, not '%2'").arg(QString::fromLatin1(name), value));
  return v;
}

int BoxSettings::number(const char* name, int def, int min, int max) {
  const QString value = node_.getAttribute(name);
  bool ok = true;
  const int v = xmltoi(value, def, &ok);
  // `def` must itself lie within min..max, since an absent attribute is checked too. With 0..256,
  // '300' is noted and gives `def`.
  if (!ok || v < min || v > max) {
    const QString range =
        min == INT_MIN && max == INT_MAX ? QString() : QString(" from %1 to %2").arg(min).arg(max);
    note(QString("'%1' must be a whole number%2, not '%3'")
             .arg(QString::fromLatin1(name), range, value));
    return def;
  }
  return v;
}

Status checkFileSetting(const QString& attribute, const QString& value,
                        const GlobalParameters* globals) {
  if (value.trimmed().isEmpty())
    return Status::error(QString("no file is set (the '%1' attribute)").arg(attribute));
  QStringList unknown;
  // Expanded only to collect the undefined names; the path itself is dropped.
  expandFilePath(value, globals, &unknown);
  if (!unknown.isEmpty())
    return Status::error(
        QString("'%1' uses the variable%2 %3, not defined (a <Var> of the graph "
                "or -D NAME=VALUE)")
            .arg(attribute, unknown.size() > 1 ? "s" : "", "'" + unknown.join("', '") + "'"));
  return Status::ok();
}
