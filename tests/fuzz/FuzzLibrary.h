#pragma once
// Every box type a graph can hold, for the targets that build boxes: the engine's own boxes
// and the 26 actions of the catalogue, linked in (no module is loaded).

#include <vector>

class ActionItem;
class ActionLibrary;

namespace kestrilo_fuzz {

// Built once; lives until exit.
const ActionLibrary& fuzzLibrary();
// The prototypes in a fixed order: the catalogue's by index, then the engine's boxes.
const std::vector<ActionItem*>& fuzzPrototypes();

}  // namespace kestrilo_fuzz
