// Reads the published cooling tracks. Every layout is a table of numbers
// with header lines whose count differs from file to file, so a data line
// is recognised by its fields alone (all numbers), never by its position;
// a layout then only says which field holds which quantity. The Montreal
// files spread a model over three lines (6, 5 and 5 fields), which are
// joined into one row of 16 fields.
//
// Luminosities go onto the Montreal tables' bolometric scale,
// Mbol = 4.75 - 2.5 log10(L / 3.826e33 erg/s): a log L / Lsun column gives
// 4.75 - 2.5 log L, whatever zero point its group used for its own Mbol.
// Where a file has no log g (or no radius), it follows from L, Teff and the
// mass with the constants below.

#include "families/tracks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace albimass {

namespace {

constexpr double gravity = 6.674e-8;
constexpr double solarmass = 1.989e33;
constexpr double solarradius = 6.957e10;
constexpr double solarlum = 3.828e33;  // for radii from L only
constexpr double montreallum = 3.826e33;
constexpr double sigma = 5.6704e-5;
constexpr double pi = 3.14159265358979323846;

enum class ageunit { yr, logyr, myr, logmyr, gyr };
enum class radiusunit { none, rsun, logrsun, cm };
enum class massname { hundredths, decimal, digits };  // "060", "1.0124", "22047"

// Field positions of one layout (from 0); -1 where the file has no such field.
struct columns {
  size_t fields;
  int teff;
  bool logteff;
  int logg;
  int lum;
  bool lumerg;  // L in erg/s rather than log L / Lsun
  int radius;
  radiusunit runit;
  int age;
  ageunit aunit;
  int mass;
  massname name;
};

columns columnsof(tracklayout layout) {
  using enum tracklayout;
  switch (layout) {
    case montreal: return {16, 1, false, 2, 5, true, 3, radiusunit::cm, 4, ageunit::yr, -1, massname::hundredths};
    case panei: return {9, 0, false, 1, 2, false, -1, radiusunit::none, 3, ageunit::gyr, -1, massname::decimal};
    case ubvri: return {24, 0, false, 1, 2, false, -1, radiusunit::none, 3, ageunit::gyr, -1, massname::digits};
    case renedo: return {13, 1, true, 11, 0, false, 12, radiusunit::rsun, 4, ageunit::myr, 5, massname::digits};
    case lpcode26: return {26, 1, true, 22, 0, false, 23, radiusunit::rsun, 8, ageunit::logmyr, 9, massname::digits};
    case lpcode17: return {17, 1, true, 13, 0, false, 14, radiusunit::rsun, 8, ageunit::logmyr, 9, massname::digits};
    case lpgaia: return {11, 0, false, 3, 1, false, 4, radiusunit::rsun, 2, ageunit::gyr, -1, massname::hundredths};
    case colours: return {13, 1, true, -1, 0, false, -1, radiusunit::none, 12, ageunit::logyr, -1, massname::hundredths};
    case lpcode22da: return {55, 0, true, 2, 1, false, 4, radiusunit::rsun, 3, ageunit::gyr, -1, massname::decimal};
    case lpcode22db: return {9, 0, true, 2, 1, false, 4, radiusunit::rsun, 3, ageunit::gyr, -1, massname::decimal};
    case basti: return {9, 2, true, -1, 3, false, -1, radiusunit::none, 0, ageunit::logyr, 1, massname::hundredths};
    case lauffer: return {7, 0, true, 2, 1, false, 3, radiusunit::logrsun, 5, ageunit::gyr, -1, massname::decimal};
  }
  throw std::logic_error("unknown track layout");
}

[[noreturn]] void fail(const std::filesystem::path& file, size_t line, const std::string& what) {
  throw std::runtime_error(file.string() + ":" + std::to_string(line) + ": " + what);
}

// The fields of a line as numbers, or nothing when one is not a number.
std::optional<std::vector<double>> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> out;
  for (std::string word; in >> word;) {
    char* end = nullptr;
    double v = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size()) return std::nullopt;
    // strtod also takes "nan", "inf" and hexadecimal; the tracks spell out
    // only -Infinity (log of a zero H mass).
    bool letters = std::any_of(word.begin(), word.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) && c != 'e' && c != 'E';
    });
    if (letters && word != "-Infinity") return std::nullopt;
    out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The mass a file name gives, by the layout's naming rule.
std::optional<double> namemass(const std::filesystem::path& file, massname rule) {
  std::string stem = file.filename().string();
  if (rule == massname::decimal) {
    // The first number with a point: "m0.18687He.SDSS", "H_atm-M1.0124.dat", "0.2Msun.trk".
    for (size_t i = 0; i < stem.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(stem[i]))) continue;
      size_t j = i;
      while (j < stem.size() && std::isdigit(static_cast<unsigned char>(stem[j]))) ++j;
      if (j < stem.size() && stem[j] == '.' && j + 1 < stem.size() &&
          std::isdigit(static_cast<unsigned char>(stem[j + 1]))) {
        ++j;
        while (j < stem.size() && std::isdigit(static_cast<unsigned char>(stem[j]))) ++j;
        return std::strtod(stem.substr(i, j - i).c_str(), nullptr);
      }
      i = j;
    }
    return std::nullopt;
  }
  // The longest run of digits: "seq_060_thick", "CO_0600204", "COOL054...", "color_106".
  std::string best;
  for (size_t i = 0; i < stem.size();) {
    size_t j = i;
    while (j < stem.size() && std::isdigit(static_cast<unsigned char>(stem[j]))) ++j;
    if (j - i > best.size()) best = stem.substr(i, j - i);
    i = j > i ? j : i + 1;
  }
  if (best.size() < 3) return std::nullopt;
  if (rule == massname::hundredths) return std::stod(best.substr(0, 3)) / 100.0;
  return std::stod("0." + best);
}

