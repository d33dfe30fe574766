#pragma once
// The names of TimeAggregate's operators, in the order of kestrilo::WindowOp (also the order
// of a variable's result columns within one window): the XML switch of a <v> element, the
// name a pin-1 row gives (lower case), and the suffix of the result column.

#include "actions/aggregate/window/WindowPlan.h"

namespace kestrilo {

struct TimeOperatorNames {
  const char* attribute;
  const char* pin1Name;
  const char* suffix;
};

inline constexpr TimeOperatorNames kTimeOperators[kOpCount] = {
    {"countNN", "countnonnull", "_countNN"},
    {"countNNW", "countnonnullw", "_countNNW"},
    {"imin", "imin", "_imin"},
    {"imax", "imax", "_imax"},
    {"first", "first", "_first"},
    {"last", "last", "_last"},
    {"sum", "sum", "_sum"},
    {"sumW", "sumw", "_sumW"},
    {"mean", "mean", "_mean"},
    {"meanW", "meanw", "_meanW"},
    {"stdDev", "stddev", "_stdDev"},
    {"stdDevW", "stddevw", "_stdDevW"},
    {"slope", "slope", "_slope"},
};

}  // namespace kestrilo
