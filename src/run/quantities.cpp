// The result columns of --quantities, computed by the catalogue loops that
// the Python package calls, with its rules: a colour or magnitude of 0.0
// is a value, the flag carries the marks of the cell each star was looked
// up in, the ages come from the IFMR and lifetimes named.
#include "run/quantities.hpp"

#include "base/numbers.hpp"
#include "families/families.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace albimass {

namespace {

// The order is relied on by number elsewhere: isage picks 5, 7 and 8, makequantities loads
// lifetimes for indexes from 6 up, and the slots in writequantities are computed from it.
constexpr std::array<const char*, 9> quantity = {"mass",   "teff",         "logg",
                                                 "radius", "mbol",         "cooling_age",
                                                 "initial_mass", "ms_age", "total_age"};

/// Whether quantity q is an age (scaled by the age unit).
bool isage(size_t q) { return q == 5 || q == 7 || q == 8; }

/// What column `k` of quantitynames(how) holds.
struct columnkind {
  enum { value, da, db, masserr, tefferr, flag } kind;
  size_t q = 0;  // the quantity of a value, da or db
};

// The inverse of the order in which quantitynames lists its names, so the two must change
// together. With both classes, k = 14 gives 14 - 9 = 5, which is odd, so db, and 5 / 2 = 2: the
// name there is logg_db.
columnkind kindof(choice how, size_t k) {
  if (k < 9) return {columnkind::value, k};
  if (how != choice::both) return {columnkind::flag};
  if (k < 27) return {(k - 9) % 2 == 0 ? columnkind::da : columnkind::db, (k - 9) / 2};
  if (k == 27) return {columnkind::masserr};
  if (k == 28) return {columnkind::tefferr};
  return {columnkind::flag};
}

/// The lookup reads 0.0 as no value; a colour or magnitude of 0.0 goes in
/// as the smallest subnormal, at the place of 0.0 on any grid.
double lookupvalue(double v) { return v == 0.0 ? 5e-324 : v; }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

/// The lifetimes' [Fe/H] range: their metals, as log10 Z over the Sun's
/// where the tables give Z.
std::pair<double, double> fehrange(const lifetimeset& set, const std::string& name) {
  // Taking the ends as the range needs the tables in ascending order of metal.
  double low = set.tables.front().metal, high = set.tables.back().metal;
  if (set.overz) {
    // A table of Z = 0.03 over a Sun of 0.014 gives -1.523 + 1.854, an [Fe/H] of about 0.33.
    double offset = std::log10(name == "parsec" ? 0.0152 : 0.014);
    low -= offset;
    high -= offset;
  }
  return {low, high};
}

}  // namespace

// With both classes this gives 9 + 18 + 2 + 1 = 30 names, otherwise 10. The positions are what
// run.columns stores and kindof decodes.
std::vector<std::string> quantitynames(choice how) {
  std::vector<std::string> names(quantity.begin(), quantity.end());
  if (how == choice::both) {
    for (const char* q : quantity) {
      names.push_back(std::string(q) + "_da");
      names.push_back(std::string(q) + "_db");
    }
    names.push_back("mass_err");
    names.push_back("teff_err");
  }
  names.push_back("flag");
  return names;
}

