#pragma once
// LoserTree: the k-way merge's selection of the source whose current row comes first.
//
// Sources are numbered 0..k-1. `before(a, b)` must be a strict total order over the live
// sources (ties broken by number, so that earlier sources win: a stable merge) and put every
// finished source after every live one. Internal node n (1 <= n < k) keeps the loser of the
// match below it, node 0 the overall winner; after the winner's source moves on, replay()
// plays its way up again: about log2(k) comparisons per row.
// Thread safety: none; one merging thread.

#include <utility>
#include <vector>

namespace kestrilo::sort {

template <class Before>
class LoserTree {
 public:
  explicit LoserTree(Before before) : before_(std::move(before)) {}

  void reset(int k) {
    k_ = k;
    tree_.assign(static_cast<std::size_t>(k > 0 ? k : 1), 0);
    if (k <= 1) return;
    // Winners of the subtrees, leaves at k..2k-1.
    std::vector<int> winner(static_cast<std::size_t>(2 * k));
    for (int i = 0; i < k; ++i) winner[k + i] = i;
    for (int n = k - 1; n >= 1; --n) {
      const int a = winner[2 * n];
      const int b = winner[2 * n + 1];
      const bool aFirst = before_(a, b);
      winner[n] = aFirst ? a : b;
      tree_[n] = aFirst ? b : a;
    }
    tree_[0] = winner[1];
  }

  int winner() const { return tree_[0]; }

  // The winner's source has a new current row (or finished).
  void replay() {
    int w = tree_[0];
    for (int n = (k_ + w) / 2; n >= 1; n /= 2)
      if (before_(tree_[n], w)) std::swap(tree_[n], w);
    tree_[0] = w;
  }

 private:
  Before before_;
  int k_ = 0;
  std::vector<int> tree_;
};

}  // namespace kestrilo::sort
