// The passes of estimatefull: the positions of the stars dereddened class
// by class, the plain lookup of estimatestars on them (its fast loops,
// unchanged), then the progenitors and the flags from the looked-up
// masses and cooling ages. Both classes are looked up apart and combined
// afterwards by the same rule as estimatestars.
#include "catalogue/stars.hpp"

#include "samples/sample.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>
#include <vector>

#include "catalogue/parallel.hpp"

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();


}  // namespace

nodemarks marksof(const model& m) {
  nodemarks out;
  for (bool hydrogen : {true, false}) {
    const dataclass& d = hydrogen ? m.da.values : m.db.values;
    classmarks& c = hydrogen ? out.da : out.db;
    c.rect = d.rect;
    c.dx = d.dx;
    c.dy = d.dy;
    c.n = static_cast<size_t>(m.n);
    c.marks = placemarks(m.topdir / "data" / (hydrogen ? "DA" : "DB"), d.rect, d.dx, d.dy, c.n,
                         d.grid);
  }
  return out;
}

std::pair<double, double> dereddened(const classgrids& c, int n, const extinctionslice& dust,
                                     double bprp, double gabs, double ebv) {
  if (std::isnan(ebv)) return {nan, nan};
  const dataclass& d = c.values;
  auto look = [&](double x, double y) {
    std::array<double, 3> v =
        cellookup<3>(d.rect, d.dx, d.dy, c.nodes, n, coordinate(x), coordinate(y));
    return std::array<double, 2>{v[1], v[2]};
  };
  return dereddenwith(look, dust, bprp, gabs, ebv);
}

std::pair<double, double> progenitorof(const agesettings& ages, double mass, double feh) {
  double mi = initialmass(*ages.relation, mass);
  if (std::isnan(mi)) return {nan, nan};
  double logt = ages.perstar ? logtat(*ages.set, feh, mi) : logtat(ages.curve, mi);
  return {std::isnan(logt) ? nan : mi, logt};
}

