// The catalogue loops of estimatestars for stars of one class each: the
// class of every star read from a small table, the stars looked up in
// blocks that fetch their cells ahead, and on processors with AVX2 four
// stars at a time, each lane through the same operations as the plain
// lookup.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "catalogue/columns.hpp"
#include "model/nodegrid.hpp"
#include "samples/sample.hpp"

namespace albimass {

/// One class's nodes as the catalogue loops read them. A table of three
/// holds DA, DB and, in slot 2, the "no class" of a NaN probability: no
/// nodes, so every value is 0.0.
template <typename node>
struct classnodes {
  rectclass rect;
  double dx = 0.0;
  double dy = 0.0;
  const node* nodes = nullptr;
  size_t size = 0;
};

using pairnode = std::pair<double, double>;
using sixnode = std::array<double, 6>;
template <typename node>
using classtable = std::array<classnodes<node>, 3>;

/// The nodes `nodes` with the rectangle and steps of class `d` (a record
/// with rect, dx and dy).
template <typename node, typename classrecord>
classnodes<node> nodesof(const classrecord& d, const std::vector<node>& nodes) {
  return {d.rect, d.dx, d.dy, nodes.data(), nodes.size()};
}

/// Slot of a star's class (classof) in a table: 0 DA, 1 DB, 2 none.
/// Computed from the rule's two comparisons rather than branched on: the
/// classes of a catalogue come in no order, and a mispredicted branch per
/// star would cost more than the lookup's arithmetic.
inline size_t slotof(double prob) {
  static_assert(static_cast<size_t>(sampleclass::DA) == 0 &&
                static_cast<size_t>(sampleclass::DB) == 1 &&
                static_cast<size_t>(sampleclass::none) == 2);
  size_t valid = static_cast<size_t>(isprobability(prob));
  return 2 - valid * (1 + static_cast<size_t>(prob > daabove));
}

/// How lookupslots goes through the stars: the fastest way the processor
/// offers, or one star at a time with the base instruction set. Both give
/// the same bits.
enum class lanes { best, scalar };

/// Looks up stars begin..end of an n x n grid in the class of each: by its
/// probability (choice::byprob) or the one forced (choice::DA, choice::DB;
/// not choice::both). Writes mass and Teff (pair nodes) or all six values
/// into out.quantity[0..K) at each star's place, NaN where cellookup gives
/// 0.0; the other columns are not touched.
void lookupslots(const classtable<pairnode>& table, int n, size_t begin, size_t end,
                 column bprp, column gabs, column prob, choice how, const estimateout& out,
                 lanes use = lanes::best);
void lookupslots(const classtable<sixnode>& table, int n, size_t begin, size_t end,
                 column bprp, column gabs, column prob, choice how, const estimateout& out,
                 lanes use = lanes::best);

}  // namespace albimass
