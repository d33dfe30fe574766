#pragma once
// Writers for an action's own attributes in save(): each is " name='value'", the value
// escaped with the pack's xmlTool, integers in decimal and flags as 0 or 1. The *Unless
// forms write nothing when the value equals the attribute's default. Call after saveAI and
// before ending the element; xmlTool.freeBuffer() once the element is written.

#include <QString>

#include "framework/PackGlobals.h"
#include "host/api/SaveStream.h"

inline void writeAttribute(SaveStream& out, const char* name, const QString& value) {
  out << " " << name << "='" << xmlTool.toXML(value) << "'";
}
inline void writeAttribute(SaveStream& out, const char* name, int value) {
  out << " " << name << "='" << value << "'";
}
inline void writeFlag(SaveStream& out, const char* name, char value) {
  out << " " << name << "='" << (value ? "1" : "0") << "'";
}

inline void writeAttributeUnless(SaveStream& out, const char* name, const QString& value,
                                 const QString& def) {
  if (value != def) writeAttribute(out, name, value);
}
inline void writeAttributeUnless(SaveStream& out, const char* name, int value, int def) {
  if (value != def) writeAttribute(out, name, value);
}
inline void writeFlagUnless(SaveStream& out, const char* name, char value, char def) {
  if ((value != 0) != (def != 0)) writeFlag(out, name, value);
}
