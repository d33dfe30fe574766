/*
 * Builds one box library and its prototype list on the first call to either accessor, then hands
 * out references into that same object.
 */
#include "tests/fuzz/FuzzLibrary.h"

#include "host/ActionLibrary.h"
#include "host/boxes/EngineBoxes.h"
#include "plugin/ActionCatalogue.h"

namespace kestrilo_fuzz {

namespace {
struct Library {
  ActionLibrary library;
  std::vector<ActionItem*> prototypes;
  Library() {
    for (int i = 0; i < kCatalogueSize; ++i) library.addPrototype(i, createCatalogueAction(i));
    addEngineBoxes(&library);
    // The list takes only the entries registered so far, so this loop must follow both
    // registrations.
    for (const ActionLibrary::Entry& e : library.entries()) prototypes.push_back(e.prototype);
  }
};

Library& library() {
  static Library* built = new Library();  // never destroyed: boxes may outlive static teardown
  return *built;
}
}  // namespace

const ActionLibrary& fuzzLibrary() {
  return library().library;
}

const std::vector<ActionItem*>& fuzzPrototypes() {
  return library().prototypes;
}

}  // namespace kestrilo_fuzz
