/*
 * Maps a catalogue index to a newly allocated action. A list of index and factory pairs is spread
 * at compile time into kFactories, an array addressed by the index itself, so
 * createCatalogueAction needs only a range test, a null test and one call through a function
 * pointer. Each pair carries its own index, so the order of the list has no effect, and a
 * static_assert stops the build when an index is listed twice.
 */
#include "plugin/ActionCatalogue.h"

#include <new>
#include <utility>

#include "actions/aggregate/Accumulator.h"
#include "actions/aggregate/AggregateOnColumns.h"
#include "actions/aggregate/PropagateDown.h"
#include "actions/aggregate/SmoothenRows.h"
#include "actions/aggregate/TimeAggregate.h"
#include "actions/aggregate/TimeTravel.h"
#include "actions/files/ListFiles.h"
#include "actions/files/ReadSquareFiles.h"
#include "actions/join/FilterOnKey.h"
#include "actions/join/InMemoryJoin.h"
#include "actions/join/IntervalJoin.h"
#include "actions/join/Join.h"
#include "actions/join/JoinInput.h"
#include "actions/join/MultiJoin.h"
#include "actions/reshape/Append.h"
#include "actions/reshape/Flatten.h"
#include "actions/reshape/InsertKey.h"
#include "actions/reshape/NaiveDeduplicate.h"
#include "actions/reshape/SelectColumns.h"
#include "actions/reshape/Split.h"
#include "actions/reshape/Unflatten.h"
#include "actions/text/ActionCRC.h"
#include "actions/text/ActionMD5.h"
#include "actions/text/ColumnRename.h"
#include "actions/text/RegularExpressionTest.h"
#include "actions/text/ReplaceStrings.h"
#include "host/api/XMLNode.h"

namespace {

using PrototypeFactory = ActionItem* (*)();

// Gives each action type the same plain function signature, so that all factories fit one array.
// An Action needs a constructor that accepts the empty node and a null pointer.
template <class Action>
ActionItem* makePrototype() {
  return new Action(XMLNode::emptyNode(), nullptr);
}

// Nothing compares the type with the index, so a line must name the same action in both places.
template <class Action>
constexpr std::pair<ActionFactoryIndex, PrototypeFactory> entry(ActionFactoryIndex index) {
  return {index, &makePrototype<Action>};
}

// One line per action the pack provides; indexes without a line give null.
constexpr std::pair<ActionFactoryIndex, PrototypeFactory> kProvided[] = {
    entry<Accumulator>(ActionFactoryIndex::Accumulator),
    entry<AggregateOnColumns>(ActionFactoryIndex::AggregateOnColumns),
    entry<TimeAggregate>(ActionFactoryIndex::TimeAggregate),
    entry<Join>(ActionFactoryIndex::Join),
    entry<FilterOnKey>(ActionFactoryIndex::FilterOnKey),
    entry<InMemoryJoin>(ActionFactoryIndex::InMemoryJoin),
    entry<ReplaceStrings>(ActionFactoryIndex::ReplaceStrings),
    entry<ColumnRename>(ActionFactoryIndex::ColumnRename),
    entry<RegularExpressionTest>(ActionFactoryIndex::RegularExpressionTest),
    entry<ActionCRC>(ActionFactoryIndex::ActionCRC),
    entry<ActionMD5>(ActionFactoryIndex::ActionMD5),
    entry<ReadSquareFiles>(ActionFactoryIndex::ReadSquareFiles),
    entry<ListFiles>(ActionFactoryIndex::ListFiles),
    entry<SelectColumns>(ActionFactoryIndex::SelectColumns),
    entry<NaiveDeduplicate>(ActionFactoryIndex::NaiveDeduplicate),
    entry<Flatten>(ActionFactoryIndex::Flatten),
    entry<Unflatten>(ActionFactoryIndex::Unflatten),
    entry<InsertKey>(ActionFactoryIndex::InsertKey),
    entry<Append>(ActionFactoryIndex::Append),
    entry<Split>(ActionFactoryIndex::Split),
    entry<SmoothenRows>(ActionFactoryIndex::SmoothenRows),
    entry<TimeTravel>(ActionFactoryIndex::TimeTravel),
    entry<PropagateDown>(ActionFactoryIndex::PropagateDown),
    entry<MultiJoin>(ActionFactoryIndex::MultiJoin),
    entry<IntervalJoin>(ActionFactoryIndex::IntervalJoin),
    entry<JoinInput>(ActionFactoryIndex::JoinInput),
};

constexpr std::array<PrototypeFactory, kCatalogueSize> buildFactories() {
  // The braces set every row to null, which is how an index without a line is recognised later.
  std::array<PrototypeFactory, kCatalogueSize> factories{};
  // An enumerator at or above kCatalogueSize would index past the array, which constant evaluation
  // rejects as a compile error.
  for (const auto& [index, factory] : kProvided) factories[static_cast<int>(index)] = factory;
  return factories;
}

// Without this check a second line for an index would silently replace the first one's factory in
// buildFactories.
constexpr bool eachIndexOnce() {
  std::array<int, kCatalogueSize> seen{};
  for (const auto& provided : kProvided)
    if (++seen[static_cast<int>(provided.first)] > 1) return false;
  return true;
}
static_assert(eachIndexOnce(), "two catalogue lines for one index");

constexpr std::array<PrototypeFactory, kCatalogueSize> kFactories = buildFactories();

}  // namespace

ActionItem* createCatalogueAction(int index) {
  // A negative index becomes a large unsigned number, -1 for example 4294967295, so the single
  // upper bound rejects it too.
  const unsigned row = static_cast<unsigned>(index);
  if (row >= kFactories.size() || !kFactories[row]) return nullptr;
  try {
    return kFactories[row]();
  } catch (const std::bad_alloc&) {
    // Only exhausted memory becomes null; any other exception from a constructor reaches the
    // caller.
    return nullptr;
  }
}
