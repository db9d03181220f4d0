// The white-dwarf model of albimass-models: radius, luminosity and Gaia
// photometry of a DA or DB star of given mass and Teff, the shipped curves
// made from it, and the curve-file names and text.
#pragma once

#include <string>
#include <vector>

namespace albimass {

/// One point of a model curve, in the order of the curve-file fields.
struct modelpoint {
  double teff = 0.0;    // K
  double logg = 0.0;    // cgs dex
  double radius = 0.0;  // solar radii
  double mbol = 0.0;
  double age = 0.0;     // cooling age in years (Mestel's law for the shipped curves)
  double g = 0.0;       // Gaia G, absolute
  double bp = 0.0;
  double rp = 0.0;
};

/// Zero-temperature radius in solar radii of a white dwarf of `mass` solar
/// masses (Nauenberg 1972, mu_e = 2).
double nauenberg(double mass);

/// The model star of class "DA" (`hydrogen` true) or "DB" at a mass and Teff:
/// radius with the fitted finite-temperature correction, log g, Mbol from
/// L = 4 pi R^2 sigma Teff^4, Mestel cooling age, and G, BP, RP from the
/// fitted bolometric and colour corrections.
modelpoint modelstar(bool hydrogen, double mass, double teff);

/// Hottest Teff of a shipped curve: 150000 K, lower below 0.6 Msun, where the
/// published sequences also start cooler (30000 K at 0.2 Msun).
double hottest(double mass);

/// Coolest Teff of a shipped curve: 1500 K for DA, 3250 K for DB.
double coolest(bool hydrogen);

/// The shipped curve of a class and mass: `points` Teff values evenly spaced
/// in log Teff from hottest(mass) down to coolest(hydrogen), hottest first.
std::vector<modelpoint> modelcurve(bool hydrogen, double mass, int points = 300);

/// The masses of the shipped curves: 0.2 to 1.3 in steps of 0.05.
std::vector<double> shippedmasses();

/// The file name of a curve: the mass's digits without the point, the class,
/// ".dat": curvename(0.65, "DA") == "065DA.dat", curvename(1.0, "DB") ==
/// "10DB.dat". Masses are taken to the nearest 0.01.
std::string curvename(double mass, const std::string& cls);

/// The curve-file text: a header line, then one line a point with the eight
/// fields Teff, log g, radius, Mbol, age, G, BP, RP in fixed decimals.
std::string curvetext(const std::vector<modelpoint>& points);

}  // namespace albimass
