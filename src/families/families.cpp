// The families of cooling tracks and their curves. A family names, per
// class, the track files that make its curves: tracks with H envelopes go
// through the pure-H atmospheres (DA), H-deficient ones through the pure-He
// atmospheres (DB). A family without tracks of a class (most La Plata sets
// have only H-rich ones) gets that class from bedard2020, so that every
// installation has both classes; families() says which.

#include "families/families.hpp"

#include "base/datafolder.hpp"
#include "base/files.hpp"
#include "base/folders.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace albimass {

namespace {

using enum tracklayout;

// Families from one paper share one constant here. familyrecord drops repeated papers by comparing
// the whole text, so two spellings of one reference would both end up in family.txt.
const char* const bedard = "Bédard, Bergeron, Brassard & Fontaine 2020, ApJ 901, 93";
const char* const renedo2010 = "Renedo, Althaus, Miller Bertolami et al. 2010, ApJ 717, 183";
const char* const althaus2015 =
    "Althaus, Camisassa, Miller Bertolami, Córsico & García-Berro 2015, A&A 576, A9";
const char* const althaus2017 =
    "Althaus, De Gerónimo, Córsico, Torres & García-Berro 2017, A&A 597, A67";
const char* const camisassa2019 = "Camisassa, Althaus, Córsico et al. 2019, A&A 625, A87";
const char* const salaris2010 = "Salaris, Cassisi, Pietrinferni, Kowalski & Isern 2010, ApJ 716, 1241";

// Each entry gives name, reference, core, envelope, then the track sets of DA and of DB. An empty
// set list is meaningful: it makes selecttracks fall back to bedard2020 for that class. The core
// text is more than a label, since heliumcoretop tests it for exactly "He" and for a beginning of
// "He (< " followed by a number, so rewording it can change where helium cores end.
std::vector<family> catalogue() {
  return {
      {"bedard2020", bedard, "C/O", "thick, log q_H = -4 (DA); thin, -10 (DB)",
       {{"bedard2020", R"(seq_\d{3}_thick\.txt)", montreal}},
       {{"bedard2020", R"(seq_\d{3}_thin\.txt)", montreal}}},
      {"bedard2020_thin", bedard, "C/O", "thin, log q_H = -10",
       {{"bedard2020", R"(seq_\d{3}_thin\.txt)", montreal}},
       {{"bedard2020", R"(seq_\d{3}_thin\.txt)", montreal}}},
      {"fontaine2001", "Fontaine, Brassard & Bergeron 2001, PASP 113, 409", "C/O",
       "thick, log q_H = -4 (DA); thin, -10 (DB)",
       {{"fontaine2001", R"(CO_\d{3}0204)", montreal}},
       {{"fontaine2001", R"(CO_\d{3}0210)", montreal}}},
      {"fontaine2001_c", "Fontaine, Brassard & Bergeron 2001, PASP 113, 409", "C",
       "thick, log q_H = -4", {{"fontaine2001", R"(C_\d{3}0204)", montreal}}, {}},
      {"panei2007", "Panei, Althaus, Chen & Han 2007, MNRAS 382, 779", "He", "H-rich",
       {{"panei2007", R"(m0\.\d+He\.SDSS)", panei}}, {}},
      {"panei2007_co", "Panei, Althaus, Chen & Han 2007, MNRAS 382, 779", "C/O", "H-rich",
       {{"panei2007", R"(m0\.\d+CO\.SDSS)", panei}}, {}},
      {"althaus2009_he", "Althaus, Panei, Romero et al. 2009, A&A 502, 207", "He", "H-rich",
       {{"althaus2009_he", R"(z\.03\.\d+\.UBVRIJHKL)", ubvri}}, {}},
      {"renedo2010_z001", renedo2010, "C/O", "H-rich, Z = 0.01",
       {{"renedo2010_z001", R"(wd\d{4}_z001\.trk)", renedo}}, {}},
      {"renedo2010_z0001", renedo2010, "C/O", "H-rich, Z = 0.001",
       {{"renedo2010_z0001", R"(wd\d{4}_z0001\.trk)", renedo}}, {}},
      {"althaus2015_z00003", althaus2015, "C/O", "H-rich, Z = 3e-5",
       {{"althaus2015_z00003", R"(t\d{6}\.trk)", lpcode26}}, {}},
      {"althaus2015_z0001", althaus2015, "C/O", "H-rich, Z = 1e-4",
       {{"althaus2015_z0001", R"(t\d{6}\.trk)", lpcode26}}, {}},
      {"althaus2015_z0005", althaus2015, "C/O", "H-rich, Z = 5e-4",
       {{"althaus2015_z0005", R"(t\d{6}\.trk)", lpcode26}}, {}},
      {"althaus2017_y04_z001", althaus2017, "He (< 0.46) and C/O", "H-rich, Y = 0.4, Z = 0.001",
       {{"althaus2017_y04", R"([\d.]+_He04_Z1d3\.trk)", lpcode26}}, {}},
      {"althaus2017_y04_z0005", althaus2017, "He (< 0.46) and C/O", "H-rich, Y = 0.4, Z = 0.0005",
       {{"althaus2017_y04", R"([\d.]+_He04_Z5d4\.trk)", lpcode26}}, {}},
      {"camisassa2017_db", "Camisassa, Althaus, Rohrmann et al. 2017, ApJ 839, 11", "C/O",
       "H-deficient", {}, {{"camisassa2017_db", R"(\d{3}DB\.trk)", lpcode26}}},
      {"althaus2007_one", "Althaus, García-Berro, Isern, Córsico & Rohrmann 2007, A&A 465, 249",
       "O/Ne", "H-rich", {{"althaus2007_one", R"(color_\d{3}\.dat)", colours}}, {}},
      {"camisassa2019_one", camisassa2019, "O/Ne", "H-rich (DA); H-deficient (DB)",
       {{"camisassa2019_one", R"(\d{3}hrich\.dat)", lpcode17}},
       {{"camisassa2019_one", R"(\d{3}hdef\.dat)", lpcode17}}},
      {"camisassa2019_one_full", camisassa2019, "O/Ne", "H-rich (DA); H-deficient (DB)",
       {{"camisassa2019_one_full", R"(\d{3}_DA\.trk)", lpcode26}},
       {{"camisassa2019_one_full", R"(\d{3}_DB\.trk)", lpcode26}}},
      {"lpcode2022",
       "Althaus et al. 2013, A&A 557, A19; Camisassa et al. 2016, ApJ 823, 158; "
       "Camisassa et al. 2017, ApJ 839, 11; Camisassa et al. 2019, A&A 625, A87",
       "He (0.2-0.4), C/O (0.5-1.0), O/Ne (1.1-1.3)", "pure H (DA); pure He (DB)",
       {{"lpcode2022/DA", R"([\d.]+Msun\.trk)", lpcode22da}},
       {{"lpcode2022/DB", R"([\d.]+Msun\.trk)", lpcode22db}}},
      {"basti2010", salaris2010, "C/O", "H (DA); He (DB); no phase separation",
       {{"basti2010", R"(COOL\d{3}BaSTIfinaleDAnosep\.sdss)", tracklayout::basti}},
       {{"basti2010", R"(COOL\d{3}BaSTIfinaleDBnosep\.sdss)", tracklayout::basti}}},
      {"basti2010_sep", salaris2010, "C/O", "H (DA); He (DB); C/O phase separation",
       {{"basti2010", R"(COOL\d{3}BaSTIfinaleDAsep\.sdss)", tracklayout::basti}},
       {{"basti2010", R"(COOL\d{3}BaSTIfinaleDBsep\.sdss)", tracklayout::basti}}},
      {"lauffer2018", "Lauffer, Romero & Kepler 2018, MNRAS 480, 1547",
       "C/O, C/O-O/Ne hybrid, O/Ne, Ne/O/Mg", "H-rich, thin (DA); H-deficient (DB)",
       {{"lauffer2018", R"(H_atm-M[\d.]+\.dat)", lauffer}},
       {{"lauffer2018", R"(He_atm-M[\d.]+\.dat)", lauffer}}},
  };
}

// Reads the tracks of all the sets into one list, lightest first. A set without a folder or
// without a matching file throws, so a non-empty list of sets gives at least one track;
// selecttracks and summarise rely on that when they take front() and back() unchecked.
std::vector<track> readset(const std::vector<trackset>& sets, const std::filesystem::path& models) {
  std::vector<track> tracks;
  for (const trackset& s : sets) {
    std::filesystem::path dir = models / "cooling" / s.folder;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
      throw std::runtime_error("no track folder " + dir.string());
    // regex_match compares the whole file name, so seq_060_thick.txt is taken and
    // seq_060_thick.txt.bak is not. Several families share a folder and are told apart by the
    // pattern alone, such as basti2010 and basti2010_sep.
    std::regex pattern(s.pattern);
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file() && std::regex_match(e.path().filename().string(), pattern))
        files.push_back(e.path());
    if (files.empty()) throw std::runtime_error("no tracks " + s.pattern + " in " + dir.string());
    for (const std::filesystem::path& f : files) tracks.push_back(readtrack(f, s.layout));
  }
  // Directory iteration has no defined order; the sort makes the first track the lightest and the
  // last the heaviest.
  std::sort(tracks.begin(), tracks.end(),
            [](const track& a, const track& b) { return a.mass < b.mass; });
  return tracks;
}

