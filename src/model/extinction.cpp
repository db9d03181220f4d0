// The tables are those of WDPhotTools (Lam et al. 2022): each value is the
// change of a band's magnitude per unit E(B-V) for a small reddening of a
// DA model spectrum, with the Fitzpatrick (1999) law. They are read as
// shipped, 1066 lines of seven R_V each. Outside the grid of log g and
// Teff the edge values are used rather than extrapolated: the values
// change slowly there, and a straight line carried far would not.
#include "model/extinction.hpp"

#include "base/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace albimass {

namespace {

constexpr size_t nlogg = 13, nteff = 82, nrv = 7;
constexpr std::array<double, nrv> rvs = {rvlowest, 2.6, 3.1, 3.6, 4.1, 4.6, rvhighest};

std::array<double, nteff> maketeff() {
  std::array<double, nteff> t{};
  size_t k = 0;
  for (int v = 5000; v <= 20000; v += 250) t[k++] = v;
  for (double v : {21000, 22000, 23000, 24000, 25000, 26000, 27000, 28000, 29000, 30000, 32000,
                   34000, 35000, 36000, 38000, 40000, 45000, 50000, 60000, 70000, 80000})
    t[k++] = v;
  return t;
}

std::vector<double> readband(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the extinction table " + path.string());
  std::vector<double> values;
  values.reserve(nlogg * nteff * nrv);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const char* p = line.c_str();
    for (size_t c = 0; c < nrv; ++c) {
      char* end = nullptr;
      double v = std::strtod(p, &end);
      if (end == p || !(v > 0.0))
        throw std::runtime_error(path.string() + ": not seven coefficients: " + line);
      values.push_back(v);
      p = end;
      if (*p == ',') ++p;
    }
  }
  if (values.size() != nlogg * nteff * nrv)
    throw std::runtime_error(path.string() + " holds " + std::to_string(values.size() / nrv) +
                             " lines, not 1066");
  return values;
}

// The cell of `v` on an increasing axis and the weight of its upper end,
// clamped to the axis.
template <size_t N>
std::pair<size_t, double> cellof(const std::array<double, N>& axis, double v) {
  if (!(v > axis.front())) return {0, 0.0};
  if (v >= axis.back()) return {N - 2, 1.0};
  size_t k = static_cast<size_t>(std::upper_bound(axis.begin(), axis.end(), v) - axis.begin()) - 1;
  return {k, (v - axis[k]) / (axis[k + 1] - axis[k])};
}

}  // namespace

const std::array<double, 13> extinctionlogg = {6.50, 6.75, 7.00, 7.25, 7.50, 7.75, 8.00,
                                               8.25, 8.50, 8.75, 9.00, 9.25, 9.50};
const std::array<double, 82> extinctionteff = maketeff();

extinctiontables loadextinction(const std::filesystem::path& folder, const std::string& passband) {
  const char* prefix = passband == "edr3" ? "G3" : passband == "dr2" ? "G2" : nullptr;
  if (!prefix) throw std::invalid_argument("passband must be 'edr3' or 'dr2', not '" + passband + "'");
  extinctiontables t;
  t.passband = passband;
  std::string base = prefix;
  t.bands[0] = readband(folder / (base + ".csv"));
  t.bands[1] = readband(folder / (base + "_BP.csv"));
  t.bands[2] = readband(folder / (base + "_RP.csv"));
  return t;
}

std::string curvepassbands(const std::filesystem::path& data) {
  std::ifstream in(data / "family.txt");
  std::string line;
  while (std::getline(in, line))
    if (line == "passbands dr2") return "dr2";
  return "edr3";
}

std::string rvrangetext() { return numbertext(rvlowest) + " to " + numbertext(rvhighest); }

extinctionslice sliceat(const extinctiontables& tables, double rv) {
  if (!rvintables(rv))
    throw std::invalid_argument("r_v must lie from " + rvrangetext() + ", the range of the tables");
  auto [k, w] = cellof(rvs, rv);
  extinctionslice s;
  s.values.resize(nlogg * nteff * 3);
  for (size_t b = 0; b < 3; ++b) {
    const std::vector<double>& v = tables.bands[b];
    for (size_t row = 0; row < nlogg * nteff; ++row) {
      double lo = v[row * nrv + k], hi = v[row * nrv + k + 1];
      s.values[row * 3 + b] = w == 0.0 ? lo : lo + w * (hi - lo);
    }
  }
  // From 20000 K on, the cell of each whole 1000 K: the last node at or below it.
  for (size_t i = 0; i < s.hotcell.size(); ++i) {
    double t = 20000.0 + 1000.0 * static_cast<double>(i);
    size_t c = 60;
    while (c + 2 < nteff && extinctionteff[c + 1] <= t) ++c;
    s.hotcell[i] = static_cast<unsigned char>(c);
  }
  return s;
}

}  // namespace albimass
