/*
 * Builds a small box from XML text and checks the values its constructor reads through
 * ActionSettings, the warnings logged meanwhile and the box's own warning flag. The helper build()
 * gives the construction a log label of its own and returns the entries under that label, because
 * the log sink is shared. Reading an attribute also marks it as read, so the check for unread
 * attributes gives a meaningful answer only after the box has been constructed.
 */
#include <gtest/gtest.h>

#include "framework/ActionSettings.h"
#include "host/api/ActionItem.h"
#include "host/api/MainUI.h"
#include "host/graph/Graph.h"

namespace {

// A box whose settings are one of each kind.
class Probe : public ActionItem {
 public:
  // All settings are read during construction, while the caller's log label is in force. The
  // scalar defaults differ from zero and from empty, so a default can be told from a value that
  // was never set. The element cols is read twice, to compare the list and vector forms.
  Probe(XMLNode node, GlobalParameters* gp) : ActionItem(node, gp) {
    ActionSettings s(node_, this);
    name = s.text("name", "dflt");
    count = s.integer("count", 7);
    big = s.wideInteger("big", 5000000000LL);
    on = s.flag("on", 1);
    ratio = s.real("ratio", 0.5);
    mark = s.character("mark", 'Z');
    list = s.textList("cols");
    vector = s.textVector("cols");
    note = s.childText("note");
  }
  const char* getTypeName() override { return "Probe"; }
  // The tests look at construction alone, so the rest of the interface is filled with the least
  // that compiles.
  void save(SaveStream&, QString) override {}
  bool initCompute() override { return false; }
  bool endCompute() override { return false; }
  void resetCompute() override {}
  ActionItem* newInstance(XMLNode node, GlobalParameters* gp, void*) override {
    return new Probe(node, gp);
  }

