#pragma once
// ActionCatalogue: the fixed table of the pack's 26 actions, by catalogue index, and the
// factory of their prototypes.
//
// The index is part of the contract with the engine: it never changes for an action. The type
// name of a row is what the action's getTypeName returns and the tag of its XML element.

#include <array>

#include "host/api/KestriloPluginInterface.h"

class ActionItem;

enum class ActionFactoryIndex : int {
  JoinInput = 0,
  SelectColumns = 1,
  NaiveDeduplicate = 2,
  Flatten = 3,
  Unflatten = 4,
  InsertKey = 5,
  ReplaceStrings = 6,
  ColumnRename = 7,
  Append = 8,
  Join = 9,
  MultiJoin = 10,
  FilterOnKey = 11,
  ReadSquareFiles = 12,
  AggregateOnColumns = 13,
  RegularExpressionTest = 14,
  IntervalJoin = 15,
  PropagateDown = 16,
  ActionCRC = 17,
  ActionMD5 = 18,
  Split = 19,
  TimeTravel = 20,
  TimeAggregate = 21,
  SmoothenRows = 22,
  InMemoryJoin = 23,
  Accumulator = 24,
  ListFiles = 25,
};

inline constexpr std::array<const char*, kCatalogueSize> kActionTypeNames = {
    "JoinInput",
    "SelectColumns",
    "NaiveDeduplicate",
    "Flatten",
    "Unflatten",
    "InsertKey",
    "ReplaceStrings",
    "ColumnRename",
    "Append",
    "Join",
    "MultiJoin",
    "FilterOnKey",
    "ReadSquareFiles",
    "AggregateOnColumns",
    "RegularExpressionTest",
    "IntervalJoin",
    "PropagateDown",
    "ActionCRC",
    "ActionMD5",
    "Split",
    "TimeTravel",
    "TimeAggregate",
    "SmoothenRows",
    "InMemoryJoin",
    "Accumulator",
    "ListFiles",
};

// A new prototype of the action at `index`, built from the empty node and no global
// parameters, so every setting is at its default. Null when `index`, taken as unsigned, is
// above 25, when memory runs out, and for an action the pack does not provide yet. The caller
// owns the result and releases it through the virtual destructor. Thread-safe.
ActionItem* createCatalogueAction(int index);
