// Bolometric corrections from the Montreal atmosphere tables. The tables
// give, on five log g and some 60 to 70 Teff, Mbol and the absolute
// magnitudes; BC_X = Mbol - M_X depends on the atmosphere alone, so a
// track's own Mbol (its luminosity) and these corrections give its Gaia
// magnitudes at any mass. Across Teff the corrections bend sharply (the
// Balmer maximum, the H2 absorption of cool DA), so they are interpolated
// by a monotone cubic, which makes no overshoot; across log g they vary
// smoothly, and a natural cubic spline through the rows follows them better
// than straight lines. The tables stop at log g 9.0, but the ultramassive
// tracks reach 9.5; the Montreal photometry of the 1.3 Msun sequence, on the
// same Teff at log g 9.18 to 9.32, is a sixth row above them (a straight
// line from the two top rows of the table misses it by up to 0.016 mag, the
// features in Teff move with log g). Past the outermost row the corrections
// go on along the straight line through the two outermost, up to loggmargin
// past the table's own log g: the spline's own end slope mixes all rows and
// turns their small wiggles in Teff into bends of the curve that the curve
// cleaning would cut at.

#include "families/atmosphere.hpp"

#include "base/numbers.hpp"

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace albimass {

namespace {

constexpr size_t columns = 44;
constexpr size_t g2column = 35;  // G2, G2_BP, G2_RP, G3, G3_BP, G3_RP follow

[[noreturn]] void fail(const std::filesystem::path& file, size_t line, const std::string& what) {
  throw std::runtime_error(file.string() + ":" + std::to_string(line) + ": " + what);
}

// Natural cubic spline through (xs, ys) at x; beyond the ends the line
// through the two outermost points.
double naturalspline(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  size_t n = xs.size();
  if (n == 1) return ys[0];
  std::vector<double> m(n, 0.0);  // second derivatives, 0 at both ends
  if (n > 2) {
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
      double h0 = xs[i] - xs[i - 1], h1 = xs[i + 1] - xs[i];
      double a = h0 / 6, b = (h0 + h1) / 3, cc = h1 / 6;
      double r = (ys[i + 1] - ys[i]) / h1 - (ys[i] - ys[i - 1]) / h0;
      double denom = b - a * c[i - 1];
      c[i] = cc / denom;
      d[i] = (r - a * d[i - 1]) / denom;
    }
    for (size_t i = n - 2; i >= 1; --i) m[i] = d[i] - c[i] * m[i + 1];
  }
  if (x <= xs.front()) return ys[0] + (x - xs[0]) * (ys[1] - ys[0]) / (xs[1] - xs[0]);
  if (x >= xs.back()) return ys[n - 1] + (x - xs[n - 1]) * (ys[n - 1] - ys[n - 2]) / (xs[n - 1] - xs[n - 2]);
  size_t k = 0;
  while (k + 2 < n && x > xs[k + 1]) ++k;
  double h = xs[k + 1] - xs[k];
  double a = (xs[k + 1] - x) / h, b = (x - xs[k]) / h;
  return a * ys[k] + b * ys[k + 1] +
         ((a * a * a - a) * m[k] + (b * b * b - b) * m[k + 1]) * h * h / 6;
}

}  // namespace

