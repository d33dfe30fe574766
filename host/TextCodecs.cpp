/*
 * Looks up Qt text codecs by name, one lookup at a time.
 */
#include "host/api/TextCodecs.h"

#include <QTextCodec>
#include <mutex>

QTextCodec* textCodecNamed(const QByteArray& name) {
  static std::mutex lookups;
  std::lock_guard<std::mutex> lock(lookups);
  return QTextCodec::codecForName(name);
}
