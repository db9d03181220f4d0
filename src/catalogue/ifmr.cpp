// The relations are written as their papers (or the tables compiled from
// them) give them: straight pieces over a range of initial mass, or the
// knots of a relation drawn through points. None is extended past its
// ends: a white dwarf lighter than the lightest the relation makes has no
// initial mass here, rather than a clamped or extrapolated one.
#include "catalogue/ifmr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Pieces through the knots (M_initial, M_final), in order of initial mass.
std::vector<ifmrpiece> throughknots(std::vector<std::pair<double, double>> knots) {
  std::vector<ifmrpiece> pieces;
  for (size_t k = 0; k + 1 < knots.size(); ++k) {
    auto [x0, y0] = knots[k];
    auto [x1, y1] = knots[k + 1];
    double a = (y1 - y0) / (x1 - x0);
    pieces.push_back({x0, x1, a, y0 - a * x0});
  }
  return pieces;
}

// Relations without published ends of validity are used over the initial
// masses of the stars that make carbon-oxygen and oxygen-neon white dwarfs
// within the age of the Galaxy.
constexpr double lowest = 0.8;
constexpr double highest = 8.0;

std::vector<ifmr> makeifmrs() {
  return {
      {"cummings2018_mist", "Cummings et al. 2018, ApJ 866, 21 (MIST-based)",
       {{0.83, 2.85, 0.080, 0.489}, {2.85, 3.60, 0.187, 0.184}, {3.60, 7.20, 0.107, 0.471}},
       0.06},
      {"cummings2018_parsec", "Cummings et al. 2018, ApJ 866, 21 (PARSEC-based)",
       {{0.87, 2.80, 0.0873, 0.476}, {2.80, 3.65, 0.181, 0.210}, {3.65, 8.20, 0.0835, 0.565}},
       0.06},
      {"marigo2020", "Marigo et al. 2020, Nature Astronomy 4, 1102 (Cummings et al. 2018 MIST above 3.65)",
       {{0.83, 1.51, 0.103, 0.447},
        {1.51, 1.845, 0.399, 0.001},
        {1.845, 2.21, -0.342, 1.367},
        {2.21, 3.65, 0.181, 0.210},
        {3.65, 7.20, 0.107, 0.471}},
       0.0},
      {"salaris2009", "Salaris et al. 2009, ApJ 692, 1013 (two pieces)",
       {{1.7, 4.0, 0.134, 0.331}, {4.0, highest, 0.047, 0.679}}, 0.0},
      {"salaris2009_linear", "Salaris et al. 2009, ApJ 692, 1013 (linear)",
       {{1.7, highest, 0.084, 0.466}}, 0.0},
      {"williams2009", "Williams, Bolte & Koester 2009, ApJ 693, 355",
       {{1.0, 7.5, 0.129, 0.339}}, 0.0},
      {"catalan2008", "Catalan et al. 2008, MNRAS 387, 1693 (two pieces)",
       {{lowest, 2.7, 0.096, 0.429}, {2.7, highest, 0.137, 0.318}}, 0.0},
      {"catalan2008_linear", "Catalan et al. 2008, MNRAS 387, 1693 (linear)",
       {{lowest, highest, 0.117, 0.384}}, 0.0},
      {"kalirai2008", "Kalirai et al. 2008, ApJ 676, 594 (0.109 M_i + 0.428, as compiled in WDPhotTools)",
       {{lowest, highest, 0.109, 0.428}}, 0.0},
      {"kalirai2009", "Kalirai et al. 2009, ApJ 705, 408",
       {{lowest, highest, 0.101, 0.463}}, 0.0},
      {"elbadry2018", "El-Badry, Rix & Weisz 2018, ApJL 860, L17",
       throughknots({{0.95, 0.50}, {2.75, 0.67}, {3.54, 0.81}, {5.21, 0.91}, {8.0, 1.37}}), 0.0},
      {"wd_models", "the final-initial table of WD_models (Cheng et al. 2019; not a published fit)",
       throughknots({{0.23, 0.19}, {0.50, 0.40}, {0.95, 0.50}, {2.80, 0.72}, {3.65, 0.87},
                     {8.20, 1.25}, {10.0, 1.40}}),
       0.0},
      {"lpcode2022", "the model relation of the LPCODE grids, Z = 0.02 (Camisassa et al. 2016, 2017)",
       throughknots({{1.005, 0.529}, {2.0, 0.603}, {3.0, 0.658}, {3.996, 0.832}}), 0.0},
  };
}

}  // namespace

const std::vector<ifmr>& ifmrs() {
  static const std::vector<ifmr> all = makeifmrs();
  return all;
}

const ifmr* findifmr(const std::string& name) {
  for (const ifmr& r : ifmrs())
    if (r.name == name) return &r;
  return nullptr;
}

double initialmass(const ifmr& relation, double mf) {
  double found = nan;
  size_t first = 0, count = 0;
  bool flat = false;
  for (size_t k = 0; k < relation.pieces.size(); ++k) {
    const ifmrpiece& p = relation.pieces[k];
    double lo = p.a * p.low + p.b, hi = p.a * p.high + p.b;
    // lo and hi are finite: the comparisons pick what fmin and fmax would,
    // without their calls.
    if (!(mf >= (lo < hi ? lo : hi) && mf <= (lo < hi ? hi : lo))) continue;
    if (p.a <= 0.0) flat = true;  // falling or flat: no single progenitor
    double mi = p.a != 0.0 ? (mf - p.b) / p.a : nan;
    if (count == 0) {
      found = mi;
      first = k;
    }
    ++count;
  }
  if (count == 0 || flat) return nan;
  if (count == 1) return found;
  // A solution on this piece and one on the next, both rising: a step.
  if (count == 2 && relation.pieces[first + 1].a > 0.0) {
    const ifmrpiece& next = relation.pieces[first + 1];
    double lo = next.a * next.low + next.b, hi = next.a * next.high + next.b;
    if (mf >= lo && mf <= hi) return found;
  }
  return nan;
}

ifmrreach reachof(const ifmr& relation, double mf) {
  double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
  for (const ifmrpiece& p : relation.pieces) {
    for (double mi : {p.low, p.high}) {
      lowest = std::min(lowest, p.a * mi + p.b);
      highest = std::max(highest, p.a * mi + p.b);
    }
  }
  return mf < lowest ? ifmrreach::below : mf > highest ? ifmrreach::above : ifmrreach::within;
}

double finalmass(const ifmr& relation, double mi) {
  for (const ifmrpiece& p : relation.pieces)
    if (mi >= p.low && mi <= p.high) return p.a * mi + p.b;
  return nan;
}

}  // namespace albimass
