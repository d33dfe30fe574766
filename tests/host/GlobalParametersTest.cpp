/*
 * Pins down how variable references in text and file paths are replaced by the values set on a
 * GlobalParameters object. The fixture sets one group of variables before each test, and tables of
 * input and expected output go through expandVariables and expandFilePath. A path is expanded
 * first and then, if still relative, resolved against the folder of documentPath, so that field
 * has to be set before the call. Undefined names stay in the text and are handed back through an
 * optional list. A last test checks a freshly made object.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "host/api/GlobalParameters.h"

namespace {

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gp_.setVariable("A", "1");
    gp_.setVariable("B", "two");
    gp_.setVariable("EMPTY", "");
    gp_.setVariable("SELF", "${A}");  // a value is never expanded again
    gp_.setVariable("DIR", "/srv/in");
    gp_.setVariable("REL", "sub/dir");
  }
  GlobalParameters gp_;
};

TEST_F(ExpandTest, Variables) {
  // A doubled dollar escapes a reference and loses one dollar: $${A}${A} gives ${A}1, while $$
  // alone stays. An unclosed ${A and an empty ${} are plain text and are not reported as unknown.
  struct {
    const char* in;
    const char* out;
    QStringList unknown;
  } cases[] = {
      {"", "", {}},
      {"no variables", "no variables", {}},
      {"${A}", "1", {}},
      {"x${A}y", "x1y", {}},
      {"${A}${B}", "1two", {}},
      {"${A}-${A}", "1-1", {}},
      {"[${EMPTY}]", "[]", {}},
      {"${SELF}", "${A}", {}},
      {"${NOPE}", "${NOPE}", {"NOPE"}},
      {"${NOPE}/${NOPE}/${OTHER}", "${NOPE}/${NOPE}/${OTHER}", {"NOPE", "OTHER"}},
      {"$${A}", "${A}", {}},
      {"$${A}${A}", "${A}1", {}},
      {"cost: $5", "cost: $5", {}},
      {"$", "$", {}},
      {"$$", "$$", {}},
      {"${", "${", {}},
      {"a${A", "a${A", {}},
      {"${A}${", "1${", {}},
      {"${}", "${}", {}},
      {"{A}", "{A}", {}},
      {"${a}", "${a}", {"a"}},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    QStringList unknown;
    EXPECT_EQ(expandVariables(c.in, &gp_, &unknown), c.out);
    EXPECT_EQ(unknown, c.unknown);
    EXPECT_EQ(expandVariables(c.in, &gp_, nullptr), c.out);
  }
}

TEST_F(ExpandTest, UnknownAlreadyListedIsNotRepeated) {
  // The caller's list is added to, not cleared: NOPE is already there, so X alone is appended.
  QStringList unknown{"NOPE"};
  expandVariables("${NOPE}${X}", &gp_, &unknown);
  EXPECT_EQ(unknown, (QStringList{"NOPE", "X"}));
}

TEST_F(ExpandTest, WithoutParameters) {
  QStringList unknown;
  EXPECT_EQ(expandVariables("x${A}", nullptr, &unknown), "x${A}");
  EXPECT_EQ(unknown, QStringList{"A"});
  EXPECT_EQ(expandFilePath("rel/x", nullptr, nullptr), "rel/x");
}

TEST_F(ExpandTest, FilePaths) {
  gp_.documentPath = "/data/graphs/g.xml";
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"in.csv", "/data/graphs/in.csv"},
      {"./in.csv", "/data/graphs/in.csv"},
      {"../raw/in.csv", "/data/raw/in.csv"},
      {"/abs/in.csv", "/abs/in.csv"},
      {"${DIR}/in.csv", "/srv/in/in.csv"},
      {"${REL}/in.csv", "/data/graphs/sub/dir/in.csv"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expandFilePath(c.in, &gp_, nullptr), c.out);
  }
  QStringList unknown;
  // An unknown name does not stop the resolving: the unexpanded text has no leading slash, so it
  // counts as relative.
  EXPECT_EQ(expandFilePath("${NOPE}/x", &gp_, &unknown), "/data/graphs/${NOPE}/x");
  EXPECT_EQ(unknown, QStringList{"NOPE"});
}

TEST_F(ExpandTest, RelativeDocumentPathResolvesAgainstWorkingDirectory) {
  gp_.documentPath = "graphs/g.xml";
  EXPECT_EQ(expandFilePath("in.csv", &gp_, nullptr),
            QDir::cleanPath(QDir::currentPath() + "/graphs/in.csv"));
  // Without a document path there is no folder to resolve against, and the name stays relative.
  gp_.documentPath.clear();
  EXPECT_EQ(expandFilePath("in.csv", &gp_, nullptr), "in.csv");
}

TEST(GlobalParametersTest, RunStateStartsGoing) {
  GlobalParameters gp;
  EXPECT_EQ(gp.runState(), kRunGoing);
  gp.runContext()->runState = kRunAborted;
  EXPECT_EQ(gp.runState(), kRunAborted);
  EXPECT_EQ(gp.documentVersion, 0.0);
  EXPECT_TRUE(gp.contractFile.isEmpty());
}

}  // namespace
