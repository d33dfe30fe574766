/*
 * Holds the shared encoded null of each meta-type: four 0xFF bytes for K, eight for F, a single
 * 0x80 byte otherwise.
 */
#include "host/api/ColumnValue.h"

namespace kestrilo {

alignas(8) const char kNullKValue[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
alignas(8) const
    char kNullFValue[8] = {'\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'};
const char kNullUValue[1] = {'\x80'};

const char* nullValueFor(char metaType) {
  if (metaType == 'K') return kNullKValue;
  if (metaType == 'F') return kNullFValue;
  return kNullUValue;
}

}  // namespace kestrilo
