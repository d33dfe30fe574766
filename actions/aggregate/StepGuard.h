#pragma once
// A step of the sequence actions allocates as its rings and buffers grow. A failed allocation
// inside a step stops the run with an error of the box instead of ending the process.

#include <QString>
#include <new>

#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"

namespace kestrilo {

// Returns body()'s result; after a std::bad_alloc, "ERROR in 'TYPE': not enough memory.\n"
// (the run aborted) and true.
template <class Body>
bool runGuarded(ActionItem* action, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return abortWithError(action, QString("ERROR in '%1': not enough memory.\n")
                                      .arg(QString::fromLatin1(action->getTypeName())));
  }
}

}  // namespace kestrilo
