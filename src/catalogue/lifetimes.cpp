// The lifetime tables are read as published (two numbers a line, a comma
// between them, in any order of mass) and held as log10 of the lifetime,
// in which the tables are nearly straight between their masses. A few
// entries of the MIST tables are isolated glitches, orders of magnitude
// off their neighbours; they are left out here, by name, rather than
// found by a rule that could also drop a real feature.
#include "catalogue/lifetimes.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct tablefile {
  const char* path;
  double metal;  // [Fe/H], or Z for the sets over Z
};

struct setfiles {
  const char* name;
  const char* reference;
  bool overz;
  double zsun;
  std::vector<tablefile> files;
};

const std::vector<setfiles>& setlist() {
  static const std::vector<setfiles> sets = {
      {"mist", "MIST v1.2, non-rotating (Choi et al. 2016, ApJ 823, 102; Dotter 2016, ApJS 222, 8)",
       false, 0.0,
       {{"mist_v1p2/MISTv1p2Fem400.csv", -4.00}, {"mist_v1p2/MISTv1p2Fem350.csv", -3.50},
        {"mist_v1p2/MISTv1p2Fem300.csv", -3.00}, {"mist_v1p2/MISTv1p2Fem250.csv", -2.50},
        {"mist_v1p2/MISTv1p2Fem200.csv", -2.00}, {"mist_v1p2/MISTv1p2Fem175.csv", -1.75},
        {"mist_v1p2/MISTv1p2Fem150.csv", -1.50}, {"mist_v1p2/MISTv1p2Fem125.csv", -1.25},
        {"mist_v1p2/MISTv1p2Fem100.csv", -1.00}, {"mist_v1p2/MISTv1p2Fem075.csv", -0.75},
        {"mist_v1p2/MISTv1p2Fem050.csv", -0.50}, {"mist_v1p2/MISTv1p2Fem025.csv", -0.25},
        {"mist_v1p2/MISTv1p2Fe000.csv", 0.00},   {"mist_v1p2/MISTv1p2Fe025.csv", 0.25},
        {"mist_v1p2/MISTv1p2Fe050.csv", 0.50}}},
      {"mist_rotating", "MIST v1.2, v/v_crit = 0.4 (Choi et al. 2016, ApJ 823, 102; Dotter 2016, ApJS 222, 8)",
       false, 0.0,
       {{"mist_v1p2_eeps_sum/MIST_v1.2_feh_m4.00_afe_p0.0_vvcrit0.4_EEPS_sum.csv", -4.00},
        {"mist_v1p2_eeps_sum/MIST_v1.2_feh_m1.00_afe_p0.0_vvcrit0.4_EEPS_sum.csv", -1.00},
        {"mist_v1p2_eeps_sum/MIST_v1.2_feh_p0.00_afe_p0.0_vvcrit0.4_EEPS_sum.csv", 0.00},
        {"mist_v1p2_eeps_sum/MIST_v1.2_feh_p0.50_afe_p0.0_vvcrit0.4_EEPS_sum.csv", 0.50}}},
      {"parsec", "PARSEC v1.2S (Bressan et al. 2012, MNRAS 427, 127); Z_sun = 0.0152", true, 0.0152,
       {{"parsec_v1p2s/PARSECz00001.csv", 0.0001}, {"parsec_v1p2s/PARSECz00002.csv", 0.0002},
        {"parsec_v1p2s/PARSECz00005.csv", 0.0005}, {"parsec_v1p2s/PARSECz0001.csv", 0.001},
        {"parsec_v1p2s/PARSECz0002.csv", 0.002},   {"parsec_v1p2s/PARSECz0004.csv", 0.004},
        {"parsec_v1p2s/PARSECz0006.csv", 0.006},   {"parsec_v1p2s/PARSECz0008.csv", 0.008},
        {"parsec_v1p2s/PARSECz001.csv", 0.01},     {"parsec_v1p2s/PARSECz0014.csv", 0.014},
        {"parsec_v1p2s/PARSECz0017.csv", 0.017},   {"parsec_v1p2s/PARSECz002.csv", 0.02},
        {"parsec_v1p2s/PARSECz003.csv", 0.03},     {"parsec_v1p2s/PARSECz004.csv", 0.04},
        {"parsec_v1p2s/PARSECz006.csv", 0.06}}},
      {"geneva", "Geneva 2011 grids (Ekstrom et al. 2012; Georgy et al. 2013; Eggenberger et al. 2021); Z_sun = 0.014",
       true, 0.014,
       {{"geneva2011/geneva2011z002.csv", 0.002}, {"geneva2011/geneva2011z006.csv", 0.006},
        {"geneva2011/geneva2011z014.csv", 0.014}}},
  };
  return sets;
}

