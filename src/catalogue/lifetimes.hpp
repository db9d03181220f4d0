// Progenitor lifetimes: the age at which a star of a given initial mass
// leaves its track for the white-dwarf cooling sequence, from published
// grids of stellar models over initial mass and metallicity, and the
// progenitor of a white dwarf (initial mass, lifetime) from these and an
// initial-final mass relation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/ifmr.hpp"

namespace albimass {

/// One table: log10 of the lifetime (yr) at increasing initial masses
/// (M☉), for one metallicity (`metal`, the set's own scale).
struct lifetimetable {
  double metal = 0.0;
  std::vector<double> mass;
  std::vector<double> logt;
};

/// A set of tables over metallicity, in increasing `metal`. `metal` is
/// [Fe/H] for MIST and log10 Z for PARSEC and Geneva; [Fe/H] becomes
/// log10 Z as log10(zsun) + [Fe/H].
struct lifetimeset {
  std::string name;
  std::string reference;
  bool overz = false;  // metal is log10 Z
  double zsun = 0.0;
  std::vector<lifetimetable> tables;
};

/// The names of the sets, the default ("mist") first.
std::vector<std::string> lifetimesetnames();

/// Reads the set `name` from `folder` (an installation's data/lifetimes).
/// Throws std::runtime_error naming the file that is missing or unreadable,
/// std::invalid_argument for an unknown name.
lifetimeset loadlifetimes(const std::filesystem::path& folder, const std::string& name);

/// The set's metallicity axis value of [Fe/H] `feh`.
double metalof(const lifetimeset& set, double feh);

/// One table at a given metallicity, mixed from the two tables around it
/// (linear in log t and in the metallicity), with a coarse index over the
/// masses for a quick lookup. Empty (no masses) outside the set's range.
struct lifetimecurve {
  std::vector<double> mass;
  std::vector<double> logt;
  std::vector<unsigned> start;  // per bucket of mass, the first segment that may hold it
  double bucketlow = 0.0;
  double bucketstep = 1.0;
};

lifetimecurve curveat(const lifetimeset& set, double feh);

/// log10 lifetime (yr) at initial mass `mi`, linear in mass between the
/// masses of the curve; NaN outside them.
double logtat(const lifetimecurve& curve, double mi);

/// log10 lifetime at `mi` and [Fe/H] `feh` from the set's tables directly
/// (the values of curveat then logtat, to rounding); NaN outside the masses or
/// metallicities of the set.
double logtat(const lifetimeset& set, double feh, double mi);

}  // namespace albimass