// The cooling branch inside the table, hottest first, and how many models were left out.
std::pair<std::vector<trackrow>, size_t> coveredbranch(const track& t, const atmosphere& atm) {
  std::vector<trackrow> kept;
  size_t outside = 0;
  // Leaving models out here is what lets resampleat call magnitudes without a check of its own, as
  // magnitudes expects its caller to have asked covers.
  for (const trackrow& r : coolingbranch(t)) {
    if (covers(atm, r.teff, r.logg)) kept.push_back(r);
    else ++outside;
  }
  // One model spans no range of Teff, so there would be nothing to interpolate between.
  if (kept.size() < 2)
    throw std::runtime_error(t.file.string() + ": fewer than two models inside the atmosphere table");
  return {kept, outside};
}

// Interpolates the track's own quantities in log Teff and only then computes the magnitudes,
// rather than interpolating magnitudes from model to model. The bends of the corrections between
// two widely spaced models therefore still show in the curve. The temperatures are not compared
// with the branch here: they should lie between its coolest and hottest model. The points come out
// in the order of teffs.
std::vector<modelpoint> resampleat(const std::vector<trackrow>& branch, const atmosphere& atm,
                                   passband band,
                                   const std::vector<double>& teffs) {
  // Ascending log Teff for the interpolation: the branch reversed.
  std::vector<double> x, logg, mbol, age, radius;
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    x.push_back(std::log10(it->teff));
    logg.push_back(it->logg);
    mbol.push_back(it->mbol);
    age.push_back(it->age);
    radius.push_back(it->radius);
  }
  std::vector<modelpoint> out;
  for (double teff : teffs) {
    double at = std::log10(teff);
    modelpoint p;
    p.teff = teff;
    p.logg = monotonecubic(x, logg, at);
    p.mbol = monotonecubic(x, mbol, at);
    p.age = monotonecubic(x, age, at);
    p.radius = monotonecubic(x, radius, at);
    // Within the branch the monotone cubic does not overshoot, so p.logg stays between the log g
    // of neighbouring models that passed covers.
    std::array<double, 3> m = magnitudes(atm, band, teff, p.logg, p.mbol);
    p.g = m[0];
    p.bp = m[1];
    p.rp = m[2];
    out.push_back(p);
  }
  return out;
}

}  // namespace

