// The white-dwarf model behind the shipped curves. A star of mass M and
// effective temperature Teff gets its radius from the zero-temperature
// mass-radius relation of Nauenberg (1972) times a finite-temperature
// correction, its bolometric magnitude from L = 4 pi R^2 sigma Teff^4, and
// its Gaia G, BP and RP from bolometric and colour corrections that depend
// on Teff and log g only, as an atmosphere's emergent spectrum does.
//
// The one idea: what this simple physics cannot know (the thermal
// expansion of the envelope, the emergent spectra of H and He atmospheres,
// the collision-induced absorption that turns cool DA stars blue) is a set
// of smooth fitted functions, tensor products of cubic B-splines in log Teff
// and Chebyshev polynomials in log M or log g, calibrated against the
// Montreal cooling sequences by tools/fitmodels.py (coefficients in
// modelfit.hpp).

#include "families/photometry.hpp"

#include "families/modelfit.hpp"
#include "base/files.hpp"
#include "base/numbers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace albimass {

namespace {

constexpr double gravity = 6.674e-8;    // cm^3 g^-1 s^-2
constexpr double solarmass = 1.98847e33;  // g
constexpr double solarradius = 6.957e10;  // cm
constexpr double chandrasekhar = 5.816 / 4.0;  // Msun, mu_e = 2
constexpr double mbolsun = 4.75;        // zero point of the calibration tables
constexpr double tsun = 5772.0;         // K

/// The coefficients of one class.
struct classfit {
  double xa, xb;
  int nx, nr, dm, dg;  // B-spline intervals of the photometry and the radius
  std::span<const double> radius, bcg, bprp, bpg;
};

const classfit& fitof(bool hydrogen) {
  using namespace modelfit;
  static const classfit da{DAxa, DAxb, DAnx, DAnr, DAdm, DAdg, DAradius, DAbcg, DAbprp, DAbpg};
  static const classfit db{DBxa, DBxb, DBnx, DBnr, DBdm, DBdg, DBradius, DBbcg, DBbprp, DBbpg};
  return hydrogen ? da : db;
}

double scaled(double value, double lo, double hi) { return (2 * value - lo - hi) / (hi - lo); }

/// Tensor product of the uniform cubic B-splines on [xa, xb] (`nx` intervals)
/// in x and the Chebyshev polynomials up to `degree` in v.
double tensor(const classfit& f, int nx, std::span<const double> coef, int degree, double x,
              double v) {
  double h = (f.xb - f.xa) / nx;
  double t = (x - f.xa) / h;
  int k = std::clamp(static_cast<int>(std::floor(t)), 0, nx - 1);
  double u = t - k;
  std::array<double, 4> b{(1 - u) * (1 - u) * (1 - u) / 6,
                          (3 * u * u * u - 6 * u * u + 4) / 6,
                          (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6, u * u * u / 6};
  std::array<double, 8> cheb{1.0, v};
  for (int j = 2; j <= degree; ++j) cheb[j] = 2 * v * cheb[j - 1] - cheb[j - 2];
  double sum = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= degree; ++j) sum += b[i] * cheb[j] * coef[(k + i) * (degree + 1) + j];
  return sum;
}

}  // namespace

double nauenberg(double mass) {
  double r = std::cbrt(mass / chandrasekhar);
  return 0.0112 * std::sqrt(1 / (r * r) - r * r);
}

modelpoint modelstar(bool hydrogen, double mass, double teff) {
  const classfit& f = fitof(hydrogen);
  double x = std::log10(teff);
  modelpoint p;
  p.teff = teff;
  double m = scaled(std::log10(mass), modelfit::logm0, modelfit::logm1);
  p.radius = nauenberg(mass) * std::pow(10.0, tensor(f, f.nr, f.radius, f.dm, x, m));
  double r = p.radius * solarradius;
  p.logg = std::log10(gravity * mass * solarmass / (r * r));
  p.mbol = mbolsun - 5 * std::log10(p.radius) - 10 * std::log10(teff / tsun);
  // Mestel (1952): t = 8.8 Myr (A/12)^-1 M^(5/7) (mu/2)^(-2/7) L^(-5/7), for a
  // carbon-oxygen core (A = 14) under an envelope of mu = 2.
  double luminosity = std::pow(10.0, (mbolsun - p.mbol) / 2.5);
  p.age = 8.8e6 * (12.0 / 14.0) * std::pow(mass, 5.0 / 7.0) * std::pow(luminosity, -5.0 / 7.0);
  double g = scaled(p.logg, modelfit::logg0, modelfit::logg1);
  p.g = p.mbol - tensor(f, f.nx, f.bcg, f.dg, x, g);
  p.bp = p.g + tensor(f, f.nx, f.bpg, f.dg, x, g);
  p.rp = p.bp - tensor(f, f.nx, f.bprp, f.dg, x, g);
  return p;
}

double hottest(double mass) {
  return std::min(150000.0, std::round(30000.0 + 300000.0 * (mass - 0.2)));
}

double coolest(bool hydrogen) { return hydrogen ? 1500.0 : 3250.0; }

std::vector<modelpoint> modelcurve(bool hydrogen, double mass, int points) {
  double top = std::log10(hottest(mass));
  double bottom = std::log10(coolest(hydrogen));
  std::vector<modelpoint> curve;
  for (int i = 0; i < points; ++i) {
    double x = top + (bottom - top) * i / (points - 1);
    // Teff is written with one decimal: compute with the written value.
    double teff = std::round(std::pow(10.0, x) * 10) / 10;
    curve.push_back(modelstar(hydrogen, mass, teff));
  }
  return curve;
}

std::vector<double> shippedmasses() {
  std::vector<double> masses;
  for (int k = 4; k <= 26; ++k) masses.push_back(k / 20.0);
  return masses;
}

std::string curvename(double mass, const std::string& cls) {
  long cents = std::lround(mass * 100);
  std::string digits = std::to_string(cents / 100) + std::to_string(cents / 10 % 10);
  if (cents % 10 != 0) digits += std::to_string(cents % 10);
  return digits + cls + ".dat";
}

std::string curvetext(const std::vector<modelpoint>& points) {
  std::string text = "Teff[K] logg[cgs] R[Rsun] Mbol age[yr] G BP RP\n";
  for (const modelpoint& p : points) {
    text += fixedtext(p.teff, 1) + ' ' + fixedtext(p.logg, 5) + ' ' + fixedtext(p.radius, 7) +
            ' ' + fixedtext(p.mbol, 5) + ' ' + fixedtext(p.age, 0) + ' ' + fixedtext(p.g, 5) +
            ' ' + fixedtext(p.bp, 5) + ' ' + fixedtext(p.rp, 5) + '\n';
  }
  return text;
}

}  // namespace albimass
