#pragma once
// RowRouting: how the rows of a pin are dealt to the instances of a parallel consumer, and
// blocks cut per instance.
//
// A row goes to instance (hash + offset) % N, hash = partitionHash of its partition value:
// equal values give equal hashes whatever encoding of the prefix a writer chose (the NaNs and
// the two zeros of 'F' hashed as one). The offset belongs to the consumer box and is fixed by
// the first row routed to it (host/run/InstanceIO.h). Since hash % N does not depend on the
// offset, a block is cut by hash % N before the offset is known: part b goes to instance
// (b + offset) % N.
//
// cutBlock cuts a block, for every routed target of the pin, into views holding each part's
// row pointers (RowBlock's views: no value is copied).
//
// Thread safety: partitionHash and cutBlock may run on any thread, at the same time.

#include <cstdint>
#include <memory>
#include <vector>

#include "host/api/MetaInfo.h"
#include "host/run/RowBlock.h"

std::uint64_t partitionHash(char metaType, const char* value);

// How one routed target deals rows: by the value of `column` to `instances` instances, or,
// with column -1, whole blocks round-robin.
struct RoutedCut {
  int column = -1;
  int instances = 1;
};

// A block and its parts per routed target, ready to be handed on.
struct PreparedBlock {
  struct Parts {
    std::vector<std::shared_ptr<RowBlock>> byHash;  // [hash % instances], null when empty
    std::uint64_t firstHash = 0;                    // of the block's first row
  };
  std::shared_ptr<RowBlock> block;
  std::vector<Parts> parts;  // per routed target; byHash empty when it deals whole blocks
};

// Cuts `prepared->block` for each target. REQUIRES: the block has rows and its pointers.
void cutBlock(const char* types, const std::vector<RoutedCut>& cuts, PreparedBlock* prepared);
