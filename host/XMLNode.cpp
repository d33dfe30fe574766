/*
 * Parses XML into a tree in memory, gives access to it through light node handles, converts
 * attribute text to typed values, and writes strings and lists back as escaped XML. Both parse
 * entry points feed parseReader, which builds the elements inside one Document that the handles
 * share. An empty handle stands for a failed parse or a missing child, and its accessors answer
 * with null strings, zero counts or further empty handles, so lookups can be chained.
 * ToXMLStringTool::toXML and unmark are inverses for characters XML cannot carry: a change to the
 * marker format must be made in both.
 */
#include "host/api/XMLNode.h"

#include <QFile>
#include <QXmlStreamReader>
#include <deque>
#include <mutex>

#include "host/api/SaveStream.h"

struct XMLNode::Element {
  QString name;
  QVector<QString> attrNames;
  QVector<QString> attrValues;
  mutable QVector<bool> attrRead;  // guarded by Document::readMutex
  std::vector<Element*> children;
  QString text;
  int line = 0;
};

// Owns the elements of one parse. Handles hold it by shared_ptr, so a child handle keeps the whole
// tree alive after the root handle is gone. The raw Element pointers in children and in the
// handles rely on elements never moving, so a container that relocates its items would leave them
// dangling.
struct XMLNode::Document {
  std::deque<Element> elements;  // stable addresses
  std::mutex readMutex;
};

XMLNode::XMLNode() = default;

XMLNode::XMLNode(std::shared_ptr<Document> doc, Element* e) : doc_(std::move(doc)), element_(e) {}