const char* const atmospherereferences =
    "Holberg & Bergeron 2006, AJ 132, 1221; Kowalski & Saumon 2006, ApJ 651, L137; "
    "Tremblay, Bergeron & Gianninas 2011, ApJ 730, 128; Bergeron et al. 2011, ApJ 737, 28; "
    "Blouin et al. 2018, ApJ 863, 184";

// Gives the table of one class with its top row already added, which is how both writefamily and
// summarise get their atmospheres.
atmosphere readclassatmosphere(const std::filesystem::path& models, bool hydrogen) {
  std::error_code ec;
  std::filesystem::path folder = models / "atmospheres";
  // Table_DA decides the folder for both classes, so the DA and DB tables and the 1.3 Msun file
  // come from the same place. The error_code overload turns a missing path into false instead of
  // an exception.
  if (!std::filesystem::is_regular_file(folder / "Table_DA", ec))
    folder = models / "montreal_2021" / "original";
  atmosphere atm = readatmosphere(folder / (hydrogen ? "Table_DA" : "Table_DB"));
  std::filesystem::path top = folder / "Table_Mass_1.3";
  // The top row is required, not optional: without it the corrections above log g 9.0 would
  // quietly go on along a straight line and the magnitudes of ultramassive models would shift.
  if (!std::filesystem::is_regular_file(top, ec))
    throw std::runtime_error("no " + top.string() +
                             " (the Montreal photometry of the 1.3 Msun sequences, the "
                             "atmospheres above log g 9.0)");
  // Both classes read the same file, and addtoprow picks the block that matches atm.hydrogen. The
  // row does not widen what covers accepts, which still counts from the table's own log g.
  addtoprow(atm, top);
  return atm;
}