  QString name;
  int count;
  long long big;
  char on;
  double ratio;
  char mark;
  QStringList list;
  QVector<QString> vector;
  QString note;
};

// Builds a Probe from element text; *log gets what its construction (and the unread check,
// when asked) logged.
std::unique_ptr<Probe> build(const QString& xml, std::vector<LogEntry>* log,
                             bool checkUnread = false) {
  // Entries of earlier builds remain in the sink; a new number for each call keeps them out of
  // this call's result.
  static int counter = 0;
  QString label = QString("settings-test#%1").arg(++counter);
  XmlParseError error;
  XMLNode node = XMLNode::parseString(xml, &error);
  EXPECT_FALSE(node.isEmpty()) << error.message.toStdString();
  std::unique_ptr<Probe> probe;
  {
    LogScope scope(label);
    probe = std::make_unique<Probe>(node, nullptr);
    // This has to follow the construction: before it, name, count and the other settings would
    // still count as unread and be reported.
    if (checkUnread) warnUnreadAttributes(node, probe->boxId, node.getName(), node.lineNumber());
  }
  // Clearing first lets a caller pass the same vector again.
  log->clear();
  for (const LogEntry& e : LogSink::instance().entries())
    if (e.box == label) log->push_back(e);
  return probe;
}

// An absent attribute is no mistake: the default applies without a log entry and without the
// warning flag.
TEST(ActionSettingsTest, AbsentAttributesTakeTheirDefaults) {
  std::vector<LogEntry> log;
  auto p = build("<Probe/>", &log);
  EXPECT_EQ(p->name, "dflt");
  EXPECT_EQ(p->count, 7);
  EXPECT_EQ(p->big, 5000000000LL);
  EXPECT_EQ(p->on, 1);
  EXPECT_EQ(p->ratio, 0.5);
  EXPECT_EQ(p->mark, 'Z');
  EXPECT_TRUE(p->list.isEmpty());
  EXPECT_TRUE(p->vector.isEmpty());
  EXPECT_TRUE(p->note.isEmpty());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(p->hasWarning, 0);
}

// A leading blank before a number is accepted, an empty list item keeps its place in the list, and
// entities arrive decoded. The value for big does not fit in 32 bits, so a narrower read would
// show.
TEST(ActionSettingsTest, GoodValuesAreRead) {
  std::vector<LogEntry> log;
  auto p = build(
      "<Probe name='' count=' -3' big='-9000000000' on='0' ratio='1e-3' mark='Q'>"
      "<cols><i>a</i><i/><i>&lt;b&gt;</i></cols><note>n &amp; m</note></Probe>",
      &log);
  EXPECT_TRUE(p->name.isEmpty());  // written empty is a value, not the default
  EXPECT_FALSE(p->name.isNull());
  EXPECT_EQ(p->count, -3);
  EXPECT_EQ(p->big, -9000000000LL);
  EXPECT_EQ(p->on, 0);
  EXPECT_EQ(p->ratio, 1e-3);
  EXPECT_EQ(p->mark, 'Q');
  EXPECT_EQ(p->list, (QStringList{"a", "", "<b>"}));
  EXPECT_EQ(p->vector, (QVector<QString>{"a", "", "<b>"}));
  EXPECT_EQ(p->note, "n & m");
  EXPECT_TRUE(log.empty());
}

// Each case has one bad value, which must fall back to its default with exactly one warning. An
// empty text is bad for a number or a character, unlike for the text setting name. The warning
// quotes the element, with its id when it has one.
TEST(ActionSettingsTest, BadValueTakesDefaultAndWarns) {
  struct Case {
    const char* xml;
    const char* attribute;
    const char* element;
  } cases[] = {
      {"<Probe id='box1' count='12x'/>", "count", "<Probe id='box1'>"},
      {"<Probe count=''/>", "count", "<Probe>"},
      {"<Probe big='1.5'/>", "big", "<Probe>"},
      {"<Probe id='b' on='maybe'/>", "on", "<Probe id='b'>"},
      {"<Probe ratio='abc'/>", "ratio", "<Probe>"},
      {"<Probe mark=''/>", "mark", "<Probe>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::vector<LogEntry> log;
    auto p = build(c.xml, &log);
    EXPECT_EQ(p->count, 7);
    EXPECT_EQ(p->big, 5000000000LL);
    EXPECT_EQ(p->on, 1);
    EXPECT_EQ(p->ratio, 0.5);
    EXPECT_EQ(p->mark, 'Z');
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 2);
    EXPECT_TRUE(log[0].text.contains(c.element)) << log[0].text.toStdString();
    EXPECT_TRUE(log[0].text.contains(QString("'%1'").arg(c.attribute)))
        << log[0].text.toStdString();
    EXPECT_TRUE(log[0].text.endsWith("\n"));
    EXPECT_EQ(p->hasWarning, 1);
  }
}

// The attributes id, in, parallel, partition and version are accepted although the constructor of
// Probe does not ask for them. Two others are reported, in the order written: a misspelled one,
// and Name, which differs from the setting name by its capital letter.
TEST(ActionSettingsTest, UnreadAttributesAreReportedOnce) {
  std::vector<LogEntry> log;
  auto p = build(
      "<Probe id='run' in='src' parallel='2' partition='p' version='2.08' count='1' "
      "colPartiton='region' Name='x'/>",
      &log, true);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, 2);
  EXPECT_EQ(log[0].text,
            "WARNING: box 'run' (Probe, line 1): attribute 'colPartiton' is not a setting of "
            "Probe; it is ignored.\n");
  EXPECT_EQ(log[1].text,
            "WARNING: box 'run' (Probe, line 1): attribute 'Name' is not a setting of Probe; it "
            "is ignored.\n");
  // The loader's check only warns: the box's own warning flag stays for its run.
  EXPECT_EQ(p->hasWarning, 0);
  EXPECT_EQ(p->boxParallel, 2);
}

TEST(ActionSettingsTest, EverythingReadMeansNoWarning) {
  std::vector<LogEntry> log;
  auto p = build("<Probe id='a' in='b' name='n' count='2' on='1'/>", &log, true);
  EXPECT_TRUE(log.empty());
  // Asking again gives 0, the result for an element with nothing left unread.
  EXPECT_EQ(warnUnreadAttributes(p->node(), p->boxId, "Probe", 1), 0);
}

// Warnings quote an element through describeElement(). If that counted as reading the id, writing
// a message would change what the unread check finds later.
TEST(ActionSettingsTest, DescribeElementDoesNotMarkTheIdRead) {
  XmlParseError error;
  XMLNode node = XMLNode::parseString("<Probe id='x'/>", &error);
  EXPECT_EQ(describeElement(node), "<Probe id='x'>");
  EXPECT_EQ(node.unreadAttributes(), QStringList{"id"});
}

}  // namespace