namespace {
// XML 1.0 cannot carry most control characters, U+FFFE, U+FFFF or unpaired surrogates, not
// even as character references. ToXMLStringTool writes such a code unit as the marker
// U+10FFFD followed by its four upper-case hex digits, and a literal marker as two markers;
// the parser turns both back. A marker followed by anything else is kept as it is.
constexpr char16_t kMarkHigh = 0xDBFF;
// The surrogate pair of U+10FFFD: 0x10FFFD - 0x10000 = 0xFFFFD, whose upper ten bits 0x3FF give
// 0xD800 + 0x3FF and lower ten 0x3FD give 0xDC00 + 0x3FD.
constexpr char16_t kMarkLow = 0xDFFD;

// False when fewer than two units remain at i, which lets unmark ask about i + 2 near the end of
// the text.
bool isMarkerAt(const QChar* p, int i, int n) {
  return i + 1 < n && p[i].unicode() == kMarkHigh && p[i + 1].unicode() == kMarkLow;
}

// Lower-case digits give -1, so a marker followed by them is not decoded.
int hexValue(QChar c) {
  char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

QString unmark(const QString& text) {
  // Without the high unit there can be no marker, so ordinary text is returned without a copy
  // loop.
  if (!text.contains(QChar(kMarkHigh))) return text;
  QString out;
  out.reserve(text.size());
  const QChar* p = text.constData();
  int n = text.size();
  for (int i = 0; i < n;) {
    if (!isMarkerAt(p, i, n)) {
      out += p[i++];
      continue;
    }
    // A doubled marker is a literal one. All four units are consumed, so digits that follow it
    // stay plain text.
    if (isMarkerAt(p, i + 2, n)) {
      out += p[i];
      out += p[i + 1];
      i += 4;
      continue;
    }
    int v = 0;
    // The marker and its digits take six units; a shorter tail is kept as it stands. For the
    // digits "001F", v goes 0, 0, 1, 31 and the result is the single unit U+001F.
    bool hex = i + 6 <= n;
    for (int k = 0; hex && k < 4; ++k) {
      int h = hexValue(p[i + 2 + k]);
      hex = h >= 0;
      v = v * 16 + h;
    }
    if (hex) {
      out += QChar(static_cast<char16_t>(v));
      i += 6;
    } else {
      out += p[i];
      out += p[i + 1];
      i += 2;
    }
  }
  return out;
}
}  // namespace

// Keeps the open elements on an explicit stack whose top receives children and text, so nesting
// depth does not use up the call stack. Any reader error discards the whole tree, including the
// part already built.
XMLNode XMLNode::parseReader(QXmlStreamReader& reader, XmlParseError* error) {
  auto doc = std::make_shared<Document>();
  std::vector<Element*> stack;
  Element* root = nullptr;
  while (!reader.atEnd()) {
    QXmlStreamReader::TokenType t = reader.readNext();
    if (t == QXmlStreamReader::StartElement) {
      doc->elements.emplace_back();
      Element* e = &doc->elements.back();
      // The element name is taken without its namespace prefix, while attribute names below keep
      // theirs.
      e->name = reader.name().toString();
      e->line = static_cast<int>(reader.lineNumber());
      for (const QXmlStreamAttribute& a : reader.attributes()) {
        e->attrNames.append(a.qualifiedName().toString());
        e->attrValues.append(unmark(a.value().toString()));
      }
      // One flag per attribute: getAttribute and unreadAttributes index attrRead with positions
      // from attrNames.
      e->attrRead.fill(false, e->attrNames.size());
      if (stack.empty()) {
        root = e;
      } else {
        stack.back()->children.push_back(e);
      }
      stack.push_back(e);
    } else if (t == QXmlStreamReader::EndElement) {
      // Text can arrive in several pieces, split by child elements, and a marker's digits might
      // lie across two of them. Decoding therefore waits until the element is complete.
      stack.back()->text = unmark(stack.back()->text);
      stack.pop_back();
    } else if (t == QXmlStreamReader::Characters && !stack.empty()) {
      // Only text directly inside the element is gathered; a child's text goes to the child. An
      // element without any character data keeps a null text.
      stack.back()->text += reader.text();
    } else if (t == QXmlStreamReader::DTD) {
      // The reader never fetches external entities and would drop their references
      // silently: refuse the declaration instead.
      for (const QXmlStreamEntityDeclaration& d : reader.entityDeclarations()) {
        if (!d.systemId().isEmpty() || !d.publicId().isEmpty()) {
          // Raising the error also makes atEnd() true, which ends the outer loop and leads to the
          // failure branch below.
          reader.raiseError(QString("external entity '%1' is not read").arg(d.name().toString()));
          break;
        }
      }
    }
  }
  if (reader.hasError() || !root) {
    if (error) {
      error->line = static_cast<int>(reader.lineNumber());
      error->column = static_cast<int>(reader.columnNumber());
      QString why = reader.hasError() ? reader.errorString() : QString("no root element");
      error->message =
          QString("line %1, column %2: %3").arg(error->line).arg(error->column).arg(why);
    }
    return XMLNode();
  }
  return XMLNode(doc, root);
}

XMLNode XMLNode::parseString(const QString& text, XmlParseError* error) {
  QXmlStreamReader reader(text);
  return parseReader(reader, error);
}

XMLNode XMLNode::parseFile(const QString& path, XmlParseError* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) error->message = QString("%1: cannot open: %2").arg(path, file.errorString());
    return XMLNode();
  }
  // Reading from bytes lets the reader honour the document's declared encoding.
  QByteArray bytes = file.readAll();
  QXmlStreamReader reader(bytes);
  XMLNode node = parseReader(reader, error);
  if (node.isEmpty() && error) error->message = path + ": " + error->message;
  return node;
}

bool XMLNode::isEmpty() const {
  return element_ == nullptr;
}

QString XMLNode::getName() const {
  return element_ ? element_->name : QString();
}

int XMLNode::lineNumber() const {
  return element_ ? element_->line : 0;
}

// Returns the value of the named attribute and marks it as read for unreadAttributes. A missing
// name gives a null string and sets *index to -1, which the conversions below turn into their
// default.
QString XMLNode::getAttribute(const QString& name, int* index) const {
  if (index) *index = -1;
  if (!element_) return QString();
  for (int i = 0; i < element_->attrNames.size(); ++i) {
    if (element_->attrNames[i] == name) {
      {
        // Handles on different threads can share this element, and the flags are the one part of
        // the tree that changes after parsing.
        std::lock_guard<std::mutex> lock(doc_->readMutex);
        element_->attrRead[i] = true;
      }
      if (index) *index = i;
      return element_->attrValues[i];
    }
  }
  return QString();
}

QString XMLNode::getAttribute(const char* name, int* index) const {
  return getAttribute(QString::fromLatin1(name), index);
}

int XMLNode::nAttribute() const {
  return element_ ? element_->attrNames.size() : 0;
}