// The parse is done for its exceptions alone and its result is dropped. With curvesversion in the
// name, curves made under another version number lie in another folder and are not mistaken for
// current ones.
std::string cachedfamilyname(const std::string& choice, passband band) {
  parsecomposite(choice);  // a folder is named by a valid choice only
  return choice + "-" + passbandname(band) + "-v" + std::to_string(curvesversion);
}

std::string familyrecord(const std::string& choice, passband band) {
  std::string text = "family " + choice + "\npassbands " + passbandname(band) + "\n";
  std::vector<std::string> papers;
  bool da = false, db = false;
  for (const part& p : parsecomposite(choice)) {
    const family& f = findfamily(p.family);
    da = da || !f.da.empty();
    db = db || !f.db.empty();
    papers.push_back(f.reference);
  }
  // Mirrors the fallback in selecttracks: when no part has tracks of a class, that class is made
  // from bedard2020 and its paper has to be cited. The two places must change together.
  if (!da || !db) papers.push_back(findfamily("bedard2020").reference);
  std::vector<std::string> written;
  for (const std::string& paper : papers) {
    if (std::find(written.begin(), written.end(), paper) != written.end()) continue;
    written.push_back(paper);
    text += "reference " + paper + "\n";
  }
  return text + "atmospheres " + atmospherereferences + "\n";
}

double heliumcoretop(const std::string& choice, bool hydrogen) {
  std::vector<part> parts = parsecomposite(choice);
  const family& lightest = findfamily(parts.front().family);
  if ((hydrogen ? lightest.da : lightest.db).empty()) return 0.0;
  // Without a second part, 10.0 means no upper bound; it cannot be confused with a stated mass,
  // since parsecomposite accepts none above 2. NaN means there is a second part but no mass was
  // given for it.
  double next = parts.size() > 1 ? parts[1].from : 10.0;
  if (lightest.core == "He") return std::isnan(next) ? 0.45 : next;
  // "He (< 0.46) and C/O": helium cores up to the bound.
  if (lightest.core.rfind("He (< ", 0) == 0) {
    // The prefix is six characters long, so strtod starts at the number and stops at the closing
    // bracket: "He (< 0.46) and C/O" gives 0.46. A next family that starts lower cuts the bound
    // further.
    double bound = std::strtod(lightest.core.c_str() + 6, nullptr);
    return std::isnan(next) ? bound : std::min(bound, next);
  }
  return 0.0;
}

const std::vector<family>& families() {
  // Built once, at the first call, and kept until the program ends. The references from findfamily
  // and the pointers in familysummary point into this vector and stay valid because it is const.
  static const std::vector<family> all = catalogue();
  return all;
}

// Throws for an unknown name, listing the known ones, so callers use the reference without a
// check. Some calls are made only for that exception.
const family& findfamily(const std::string& name) {
  for (const family& f : families())
    if (f.name == name) return f;
  std::string known;
  for (const family& f : families()) known += (known.empty() ? "" : ", ") + f.name;
  throw std::invalid_argument("unknown family " + name + " (known: " + known + ")");
}

