/*
 * Small formatting helpers that turn texts, counts, times and memory sizes into what the report
 * displays.
 */
#include "cli/report/ReportText.h"

QString html(const QString& text) {
  return text.toHtmlEscaped();
}

QString grouped(std::uint64_t number) {
  QString digits = QString::number(number);
  // Works from the right, so earlier insertions don't shift later positions: 1234567 gets commas
  // at 4 and then at 1.
  for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ',');
  return digits;
}

QString duration(double seconds) {
  if (seconds < 0.0) seconds = 0.0;
  if (seconds < 1.0) return QString("%1 ms").arg(seconds * 1000.0, 0, 'f', seconds < 0.01 ? 2 : 1);
  if (seconds < 60.0) return QString("%1 s").arg(seconds, 0, 'f', 2);
  // 125 s gives 2 whole minutes and a rest of 5.0 s.
  const int minutes = static_cast<int>(seconds / 60.0);
  return QString("%1 min %2 s").arg(minutes).arg(seconds - minutes * 60.0, 0, 'f', 1);
}

QString memorySize(long kib) {
  if (kib < 1024) return QString("%1 KiB").arg(kib);
  if (kib < 1024L * 1024) return QString("%1 MiB").arg(kib / 1024.0, 0, 'f', 1);
  return QString("%1 GiB").arg(kib / (1024.0 * 1024.0), 0, 'f', 2);
}
