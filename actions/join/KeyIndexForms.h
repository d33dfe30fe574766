#pragma once
// KeyIndexForms: the append, build and find operations of a KeyIndex for one key meta-type,
// chosen once at a first step so that the per-row loops call them without a type test.
//
// 'K' keys use the int form, 'F' keys the double form (bit patterns: -0.0 and each NaN are
// their own keys), every other meta-type the text form. The value passed is the column
// value as stored in the row.

#include "storage/KeyIndex.h"

namespace kestrilo {

struct KeyIndexForm {
  char* (*append)(KeyIndex& index, const char* value);
  // True on failure, as KeyIndex's builds.
  bool (*build)(KeyIndex& index);
  const char* (*find)(const KeyIndex& index, const char* value);
  // out[i] = find(values[i]) for `count` values, the lookups walked side by side.
  void (*findMany)(const KeyIndex& index, const char* const* values, int count, const char** out);
};

inline char* appendIntKey(KeyIndex& index, const char* value) {
  return index.appendInt(value);
}
inline char* appendDoubleKey(KeyIndex& index, const char* value) {
  return index.appendDouble(value);
}
inline char* appendTextKey(KeyIndex& index, const char* value) {
  return index.appendText(value);
}
inline bool buildIntKeys(KeyIndex& index) {
  return index.buildInt();
}
inline bool buildDoubleKeys(KeyIndex& index) {
  return index.buildDouble();
}
inline bool buildTextKeys(KeyIndex& index) {
  return index.buildText();
}
inline const char* findIntKey(const KeyIndex& index, const char* value) {
  return index.findInt(value);
}
inline const char* findDoubleKey(const KeyIndex& index, const char* value) {
  return index.findDouble(value);
}
inline const char* findTextKey(const KeyIndex& index, const char* value) {
  return index.findText(value);
}

inline void findIntKeys(const KeyIndex& index, const char* const* values, int count,
                        const char** out) {
  index.findIntMany(values, count, out);
}
inline void findDoubleKeys(const KeyIndex& index, const char* const* values, int count,
                           const char** out) {
  index.findDoubleMany(values, count, out);
}
inline void findTextKeys(const KeyIndex& index, const char* const* values, int count,
                         const char** out) {
  index.findTextMany(values, count, out);
}

inline constexpr KeyIndexForm kIntKeyForm{&appendIntKey, &buildIntKeys, &findIntKey, &findIntKeys};
inline constexpr KeyIndexForm kDoubleKeyForm{&appendDoubleKey, &buildDoubleKeys, &findDoubleKey,
                                             &findDoubleKeys};
inline constexpr KeyIndexForm kTextKeyForm{&appendTextKey, &buildTextKeys, &findTextKey,
                                           &findTextKeys};

inline const KeyIndexForm& keyIndexFormFor(char metaType) {
  if (metaType == 'K') return kIntKeyForm;
  if (metaType == 'F') return kDoubleKeyForm;
  return kTextKeyForm;
}

// The block size both lookup actions give their index.
inline constexpr std::uint32_t kLookupIndexBlockBytes = 3145728;

}  // namespace kestrilo