// The choice of class comes first, since it decides which column names exist; the named columns
// then decide whether ages and marks are prepared at all.
quantityrun makequantities(const settings& rules, const dataclass& DA, const dataclass& DB,
                           int n, const extinctionslice* dust,
                           const std::filesystem::path& shipped) {
  quantityrun run;
  run.how = rules.no_prob ? choice::both : choice::byprob;
  bool spectro = !rules.teff.empty();
  // This must override the line above: the plan sets no_prob for spectroscopic input, which would
  // otherwise select both classes.
  if (spectro) run.how = rules.atmosphere == "DB" ? choice::DB : choice::DA;
  std::vector<std::string> names = quantitynames(run.how);
  for (const std::string& asked : rules.quantities) {
    if (asked == "all") {
      // "all" expands in place and repeats are kept, so "mass" followed by "all" writes the mass
      // twice.
      for (size_t k = 0; k < names.size(); ++k) run.columns.push_back(k);
      continue;
    }
    auto at = std::find(names.begin(), names.end(), asked);
    if (at == names.end())
      throw std::invalid_argument("--quantities: no column " + logtext(asked) +
                                  "; the columns are " + joined(names) + " or all");
    run.columns.push_back(static_cast<size_t>(at - names.begin()));
  }
  if (rules.ageunit != "yr" && rules.ageunit != "Gyr")
    throw std::invalid_argument("--age-unit must be yr or Gyr, not " + logtext(rules.ageunit));
  run.gyr = rules.ageunit == "Gyr";
  run.nulls = rules.nulls;
  run.keeprows = rules.keeprows;
  run.separator = rules.separator;
  run.decimal = rules.decimal;
  run.dust = dust;

  bool flag = false;
  for (size_t k : run.columns) {
    columnkind c = kindof(run.how, k);
    flag = flag || c.kind == columnkind::flag;
    // The cooling age is index 5 and needs no lifetimes, so a run of mass and cooling_age alone
    // skips loading them. Spectroscopic runs need them whatever the columns, because
    // writequantities hands all nine slots to spectrostars.
    run.withages = run.withages || spectro || c.kind == columnkind::flag ||
                   ((c.kind == columnkind::value || c.kind == columnkind::da ||
                     c.kind == columnkind::db) && c.q >= 6);
  }
  if (run.withages) {
    run.ages.relation = findifmr(rules.ifmr);
    if (!run.ages.relation)
      throw std::invalid_argument("--ifmr: no relation named " + logtext(rules.ifmr));
    std::filesystem::path own = DA.path.parent_path() / "lifetimes";
    std::error_code error;
    // With the error code, a folder that cannot be examined counts as absent and the shipped
    // tables are used instead of throwing.
    std::filesystem::path folder =
        std::filesystem::is_directory(own, error) ? own : shipped / "data" / "lifetimes";
    run.set = std::make_shared<const lifetimeset>(loadlifetimes(folder, rules.lifetimes));
    auto [low, high] = fehrange(*run.set, rules.lifetimes);
    // The margin lets a value at the very edge pass despite rounding in the logarithms. Written as
    // a negation, the test also refuses a NaN.
    if (!(rules.feh >= low - 1e-9 && rules.feh <= high + 1e-9))
      throw std::invalid_argument("--feh " + numbertext(rules.feh) + " lies outside the " +
                                  rules.lifetimes + " tables ([Fe/H] " + fixedtext(low, 2) +
                                  " to " + fixedtext(high, 2) + ")");
    // A bare pointer into the object that run.set owns; it stays valid when the record is moved or
    // copied, because the shared object itself stays put.
    run.ages.set = run.set.get();
    run.ages.curve = curveat(*run.set, rules.feh);
  }

  if (spectro) {  // the curves of the class, as the Python package reads them
    run.tracks = std::make_shared<const coolingtracks>(
        loadtracks(rules.atmosphere == "DB" ? DB.path : DA.path));
  } else {
    run.grids.n = n;
    run.grids.topdir = DA.path.parent_path().parent_path();  // the class folders are top/data/DA
    // The class is copied first and the nodes are then moved out of that copy, so the caller's DA
    // and DB keep theirs.
    for (auto [from, to] : {std::pair{&DA, &run.grids.da}, std::pair{&DB, &run.grids.db}}) {
      to->values = *from;
      to->nodes = std::move(to->values.nodes);
    }
    if (flag) run.marks.emplace(marksof(run.grids));
  }
  if (!rules.family.empty()) {
    try {
      run.heliumtop = {heliumcoretop(rules.family, true), heliumcoretop(rules.family, false)};
    } catch (const std::invalid_argument&) {
      run.heliumtop = {};  // not a composite's name: no helium cores
    }
  }
  return run;
}

std::string quantityheader(const quantityrun& run) {
  std::vector<std::string> names = quantitynames(run.how);
  std::string text;
  // The stored indexes only mean something for the run.how they were found with; changing it
  // afterwards would name other columns.
  for (size_t k : run.columns) text += ";" + names[k];
  return text;
}