// QVector::value gives a null string for an index out of range, so i needs no check.
QString XMLNode::getAttributeName(int i) const {
  return element_ ? element_->attrNames.value(i) : QString();
}

QString XMLNode::getAttributeValue(int i) const {
  return element_ ? element_->attrValues.value(i) : QString();
}

// Lists, in document order, the attributes no getAttribute call has asked for. Reading by position
// with getAttributeValue does not count as a read.
QStringList XMLNode::unreadAttributes() const {
  QStringList out;
  if (!element_) return out;
  std::lock_guard<std::mutex> lock(doc_->readMutex);
  for (int i = 0; i < element_->attrNames.size(); ++i)
    if (!element_->attrRead[i]) out.append(element_->attrNames[i]);
  return out;
}

int XMLNode::nChildNode() const {
  return element_ ? static_cast<int>(element_->children.size()) : 0;
}

int XMLNode::nChildNode(const QString& name) const {
  int n = 0;
  if (element_)
    for (const Element* c : element_->children) n += (c->name == name);
  return n;
}

XMLNode XMLNode::getChildNode(int i) const {
  if (!element_ || i < 0 || i >= nChildNode()) return XMLNode();
  return XMLNode(doc_, element_->children[i]);
}

// Finds the child number *i, from 0, among those with this name, and advances *i for the next
// call. With children a, b, a and *i = 0, asking for "a" gives the first child and sets *i to 1,
// then the third and sets it to 2, then an empty node with *i still 2. Each call scans from the
// start.
XMLNode XMLNode::getChildNode(const QString& name, int* i) const {
  int wanted = i ? *i : 0;
  if (!element_) return XMLNode();
  int seen = 0;
  for (Element* c : element_->children) {
    if (c->name != name) continue;
    if (seen == wanted) {
      if (i) *i = wanted + 1;
      return XMLNode(doc_, c);
    }
    ++seen;
  }
  return XMLNode();
}

QString XMLNode::getText() const {
  return element_ ? element_->text : QString();
}

// --- attribute conversions

QString xmltoa(const QString& value, const QString& def, bool* ok) {
  if (ok) *ok = true;
  return value.isNull() ? def : value;
}

// In this and the other conversions null means the attribute is absent: the default is returned
// with *ok true. Text that does not parse also gives the default, but with *ok false, so callers
// can tell the two apart.
int xmltoi(const QString& value, int def, bool* ok) {
  if (ok) *ok = true;
  if (value.isNull()) return def;
  bool good = false;
  int v = value.trimmed().toInt(&good);
  if (!good) {
    if (ok) *ok = false;
    return def;
  }
  return v;
}

char xmltob(const QString& value, char def, bool* ok) {
  if (ok) *ok = true;
  if (value.isNull()) return def;
  QString v = value.trimmed();
  if (v == "1" || v.compare("true", Qt::CaseInsensitive) == 0 ||
      v.compare("yes", Qt::CaseInsensitive) == 0)
    return 1;
  if (v == "0" || v.compare("false", Qt::CaseInsensitive) == 0 ||
      v.compare("no", Qt::CaseInsensitive) == 0)
    return 0;
  bool good = false;
  int n = v.toInt(&good);
  // Other integers count as true unless zero: "2" and "-1" give 1, "00" gives 0.
  if (good) return n != 0;
  if (ok) *ok = false;
  return def;
}

double xmltof(const QString& value, double def, bool* ok) {
  if (ok) *ok = true;
  if (value.isNull()) return def;
  bool good = false;
  double v = value.trimmed().toDouble(&good);
  if (!good) {
    if (ok) *ok = false;
    return def;
  }
  return v;
}

long long xmltol(const QString& value, long long def, bool* ok) {
  if (ok) *ok = true;
  if (value.isNull()) return def;
  bool good = false;
  long long v = value.trimmed().toLongLong(&good);
  if (!good) {
    if (ok) *ok = false;
    return def;
  }
  return v;
}

char xmltoc(const QString& value, char def, bool* ok) {
  if (ok) *ok = true;
  if (value.isNull()) return def;
  // Only the first character is used and nothing is trimmed: "ab" gives 'a' and " x" gives a
  // space. Values above 127 would not fit one ASCII char.
  if (value.isEmpty() || value[0].unicode() > 127) {
    if (ok) *ok = false;
    return def;
  }
  return static_cast<char>(value[0].unicode());
}

