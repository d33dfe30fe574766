#include "tests/actions/reshape/ReshapeChecks.h"

#include <QHash>

namespace reshape_checks {

// The harness deals rows by qHash of the partition value's colForHash text.
QString keyForInstance(int instance, int instances) {
  for (int v = 0;; ++v) {
    const QString text = QString::number(v);
    if (static_cast<int>(qHash(text) % static_cast<uint>(instances)) == instance) return text;
  }
}

}  // namespace reshape_checks
