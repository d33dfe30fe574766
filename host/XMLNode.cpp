#include "host/XMLNode.h"

#include <QFile>
#include <QXmlStreamReader>
#include <deque>
#include <mutex>

#include "host/SaveStream.h"

struct XMLNode::Element {
  QString name;
  QVector<QString> attrNames;
  QVector<QString> attrValues;
  mutable QVector<bool> attrRead;  // guarded by Document::readMutex
  std::vector<Element*> children;
  QString text;
  int line = 0;
};

struct XMLNode::Document {
  std::deque<Element> elements;  // stable addresses
  std::mutex readMutex;
};

XMLNode::XMLNode() = default;

XMLNode::XMLNode(std::shared_ptr<Document> doc, Element* e) : doc_(std::move(doc)), element_(e) {}

namespace {
// Control characters other than tab, CR and LF are not allowed in XML 1.0 text; the reader
// reports them as errors with their line.
}  // namespace

XMLNode XMLNode::parseReader(QXmlStreamReader& reader, XmlParseError* error) {
  auto doc = std::make_shared<Document>();
  std::vector<Element*> stack;
  Element* root = nullptr;
  while (!reader.atEnd()) {
    QXmlStreamReader::TokenType t = reader.readNext();
    if (t == QXmlStreamReader::StartElement) {
      doc->elements.emplace_back();
      Element* e = &doc->elements.back();
      e->name = reader.name().toString();
      e->line = static_cast<int>(reader.lineNumber());
      for (const QXmlStreamAttribute& a : reader.attributes()) {
        e->attrNames.append(a.qualifiedName().toString());
        e->attrValues.append(a.value().toString());
      }
      e->attrRead.fill(false, e->attrNames.size());
      if (stack.empty()) {
        root = e;
      } else {
        stack.back()->children.push_back(e);
      }
      stack.push_back(e);
    } else if (t == QXmlStreamReader::EndElement) {
      stack.pop_back();
    } else if (t == QXmlStreamReader::Characters && !stack.empty()) {
      stack.back()->text += reader.text();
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

bool XMLNode::isEmpty() const { return element_ == nullptr; }

QString XMLNode::getName() const { return element_ ? element_->name : QString(); }

int XMLNode::lineNumber() const { return element_ ? element_->line : 0; }

QString XMLNode::getAttribute(const QString& name, int* index) const {
  if (index) *index = -1;
  if (!element_) return QString();
  for (int i = 0; i < element_->attrNames.size(); ++i) {
    if (element_->attrNames[i] == name) {
      {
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

int XMLNode::nAttribute() const { return element_ ? element_->attrNames.size() : 0; }

QString XMLNode::getAttributeName(int i) const { return element_->attrNames.value(i); }

QString XMLNode::getAttributeValue(int i) const { return element_->attrValues.value(i); }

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

QString XMLNode::getText() const { return element_ ? element_->text : QString(); }

// --- attribute conversions

QString xmltoa(const QString& value, const QString& def, bool* ok) {
  if (ok) *ok = true;
  return value.isNull() ? def : value;
}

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
  if (value.isEmpty() || value[0].unicode() > 127) {
    if (ok) *ok = false;
    return def;
  }
  return static_cast<char>(value[0].unicode());
}

// --- lists

QStringList fromXMLSL(const XMLNode& node) {
  QStringList out;
  int i = 0;
  for (XMLNode c = node.getChildNode("i", &i); !c.isEmpty(); c = node.getChildNode("i", &i))
    out.append(c.getText());
  return out;
}

QVector<QString> fromXMLSV(const XMLNode& node) {
  QVector<QString> out;
  for (const QString& s : fromXMLSL(node)) out.append(s);
  return out;
}

QString fromXMLS(const XMLNode& node) { return node.getText(); }

namespace {
template <typename List>
void writeList(SaveStream& out, const QString& tag, const List& list) {
  ToXMLStringTool tool;
  if (list.isEmpty()) {
    out << "<" << tag << "/>\n";
    return;
  }
  out << "<" << tag << ">";
  for (const QString& s : list) {
    if (s.isEmpty())
      out << "<i/>";
    else
      out << "<i>" << tool.toXML(s) << "</i>";
  }
  out << "</" << tag << ">\n";
}
}  // namespace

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
  for (QChar c : text) {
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
      default:
        if (c.unicode() < 0x20)
          out += QString("&#x%1;").arg(c.unicode(), 0, 16);
        else
          out += c;
    }
  }
  return out;
}

void ToXMLStringTool::freeBuffer() { scratch_.clear(); }

int XMLParserBase64Tool::encodeLength(int inLength) { return ((inLength + 2) / 3) * 4; }
