// actions: the catalogue of boxes this engine can build.

#include <cstdio>

#include "cli/Commands.h"
#include "host/ActionLibrary.h"
#include "host/api/ActionItem.h"

namespace {
const char kActionsHelp[] =
    "Usage: kestrilo actions\n"
    "Lists every box type: catalogue index ('-' for the engine's own boxes), type name, and\n"
    "the input and output pins of a box built with default settings.\n";
}  // namespace

// Any argument ends the loop on its first pass, either with the help text or with a usage error,
// so the listing runs only when there are none.
int actionsCommand(const QStringList& args) {
  for (const QString& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kActionsHelp, stdout);
      return kExitOk;
    }
    return usageError(QString("unexpected argument '%1'").arg(a), "actions");
  }
  // The listener goes in before the library is loaded, so that messages logged during loading are
  // printed.
  printLogOnStderr();
  ActionLibrary library;
  loadActions(&library);
  QString text = QString("%1  %2  %3  %4\n").arg("index", 5).arg("type", -22).arg("in").arg("out");
  for (const ActionLibrary::Entry& e : library.entries()) {
    QString index = e.index < 0 ? QString("-") : QString::number(e.index);
    // Negative widths align left. The widths 2 and 3 match the lengths of the headings "in" and
    // "out", which keeps the columns lined up.
    text += QString("%1  %2  %3  %4\n")
                .arg(index, 5)
                .arg(e.typeName, -22)
                .arg(e.prototype->inputPinCount, 2)
                .arg(e.prototype->outputPinCount, 3);
  }
  QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
  return kExitOk;
}