namespace {

// Initial mass, lifetime and total age from mass and cooling age.
void progenitors(const agesettings& ages, size_t begin, size_t end, column feh,
                 const std::array<double*, 9>& q) {
  if (!q[0] || !q[5]) return;
  for (size_t i = begin; i < end; ++i) {
    auto [mi, logt] = progenitorof(ages, q[0][i], ages.perstar ? feh.at(i) : 0.0);
    double ms = std::isnan(mi) ? nan : std::pow(10.0, logt);
    if (q[6]) q[6][i] = mi;
    if (q[7]) q[7][i] = ms;
    if (q[8]) q[8][i] = q[5][i] + ms;
  }
}

// The stars of class `which` (DA or DB, or each star's by its
// probability) dereddened as dereddened() does star by star, and looked up
// at their dereddened positions: the steps weigh mass, Teff and log g, and
// the cell of the last step all six, the same bits as a lookup there
// afterwards.
// In blocks: each step places every star of the block that is still moving
// and asks for its cell's nodes before any is weighed, so that a block waits
// for memory once rather than star by star. Stars of no class, or a NaN
// E(B-V), have no values. With `at`, each star's last place goes there.
void dereddenpass(const model& m, const extinctionslice& dust, size_t count, column bprp,
                  column gabs, column prob, column ebv, choice which,
                  const std::array<double*, 9>& q, const std::array<double*, 2>& at) {
  constexpr size_t block = 16;
  const size_t side = static_cast<size_t>(m.n);
  std::array<const classgrids*, block> cls{};
  std::array<double, block> teff{}, logg{}, e{};
  std::array<cellplace, block> cell;
  std::array<bool, block> moving{};
  std::array<std::array<double, 6>, block> values{};
  for (size_t first = 0; first < count; first += block) {
    size_t size = std::min(block, count - first);
    auto place = [&](size_t k, double px, double py) {
      const dataclass& d = cls[k]->values;
      cell[k] = placecell(d.rect, d.dx, d.dy, cls[k]->nodes.size(), m.n, coordinate(px),
                          coordinate(py));
      prefetchcell(cls[k]->nodes.data(), side, cell[k]);
      if (at[0]) {
        at[0][first + k] = px;
        at[1][first + k] = py;
      }
    };
    // The observed position: the values of a star that is not reddened,
    // and the Teff and log g to start from (10000 K and log g 8 outside
    // the curves).
    for (size_t k = 0; k < size; ++k) {
      size_t i = first + k;
      e[k] = ebv.at(i);
      const classgrids* c = which == choice::DA ? &m.da : which == choice::DB ? &m.db : nullptr;
      if (which == choice::byprob) {
        sampleclass chosen = classof(prob.at(i));
        c = chosen == sampleclass::DA ? &m.da : chosen == sampleclass::DB ? &m.db : nullptr;
      }
      cls[k] = e[k] >= 0.0 ? c : nullptr;  // NaN and a negative E(B-V): no values
      moving[k] = cls[k] != nullptr;
      if (at[0]) at[0][i] = at[1][i] = nan;
      if (moving[k]) place(k, bprp.at(i), gabs.at(i));
    }
    for (size_t k = 0; k < size; ++k) {
      if (!moving[k]) continue;
      std::array<double, 3> v = cellvalues<3>(cls[k]->nodes.data(), side, cell[k]);
      bool valued = v[1] != 0.0 && v[2] != 0.0;
      teff[k] = valued ? v[1] : startteff;
      logg[k] = valued ? v[2] : startlogg;
      moving[k] = e[k] != 0.0;
    }
    for (int step = 0; step < maxsteps; ++step) {
      bool any = false;
      for (size_t k = 0; k < size; ++k) {
        if (!moving[k]) continue;
        size_t i = first + k;
        auto [x, y] = reddeningoff(bprp.at(i), gabs.at(i), coefficients(dust, logg[k], teff[k]), e[k]);
        place(k, x, y);
        any = true;
      }
      if (!any) break;
      for (size_t k = 0; k < size; ++k) {
        if (!moving[k]) continue;
        std::array<double, 3> v = cellvalues<3>(cls[k]->nodes.data(), side, cell[k]);
        double t = v[1], g = v[2];
        // Settled, or dereddened out of the curves.
        moving[k] = t != 0.0 && g != 0.0 && !settled(teff[k], t);
        teff[k] = t;
        logg[k] = g;
      }
    }
    // All six at the last place of each star, whose nodes are in cache by
    // now. As lookupclass: mass and Teff have no value at 0.0, the others
    // none where the mass has none.
    for (size_t k = 0; k < size; ++k) {
      values[k] = {};
      if (cls[k]) values[k] = cellvalues<6>(cls[k]->nodes.data(), side, cell[k]);
      const std::array<double, 6>& v = values[k];
      bool nomass = v[0] == 0.0 || !cls[k];
      for (size_t n = 0; n < 6; ++n) {
        if (!q[n]) continue;
        bool none = n < 2 ? v[n] == 0.0 || !cls[k] : nomass;
        q[n][first + k] = none ? nan : v[n];
      }
    }
  }
}

column from(column c, size_t begin) {
  return {c.data ? c.data + begin * c.stride : nullptr, c.stride};
}

template <size_t K>
std::array<double*, K> from(const std::array<double*, K>& q, size_t begin) {
  std::array<double*, K> shifted{};
  for (size_t k = 0; k < K; ++k) shifted[k] = q[k] ? q[k] + begin : nullptr;
  return shifted;
}

// The stars of one class (or each star's own), the `count` from the start
// of the columns: the lookup, dereddened or not, then the ages.
void onepass(const model& m, size_t count, column bprp, column gabs, column prob, column ebv,
             column feh, choice which, const starsettings& settings,
             const std::array<double*, 9>& q, const std::array<double*, 2>& at) {
  if (settings.dust) {
    dereddenpass(m, *settings.dust, count, bprp, gabs, prob, ebv, which, q, at);
  } else {
    estimateout out;
    for (size_t k = 0; k < 6; ++k) out.quantity[k] = q[k];
    lookuprange(m, 0, count, bprp, gabs, prob, which, out);
  }
  if (settings.ages && q[2]) progenitors(*settings.ages, 0, count, feh, q);
}

}  // namespace