std::vector<part> parsecomposite(const std::string& choice) {
  std::vector<part> parts;
  std::istringstream in(choice);
  for (std::string word; std::getline(in, word, '+');) {
    part p{word, std::numeric_limits<double>::quiet_NaN()};
    size_t at = word.find('@');
    if (at != std::string::npos) {
      p.family = word.substr(0, at);
      std::string mass = word.substr(at + 1);
      // Digits with at most one point, nothing else: no sign, exponent or
      // blank, which a number reader would let through into a folder name.
      size_t point = mass.find('.');
      // Without a point, find gives npos and substr takes the whole text. A second point lands in
      // the fraction and fails the digit test: 1.0.5 splits into 1 and 0.5.
      std::string_view whole = std::string_view(mass).substr(0, point);
      std::string_view fraction =
          point == std::string::npos ? "" : std::string_view(mass).substr(point + 1);
      // Either side of the point may be empty, but not both, so .9 passes this test and a lone
      // point or an empty mass does not.
      bool digits = (isdigits(whole) || whole.empty()) && (isdigits(fraction) || fraction.empty()) &&
                    !(whole.empty() && fraction.empty());
      p.from = digits ? readnumber(mass).value_or(0.0) : 0.0;
      // Written as not greater than zero so that a NaN would be refused too. A failed read has
      // become 0.0 and ends here as well.
      if (!digits || !(p.from > 0.0) || p.from > 2.0)
        throw std::invalid_argument("not a mass after @ in " + logtext(word) +
                                    " (a number of Msun such as 1.05)");
      // The first family reaches down to the lightest masses, so a lower bound on it would have no
      // meaning.
      if (parts.empty()) throw std::invalid_argument("the first family takes no @MASS: " + choice);
    }
    // Called for its exception only. An empty word, as between the signs in a++b, is refused here
    // as an unknown family.
    findfamily(p.family);
    parts.push_back(p);
  }
  // getline yields no empty word after a final plus sign, so the loop would accept "bedard2020+"
  // as one family; the last character has to be looked at separately.
  if (parts.empty() || choice.empty() || choice.back() == '+')
    throw std::invalid_argument("no family in " + choice);
  return parts;
}

std::vector<track> selecttracks(const std::vector<part>& parts, bool hydrogen,
                                const std::filesystem::path& models) {
  std::vector<std::pair<double, std::vector<track>>> sets;  // lightest mass given, tracks
  for (const part& p : parts) {
    const family& f = findfamily(p.family);
    const std::vector<trackset>& s = hydrogen ? f.da : f.db;
    if (s.empty()) continue;
    std::vector<track> tracks = readset(s, models);
    double from = std::isnan(p.from) ? tracks.front().mass : p.from;
    if (sets.empty()) from = -std::numeric_limits<double>::infinity();
    sets.emplace_back(from, std::move(tracks));
  }
  // The recursion ends after one step, because bedard2020 has tracks of both classes in the
  // catalogue.
  if (sets.empty()) return selecttracks({{"bedard2020", 0.0}}, hydrogen, models);
  std::vector<track> chosen;
  for (size_t i = 0; i < sets.size(); ++i) {
    double below = i + 1 < sets.size() ? sets[i + 1].first : std::numeric_limits<double>::infinity();
    for (track& t : sets[i].second)
      if (t.mass >= sets[i].first && t.mass < below) chosen.push_back(std::move(t));
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const track& a, const track& b) { return a.mass < b.mass; });
  return chosen;
}

// Lays the points evenly in log Teff from the hottest covered model to the coolest. Between 100000
// K and 1000 K, five points fall at log Teff 5, 4.5, 4, 3.5 and 3, that is 100000, 31622.8, 10000,
// 3162.3 and 1000 K. The step divides by points - 1, so points should be at least 2.
trackcurve curveoftrack(const track& t, const atmosphere& atm, passband band, int points) {
  auto [branch, outside] = coveredbranch(t, atm);
  double hot = std::log10(branch.front().teff), cool = std::log10(branch.back().teff);
  std::vector<double> teffs;
  for (int k = 0; k < points; ++k) {
    double at = hot + (cool - hot) * k / (points - 1);
    // Teff to 0.1 K as the curve file writes it, the ends exactly the track's.
    double teff = k == 0 ? branch.front().teff
                  : k == points - 1 ? branch.back().teff
                                    : std::round(std::pow(10.0, at) * 10) / 10;
    teffs.push_back(teff);
  }
  trackcurve c;
  c.mass = t.mass;
  c.points = resampleat(branch, atm, band, teffs);
  c.outside = outside;
  return c;
}

