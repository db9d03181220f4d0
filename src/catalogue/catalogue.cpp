// The catalogue loops for stars of one class each.
//
// A class's grid is larger than a core's own cache, and a catalogue visits
// its cells in no order: looked up one after the other, each star would
// wait for its four nodes from the shared cache. The stars go in blocks
// instead. The first pass places every star of a block in its cell and
// asks for the cell's nodes; the second weighs them, by then mostly
// arrived. With AVX2 both passes take four stars at a time; each lane goes
// through the arithmetic of nodegrid.hpp, written once for a double or a
// vector of them, so the bits are those of the command line's lookup.
// Vectors of GCC's own kind carry the arithmetic; intrinsics only floor,
// convert and shuffle. No fused multiply-adds: AVX2 alone does not enable
// them, and contraction is off. Elsewhere than on x86-64 the loop is the
// scalar one.

// The arithmetic over vectors (here and in nodegrid.hpp) is always inlined
// into functions built for AVX2, so the vector calling convention that
// this warning is about is never used.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "catalogue/catalogue.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr size_t block = 128;  // stars whose cells are asked for at once

// Value q of a star: mass and Teff of 0.0 are the grid's "no value"; the
// other quantities have none where the mass has none, and a 0.0 of theirs
// is a value (the cooling age at the hottest point of a track).
double valueor(size_t q, double mass, double v) {
  return (q < 2 ? v == 0.0 : mass == 0.0) ? nan : v;
}

// The number of values of a node and where value k lies in it.
template <typename node>
constexpr size_t valuecount = sizeof(node) / sizeof(double);
static_assert(sizeof(pairnode) == 2 * sizeof(double) && offsetof(pairnode, second) == 8);
static_assert(sizeof(sixnode) == 6 * sizeof(double));

// Star by star: one class per star from the table, the block's cells asked
// for, then weighed.
template <typename node>
void scalarslots(const classtable<node>& table, int n, size_t begin, size_t end, column bprp,
                 column gabs, column prob, choice how, const estimateout& out) {
  constexpr size_t K = valuecount<node>;
  size_t fixed = how == choice::DA ? 0 : 1;
  size_t side = static_cast<size_t>(n);
  std::array<double*, K> to;
  for (size_t q = 0; q < K; ++q) to[q] = out.quantity[q];
  std::array<cellplace, block> places;
  std::array<const node*, block> grids;
  for (size_t first = begin; first < end; first += block) {
    size_t count = std::min(block, end - first);
    for (size_t b = 0; b < count; ++b) {
      size_t i = first + b;
      const classnodes<node>& c = table[how == choice::byprob ? slotof(prob.at(i)) : fixed];
      places[b] = placecell(c.rect, c.dx, c.dy, c.size, n, bprp.at(i), gabs.at(i));
      grids[b] = c.nodes;
      prefetchcell(c.nodes, side, places[b]);
    }
    for (size_t b = 0; b < count; ++b) {
      std::array<double, K> v = cellvalues<K>(grids[b], side, places[b]);
      for (size_t q = 0; q < K; ++q) to[q][first + b] = valueor(q, v[0], v[q]);
    }
  }
}

#if defined(__x86_64__)
// Four stars in the lanes of one AVX2 register.
using vec = double __attribute__((vector_size(32)));
using mask = long __attribute__((vector_size(32)));  // comparisons, addresses
constexpr size_t width = 4;

[[gnu::target("avx2"), gnu::always_inline]] inline vec splat(double v) { return vec{v, v, v, v}; }

[[gnu::target("avx2"), gnu::always_inline]] inline vec lanesof(column c, size_t i) {
  if (c.stride == 0) return splat(c.data[0]);
  vec v;
  std::memcpy(&v, c.data + i, sizeof v);
  return v;
}

[[gnu::target("avx2"), gnu::always_inline]] inline vec floorof(vec v) {
  return _mm256_floor_pd(v);
}

// The 4 x 4 doubles of a, b, c, d (one star's each) turned so that each
// holds one element of all four: a gets element 0, b 1, c 2, d 3. Moves
// bits only.
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose(vec& a, vec& b, vec& c,
                                                                 vec& d) {
  vec ab0 = _mm256_unpacklo_pd(a, b), ab1 = _mm256_unpackhi_pd(a, b);  // a0 b0 a2 b2 | a1 b1 ..
  vec cd0 = _mm256_unpacklo_pd(c, d), cd1 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(ab0, cd0, 0x20);
  b = _mm256_permute2f128_pd(ab1, cd1, 0x20);
  c = _mm256_permute2f128_pd(ab0, cd0, 0x31);
  d = _mm256_permute2f128_pd(ab1, cd1, 0x31);
}

// The two neighbouring nodes from each lane's address on, `span` doubles:
// element e of them over the four lanes in row[e].
template <size_t span>
[[gnu::target("avx2"), gnu::always_inline]] inline std::array<vec, span> rowsof(
    const std::array<const double*, 4>& from) {
  static_assert(span % 4 == 0);
  std::array<vec, span> row;
  for (size_t c = 0; c < span; c += 4) {
    vec a = _mm256_loadu_pd(from[0] + c), b = _mm256_loadu_pd(from[1] + c);
    vec d = _mm256_loadu_pd(from[2] + c), e = _mm256_loadu_pd(from[3] + c);
    transpose(a, b, d, e);
    row[c] = a;
    row[c + 1] = b;
    row[c + 2] = d;
    row[c + 3] = e;
  }
  return row;
}

// One class's constants in every lane.
struct laneclass {
  vec xmin, ymin, dx, dy;
  mask base;    // address of node 0
  mask usable;  // all ones when placeable
};

