/*
 * Forwards prototype requests to the action catalogue and answers the engine's other calls with
 * constants or nothing. The host words are ignored and no object state is touched.
 */
#include "plugin/MyKestriloStdPlugins.h"

#include "host/api/XMLNode.h"
#include "plugin/ActionCatalogue.h"

ActionItem* MyKestriloStdPlugins::createAction(int index, HostWord) {
  return createCatalogueAction(index);
}

void MyKestriloStdPlugins::ignoreHostWords(HostWord, HostWord) {}

double MyKestriloStdPlugins::pluginVersion() {
  return 3.88;
}

int MyKestriloStdPlugins::nullQuery() {
  return 0;
}

int MyKestriloStdPlugins::nullQueryWithArgument(HostWord) {
  return 0;
}

int MyKestriloStdPlugins::releaseXmlNode(XMLNode, HostWord, HostWord) {
  return 0;
}