uint16_t flagsof(choice how, double prob, double ebv, double mass, double teff, double total,
                 bool ages, const starsettings& settings) {
  sampleclass chosen = how == choice::DA   ? sampleclass::DA
                       : how == choice::DB ? sampleclass::DB
                       : how == choice::byprob ? classof(prob)
                                               : sampleclass::none;
  if (how == choice::byprob && chosen == sampleclass::none) return flagnoclass;
  if (settings.dust && ebv < 0.0) return flagoutside | flagnegativeebv;
  if (std::isnan(mass)) return flagoutside;
  uint16_t flag = 0;
  if (ages && std::isnan(total)) {
    flag |= flagnoprogenitor;
    if (reachof(*settings.ages->relation, mass) == ifmrreach::above) flag |= flagaboverelation;
  }
  if (ages && total > universeage) flag |= flagolderthanuniverse;
  double heliumtop = chosen == sampleclass::DA   ? settings.heliumtop[0]
                     : chosen == sampleclass::DB ? settings.heliumtop[1]
                                                 : std::min(settings.heliumtop[0], settings.heliumtop[1]);
  if (mass < heliumcorebelow && mass >= heliumtop) flag |= flagheliumcore;
  if (chosen == sampleclass::DB && teff < heliumlinesbelow) flag |= flagnolines;
  return flag;
}

void estimatefull(const model& m, size_t count, column bprp, column gabs, column prob,
                  column ebv, column feh, choice how, const starsettings& settings,
                  const fullout& out, unsigned threads, watch* watched) {
  bool ages = settings.ages && out.quantity[2];
  const nodemarks* marks = out.flag ? settings.marks : nullptr;
  parallelfor(count, 1 << 14, threads, [&](size_t begin, size_t end) {
    size_t n = end - begin;
    column x = from(bprp, begin), y = from(gabs, begin), p = from(prob, begin);
    column e = from(ebv, begin), f = from(feh, begin);
    // Where the stars were looked up, for their marks: with dust their
    // dereddened places, kept for this chunk when the caller asks for none.
    std::array<std::array<double*, 2>, 2> at{from(out.at[0], begin), from(out.at[1], begin)};
    std::vector<double> places;
    if (marks && settings.dust && !at[0][0]) {
      places.resize(how == choice::both ? 4 * n : 2 * n);
      at[0] = {places.data(), places.data() + n};
      if (how == choice::both) at[1] = {places.data() + 2 * n, places.data() + 3 * n};
    }
    if (how != choice::both) {
      onepass(m, n, x, y, p, e, f, how, settings, from(out.quantity, begin), at[0]);
    } else {
      onepass(m, n, x, y, p, e, f, choice::DA, settings, from(out.da, begin), at[0]);
      onepass(m, n, x, y, p, e, f, choice::DB, settings, from(out.db, begin), at[1]);
      for (size_t k = 0; k < 9; ++k) {
        if (!out.quantity[k] || !out.da[k] || !out.db[k]) continue;
        for (size_t i = begin; i < end; ++i) out.quantity[k][i] = meanof(out.da[k][i], out.db[k][i]);
      }
      for (size_t i = begin; i < end; ++i) {
        if (out.masserr) out.masserr[i] = halfdiff(out.da[0][i], out.db[0][i]);
        if (out.tefferr) out.tefferr[i] = halfdiff(out.da[1][i], out.db[1][i]);
      }
    }
    if (!out.flag) return;
    for (size_t i = begin; i < end; ++i)
      out.flag[i] = flagsof(how, prob.data ? prob.at(i) : 0.0, settings.dust ? ebv.at(i) : 0.0,
                            out.quantity[0][i], out.quantity[1][i],
                            ages ? out.quantity[8][i] : 0.0, ages, settings);
    if (!marks) return;
    for (size_t k = 0; k < n; ++k) {
      if (std::isnan(out.quantity[0][begin + k])) continue;
      auto place = [&](int c) {
        return settings.dust ? std::pair{at[c][0][k], at[c][1][k]} : std::pair{x.at(k), y.at(k)};
      };
      choice in = how == choice::byprob
                      ? (classof(p.at(k)) == sampleclass::DA ? choice::DA : choice::DB)
                      : how;
      uint8_t bits = 0;
      if (in == choice::DA || in == choice::both) bits |= starmark(marks->da, place(0).first, place(0).second);
      if (in == choice::DB) bits |= starmark(marks->db, place(0).first, place(0).second);
      if (in == choice::both) bits |= starmark(marks->db, place(1).first, place(1).second);
      out.flag[begin + k] |= bits;
    }
  }, watched);
}