template <typename node>
[[gnu::target("avx2"), gnu::always_inline]] inline laneclass lanesof(const classnodes<node>& c,
                                                                     int n) {
  long base = static_cast<long>(reinterpret_cast<uintptr_t>(c.nodes));
  long usable = placeable(c.dx, c.dy, c.size, n) ? -1 : 0;
  return {splat(c.rect.xmin), splat(c.rect.ymin), splat(c.dx), splat(c.dy),
          mask{base, base, base, base}, mask{usable, usable, usable, usable}};
}

// The place of four stars, kept between the passes: where the two nodes
// of the cell's low and high row start, or `nowhere` for a star without
// a cell.
struct laneplace {
  vec x, y, fi, fj;
  std::array<const double*, 4> low, high;
};

// Two nodes of six values, all 0.0: both rows of a star without a cell,
// so that the second pass needs no test.
alignas(64) constexpr double nowhere[12]{};

template <typename node>
[[gnu::target("avx2")]] void vectorslots(const classtable<node>& table, int n, size_t begin,
                                          size_t end, column bprp, column gabs, column prob,
                                          choice how, const estimateout& out) {
  constexpr size_t K = valuecount<node>;
  constexpr long nodesize = sizeof(node);
  const size_t side = static_cast<size_t>(n);
  const double top = static_cast<double>(n - 2L);
  const long row = static_cast<long>(side) * nodesize;
  const laneclass da = lanesof(table[0], n), db = lanesof(table[1], n);
  const mask all{-1, -1, -1, -1};
  std::array<double*, K> to;
  for (size_t q = 0; q < K; ++q) to[q] = out.quantity[q];
  std::array<laneplace, block / width> places;
  for (size_t first = begin; first < end; first += block) {
    size_t groups = std::min(block, end - first) / width;
    for (size_t g = 0; g < groups; ++g) {
      size_t i = first + g * width;
      mask isda = how == choice::DA ? all : mask{};
      mask isdb = how == choice::DB ? all : mask{};
      if (how == choice::byprob) {
        // classof, four lanes at a time: no class outside [0, 1].
        vec p = lanesof(prob, i);
        isda = (p > daabove) & (p <= 1.0);
        isdb = (p <= daabove) & (p >= 0.0);
      }
      vec b = lanesof(bprp, i), y = lanesof(gabs, i);
      laneplace& at = places[g];
      at.x = stepsfrom(b, isda ? da.xmin : isdb ? db.xmin : vec{},
                       isda ? da.dx : isdb ? db.dx : vec{});
      at.y = stepsfrom(y, isda ? da.ymin : isdb ? db.ymin : vec{},
                       isda ? da.dy : isdb ? db.dy : vec{});
      at.fi = floorof(at.x);
      at.fj = floorof(at.y);
      mask inside = incell(b, y, at.fi, at.fj, top) & ((isda & da.usable) | (isdb & db.usable));
      // The node number in doubles is exact (far below 2^31) where inside.
      vec k = inside ? at.fi * static_cast<double>(side) + at.fj : vec{};
      mask number = reinterpret_cast<mask>(_mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(k)));
      mask low = (isda ? da.base : db.base) + number * nodesize;
      long none = static_cast<long>(reinterpret_cast<uintptr_t>(nowhere));
      mask lows = inside ? low : none, highs = inside ? low + row : none;
      for (size_t l = 0; l < width; ++l) {
        at.low[l] = reinterpret_cast<const double*>(lows[l]);
        at.high[l] = reinterpret_cast<const double*>(highs[l]);
        prefetchnodes<node>(static_cast<uintptr_t>(lows[l]), side);
      }
    }
    for (size_t g = 0; g < groups; ++g) {
      const laneplace& at = places[g];
      std::array<vec, 4> w = cellweights(at.x, at.y, at.fi, at.fj);
      std::array<vec, 2 * K> low = rowsof<2 * K>(at.low), high = rowsof<2 * K>(at.high);
      mask none{};
      for (size_t q = 0; q < K; ++q) {
        vec v = weighcorners(low[q], low[K + q], high[q], high[K + q], w);
        if (q == 0) none = v == 0.0;
        v = (q < 2 ? v == 0.0 : none) ? splat(nan) : v;
        std::memcpy(to[q] + first + g * width, &v, sizeof v);
      }
    }
    // The stars after the last whole group of the last block.
    size_t done = first + groups * width, stop = std::min(first + block, end);
    if (done < stop) scalarslots(table, n, done, stop, bprp, gabs, prob, how, out);
  }
}

#endif

template <typename node>
void slots(const classtable<node>& table, int n, size_t begin, size_t end, column bprp,
           column gabs, column prob, choice how, const estimateout& out, lanes use) {
#if defined(__x86_64__)
  if (use == lanes::best && __builtin_cpu_supports("avx2")) {
    vectorslots(table, n, begin, end, bprp, gabs, prob, how, out);
    return;
  }
#endif
  scalarslots(table, n, begin, end, bprp, gabs, prob, how, out);
}

}  // namespace

void lookupslots(const classtable<pairnode>& table, int n, size_t begin, size_t end,
                 column bprp, column gabs, column prob, choice how, const estimateout& out,
                 lanes use) {
  slots(table, n, begin, end, bprp, gabs, prob, how, out, use);
}

void lookupslots(const classtable<sixnode>& table, int n, size_t begin, size_t end,
                 column bprp, column gabs, column prob, choice how, const estimateout& out,
                 lanes use) {
  slots(table, n, begin, end, bprp, gabs, prob, how, out, use);
}

}  // namespace albimass