double years(double v, ageunit unit) {
  switch (unit) {
    case ageunit::yr: return v;
    case ageunit::logyr: return std::pow(10.0, v);
    case ageunit::myr: return v * 1e6;
    case ageunit::logmyr: return std::pow(10.0, v) * 1e6;
    case ageunit::gyr: return v * 1e9;
  }
  return v;
}

trackrow rowof(const std::vector<double>& f, const columns& c, double filemass) {
  trackrow r;
  r.teff = c.logteff ? std::pow(10.0, f[c.teff]) : f[c.teff];
  r.mass = c.mass >= 0 ? f[c.mass] : filemass;
  double lum = c.lumerg ? f[c.lum] / solarlum : std::pow(10.0, f[c.lum]);
  r.mbol = c.lumerg ? 4.75 - 2.5 * std::log10(f[c.lum] / montreallum) : 4.75 - 2.5 * f[c.lum];
  double radius = 0.0;  // cm
  if (c.runit == radiusunit::cm) radius = f[c.radius];
  if (c.runit == radiusunit::rsun) radius = f[c.radius] * solarradius;
  if (c.runit == radiusunit::logrsun) radius = std::pow(10.0, f[c.radius]) * solarradius;
  if (c.logg >= 0) {
    r.logg = f[c.logg];
    if (c.runit == radiusunit::none)
      radius = std::sqrt(gravity * r.mass * solarmass / std::pow(10.0, r.logg));
  } else {
    radius = std::sqrt(lum * solarlum / (4 * pi * sigma * std::pow(r.teff, 4)));
    r.logg = std::log10(gravity * r.mass * solarmass / (radius * radius));
  }
  r.radius = radius / solarradius;
  r.age = years(f[c.age], c.aunit);
  return r;
}

}  // namespace

bool storescoolingage(tracklayout layout) {
  return layout != tracklayout::lpcode26 && layout != tracklayout::lpcode17 &&
         layout != tracklayout::panei;
}

track readtrack(const std::filesystem::path& file, tracklayout layout) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  columns c = columnsof(layout);
  std::optional<double> filemass = namemass(file, c.name);
  if (c.mass < 0 && !filemass) fail(file, 0, "the file name gives no mass");
  track t;
  t.file = file;
  t.layout = layout;
  // The Montreal records: lines of 6, 5 and 5 fields make one row.
  const std::vector<size_t> parts = layout == tracklayout::montreal
                                        ? std::vector<size_t>{6, 5, 5}
                                        : std::vector<size_t>{c.fields};
  std::vector<double> fields;
  size_t part = 0;
  size_t lineno = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineno;
    std::optional<std::vector<double>> f = numbers(line);
    if (!f) {
      if (part != 0) fail(file, lineno, "a record breaks off");
      continue;
    }
    if (f->size() != parts[part])
      fail(file, lineno, std::to_string(f->size()) + " fields, not " +
                             std::to_string(parts[part]));
    fields.insert(fields.end(), f->begin(), f->end());
    if (++part < parts.size()) continue;
    part = 0;
    trackrow r = rowof(fields, c, filemass.value_or(0.0));
    fields.clear();
    if (!std::isfinite(r.teff) || r.teff <= 0 || !std::isfinite(r.logg) ||
        !std::isfinite(r.mbol) || !std::isfinite(r.age) || !(r.mass > 0) ||
        !std::isfinite(r.radius))
      fail(file, lineno, "a model without finite Teff, log g, luminosity, age and mass");
    t.rows.push_back(r);
  }
  if (part != 0) fail(file, lineno, "the last record breaks off");
  if (t.rows.empty()) fail(file, lineno, "no data rows");
  if (c.mass >= 0) {
    // The sequence's mass is the cooling end's; a few files begin with
    // models of another sequence, and a mass column may drift by 1e-4
    // while mass loss is still on: the first row close to the end's mass.
    double last = t.rows.back().mass;
    for (const trackrow& r : t.rows)
      if (std::fabs(r.mass - last) <= 1e-3) {
        t.mass = r.mass;
        break;
      }
  } else {
    t.mass = *filemass;
  }
  return t;
}

std::vector<trackrow> coolingbranch(const track& t) {
  std::vector<trackrow> rows;
  for (const trackrow& r : t.rows)
    if (std::fabs(r.mass - t.mass) <= 2e-3) rows.push_back(r);
  if (rows.size() >= 2 && rows.front().age > rows.back().age) std::reverse(rows.begin(), rows.end());
  auto hottest = std::max_element(rows.begin(), rows.end(),
                                  [](const trackrow& a, const trackrow& b) { return a.teff < b.teff; });
  std::vector<trackrow> branch;
  for (auto it = hottest; it != rows.end(); ++it)
    if (branch.empty() || it->teff < branch.back().teff) branch.push_back(*it);
  if (branch.size() < 2)
    throw std::runtime_error(t.file.string() + ": fewer than two models on the cooling branch");
  if (!storescoolingage(t.layout)) {
    double zero = branch.front().age;
    // A backward age step of 1e-4 Myr just after the maximum would come out
    // a few hundred years below zero.
    for (trackrow& r : branch) r.age = std::max(0.0, r.age - zero);
  }
  return branch;
}

}  // namespace albimass