// The same interpolation as for a curve, but at the caller's temperatures, unrounded and in the
// caller's order. The count of models left out is dropped.
std::vector<modelpoint> trackat(const track& t, const atmosphere& atm, passband band,
                                const std::vector<double>& teffs) {
  return resampleat(coveredbranch(t, atm).first, atm, band, teffs);
}

// The atmospheres are read outside the try block, so a failure there ends the whole summary, while
// a family whose tracks are missing or unreadable is still listed, just not as available.
std::vector<familysummary> summarise(const std::filesystem::path& models) {
  std::vector<familysummary> out;
  atmosphere da = readclassatmosphere(models, true);
  atmosphere db = readclassatmosphere(models, false);
  for (const family& f : families()) {
    familysummary s;
    s.f = &f;
    // Infinity lets the first covered model set the minimum.
    s.teffmin = std::numeric_limits<double>::infinity();
    try {
      for (bool hydrogen : {true, false}) {
        const std::vector<trackset>& sets = hydrogen ? f.da : f.db;
        std::string& masses = hydrogen ? s.damasses : s.dbmasses;
        if (sets.empty()) {
          // The borrowed class adds nothing to the Teff range, which describes the family's own
          // tracks.
          masses = "from bedard2020";
          continue;
        }
        std::vector<track> tracks = readset(sets, models);
        // Ten tracks from 0.5 to 1.3 Msun read as 0.50-1.30 (10).
        masses = fixedtext(tracks.front().mass, 2) + "-" + fixedtext(tracks.back().mass, 2) +
                 " (" + std::to_string(tracks.size()) + ")";
        for (const track& t : tracks)
          for (const trackrow& r : coolingbranch(t))
            if (covers(hydrogen ? da : db, r.teff, r.logg)) {
              s.teffmin = std::min(s.teffmin, r.teff);
              s.teffmax = std::max(s.teffmax, r.teff);
            }
      }
      s.available = true;
    } catch (const std::runtime_error&) {
      // The DA class may already be filled in when DB throws, so the whole entry is reset rather
      // than left half true.
      s = familysummary{};
      s.f = &f;
    }
    out.push_back(s);
  }
  return out;
}

std::string familycurvename(double mass, const std::string& cls) {
  std::string digits = fixedtext(mass, 5);
  digits.erase(digits.find('.'), 1);
  while (digits.size() > 2 && digits.back() == '0') digits.pop_back();
  return digits + cls + ".dat";
}

}  // namespace albimass

