#pragma once
// CsvRowFormat: the UTF-8 text of rows as CsvWriter writes them (the field forms of
// host/csv/CsvWriter.h), appended to a growing buffer. It holds no file and no state that a
// row changes, so copies of one format may write different rows on different threads.

#include <QString>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/Status.h"
#include "host/api/MetaInfo.h"

namespace kestrilo::csv {

// Bytes appended at `used`; the vector only grows, so that a buffer used again allocates
// nothing.
struct CsvBytes {
  std::vector<char> data;
  std::size_t used = 0;
  // Room for n more bytes at data() + used.
  char* reserve(std::size_t n) {
    if (used + n > data.size()) data.resize(std::max(used + n, 2 * data.size()));
    return data.data() + used;
  }
};

class CsvRowFormat {
 public:
  // `path` names the file in messages. REQUIRES: an ASCII separator other than a quote, CR
  // and LF.
  void init(char separator, const QString& path);
  void setTypes(const RowMeta& meta);
  int columnCount() const { return static_cast<int>(types_.size()); }

  // The header line: the names, quoted where they need it.
  void appendHeader(const RowMeta& meta, CsvBytes* out) const;
  // One row, one pointer per column of setTypes' description; `rowNumber` (1-based) names it
  // in an error, when nothing is appended.
  Status appendRow(const char* const* values, std::int64_t rowNumber, CsvBytes* out) const;

 private:
  void appendName(const QString& name, CsvBytes* out) const;
  // Writes one U value at `out`, which has room for 3 bytes per code unit and 2 more;
  // returns the bytes written, -1 for an unpaired surrogate.
  int putText(char* out, const char* value) const;
  int putTextSlow(char* out, const char* units, int len) const;

  QString path_;
  char separator_ = ',';
  bool special_[128] = {};
  std::vector<char> types_;
};

}  // namespace kestrilo::csv
