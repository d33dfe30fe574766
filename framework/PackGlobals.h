#pragma once
// Module-wide objects of the action pack, created when the module loads.

#include <QString>

#include "host/api/XMLNode.h"

// The one escaping tool every action's save uses.
extern ToXMLStringTool xmlTool;
// A one-character text holding U+0000, stored where a key value is null.
extern const QString kNullKeyText;
// The F null value (all 64 bits set) as a double.
extern const double kPackNullDouble;
