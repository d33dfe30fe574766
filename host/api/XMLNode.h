#pragma once
// XMLNode: a read-only element of a parsed XML document, and the readers and writers the
// actions use for their settings.
//
// A node is a cheap value (it shares its document). It remembers which attributes were asked
// for, so that the engine can warn about attributes no one reads (typing slips).

#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

class SaveStream;
class QXmlStreamReader;

struct XmlParseError {
  QString message;  // names the line and column, and the file when parsed from one
  int line = 0;
  int column = 0;
};

class XMLNode {
 public:
  XMLNode();  // the empty node: no name, no attributes, no children
  static XMLNode emptyNode() { return XMLNode(); }
  // Parses a whole document; returns its root element, or the empty node and *error.
  static XMLNode parseString(const QString& text, XmlParseError* error);
  static XMLNode parseFile(const QString& path, XmlParseError* error);

  bool isEmpty() const;
  QString getName() const;
  int lineNumber() const;

  // The attribute's value, or a null QString when absent. When `index` is given, *index is
  // set to the attribute's position (and -1 when absent).
  QString getAttribute(const char* name, int* index = nullptr) const;
  QString getAttribute(const QString& name, int* index = nullptr) const;
  int nAttribute() const;
  QString getAttributeName(int i) const;
  QString getAttributeValue(int i) const;
  // Names of attributes that no getAttribute call has asked for yet, in document order.
  QStringList unreadAttributes() const;

  int nChildNode() const;
  int nChildNode(const QString& name) const;
  XMLNode getChildNode(int i) const;
  // The *i-th child named `name` (counting from 0); *i is advanced past it. Without `i`,
  // the first such child. Missing gives the empty node.
  XMLNode getChildNode(const QString& name, int* i = nullptr) const;
  // The element's own text (concatenated character data, entities resolved).
  QString getText() const;

 private:
  struct Element;
  struct Document;
  XMLNode(std::shared_ptr<Document> doc, Element* e);
  static XMLNode parseReader(QXmlStreamReader& reader, XmlParseError* error);
  std::shared_ptr<Document> doc_;
  Element* element_ = nullptr;
};

// Attribute conversions: the value, or `def` when the text is null (absent). A text that does
// not convert also gives `def` and clears *ok (when given); *ok is true otherwise.
QString xmltoa(const QString& value, const QString& def, bool* ok = nullptr);
int xmltoi(const QString& value, int def, bool* ok = nullptr);
char xmltob(const QString& value, char def, bool* ok = nullptr);  // "1"/"0", "true"/"false"
double xmltof(const QString& value, double def, bool* ok = nullptr);
long long xmltol(const QString& value, long long def, bool* ok = nullptr);
char xmltoc(const QString& value, char def, bool* ok = nullptr);  // first character

// Lists are stored as one <i> child per entry, its text the escaped entry, in order; an empty
// entry is <i/>. fromXMLSL/fromXMLSV read the <i> children of `node` (other children are
// skipped; entries are never null, an empty one is ""); fromXMLS its text (null when none).
QStringList fromXMLSL(const XMLNode& node);
QVector<QString> fromXMLSV(const XMLNode& node);
QString fromXMLS(const XMLNode& node);
// Write <tag><i>...</i>...</tag> (or <tag/> for an empty list), then a line break.
void toXML(SaveStream& out, const QString& tag, const QStringList& list);
void toXML(SaveStream& out, const QString& tag, const QVector<QString>& list);
// Only the <i> entries of a list, without a wrapping tag or a line break.
void toXML(SaveStream& out, const QStringList& list);
void toXML(SaveStream& out, const QVector<QString>& list);
// Writes <tag>escaped text</tag> and a line break.
void toXML(SaveStream& out, const QString& tag, const QString& text);

// Escapes text for XML attribute values and element text: & < > ' " as entities; tab, LF, CR
// as character references (so that attribute-value normalisation keeps them). Code units that
// XML 1.0 cannot carry at all (other C0 controls, U+FFFE, U+FFFF, unpaired surrogates) are
// written as U+10FFFD and four hex digits, U+10FFFD itself doubled; XMLNode's parser reads
// both back, so every QString survives a save and a load unchanged.
// Stateless, so one tool may serve several threads.
class ToXMLStringTool {
 public:
  // The escaped text. Results stay valid until freeBuffer(); here they are values, so
  // freeBuffer() only releases the tool's scratch memory.
  QString toXML(const QString& text);
  void freeBuffer();

 private:
  QString scratch_;
};

class XMLParserBase64Tool {
 public:
  // Characters of the base64 form of `inLength` bytes, padding included.
  static int encodeLength(int inLength);
};
