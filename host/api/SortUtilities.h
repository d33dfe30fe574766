#pragma once
// In-place ascending sorts of plain arrays, for actions that order small index tables.
//
// Order of doubles: numbers ascending, -0.0 before +0.0, then every NaN (the F null
// included) last, NaNs among themselves by their bit patterns as unsigned integers. So the
// result depends only on the values, never on their first order.
// Pair forms: keys[i] and along[i] move together; equal keys are ordered by their along
// values, ascending (when along holds positions 0..count-1 this is a stable sort).
// REQUIRES: the arrays hold `count` elements; count <= 0 does nothing.
// Thread safety: none needed; the arrays belong to the caller.

void sortInt(int* values, int count);
void sortIntInt(int* keys, int* along, int count);
void sortDouble(double* values, int count);
void sortDoubleInt(double* keys, int* along, int count);