namespace albimass {

namespace {

namespace fs = std::filesystem;

/// Writes a new file of `text`, 0644 whatever the umask, never through a link.
void writefile(const fs::path& file, const std::string& text) {
  filehandle out = openfile(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  // The umask may have taken bits from the mode given at opening, so it is set again on the open
  // file. The fsync puts the text on disk before any rename makes the file visible in its final
  // place.
  if (::fchmod(out.fd, 0644) != 0 || writeall(out.fd, text) != writeresult::ok ||
      ::fsync(out.fd) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  // The descriptor is taken out of the handle so that close is called here and its result seen;
  // some file systems report a failed write only at that point.
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
}

/// Makes the new class folder `fresh` the folder `cls`: in one exchange of
/// names where the system has one (the old folder then goes), else by moving
/// the old one aside first. What the old folder held besides curve files
/// was linked into the new one before.
void swapfolder(const fs::path& fresh, const fs::path& cls) {
  std::error_code ec;
  if (!fs::is_directory(cls, ec)) {
    fs::rename(fresh, cls);
    return;
  }
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  // With the exchange, a reader finds either the old folder or the new one under the name, at no
  // moment none. If the call fails, for instance on a file system without it, the two renames
  // below do the work.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, cls.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(fresh, ec);  // the old curves, now under the fresh name
    return;
  }
#endif
  // A rename cannot replace a folder that has content, so the old one must move away first. Its
  // temporary name lies beside the new class folder, inside the working folder that writecurveset
  // removes at the end.
  fs::path old = fresh.string() + "-old";
  fs::rename(cls, old);
  fs::rename(fresh, cls);
  fs::remove_all(old, ec);
}

}  // namespace

// Computes every curve in memory before anything is written, so a bad track or a missing table
// throws while the output folder is still untouched.
void writefamily(const std::string& choice, passband band, const std::filesystem::path& models,
                 const std::filesystem::path& out, int points, std::ostream& log) {
  std::vector<part> parts = parsecomposite(choice);
  std::vector<std::pair<std::string, std::string>> files;  // path below out, text
  for (bool hydrogen : {true, false}) {
    std::string cls = hydrogen ? "DA" : "DB";
    atmosphere atm = readclassatmosphere(models, hydrogen);
    for (const track& t : selecttracks(parts, hydrogen, models)) {
      trackcurve c = curveoftrack(t, atm, band, points);
      if (c.outside > 0)
        log << "albimass-models: " << t.file.filename().string() << ": " << c.outside
            << " models outside the " << cls << " atmospheres (Teff "
            << fixedtext(std::pow(10.0, atm.logteff.front()), 0) << "-"
            << fixedtext(std::pow(10.0, atm.logteff.back()), 0) << " K, log g "
            << fixedtext(atm.loggs.front() - loggmargin, 1) << "-"
            << fixedtext(atm.loggs.back() + loggmargin, 1) << ") left out\n";
      std::string name = familycurvename(c.mass, cls);
      // Masses of 0.600001 and 0.600002 would both make 06DA.dat. Finding that here names the
      // track, where the exclusive open in writefile would only report that the file exists.
      for (const auto& [other, text] : files)
        if (other == cls + "/" + name)
          throw std::runtime_error("two tracks of " + cls + " make " + cls + "/" + name + ": " +
                                   t.file.string());
      files.emplace_back(cls + "/" + name, curvetext(c.points));
    }
  }
  writecurveset(out, {"DA", "DB"}, files, familyrecord(choice, band));
}

// Each name in files must start with one of the classes, since only those folders are made in the
// working folder. Without a record, an existing family.txt stays as it is.
void writecurveset(const std::filesystem::path& out, const std::vector<std::string>& classes,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::optional<std::string>& record) {
  // The new set is written whole beside the old one, which stays as it was
  // until then (a full disk, a stop): a marked folder that the clean-up of
  // stopped writers knows, holding the classes and family.txt.
  makemissing(out);
  removeorphans(out);  // the sets of makers that were stopped
  // The working folder lies inside out so that both are on one file system, which the renames and
  // hard links need. mkdtemp replaces the six X in place, hence the writable string.
  std::string pattern =
      (out / (".curves.albimass." + std::to_string(::getpid()) + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "cannot make a folder in " + out.string());
  fs::path fresh = pattern;
  try {
    for (const std::string& cls : classes) {
      if (::mkdir((fresh / cls).c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), (fresh / cls).string());
      // A class folder that was there keeps its mode (less others' writing)
      // and what it holds besides curves.
      struct stat old {};
      // Group and others lose write permission and the owner gets full access, needed to create
      // the files: 0775 becomes 0755, and 0750 stays. A class folder that did not exist before
      // keeps 0700.
      if (::stat((out / cls).c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
        ::chmod((fresh / cls).c_str(), (old.st_mode & 0755) | 0700);
        // Regular .dat files are not carried over, so curves of masses that the new set lacks
        // disappear with the old folder.
        for (const fs::directory_entry& e : fs::directory_iterator(out / cls))
          if (!(e.is_regular_file() && e.path().extension() == ".dat")) {
            std::error_code linked;
            // A link costs no space and leaves the old folder complete until the swap. Folders
            // cannot be hard linked, so these fail here and are copied with their content.
            fs::create_hard_link(e.path(), fresh / cls / e.path().filename(), linked);
            if (linked) fs::copy(e.path(), fresh / cls / e.path().filename(),
                                 fs::copy_options::recursive);
          }
      }
    }
    for (const auto& [name, text] : files) writefile(fresh / name, text);
    if (record) writefile(fresh / "family.txt", *record);
    // Nothing under the final names changes before this line. The record moves last, so family.txt
    // does not announce the new set before its classes are in place.
    for (const std::string& cls : classes) swapfolder(fresh / cls, out / cls);
    if (record) fs::rename(fresh / "family.txt", out / "family.txt");
  } catch (...) {
    std::error_code ignored;
    // With an error_code the clean-up cannot throw, so the exception passed on is the one that
    // stopped the writing.
    fs::remove_all(fresh, ignored);
    throw;
  }
  fs::remove_all(fresh);
}

}  // namespace albimass
