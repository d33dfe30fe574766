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

// The engine's side of a source that lays its blocks out and cuts them itself (ReadCSV's parse
// workers): the pin's description and cuts, fixed once its first row was made ready, and the
// hand-over of a block made with them. The engine keeps the order and the routing rules of
// the other block calls (host/api/BlockIO.h).
class PreparedBlockSink {
 public:
  virtual ~PreparedBlockSink() = default;
  // The description every block of the pin carries; null before its first row.
  virtual std::shared_ptr<const RowMeta> preparedMeta(int pin) const = 0;
  virtual std::vector<RoutedCut> preparedCuts(int pin) const = 0;
  // Hands on the block after the rows made ready before. REQUIRES: the block has rows, is
  // described by preparedMeta(pin) and its parts are cut with preparedCuts(pin) (or none).
  virtual void preparedBlockReady(int pin, PreparedBlock prepared) = 0;
};