// --- lists

QStringList fromXMLSL(const XMLNode& node) {
  QStringList out;
  const QString tag = QStringLiteral("i");
  // One pass over the children: looking each entry up by name would be quadratic.
  int n = node.nChildNode();
  for (int k = 0; k < n; ++k) {
    XMLNode c = node.getChildNode(k);
    if (c.getName() != tag) continue;
    QString text = c.getText();
    // An <i/> entry has null text but is still an entry; it becomes an empty string so that
    // positions and count are preserved.
    out.append(text.isNull() ? QString("") : text);
  }
  return out;
}

QVector<QString> fromXMLSV(const XMLNode& node) {
  QVector<QString> out;
  for (const QString& s : fromXMLSL(node)) out.append(s);
  return out;
}

QString fromXMLS(const XMLNode& node) {
  return node.getText();
}

namespace {
template <typename List>
void writeEntries(SaveStream& out, const List& list) {
  ToXMLStringTool tool;
  for (const QString& s : list) {
    // Null and empty strings are written alike, so a null entry is read back by fromXMLSL as an
    // empty one.
    if (s.isEmpty())
      out << "<i/>";
    else
      out << "<i>" << tool.toXML(s) << "</i>";
  }
}

template <typename List>
void writeList(SaveStream& out, const QString& tag, const List& list) {
  if (list.isEmpty()) {
    out << "<" << tag << "/>\n";
    return;
  }
  out << "<" << tag << ">";
  writeEntries(out, list);
  out << "</" << tag << ">\n";
}
}  // namespace

void toXML(SaveStream& out, const QStringList& list) {
  writeEntries(out, list);
}

void toXML(SaveStream& out, const QVector<QString>& list) {
  writeEntries(out, list);
}

void toXML(SaveStream& out, const QString& tag, const QStringList& list) {
  writeList(out, tag, list);
}

void toXML(SaveStream& out, const QString& tag, const QVector<QString>& list) {
  writeList(out, tag, list);
}

void toXML(SaveStream& out, const QString& tag, const QString& text) {
  ToXMLStringTool tool;
  out << "<" << tag << ">" << tool.toXML(text) << "</" << tag << ">\n";
}

// --- escaping

QString ToXMLStringTool::toXML(const QString& text) {
  QString out;
  out.reserve(text.size());
  const QChar* p = text.constData();
  const int n = text.size();
  for (int i = 0; i < n; ++i) {
    QChar c = p[i];
    if (c.isSurrogate()) {
      // The marker is itself a valid surrogate pair, so this test must come before the general
      // pair test, which would write it once and let unmark take following digits as a code.
      if (isMarkerAt(p, i, n)) {
        out += QChar(kMarkHigh);
        out += QChar(kMarkLow);
        out += QChar(kMarkHigh);
        out += QChar(kMarkLow);
        ++i;
      } else if (c.isHighSurrogate() && i + 1 < n && p[i + 1].isLowSurrogate()) {
        out += c;
        out += p[++i];
      } else {
        out += QChar(kMarkHigh);
        out += QChar(kMarkLow);
        // Four digits padded with zeros, in upper case because hexValue accepts no other: a lone
        // 0xD800 becomes the marker and "D800".
        out += QString("%1").arg(c.unicode(), 4, 16, QChar('0')).toUpper();
      }
      continue;
    }
    switch (c.unicode()) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      // References keep them through attribute-value and end-of-line normalisation.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // Tab, line feed and carriage return were handled above, so what remains below 0x20 cannot
        // appear in XML 1.0. U+0001 becomes the marker and "0001".
        if (c.unicode() < 0x20 || c.unicode() >= 0xFFFE) {
          out += QChar(kMarkHigh);
          out += QChar(kMarkLow);
          out += QString("%1").arg(c.unicode(), 4, 16, QChar('0')).toUpper();
        } else {
          out += c;
        }
    }
  }
  return out;
}

void ToXMLStringTool::freeBuffer() {
  scratch_.clear();
}

int XMLParserBase64Tool::encodeLength(int inLength) {
  // Four characters for each group of three bytes, a partial group counting as full: 4 bytes give
  // (6 / 3) * 4 = 8, and 0 bytes give 0.
  return ((inLength + 2) / 3) * 4;
}