atmosphere readatmosphere(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  atmosphere atm;
  std::string line;
  if (!std::getline(in, line)) fail(file, 1, "empty file");
  std::istringstream title(line);
  long ngrav = 0, nteff = 0;
  if (!(title >> ngrav >> nteff) || ngrav < 2 || nteff < 2 || line.find("grid") == std::string::npos)
    fail(file, 1, "not an atmosphere table title");
  atm.hydrogen = line.find("helium") == std::string::npos;
  if (!std::getline(in, line)) fail(file, 2, "no column header");
  for (auto& band : atm.bc) band.assign(static_cast<size_t>(ngrav), {});
  for (long g = 0; g < ngrav; ++g) {
    for (long t = 0; t < nteff; ++t) {
      size_t lineno = 3 + static_cast<size_t>(g * nteff + t);
      if (!std::getline(in, line)) fail(file, lineno, "the table ends early");
      std::istringstream fields(line);
      std::vector<double> row;
      for (std::string w; fields >> w;) {
        std::optional<double> v = readnumber(w);
        if (!v) fail(file, lineno, "not a number: " + w);
        row.push_back(*v);
      }
      if (row.size() != columns) fail(file, lineno, "not 44 fields");
      if (t == 0) {
        if (!atm.loggs.empty() && row[1] <= atm.loggs.back()) fail(file, lineno, "log g not ascending");
        atm.loggs.push_back(row[1]);
      } else if (row[1] != atm.loggs.back()) {
        fail(file, lineno, "log g changes within a block");
      }
      double logteff = std::log10(row[0]);
      if (g == 0) {
        if (!atm.logteff.empty() && logteff <= atm.logteff.back()) fail(file, lineno, "Teff not ascending");
        atm.logteff.push_back(logteff);
      } else if (logteff != atm.logteff[static_cast<size_t>(t)]) {
        fail(file, lineno, "Teff differs from the first log g's");
      }
      for (size_t b = 0; b < 6; ++b) atm.bc[b][static_cast<size_t>(g)].push_back(row[3] - row[g2column + b]);
    }
  }
  return atm;
}

void addtoprow(atmosphere& atm, const std::filesystem::path& file) {
  const montrealblock* found = nullptr;
  std::vector<montrealblock> blocks = readmontreal(file);
  for (const montrealblock& b : blocks)
    if (b.hydrogen == atm.hydrogen) found = &b;
  std::string cls = atm.hydrogen ? "pure-hydrogen" : "pure-helium";
  if (!found) throw std::runtime_error(file.string() + ": no " + cls + " block");
  if (found->rows.size() != atm.logteff.size())
    throw std::runtime_error(file.string() + ": the " + cls + " block has " +
                             std::to_string(found->rows.size()) + " Teff, the table " +
                             std::to_string(atm.logteff.size()));
  constexpr size_t g2 = 34;  // G2, G2_BP, G2_RP, G3, G3_BP, G3_RP in a Table_Mass row
  std::vector<double> logg;
  std::array<std::vector<double>, 6> bc;
  for (size_t t = 0; t < found->rows.size(); ++t) {
    const std::vector<double>& row = found->rows[t];
    if (std::fabs(std::log10(row[0]) - atm.logteff[t]) > 1e-9)
      throw std::runtime_error(file.string() + ": Teff " + fixedtext(row[0], 0) +
                               " is not the table's");
    if (row[1] <= atm.loggs.back())
      throw std::runtime_error(file.string() + ": log g " + fixedtext(row[1], 3) + " at Teff " +
                               fixedtext(row[0], 0) + " is not above the table's");
    logg.push_back(row[1]);
    for (size_t b = 0; b < 6; ++b) bc[b].push_back(row[2] - row[g2 + b]);
  }
  atm.toplogg = std::move(logg);
  for (size_t b = 0; b < 6; ++b) atm.bc[b].push_back(std::move(bc[b]));
}

bool covers(const atmosphere& atm, double teff, double logg) {
  double x = std::log10(teff);
  // The table's Teff are written to the kelvin: its ends count as inside.
  return x >= atm.logteff.front() - 1e-9 && x <= atm.logteff.back() + 1e-9 &&
         logg >= atm.loggs.front() - loggmargin && logg <= atm.loggs.back() + loggmargin;
}

std::array<double, 3> magnitudes(const atmosphere& atm, passband band, double teff,
                                 double logg, double mbol) {
  double x = std::log10(teff);
  x = std::min(std::max(x, atm.logteff.front()), atm.logteff.back());
  size_t first = band == passband::edr3 ? 3 : 0;
  std::array<double, 3> out{};
  std::vector<double> rows = atm.loggs;
  if (!atm.toplogg.empty()) rows.push_back(monotonecubic(atm.logteff, atm.toplogg, x));
  for (size_t b = 0; b < 3; ++b) {
    std::vector<double> atg;
    for (const std::vector<double>& row : atm.bc[first + b])
      atg.push_back(monotonecubic(atm.logteff, row, x));
    out[b] = mbol - naturalspline(rows, atg, logg);
  }
  return out;
}

}  // namespace albimass
