// Reads the Montreal group's Table_Mass files and turns each block into a
// dense curve. Each file holds a DA block then a DB block, each a title line
// ("<rows> <mass> Mo Pure-hydrogen grid ..."), a column header and the rows.
//
// The one idea: the published sequences hold 40 to 70 rows, too few for the
// curve cleaning of albimass, which looks for the first sharp bend among the
// last 100 junctions before the reddest point. A monotone cubic in log Teff
// adds points between the nodes without overshoot, so no spurious bend or
// loop appears and every published node stays as it was.

#include "families/montreal.hpp"

#include "base/files.hpp"
#include "base/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace albimass {

namespace {

constexpr double gravity = 6.674e-8;
constexpr double solarmass = 1.98847e33;
constexpr double solarradius = 6.957e10;
constexpr size_t columns = 43;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

[[noreturn]] void fail(const std::filesystem::path& file, size_t line, const std::string& what) {
  throw std::runtime_error(file.string() + ":" + std::to_string(line) + ": " + what);
}

/// Fritsch-Carlson end-point and interior slopes of the monotone cubic.
std::vector<double> slopes(const std::vector<double>& xs, const std::vector<double>& ys) {
  size_t n = xs.size();
  std::vector<double> delta(n - 1), m(n);
  for (size_t i = 0; i + 1 < n; ++i) delta[i] = (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]);
  m[0] = delta[0];
  m[n - 1] = delta[n - 2];
  for (size_t i = 1; i + 1 < n; ++i)
    m[i] = delta[i - 1] * delta[i] <= 0 ? 0.0 : (delta[i - 1] + delta[i]) / 2;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (delta[i] == 0) {
      m[i] = m[i + 1] = 0;
      continue;
    }
    double a = m[i] / delta[i];
    double b = m[i + 1] / delta[i];
    double s = a * a + b * b;
    if (s > 9) {
      double t = 3 / std::sqrt(s);
      m[i] = t * a * delta[i];
      m[i + 1] = t * b * delta[i];
    }
  }
  return m;
}

}  // namespace

const char* passbandname(passband band) { return band == passband::edr3 ? "edr3" : "dr2"; }

std::optional<passband> namedpassband(const std::string& name) {
  if (name == "edr3") return passband::edr3;
  if (name == "dr2") return passband::dr2;
  return std::nullopt;
}

std::vector<montrealblock> readmontreal(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<montrealblock> blocks;
  size_t i = 0;
  while (i < lines.size()) {
    std::vector<std::string> title = words(lines[i]);
    if (title.empty()) {
      ++i;
      continue;
    }
    std::optional<long long> rows = title.size() >= 3 ? readinteger(title[0]) : std::nullopt;
    std::optional<double> mass = title.size() >= 3 ? readnumber(title[1]) : std::nullopt;
    if (!rows || *rows < 2 || !mass || title[2] != "Mo") fail(file, i + 1, "not a block title");
    montrealblock block;
    block.mass = *mass;
    block.hydrogen = lines[i].find("helium") == std::string::npos;
    if (i + 2 + *rows > lines.size()) fail(file, i + 1, "block ends early");
    for (size_t k = i + 2; k < i + 2 + *rows; ++k) {
      std::vector<std::string> fields = words(lines[k]);
      if (fields.size() < columns) fail(file, k + 1, "fewer than 43 fields");
      std::vector<double> row;
      for (size_t c = 0; c < columns; ++c) {
        std::optional<double> v = readnumber(fields[c]);
        if (!v) fail(file, k + 1, "not a number: " + fields[c]);
        row.push_back(*v);
      }
      if (!block.rows.empty() && row[0] <= block.rows.back()[0])
        fail(file, k + 1, "Teff not ascending");
      block.rows.push_back(std::move(row));
    }
    blocks.push_back(std::move(block));
    i += 2 + *rows;
  }
  if (blocks.empty()) throw std::runtime_error(file.string() + ": no block");
  return blocks;
}

double monotonecubic(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  std::vector<double> m = slopes(xs, ys);
  size_t k = std::upper_bound(xs.begin(), xs.end(), x) - xs.begin();
  k = std::clamp<size_t>(k, 1, xs.size() - 1) - 1;
  double h = xs[k + 1] - xs[k];
  double t = (x - xs[k]) / h;
  double t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * ys[k] + (t3 - 2 * t2 + t) * h * m[k] +
         (-2 * t3 + 3 * t2) * ys[k + 1] + (t3 - t2) * h * m[k + 1];
}

std::vector<modelpoint> resample(const montrealblock& block, passband band, int points) {
  size_t g = band == passband::edr3 ? 37 : 34;
  size_t n = block.rows.size();
  std::vector<double> x(n);
  std::vector<std::vector<double>> y(6, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    const std::vector<double>& r = block.rows[i];
    x[i] = std::log10(r[0]);
    for (auto [k, c] : {std::pair{0, 1ul}, {1, 2ul}, {2, 42ul}, {3, g}, {4, g + 1}, {5, g + 2}})
      y[k][i] = r[c];
  }
  // Share the extra points out among the intervals by largest remainder.
  size_t extra = points > static_cast<int>(n) ? points - n : 0;
  double span = x.back() - x.front();
  std::vector<size_t> share(n - 1);
  std::vector<std::pair<double, size_t>> remainder;
  size_t given = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    double exact = extra * (x[i + 1] - x[i]) / span;
    share[i] = static_cast<size_t>(exact);
    given += share[i];
    remainder.push_back({-(exact - share[i]), i});
  }
  std::sort(remainder.begin(), remainder.end());
  for (size_t k = 0; given < extra; ++k, ++given) ++share[remainder[k].second];

  std::vector<double> teffs;
  for (size_t i = 0; i + 1 < n; ++i) {
    teffs.push_back(block.rows[i][0]);
    for (size_t k = 1; k <= share[i]; ++k) {
      double at = x[i] + (x[i + 1] - x[i]) * k / (share[i] + 1);
      teffs.push_back(std::round(std::pow(10.0, at) * 10) / 10);
    }
  }
  teffs.push_back(block.rows.back()[0]);

  std::vector<modelpoint> curve;
  for (auto it = teffs.rbegin(); it != teffs.rend(); ++it) {
    double at = std::log10(*it);
    modelpoint p;
    p.teff = *it;
    p.logg = monotonecubic(x, y[0], at);
    p.radius = std::sqrt(gravity * block.mass * solarmass / std::pow(10.0, p.logg)) / solarradius;
    p.mbol = monotonecubic(x, y[1], at);
    p.age = monotonecubic(x, y[2], at);
    p.g = monotonecubic(x, y[3], at);
    p.bp = monotonecubic(x, y[4], at);
    p.rp = monotonecubic(x, y[5], at);
    curve.push_back(p);
  }
  return curve;
}

}  // namespace albimass
