// The spectroscopic lookup: each track read at the star's Teff, then the
// values linear in log g between the two tracks about its log g; and its
// Monte Carlo over the errors of Teff and log g.
#include "catalogue/spectro.hpp"

#include "catalogue/montecarlo.hpp"
#include "catalogue/orderstats.hpp"
#include "catalogue/parallel.hpp"
#include "model/curves.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace albimass {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Holds the ordering the lookup depends on: the points kept run forward in age and fall strictly
// in Teff, so that a Teff within their span lies between one pair of neighbours.
coolingtrack readtrack(const std::filesystem::path& file) {
  std::ifstream stream(file);
  if (!stream) throw std::runtime_error(file.string() + ": cannot be read");
  std::string line;
  std::getline(stream, line);
  if (!namesextras(line))
    throw std::runtime_error(file.string() + ": the header does not name log g, radius, Mbol and age");
  coolingtrack t;
  t.mass = curvemass(file);
  std::vector<trackpoint> all;
  size_t lineno = 1;
  while (std::getline(stream, line)) {
    ++lineno;
    std::vector<std::string_view> fields = splitfields(line);
    if (fields.empty()) continue;
    trackpoint p{};
    // Fields past the eighth are not looked at; a blank line was skipped above, though it still
    // counted in the line number of the error.
    bool good = fields.size() >= p.size();
    for (size_t k = 0; good && k < p.size(); ++k) {
      // The number must fill its whole field, so "12x" fails; isfinite also turns away the "nan"
      // and "inf" that from_chars accepts.
      auto [end, error] = std::from_chars(fields[k].data(), fields[k].data() + fields[k].size(), p[k]);
      good = error == std::errc() && end == fields[k].data() + fields[k].size() && std::isfinite(p[k]);
    }
    if (!good)
      throw std::runtime_error(file.string() + ":" + std::to_string(lineno) + ": not eight numbers");
    all.push_back(p);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const trackpoint& a, const trackpoint& b) { return a[4] < b[4]; });
  // A point as hot as the last one kept, or hotter, is dropped: Teffs of 30000, 31000, 29000 keep
  // 30000 and 29000. trackat searches by falling Teff and divides by the difference of neighbours,
  // which this keeps above zero.
  for (const trackpoint& p : all)
    if (t.points.empty() || p[0] < t.points.back()[0]) t.points.push_back(p);
  return t;
}

// The track at `teff`, linear between its two points about it: the eight
// fields, or none (ok false) outside its Teff.
bool trackat(const coolingtrack& t, double teff, trackpoint& v) {
  const std::vector<trackpoint>& p = t.points;
  // Written as negations so that a NaN Teff fails too. Both end points count as inside, and
  // passing here means the search below finds a point before the end.
  if (p.size() < 2 || !(teff <= p.front()[0]) || !(teff >= p.back()[0])) return false;
  // The first point no hotter than teff (Teff falls along the points).
  auto after = std::partition_point(p.begin(), p.end(),
                                    [teff](const trackpoint& q) { return q[0] > teff; });
  // At exactly the first point's Teff the search stops on that point, which has none before it;
  // the first pair is used then, with f = 0.
  if (after == p.begin()) after = p.begin() + 1;
  const trackpoint& a = *(after - 1);
  const trackpoint& b = *after;
  // f runs from 0 at the hotter point to 1 at the cooler: between 10000 K and 9000 K, a Teff of
  // 9250 K gives 750 / 1000 = 0.75.
  double f = (a[0] - teff) / (a[0] - b[0]);
  for (size_t k = 0; k < v.size(); ++k) v[k] = a[k] + f * (b[k] - a[k]);
  v[0] = teff;
  return true;
}

}  // namespace

coolingtracks loadtracks(const std::filesystem::path& classdir) {
  coolingtracks set;
  for (const std::filesystem::path& file : curvefiles(classdir)) set.tracks.push_back(readtrack(file));
  // spectrolookup pairs each track with the one before it in this order, so the masses must be
  // sorted.
  std::stable_sort(set.tracks.begin(), set.tracks.end(),
                   [](const coolingtrack& a, const coolingtrack& b) { return a.mass < b.mass; });
  return set;
}

