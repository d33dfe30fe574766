/*
 * Gives the library one instance of each engine box, built from an empty node and null parameters,
 * so their constructors must cope with absent attributes and no GlobalParameters.
 */
#include "host/boxes/EngineBoxes.h"

#include "host/ActionLibrary.h"
#include "host/api/XMLNode.h"
#include "host/boxes/ReadCSV.h"
#include "host/boxes/ReadRows.h"
#include "host/boxes/Sort.h"
#include "host/boxes/WriteCSV.h"
#include "host/boxes/WriteRows.h"

void addEngineBoxes(ActionLibrary* library) {
  library->addPrototype(-1, new ReadCSV(XMLNode(), nullptr));
  library->addPrototype(-1, new WriteCSV(XMLNode(), nullptr));
  library->addPrototype(-1, new ReadRows(XMLNode(), nullptr));
  library->addPrototype(-1, new WriteRows(XMLNode(), nullptr));
  library->addPrototype(-1, new Sort(XMLNode(), nullptr));
}
