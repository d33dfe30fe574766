#pragma once
// MyKestriloStdPlugins: the pack's one plug-in object, through which the engine asks for the
// prototypes of the catalogue's actions.
//
// Identity: qt_metacast answers "MyKestriloStdPlugins" with the object, "KestriloPluginInterface"
// and "KestriloPluginInterface/1.0" with its interface part (byte-wise, case-sensitive), and
// passes other names to QObject. The meta-object declares the class name and nothing else.
// Created by qt_plugin_instance (plugin/PluginExports.cpp); owned by the engine's loader.
// The operations keep no state, so any thread may call them.

#include <QObject>

#include "host/api/KestriloPluginInterface.h"

class MyKestriloStdPlugins : public QObject, public KestriloPluginInterface {
  Q_OBJECT
  Q_INTERFACES(KestriloPluginInterface)

 public:
  MyKestriloStdPlugins() = default;
  ~MyKestriloStdPlugins() override = default;

  // A fresh prototype for catalogue index 0..25 (null otherwise); the caller owns it.
  // The host word is not used.
  ActionItem* createAction(int index, HostWord host) override;
  void ignoreHostWords(HostWord a, HostWord b) override;
  double pluginVersion() override;
  int nullQuery() override;
  int nullQueryWithArgument(HostWord a) override;
  // The node copy is released when the call returns.
  int releaseXmlNode(XMLNode node, HostWord a, HostWord b) override;
};