std::array<double, 12> spectrolookup(const coolingtracks& set, double teff, double logg,
                                     bool* ambiguous) {
  std::array<double, 12> out;
  out.fill(nan);
  if (ambiguous) *ambiguous = false;
  if (!std::isfinite(teff) || !std::isfinite(logg)) return out;
  // `below` and `lowmass` carry the last track that reached this Teff; `previous` tells whether
  // that was the track just before.
  trackpoint below{}, above{}, here{};
  bool previous = false, found = false;
  double lowmass = 0.0;
  for (const coolingtrack& t : set.tracks) {
    bool ok = trackat(t, teff, here);
    if (ok && previous) {
      // Log g may rise or fall from one track to the next, so both orders are tried.
      bool encloses = (below[1] <= logg && logg <= here[1]) || (here[1] <= logg && logg <= below[1]);
      // The values of the first pair, the one of lowest mass, stand; a second only raises
      // `ambiguous` and ends the search.
      if (encloses && found) {
        if (ambiguous) *ambiguous = true;
        break;
      }
      if (encloses) {
        // With log g 7.9 and 8.1 on the tracks, 7.95 gives w = 0.25, and masses 0.5 and 0.6 give
        // 0.525. Equal log g would divide zero by zero, so the lighter track is taken.
        double w = here[1] == below[1] ? 0.0 : (logg - below[1]) / (here[1] - below[1]);
        above = here;
        out[0] = lowmass + w * (t.mass - lowmass);
        out[1] = teff;
        out[2] = logg;
        out[3] = below[2] + w * (above[2] - below[2]);
        out[4] = below[3] + w * (above[3] - below[3]);
        out[5] = below[4] + w * (above[4] - below[4]);
        for (size_t k = 0; k < 3; ++k) out[9 + k] = below[5 + k] + w * (above[5 + k] - below[5 + k]);
        found = true;
      }
    }
    // A track that does not reach this Teff breaks the chain: the tracks on its two sides are
    // never paired across it.
    previous = ok;
    if (ok) {
      below = here;
      lowmass = t.mass;
    }
  }
  return out;
}

