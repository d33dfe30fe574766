// Every input of the fuzz corpus (tests/fuzz/corpus/<target>/), seeds and the inputs that once
// found a fault, replayed through its target in the ordinary builds: a fault found again ends
// the test binary (a sanitizer report, or the target's own message).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {
inline void PrintTo(const FuzzTarget& target, std::ostream* os) {
  *os << target.name;
}
}  // namespace kestrilo_fuzz

namespace {

using kestrilo_fuzz::FuzzTarget;
using kestrilo_fuzz::kFuzzTargets;

class CorpusReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplay, EveryInputRunsCleanly) {
  const FuzzTarget& target = GetParam();
  QDir dir(QString(KESTRILO_SOURCE_DIR) + "/tests/fuzz/corpus/" + target.name);
  const QStringList files = dir.entryList(QDir::Files, QDir::Name);
  EXPECT_FALSE(files.isEmpty()) << "no corpus for " << target.name;
  for (const QString& name : files) {
    SCOPED_TRACE(name.toStdString());
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                         static_cast<std::size_t>(bytes.size())),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kFuzzTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
