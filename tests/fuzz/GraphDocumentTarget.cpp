// The graph document loader on arbitrary bytes (XML, variables, wiring, every box type's
// settings). A document that loads is saved, loaded back and saved again: the second load must
// succeed and the two saves must be the same text.

#include <QString>

#include "host/graph/Graph.h"
#include "tests/fuzz/FuzzLibrary.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

int graphDocument(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QString document = scratchDirectory() + "/graph.xml";
  QString saved;
  {
    Graph graph;
    if (!graph.loadText(text, document, fuzzLibrary(), {}).isOk()) {
      endOfInput();
      return 0;
    }
    saved = graph.save();
  }
  Graph again;
  if (Status s = again.loadText(saved, document, fuzzLibrary(), {}); !s.isOk())
    fuzzFailure("a saved graph does not load back: " + s.message() + "\nThe saved document:\n" +
                saved);
  const QString savedAgain = again.save();
  if (savedAgain != saved)
    fuzzFailure("a graph saves differently once loaded back:\n" + saved + "\nthen:\n" + savedAgain);
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