// Works in three steps: the batch is spread into one array per input, the catalogue loop fills one
// array per quantity, and the lines are then written from those. Index i is the same sample
// throughout, so dropped samples keep their place.
long long writequantities(const quantityrun& run, const std::vector<sample>& batch,
                          std::string& out) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  size_t count = batch.size();
  std::vector<double> x(count), y(count), p(count), e(count);
  for (size_t i = 0; i < count; ++i) {
    const sample& s = batch[i];
    if (s.dropped) {  // no values, whatever the line held
      x[i] = y[i] = p[i] = e[i] = nan;
      continue;
    }
    x[i] = lookupvalue(s.bprp);
    y[i] = lookupvalue(s.gabs);
    p[i] = s.prob.value_or(nan);
    e[i] = s.ebv.value_or(nan);
  }
  // Every quantity, so that the ages and flags are those of Python's
  // estimate, which always computes them all.
  std::vector<std::vector<double>> held(29);
  fullout full;
  auto take = [&](size_t slot) {
    // Starts as NaN, so an entry the loop does not fill reads as no value. The pointer holds
    // because neither vector is resized afterwards.
    held[slot].assign(count, nan);
    return held[slot].data();
  };
  size_t quantities = run.withages ? 9 : 6;
  for (size_t q = 0; q < quantities; ++q) full.quantity[q] = take(q);
  if (run.how == choice::both) {
    for (size_t q = 0; q < quantities; ++q) {
      full.da[q] = take(9 + 2 * q);
      full.db[q] = take(10 + 2 * q);
    }
    full.masserr = take(27);
    full.tefferr = take(28);
  }
  std::vector<uint16_t> flags(count, 0);
  full.flag = flags.data();
  if (run.tracks) {  // x and y are Teff and log g, read as given
    for (size_t i = 0; i < count; ++i)
      if (!batch[i].dropped) x[i] = batch[i].bprp, y[i] = batch[i].gabs;
    spectroout spectro;
    for (size_t q = 0; q < 9; ++q) spectro.median[q] = full.quantity[q];
    spectro.flag = full.flag;
    starsettings settings{nullptr, &run.ages, run.heliumtop, nullptr};
    spectroinputs in;
    in.teff = {x.data()};
    in.logg = {y.data()};
    spectrostars(*run.tracks, run.how, count, in, 0, 0, settings, spectro, 1);
  } else {
    starsettings beyond{run.dust, run.withages ? &run.ages : nullptr, run.heliumtop,
                        run.marks ? &*run.marks : nullptr};
    // An empty column tells the loop there is no such input: no probability when both classes are
    // combined, no E(B-V) without dust.
    column prob = run.how == choice::both ? column{} : column{p.data()};
    column ebv = run.dust ? column{e.data()} : column{};
    estimatefull(run.grids, count, {x.data()}, {y.data()}, prob, ebv, {}, run.how, beyond, full,
                 1);
  }

  // Lines are built with ";" and "." and translated whole at the end, sample text included. The
  // separator goes first: with "," as separator and ";" as decimal mark, "1.5;2.5" becomes
  // "1.5,2.5" and then "1;5,2;5", while the reverse order would turn every mark into a comma.
  bool plain = run.separator == ";" && run.decimal == ".";
  std::string line, scratch;
  for (size_t i = 0; i < count; ++i) {
    line.clear();
    line += batch[i].text;
    if (batch[i].dropped) {
      // One empty field per column, then the reason in a last one: with two columns the line reads
      // "text;;;reason".
      line.append(run.columns.size(), ';');
      line += ';';
      line += batch[i].dropped;
      line += '\n';
      if (!plain) {
        replaceall(line, ";", run.separator, scratch);
        replaceall(line, ".", run.decimal, scratch);
      }
      out += line;
      continue;
    }
    for (size_t k : run.columns) {
      line += ';';
      columnkind c = kindof(run.how, k);
      if (c.kind == columnkind::flag) {
        line += std::to_string(flags[i]);
        continue;
      }
      // Must match the slots taken above: teff_db has q = 1, so 10 + 2 = 12.
      size_t slot = c.kind == columnkind::value     ? c.q
                    : c.kind == columnkind::da      ? 9 + 2 * c.q
                    : c.kind == columnkind::db      ? 10 + 2 * c.q
                    : c.kind == columnkind::masserr ? 27
                                                    : 28;
      double v = held[slot].empty() ? nan : held[slot][i];
      // The error columns carry the default q of 0, so their kind is checked before q is trusted.
      // An age of 2.5e9 is written as 2.5.
      if (run.gyr && c.kind != columnkind::masserr && c.kind != columnkind::tefferr && isage(c.q))
        v = v / 1e9;
      if (std::isnan(v)) {
        // By default a missing value looks the same as a true zero; with nulls the field stays
        // empty and the two can be told apart.
        if (!run.nulls) line += "0.0";
      } else {
        appendnumber(line, v);
      }
    }
    // The empty field gives these lines as many fields as those of dropped samples.
    if (run.keeprows) line += ';';  // no reason: a sample
    line += '\n';
    if (!plain) {
      replaceall(line, ";", run.separator, scratch);
      replaceall(line, ".", run.decimal, scratch);
    }
    out += line;
  }
  // Counts from the mass slot, which is filled whether or not the user asked for that column;
  // dropped samples are NaN there and do not count.
  return std::count_if(full.quantity[0], full.quantity[0] + count,
                       [](double mass) { return !std::isnan(mass); });
}

}  // namespace albimass
