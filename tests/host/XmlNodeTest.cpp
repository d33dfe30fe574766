/*
 * Parses XML from strings and files, looks up attributes, children and text, converts attribute
 * text to numbers and flags, and writes texts and lists through SaveStream. The round-trip tests
 * send one table of awkward texts through the writer, parse the output and expect the same units
 * back. A missing thing reads as a null QString or an empty node, so lookups can be chained
 * without a check in between. Some tests reuse one error or ok variable and rely on each call to
 * set it anew.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <thread>

#include "host/api/SaveStream.h"
#include "host/api/XMLNode.h"

namespace {

// For documents that must be well-formed. A parse error is recorded with the parser's message, but
// the empty node is still returned and the caller runs on: ASSERT cannot be used in a function
// that returns a value.
XMLNode parse(const QString& text) {
  XmlParseError error;
  XMLNode node = XMLNode::parseString(text, &error);
  EXPECT_FALSE(node.isEmpty()) << error.message.toStdString();
  return node;
}

// --- broken documents

TEST(XmlNodeTest, MalformedDocumentsReportLineAndColumn) {
  struct {
    const char* label;
    QString text;
    int line;
  } cases[] = {
      {"empty document", "", 1},
      {"blanks only", "  \n  ", 2},
      {"unclosed tag", "<a>\n<b>\n</a>", 3},
      {"never closed", "<a><b/>", 1},
      {"bad attribute quoting", "<a x='1\"/>", 1},
      {"unquoted attribute", "<a\n x=1/>", 2},
      {"two roots", "<a/>\n<b/>", 2},
      {"garbage after root", "<a/>\nxx", 2},
      {"invalid character", QString("<a>\nx") + QChar(1) + "</a>", 2},
      {"invalid reference", "<a>&#x1;</a>", 1},
      {"undeclared entity", "<a>\n\n&nope;</a>", 3},
      {"repeated attribute", "<a x='1' x='2'/>", 1},
      {"lt in attribute", "<a x='<'/>", 1},
      {"text only", "hello", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlParseError error;
    XMLNode node = XMLNode::parseString(c.text, &error);
    EXPECT_TRUE(node.isEmpty());
    EXPECT_EQ(error.line, c.line);
    EXPECT_GE(error.column, 0);
    // The message opens with the same numbers as the two fields, so they cannot drift apart.
    EXPECT_TRUE(
        error.message.startsWith(QString("line %1, column %2: ").arg(c.line).arg(error.column)))
        << error.message.toStdString();
    EXPECT_GT(error.message.size(), 20);
    XMLNode quiet = XMLNode::parseString(c.text, nullptr);  // no error wanted: no crash
    EXPECT_TRUE(quiet.isEmpty());
  }
}

TEST(XmlNodeTest, FileErrorsNameTheFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QString path = dir.filePath("graph.xml");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("<?xml version='1.0' encoding='UTF-8'?>\n<a>\n<b></c>\n</a>\n");
  // Closing flushes the text to disk before the parser opens the file by its path.
  f.close();
  XmlParseError error;
  EXPECT_TRUE(XMLNode::parseFile(path, &error).isEmpty());
  EXPECT_TRUE(error.message.startsWith(path + ": line 3, column ")) << error.message.toStdString();
  EXPECT_EQ(error.line, 3);

  XMLNode::parseFile(dir.filePath("missing.xml"), &error);
  EXPECT_TRUE(error.message.startsWith(dir.filePath("missing.xml") + ": cannot open"));
}

TEST(XmlNodeTest, FileHonoursDeclaredEncoding) {
  QTemporaryDir dir;
  QString path = dir.filePath("latin1.xml");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Puts the single byte 0xE9 into the file. That is U+00E9 in ISO-8859-1 but malformed as UTF-8
  // when a quote follows, so the right value shows that the declaration was followed.
  f.write("<?xml version='1.0' encoding='ISO-8859-1'?><a v='\xe9'/>");
  f.close();
  XmlParseError error;
  XMLNode a = XMLNode::parseFile(path, &error);
  ASSERT_FALSE(a.isEmpty()) << error.message.toStdString();
  EXPECT_EQ(a.getAttribute("v"), QString(QChar(0xE9)));
}

TEST(XmlNodeTest, NestedEntitiesCannotBlowUp) {
  // Each entity repeats the one below it ten times, so l1 is ten copies of l0 and l9 would be 10^9
  // copies of 15 characters. The parser has to give up during the expansion, not after it.
  QString doc = "<?xml version='1.0'?><!DOCTYPE z [<!ENTITY l0 'lollollollollol'>";
  for (int i = 1; i <= 9; ++i)
    doc += QString("<!ENTITY l%1 '%2'>").arg(i).arg(QString("&l%1;").arg(i - 1).repeated(10));
  struct {
    const char* label;
    QString body;
  } cases[] = {{"text", "<z>&l9;</z>"}, {"attribute", "<z a='&l9;'/>"}};
  // Entities can be expanded in content and in attribute values, so the limit is checked in both
  // places.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlParseError error;
    EXPECT_TRUE(XMLNode::parseString(doc + "]>" + c.body, &error).isEmpty());
    EXPECT_TRUE(error.message.contains("expansion limit")) << error.message.toStdString();
  }
  // A small internal entity still works.
  XMLNode ok = parse("<!DOCTYPE z [<!ENTITY e 'hi'>]><z a='&e;'>&e;!</z>");
  EXPECT_EQ(ok.getAttribute("a"), "hi");
  EXPECT_EQ(ok.getText(), "hi!");
}

TEST(XmlNodeTest, ExternalEntitiesAreNeverRead) {
  struct {
    const char* label;
    QString text;
  } cases[] = {
      {"in text", "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>\n<a>[&x;]</a>"},
      {"in attribute", "<!DOCTYPE a [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>\n<a v='&x;'/>"},
      {"public", "<!DOCTYPE a [<!ENTITY x PUBLIC 'id' 'http://example.com/x'>]>\n<a/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlParseError error;
    EXPECT_TRUE(XMLNode::parseString(c.text, &error).isEmpty());
    EXPECT_EQ(error.line, 1);
    EXPECT_TRUE(error.message.contains("external entity 'x' is not read"))
        << error.message.toStdString();
  }
}

// --- reading

TEST(XmlNodeTest, Attributes) {
  XMLNode a = parse("<a x='1' empty='' sp=' two words ' q=\"it's\"/>");
  EXPECT_EQ(a.getName(), "a");
  EXPECT_EQ(a.nAttribute(), 4);
  // Starts at a number that none of the lookups gives, so the 0 below must have come from the
  // call.
  int index = 99;
  EXPECT_EQ(a.getAttribute("x", &index), "1");
  EXPECT_EQ(index, 0);
  QString empty = a.getAttribute("empty", &index);
  EXPECT_FALSE(empty.isNull());
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(a.getAttribute("missing", &index).isNull());
  // A miss sets the index to -1 and does not leave the 1 of the lookup before.
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(a.getAttribute("X").isNull());  // names are case-sensitive
  EXPECT_EQ(a.getAttribute(QString("sp")), " two words ");
  EXPECT_EQ(a.getAttribute("q"), "it's");
  EXPECT_EQ(a.getAttributeName(3), "q");
  EXPECT_EQ(a.getAttributeValue(3), "it's");
  EXPECT_TRUE(a.getAttributeName(4).isNull());
  // Written by hand, line breaks and tabs in a value become blanks; references keep them.
  EXPECT_EQ(parse("<a v='x\r\ny\tz\nw'/>").getAttribute("v"), "x y z w");
  // XML first folds a written \r\n into one line break and then turns that into one blank, hence
  // the single blank between x and y above. Character references pass by both steps, so both
  // characters survive.
  EXPECT_EQ(parse("<a v='x&#13;&#10;y'/>").getAttribute("v"), "x\r\ny");
}

TEST(XmlNodeTest, EmptyNodeAnswersEverything) {
  XMLNode e = XMLNode::emptyNode();
  EXPECT_TRUE(e.isEmpty());
  EXPECT_TRUE(e.getName().isNull());
  EXPECT_TRUE(e.getAttribute("x").isNull());
  EXPECT_EQ(e.nAttribute(), 0);
  EXPECT_TRUE(e.getAttributeName(0).isNull());
  EXPECT_TRUE(e.getAttributeValue(0).isNull());
  EXPECT_TRUE(e.unreadAttributes().isEmpty());
  EXPECT_EQ(e.nChildNode(), 0);
  EXPECT_EQ(e.nChildNode("i"), 0);
  EXPECT_TRUE(e.getChildNode(0).isEmpty());
  // A miss leaves the index alone, so a loop over the children of an empty node ends at once with
  // i still 0.
  int i = 0;
  EXPECT_TRUE(e.getChildNode("i", &i).isEmpty());
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(e.getText().isNull());
  EXPECT_TRUE(fromXMLSL(e).isEmpty());
  EXPECT_TRUE(fromXMLS(e).isNull());
}

TEST(XmlNodeTest, UnreadAttributes) {
  XMLNode a = parse("<a one='1' two='2' three='3'/>");
  // Names come in document order, and asking for the list marks nothing as read: one and three are
  // still in it further down.
  EXPECT_EQ(a.unreadAttributes(), (QStringList{"one", "two", "three"}));
  // A lookup by name marks that attribute as read; the one for an absent name changes nothing.
  a.getAttribute("two");
  a.getAttribute("absent");
  EXPECT_EQ(a.unreadAttributes(), (QStringList{"one", "three"}));
  XMLNode copy = a;  // copies share what was read
  copy.getAttribute("one");
  EXPECT_EQ(a.unreadAttributes(), QStringList{"three"});
}

// Each thread has its own copy of the node, but copies share the marks of what was read.
// getAttribute therefore writes shared state even though it looks like a plain read, and four
// threads do so at once.
TEST(XmlNodeTest, ConcurrentReadsOfOneNode) {
  XMLNode a = parse("<a x='1' y='2'/>");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([a] {
      for (int n = 0; n < 2000; ++n) {
        EXPECT_EQ(a.getAttribute(n % 2 ? "x" : "y"), n % 2 ? "1" : "2");
        // Reads the marks while other threads may be setting them; the result itself does not
        // matter here.
        a.unreadAttributes();
      }
    });
  for (auto& t : threads) t.join();
  // Checked after the joins, when no thread can change the marks any more. Odd and even n have
  // asked for x and y, so nothing is left unread.
  EXPECT_TRUE(a.unreadAttributes().isEmpty());
}

TEST(XmlNodeTest, ChildrenByNameAndIndex) {
  XMLNode root = parse("<r><i>a</i><x/><i>b</i><y><i>deep</i></y><i>c</i></r>");
  EXPECT_EQ(root.nChildNode(), 5);
  // Only direct children count, so the i inside y is left out and the answer is 3, not 4.
  EXPECT_EQ(root.nChildNode("i"), 3);
  EXPECT_EQ(root.nChildNode("z"), 0);
  EXPECT_EQ(root.getChildNode(1).getName(), "x");
  EXPECT_TRUE(root.getChildNode(5).isEmpty());
  EXPECT_TRUE(root.getChildNode(-1).isEmpty());
  EXPECT_EQ(root.getChildNode("i").getText(), "a");
  EXPECT_EQ(root.getChildNode("y").getChildNode("i").getText(), "deep");

  QStringList seen;
  // i counts children of the wanted name, not all children, and is moved past the one found: 1, 2
  // and 3 after a, b and c. The fourth call finds nothing, returns the empty node that ends the
  // loop and leaves i at 3. Starting at 1, as below, skips a and finds b.
  int i = 0;
  for (XMLNode c = root.getChildNode("i", &i); !c.isEmpty(); c = root.getChildNode("i", &i)) {
    seen.append(c.getText());
    EXPECT_EQ(i, seen.size());
  }
  EXPECT_EQ(seen, (QStringList{"a", "b", "c"}));
  EXPECT_EQ(i, 3);
  int second = 1;
  EXPECT_EQ(root.getChildNode("i", &second).getText(), "b");
  EXPECT_EQ(second, 2);
}

TEST(XmlNodeTest, TextWithEntitiesAndCdata) {
  XMLNode a = parse("<a>x &amp; &lt;&gt;&apos;&quot; &#65;&#x1F600;<![CDATA[<&]]>\r\ny<b/>z</a>");
  // Plain text, references and CDATA are joined into one string, and so is the text on both sides
  // of a child: y and z meet where <b/> stood. The written \r\n arrives as \n.
  EXPECT_EQ(a.getText(), QString::fromUtf16(u"x & <>'\" A\U0001F600<&\nyz"));
  // White space alone is text and is kept, whereas an element with nothing inside has null text.
  EXPECT_EQ(parse("<a> </a>").getText(), " ");
  EXPECT_TRUE(parse("<a></a>").getText().isNull());
  EXPECT_EQ(parse("<a>1</a>").lineNumber(), 1);
  EXPECT_EQ(parse("<a>\n\n<b/></a>").getChildNode("b").lineNumber(), 3);
}

// --- conversions

TEST(XmlNodeTest, Conversions) {
  bool ok = false;
  // A null value means absent: it gives the default and ok is true. A value that is present but
  // unreadable also gives the default, with ok false, so only ok tells the two apart.
  struct {
    const char* label;
    QString value;
    int i;
    bool iOk;
  } ints[] = {{"absent", QString(), -7, true}, {"plain", "42", 42, true},
              {"blanks", " 42 ", 42, true},    {"negative", "-3", -3, true},
              {"empty", "", -7, false},        {"word", "x", -7, false},
              {"fraction", "1.5", -7, false},  {"too big", "99999999999", -7, false},
              {"hex", "0x10", -7, false}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(xmltoi(c.value, -7, &ok), c.i);
    EXPECT_EQ(ok, c.iOk);
    EXPECT_EQ(xmltoi(c.value, -7), c.i);
  }
  // The default is 1, so the cases that expect 0 show that the text was really read. Case does not
  // matter, and 2 counts as true.
  struct {
    QString value;
    char b;
    bool ok;
  } bools[] = {{QString(), 1, true}, {"1", 1, true},     {"0", 0, true},  {"true", 1, true},
               {"FALSE", 0, true},   {"yes", 1, true},   {"no", 0, true}, {"2", 1, true},
               {"", 1, false},       {"maybe", 1, false}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.value.toStdString());
    EXPECT_EQ(xmltob(c.value, 1, &ok), c.b);
    EXPECT_EQ(ok, c.ok);
  }
  EXPECT_EQ(xmltof(QString(), 2.5, &ok), 2.5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(xmltof("1e-3", 2.5, &ok), 0.001);
  EXPECT_TRUE(ok);
  // The whole text must be a number with a decimal point, so 1,5 gives the default and neither 1
  // nor 1.5.
  EXPECT_EQ(xmltof("1,5", 2.5, &ok), 2.5);
  EXPECT_FALSE(ok);
  EXPECT_EQ(xmltof("", 2.5, &ok), 2.5);
  EXPECT_FALSE(ok);
  // This is 2^53 + 1, the first whole number that a double cannot hold; a detour through double
  // would end in 992.
  EXPECT_EQ(xmltol("9007199254740993", 0, &ok), 9007199254740993LL);
  EXPECT_TRUE(ok);
  EXPECT_EQ(xmltol("1e3", 5, &ok), 5);
  EXPECT_FALSE(ok);
  EXPECT_EQ(xmltoc(QString(), 'd', &ok), 'd');
  EXPECT_TRUE(ok);
  // Only the first character is used; what follows it is no error.
  EXPECT_EQ(xmltoc(";x", 'd', &ok), ';');
  EXPECT_TRUE(ok);
  EXPECT_EQ(xmltoc("", 'd', &ok), 'd');
  EXPECT_FALSE(ok);
  // U+00E9 would fit in eight bits but lies outside ASCII, and it is refused.
  EXPECT_EQ(xmltoc(QString(QChar(0xE9)), 'd', &ok), 'd');
  EXPECT_FALSE(ok);
  EXPECT_EQ(xmltoa(QString(), "def", &ok), "def");
  EXPECT_TRUE(ok);
  QString empty = xmltoa("", "def", &ok);
  EXPECT_TRUE(empty.isEmpty());  // present but empty is not absent
  EXPECT_FALSE(empty.isNull());
}

// --- writing and reading back

const QString kTricky[] = {
    "plain",
    "quotes ' and \" both",
    "a & b < c > d",
    "]]> and &amp; written",
    "  leading and trailing  ",
    " ",
    "line\nbreak",
    "crlf\r\nand lone\rcr",
    "\ttab\t",
    QString::fromUtf16(u"nul\0 and \x01\x1F controls", 19),
    QString::fromUtf16(u"\x7F\x80\x9F c1 controls"),
    QString::fromUtf16(u"non-BMP \U0001F600 \U00010000 \U0010FFFD"),
    QString::fromUtf16(u"lone \xD800 high, lone \xDC00 low, reversed \xDC00\xD800"),
    QString::fromUtf16(u"\xFFFE and \xFFFF"),
    QString::fromUtf16(u"marker \U0010FFFD0041 looks like an escape"),
    QString::fromUtf16(u"\u00a0no-break\u3000spaces\u00a0"),
};

TEST(XmlNodeTest, AttributeValuesRoundTrip) {
  ToXMLStringTool tool;
  for (const QString& text : kTricky) {
    SCOPED_TRACE(text.toStdString());
    XmlParseError error;
    // The same output is placed in both kinds of quotes, so the writer has to escape ' and "
    // alike.
    XMLNode a = XMLNode::parseString(
        "<a v='" + tool.toXML(text) + "' w=\"" + tool.toXML(text) + "\"/>", &error);
    ASSERT_FALSE(a.isEmpty()) << error.message.toStdString();
    EXPECT_EQ(a.getAttribute("v"), text);
    EXPECT_EQ(a.getAttribute("w"), text);
  }
  tool.freeBuffer();
  // Bare line breaks and tabs in an attribute would be read back as blanks, so they are written as
  // references. The tool must also still work after freeBuffer.
  EXPECT_EQ(tool.toXML("a\tb\nc\rd"), "a&#9;b&#10;c&#13;d");
  EXPECT_EQ(tool.toXML("<&>'\""), "&lt;&amp;&gt;&apos;&quot;");
  EXPECT_TRUE(tool.toXML(QString()).isEmpty());
}

TEST(XmlNodeTest, ListsRoundTrip) {
  QStringList list;
  for (const QString& t : kTricky) list.append(t);
  // Empty entries go both inside the list and at its end, so dropping either would change the
  // size.
  list.insert(3, "");
  list.append("");
  SaveStream out;
  toXML(out, "list", list);
  out << "\n";
  toXML(out, "vec", QVector<QString>(list.begin(), list.end()));
  XmlParseError error;
  // The stream holds two elements side by side, and a document may have only one root, hence the
  // <r> around them.
  XMLNode root = XMLNode::parseString("<r>" + out.toQString() + "</r>", &error);
  ASSERT_FALSE(root.isEmpty()) << error.message.toStdString();
  XMLNode l = root.getChildNode("list");
  EXPECT_EQ(l.nChildNode("i"), list.size());
  QStringList back = fromXMLSL(l);
  ASSERT_EQ(back.size(), list.size());
  for (int i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i], list[i]);
    // getText gives null for an element with nothing inside, but an entry written as <i/> must
    // come back as empty text.
    EXPECT_FALSE(back[i].isNull());
  }
  QVector<QString> vec = fromXMLSV(root.getChildNode("vec"));
  EXPECT_EQ(QStringList(vec.begin(), vec.end()), list);
}

TEST(XmlNodeTest, ListForm) {
  SaveStream out;
  toXML(out, "l", QStringList{"a<b", "", "c"});
  // Pins the written form: one <i> for each entry, the short form for an empty one, and a line
  // break only after the whole list.
  EXPECT_EQ(out.toQString(), "<l><i>a&lt;b</i><i/><i>c</i></l>\n");
  SaveStream none;
  toXML(none, "l", QStringList{});
  EXPECT_EQ(none.toQString(), "<l/>\n");
  EXPECT_TRUE(fromXMLSL(parse("<l/>")).isEmpty());
  // Blanks inside an entry are the entry's; other children are not entries.
  EXPECT_EQ(fromXMLSL(parse("<l>\n <i>  x  </i>\n <j>no</j><i> </i><i></i>\n</l>")),
            (QStringList{"  x  ", " ", ""}));
}

TEST(XmlNodeTest, SingleTextRoundTrip) {
  for (const QString& text : kTricky) {
    SCOPED_TRACE(text.toStdString());
    SaveStream out;
    toXML(out, "t", text);
    XmlParseError error;
    XMLNode t = XMLNode::parseString(out.toQString(), &error);
    ASSERT_FALSE(t.isEmpty()) << error.message.toStdString();
    // Unlike an attribute, element content is not normalized to blanks by the parser, but a bare
    // \r would still become \n, so the writer has to protect it here too.
    EXPECT_EQ(fromXMLS(t), text);
  }
}

// If every lookup counted from the first child again, 50000 entries would cost about 1.25 thousand
// million steps. Only the content is asserted, so a reader that does this shows up by its running
// time.
TEST(XmlNodeTest, LongListReadsInOnePass) {
  QStringList list;
  for (int i = 0; i < 50000; ++i) list.append(QString::number(i));
  SaveStream out;
  toXML(out, "l", list);
  EXPECT_EQ(fromXMLSL(parse(out.toQString())), list);
}

// Each started group of three bytes becomes four characters: 16 bytes make six groups and 24
// characters, 32 bytes make eleven groups and 44.
TEST(XmlNodeTest, Base64Length) {
  struct {
    int in;
    int out;
  } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {16, 24}, {32, 44}};
  for (const auto& c : cases) EXPECT_EQ(XMLParserBase64Tool::encodeLength(c.in), c.out) << c.in;
}

}  // namespace
