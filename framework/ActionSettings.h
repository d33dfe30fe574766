#pragma once
// ActionSettings: reads an action's settings from its XML element, in its constructor.
//
// Every reader takes the attribute's default when the attribute is absent. A value that does
// not convert also gives the default, and a warning (level 2) names the element (its tag and
// box id) and the attribute; the owner's hasWarning is set. An attribute written empty is a
// value: the empty text for text settings, a conversion failure for numbers.
//
// Every reader marks its attribute read, for the graph loader's check of attributes no one
// read (warnUnreadAttributes in host/graph/Graph.h).
//
// Lifetime: a reader borrows the node and the owner; use it inside the constructor.

#include <QString>
#include <QStringList>
#include <QVector>

#include "host/api/XMLNode.h"

class ActionItem;

class ActionSettings {
 public:
  // `owner` may be null (no warning flag to set).
  ActionSettings(const XMLNode& node, ActionItem* owner);
  ActionSettings(const ActionSettings&) = delete;
  ActionSettings& operator=(const ActionSettings&) = delete;

  QString text(const char* name, const QString& def) const;
  int integer(const char* name, int def) const;
  long long wideInteger(const char* name, long long def) const;
  // Stored as 0 or 1; the element may write 0/1 (or true/false).
  char flag(const char* name, char def) const;
  double real(const char* name, double def) const;
  char character(const char* name, char def) const;

  // The <i> entries of the first child named `child`; an absent child gives an empty list.
  QStringList textList(const char* child) const;
  QVector<QString> textVector(const char* child) const;
  // The text of the first child named `child`, empty when absent.
  QString childText(const char* child) const;

  const XMLNode& node() const { return node_; }

 private:
  void warnBadValue(const char* name, const QString& value, const QString& def) const;

  const XMLNode& node_;
  ActionItem* owner_;
};

// "<Tag id='box'>" (or "<Tag>") for messages about an element.
QString describeElement(const XMLNode& node);