void spectrostars(const coolingtracks& set, choice how, size_t count, const spectroinputs& in,
                  int draws, uint64_t seed, const starsettings& settings,
                  const spectroout& out, unsigned threads) {
  if (how != choice::DA && how != choice::DB)
    throw std::invalid_argument("atmosphere must be 'DA' or 'DB'");
  bool ages = settings.ages != nullptr;
  size_t total = static_cast<size_t>(std::max(draws, 0));
  constexpr size_t quantities = 12;
  if (total > drawbound(quantities))
    throw std::invalid_argument("draws must be at most " + std::to_string(drawbound(quantities)));
  // As many threads as 1 GiB of draws leaves room for, as samplestars.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Twelve columns of draws and the scratch, in bytes: 100000 draws take 10400001, which allows at
  // most 103 threads. The added 1 keeps the division valid without draws.
  size_t perthread = (quantities + 1) * total * sizeof(double) + 1;
  threads = static_cast<unsigned>(std::clamp<size_t>((size_t{1} << 30) / perthread, 1, threads));
  auto withages = [&](std::array<double, 12>& v, size_t i, uint64_t star, size_t d) {
    if (!ages || std::isnan(v[0])) return;
    double feh = settings.ages->perstar ? in.feh.at(i) : 0.0;
    // Log g already uses variable 1 of this star and draw; the altered seed keeps the scatter from
    // repeating that same deviate.
    double scatter = settings.ages->scatter != 0.0 ? gaussian(seed ^ 0x5bd1e995a7f3c0d1ULL, star, d, 1) : 0.0;
    std::array<double, 3> a = drawages(*settings.ages, v[0], v[5], feh, total ? scatter : 0.0);
    std::copy(a.begin(), a.end(), v.begin() + 6);
  };
  parallelfor(count, total ? 16 : 1 << 12, threads, [&](size_t begin, size_t end) {
    // Each quantity has its own run of `total` places in the buffer, from q * total, filled from
    // the front by its valued draws.
    std::vector<double> buffer(quantities * total), scratch(total), sample;
    std::array<std::array<double, 3>, quantities> found;
    for (size_t i = begin; i < end; ++i) {
      // The draws hang on the star's number, not on its chunk or thread, so the thread count does
      // not change them.
      uint64_t star = in.keys ? in.keys[i] : i;
      double t0 = in.teff.at(i), l0 = in.logg.at(i);
      bool ambiguous = false;
      std::array<double, 12> centre = spectrolookup(set, t0, l0, &ambiguous);
      uint16_t flag = 0;
      if (total == 0) {
        withages(centre, i, star, 0);
        // A point estimate has no ranked draws: below the relation is no age.
        for (size_t q = 6; q < 9; ++q)
          if (std::isinf(centre[q])) centre[q] = nan;
        for (size_t q = 0; q < quantities; ++q) found[q] = {centre[q], nan, nan};
      } else {
        double terr = in.tefferr.data ? in.tefferr.at(i) : 0.0;
        double lerr = in.loggerr.data ? in.loggerr.at(i) : 0.0;
        std::array<size_t, quantities> valued{};
        size_t agedraws = 0, progenitors = 0;
        double lightest = nan, oldest[2] = {nan, nan};
        for (size_t d = 0; d < total; ++d) {
          double t = t0 + gaussian(seed, star, d, 0) * terr;
          double l = l0 + gaussian(seed, star, d, 1) * lerr;
          // Without errors every draw falls on the central place, so its lookup is reused; the
          // ages are still drawn, as their scatter may differ.
          std::array<double, 12> v = terr == 0.0 && lerr == 0.0 ? centre : spectrolookup(set, t, l);
          withages(v, i, star, d);
          // An infinite age, from a mass below the relation, counts here but not among the
          // progenitors, whose extremes must be finite.
          agedraws += !std::isnan(v[0]) && !std::isnan(v[8]);
          if (!std::isnan(v[0]) && std::isfinite(v[8])) {
            ++progenitors;
            // fmin and fmax pass over a NaN, so the first progenitor replaces the starting value.
            lightest = std::fmin(lightest, v[6]);
            oldest[0] = std::fmax(oldest[0], v[7]);
            oldest[1] = std::fmax(oldest[1], v[8]);
          }
          for (size_t q = 0; q < quantities; ++q)
            if (!std::isnan(v[q])) buffer[q * total + valued[q]++] = v[q];
        }
        // percentiles needs at least one value and may reorder them, which is harmless as the next
        // star overwrites the run.
        for (size_t q = 0; q < quantities; ++q)
          found[q] = valued[q] ? percentiles(buffer.data() + q * total, valued[q], scratch.data(), sample)
                               : std::array<double, 3>{nan, nan, nan};
        if (ages && valued[0])
          flag = agelimits(found.data(), valued[0], agedraws, progenitors, lightest, oldest);
        if (out.valued) out.valued[i] = static_cast<double>(valued[0]) / static_cast<double>(total);
        if (out.agevalued)
          out.agevalued[i] = valued[0] ? static_cast<double>(agedraws) / static_cast<double>(valued[0]) : nan;
      }
      if (ambiguous && !std::isnan(centre[0])) flag |= flagambiguous;
      if (out.flag)
        out.flag[i] = flag | flagsof(how, 0.0, 0.0, found[0][0], found[1][0], found[8][0], ages, settings);
      for (size_t q = 0; q < quantities; ++q) {
        if (out.median[q]) out.median[q][i] = found[q][0];
        if (out.low[q]) out.low[q][i] = found[q][1];
        if (out.high[q]) out.high[q][i] = found[q][2];
      }
    }
  });
}

}  // namespace albimass
