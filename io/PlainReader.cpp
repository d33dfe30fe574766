// The plain kind: the file's own bytes.

#include "io/PlainFile.h"
#include "io/SourceReader.h"

namespace kestrilo::io {

namespace {

class PlainReader : public SourceReader {
 public:
  bool open(const QString& path, QString* error) { return file_.open(path, error); }

  std::int64_t read(char* buffer, std::size_t n, QString* error) override {
    return file_.read(buffer, n, error);
  }
  bool seek(std::int64_t position, QString* error) override {
    if (!file_.isRegular()) {
      *error = QString("%1: cannot seek in a file that is not a regular file").arg(file_.path());
      return false;
    }
    return file_.seek(position, error);
  }
  double progress(std::int64_t, double totalSize) const override {
    return totalSize > 0 ? static_cast<double>(file_.position()) / totalSize : 0.0;
  }

 private:
  PlainFile file_;
};

}  // namespace

std::unique_ptr<SourceReader> openPlainReader(const QString& path, QString* error) {
  auto reader = std::make_unique<PlainReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

}  // namespace kestrilo::io