// Entries of the published tables that are glitches (see the tables' README).
struct glitch {
  const char* path;
  double mass;
};
constexpr glitch glitches[] = {
    {"mist_v1p2/MISTv1p2Fe000.csv", 0.36}, {"mist_v1p2/MISTv1p2Fe025.csv", 0.32},
    {"mist_v1p2/MISTv1p2Fe025.csv", 0.33}, {"mist_v1p2/MISTv1p2Fe025.csv", 0.34},
    {"mist_v1p2/MISTv1p2Fe025.csv", 0.35}, {"mist_v1p2/MISTv1p2Fe025.csv", 10.0},
};

bool isglitch(const std::string& path, double mass) {
  for (const glitch& g : glitches)
    if (path == g.path && std::fabs(mass - g.mass) < 1e-6) return true;
  return false;
}

lifetimetable readtable(const std::filesystem::path& folder, const tablefile& file, bool overz) {
  std::filesystem::path path = folder / file.path;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the lifetime table " + path.string());
  std::vector<std::pair<double, double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    char* end = nullptr;
    std::string a = line.substr(0, comma), b = line.substr(comma + 1);
    double mass = std::strtod(a.c_str(), &end);
    if (end == a.c_str()) continue;  // the header line
    const char* start = b.c_str();
    double t = std::strtod(start, &end);
    if (end == start || !(mass > 0.0) || !(t > 0.0))
      throw std::runtime_error(path.string() + ": not a line of mass and lifetime: " + line);
    if (!isglitch(file.path, mass)) rows.emplace_back(mass, t);
  }
  if (rows.size() < 2) throw std::runtime_error(path.string() + " holds no lifetimes");
  std::sort(rows.begin(), rows.end());
  lifetimetable table;
  table.metal = overz ? std::log10(file.metal) : file.metal;
  for (auto [mass, t] : rows) {
    if (!table.mass.empty() && mass - table.mass.back() < 1e-6) continue;  // a repeated mass
    table.mass.push_back(mass);
    table.logt.push_back(std::log10(t));
  }
  return table;
}

// Linear in mass between the table's masses; NaN outside them.
double tableat(const std::vector<double>& mass, const std::vector<double>& logt, double mi) {
  if (!(mi >= mass.front() && mi <= mass.back())) return nan;
  size_t k = static_cast<size_t>(std::upper_bound(mass.begin(), mass.end(), mi) - mass.begin());
  if (k >= mass.size()) return logt.back();
  double w = (mi - mass[k - 1]) / (mass[k] - mass[k - 1]);
  return logt[k - 1] + w * (logt[k] - logt[k - 1]);
}

// The two tables around `metal` and the weight of the upper one; none when
// `metal` lies outside the set.
bool around(const lifetimeset& set, double metal, size_t& low, double& w) {
  const std::vector<lifetimetable>& t = set.tables;
  if (!(metal >= t.front().metal && metal <= t.back().metal)) return false;
  low = 0;
  while (low + 2 < t.size() && metal > t[low + 1].metal) ++low;
  w = (metal - t[low].metal) / (t[low + 1].metal - t[low].metal);
  return true;
}

}  // namespace

