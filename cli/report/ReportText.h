#pragma once
// How the run report writes numbers and texts into its HTML.

#include <QString>
#include <cstdint>

// `text` with &, <, > and " escaped, for element content and double-quoted attributes.
QString html(const QString& text);
// 1234567 as "1,234,567".
QString grouped(std::uint64_t number);
// A duration: "0.8 ms", "12.3 ms", "1.23 s", "2 min 5.0 s".
QString duration(double seconds);
// A memory size from KiB: "512 KiB", "12.3 MiB", "1.50 GiB".
QString memorySize(long kib);