std::array<double, 3> drawages(const agesettings& ages, double mass, double cooling,
                               double feh, double scatterdeviate) {
  std::array<double, 3> v{nan, nan, nan};
  double mf = mass + ages.scatter * scatterdeviate;
  auto [mi, logt] = progenitorof(ages, mf, feh);
  if (!std::isnan(mi)) {
    v[0] = mi;
    v[1] = std::pow(10.0, logt);
    v[2] = cooling + v[1];
  } else if (reachof(*ages.relation, mf) == ifmrreach::below) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    v[0] = -inf;
    v[1] = v[2] = inf;
  }
  return v;
}

std::array<double, 9> drawvalues(const model& m, choice how, double prob, double bprp,
                                 double gabs, double ebv, double feh, double scatterdeviate,
                                 const starsettings& settings, bool extras,
                                 std::array<drawwarm, 2>* warm) {
  // The last place the dereddening of a draw looked at, with all six of
  // its values when the extras are asked for: the dereddened position is
  // that place, so its lookup is the one already made.
  struct lastlook {
    double x = nan, y = nan;
    std::array<double, 6> v{};
  };
  auto deredden = [&](const classgrids& c, drawwarm* w,
                      lastlook& seen) -> std::pair<double, double> {
    if (!w || ebv == 0.0 || std::isnan(ebv))
      return dereddened(c, m.n, *settings.dust, bprp, gabs, ebv);
    if (w->valid && w->bprp == bprp && w->gabs == gabs && w->ebv == ebv) return w->last.at;
    const dataclass& d = c.values;
    auto look = [&](double x, double y) {
      if (!extras) {
        std::array<double, 3> v =
            cellookup<3>(d.rect, d.dx, d.dy, c.nodes, m.n, coordinate(x), coordinate(y));
        return std::array<double, 2>{v[1], v[2]};
      }
      seen.x = x;
      seen.y = y;
      seen.v = cellookup<6>(d.rect, d.dx, d.dy, c.nodes, m.n, coordinate(x), coordinate(y));
      return std::array<double, 2>{seen.v[1], seen.v[2]};
    };
    bool started = w->valid && w->last.valued;
    std::pair<double, double> at;
    if (started) {
      w->last = dereddenfrom(look, *settings.dust, bprp, gabs, ebv, w->last.teff, w->last.logg);
      at = w->last.at;
    } else {
      at = dereddened(c, m.n, *settings.dust, bprp, gabs, ebv);
      std::array<double, 2> v = look(at.first, at.second);
      w->last = {at, v[0], v[1], v[0] != 0.0 && v[1] != 0.0};
    }
    w->valid = true;
    w->bprp = bprp;
    w->gabs = gabs;
    w->ebv = ebv;
    return at;
  };
  auto ofclass = [&](const classgrids& c) {
    std::array<double, 9> v;
    double x = bprp, y = gabs;
    drawwarm* w = warm ? &(*warm)[&c == &m.da ? 0 : 1] : nullptr;
    lastlook seen;
    if (settings.dust) std::tie(x, y) = deredden(c, w, seen);
    starvalues six = extras && x == seen.x && y == seen.y
                         ? valuesof(seen.v)
                         : lookupclass(c, m.n, coordinate(x), coordinate(y), extras);
    for (size_t k = 0; k < 6; ++k) v[k] = six[k];
    v[6] = v[7] = v[8] = nan;
    if (settings.ages && extras && !std::isnan(six[0])) {
      std::array<double, 3> a = drawages(*settings.ages, six[0], six[5], feh, scatterdeviate);
      std::copy(a.begin(), a.end(), v.begin() + 6);
    }
    return v;
  };
  if (how == choice::byprob) {
    sampleclass chosen = classof(prob);
    if (chosen == sampleclass::none) {
      std::array<double, 9> none;
      none.fill(nan);
      return none;
    }
    how = chosen == sampleclass::DA ? choice::DA : choice::DB;
  }
  if (how == choice::DA) return ofclass(m.da);
  if (how == choice::DB) return ofclass(m.db);
  std::array<double, 9> a = ofclass(m.da), b = ofclass(m.db), mean;
  for (size_t k = 0; k < 9; ++k) mean[k] = meanof(a[k], b[k]);
  return mean;
}

}  // namespace albimass