std::vector<std::string> lifetimesetnames() {
  std::vector<std::string> names;
  for (const setfiles& s : setlist()) names.emplace_back(s.name);
  return names;
}

lifetimeset loadlifetimes(const std::filesystem::path& folder, const std::string& name) {
  for (const setfiles& s : setlist()) {
    if (name != s.name) continue;
    lifetimeset set{s.name, s.reference, s.overz, s.zsun, {}};
    for (const tablefile& f : s.files) set.tables.push_back(readtable(folder, f, s.overz));
    return set;
  }
  throw std::invalid_argument("no lifetime tables named " + name);
}

double metalof(const lifetimeset& set, double feh) {
  return set.overz ? std::log10(set.zsun) + feh : feh;
}

lifetimecurve curveat(const lifetimeset& set, double feh) {
  lifetimecurve curve;
  size_t low = 0;
  double w = 0.0;
  if (!around(set, metalof(set, feh), low, w)) return curve;
  const lifetimetable& a = set.tables[low];
  const lifetimetable& b = set.tables[low + 1];
  // Both tables are straight between their masses, so their mixture is
  // straight between the masses of either: the union of masses is exact.
  std::vector<double> masses = a.mass;
  masses.insert(masses.end(), b.mass.begin(), b.mass.end());
  std::sort(masses.begin(), masses.end());
  for (double m : masses) {
    if (!curve.mass.empty() && m - curve.mass.back() < 1e-6) continue;  // float noise of a mass
    double ta = tableat(a.mass, a.logt, m), tb = tableat(b.mass, b.logt, m);
    if (std::isnan(ta) || std::isnan(tb)) continue;
    curve.mass.push_back(m);
    curve.logt.push_back(ta + w * (tb - ta));
  }
  if (curve.mass.size() < 2) return {};
  // Buckets as fine as the finest step of the masses (but no finer than
  // 0.005 M_sun: the walk from a bucket's first segment finds the rest).
  double finest = curve.mass.back() - curve.mass.front();
  for (size_t k = 1; k < curve.mass.size(); ++k)
    finest = std::min(finest, curve.mass[k] - curve.mass[k - 1]);
  finest = std::max(finest, 0.005);
  curve.bucketlow = curve.mass.front();
  curve.bucketstep = finest;
  size_t buckets = static_cast<size_t>((curve.mass.back() - curve.bucketlow) / finest) + 2;
  curve.start.resize(buckets);
  size_t k = 0;
  for (size_t i = 0; i < buckets; ++i) {
    double m = curve.bucketlow + static_cast<double>(i) * finest;
    while (k + 2 < curve.mass.size() && curve.mass[k + 1] <= m) ++k;
    curve.start[i] = static_cast<unsigned>(k);
  }
  return curve;
}

double logtat(const lifetimecurve& curve, double mi) {
  if (curve.mass.empty() || !(mi >= curve.mass.front() && mi <= curve.mass.back())) return nan;
  size_t i = static_cast<size_t>((mi - curve.bucketlow) / curve.bucketstep);
  size_t k = curve.start[std::min(i, curve.start.size() - 1)];
  while (k + 2 < curve.mass.size() && curve.mass[k + 1] < mi) ++k;
  double w = (mi - curve.mass[k]) / (curve.mass[k + 1] - curve.mass[k]);
  return curve.logt[k] + w * (curve.logt[k + 1] - curve.logt[k]);
}

double logtat(const lifetimeset& set, double feh, double mi) {
  size_t low = 0;
  double w = 0.0;
  if (!around(set, metalof(set, feh), low, w)) return nan;
  const lifetimetable& a = set.tables[low];
  const lifetimetable& b = set.tables[low + 1];
  double ta = tableat(a.mass, a.logt, mi), tb = tableat(b.mass, b.logt, mi);
  return ta + w * (tb - ta);
}

}  // namespace albimass
