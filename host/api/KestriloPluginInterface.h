#pragma once
// The interface through which the engine asks an action pack for its actions.
// The order of the virtual operations is part of the contract with compiled packs.

#include <QObject>
#include <QtPlugin>

class ActionItem;
class XMLNode;

using HostWord = void*;

class KestriloPluginInterface {
 public:
  virtual ~KestriloPluginInterface() = default;
  // A new prototype for catalogue index 0..25, null for any other index.
  virtual ActionItem* createAction(int index, HostWord host) = 0;
  virtual void ignoreHostWords(HostWord a, HostWord b) = 0;
  virtual double pluginVersion() = 0;
  virtual int nullQuery() = 0;
  virtual int nullQueryWithArgument(HostWord a) = 0;
  virtual int releaseXmlNode(XMLNode node, HostWord a, HostWord b) = 0;
};

// qt_metacast answers this identifier (and the bare class name) with the interface part.
Q_DECLARE_INTERFACE(KestriloPluginInterface, "KestriloPluginInterface/1.0")

inline constexpr const char* kPluginInterfaceId = "KestriloPluginInterface/1.0";
inline constexpr int kCatalogueSize = 26;
