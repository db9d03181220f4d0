// The colour-magnitude diagrams of DA and DB: grid nodes, model curves with
// their cut stretches, and the samples coloured by Teff.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/numbers.hpp"
#include "samples/sample.hpp"
#include "show/plot.hpp"
#include "model/curves.hpp"
#include "model/dataclass.hpp"

namespace albimass {

/// Marker areas in square points: the square of the default line marker
/// size, half of it for samples, a 64th of it for grid nodes.
inline constexpr double defplot = defaultmarkersize * defaultmarkersize;
inline constexpr double bigplot = defplot / 2;
inline constexpr double smallplot = defplot / 64;

/// The diagram of one class: its figure, the samples layer, and the samples
/// drawn in it with their index, which the hover handler searches.
struct diagram {
  const dataclass* data = nullptr;  // the class drawn
  int figure = -1;                  // handle of the class's figure
  int scatter = -1;                 // handle of its samples layer
  rtree grafic;                     // samples drawn, by their position in `drawn`
  std::vector<sample> drawn;
  size_t novalue = 0;               // of the drawn: those without a mass
};

/// How hover texts name the fields of a sample's line: the input's column
/// names from its header line (none without one: "column 0", "column 1",
/// ...) and the separator its lines are split at.
struct samplefields {
  std::vector<std::string> names;
  std::string separator = ";";
};

/// The longest field text and the most fields a hover text shows.
inline constexpr size_t maxfieldtext = 40;
inline constexpr size_t maxtipfields = 16;

/// The fields of a header line split at `separator`, quotes taken off; an
/// empty line gives no names.
samplefields fieldsof(std::string_view headerline, const std::string& separator);

/// The hover text of a sample: its results, "mass 0.600 M☉   Teff 10000 K"
/// ("no value (mass 0.0)" without), the plotted point, "G 12.000   BP−RP
/// 0.300" (G the absolute magnitude drawn), then one line per field of its
/// input line, "name  value" (at most maxtipfields, each cut at
/// maxfieldtext characters).
std::string tiptext(const sample& s, const samplefields& fields, double mass, double teff);

/// Both diagrams, owned by whoever draws them (the entry's windows, one
/// diagram view of the web tool), with their figures and the grid size of
/// their classes.
struct classdiagrams {
  figureset figures;              // the figures of both diagrams
  diagram DA;
  diagram DB;
  int n = 0;                      // grid nodes along each axis
  samplefields fields;            // names the samples' fields in hover texts
  std::optional<sample> lastone;  // the sample that the hover handler printed last
  std::string model;              // names the model in each figure's title; "" for none
  classdiagrams(const dataclass& da, const dataclass& db, int n);
  classdiagrams(const classdiagrams&) = delete;
  classdiagrams& operator=(const classdiagrams&) = delete;
};

/// Draws both figures (DA, then DB) from the kept samples into `views`; the
/// figures' hover handler refers to `views`, which must outlive them.
void showwindows(const std::vector<sample>& samples, classdiagrams& views);

/// Shows the figures of `views` in windows and returns when the user has
/// closed them all. Logs "diagram windows are not available in this
/// build\n" without Qt.
void windowloop(classdiagrams& views, const logstream& to);

/// Saves both figures of `views` as images, DA to FILE-DA.EXT and DB to
/// FILE-DB.EXT for `file` FILE.EXT (.png or .pdf), through windows that no
/// display shows when `offscreen`. Logs each file written, or why none
/// was; false when a figure was not saved.
bool savefigures(classdiagrams& views, const std::filesystem::path& file, bool offscreen,
                 const logstream& to);

/// The self-standing interactive HTML page of the figure of `view`, one of
/// the diagrams of `views`; its script is loaded from "page/plotly.min.js".
std::string exportfigure(const classdiagrams& views, const diagram& view);

/// "#rrggbb" for a Teff: dark blue for cool objects to yellow for hot ones,
/// black outside 0 < T <= 99999.
std::string tempcolor(double temp);

/// The colour of a place between 0 (navy) and 1 (yellow) of the stars'
/// palette: tempcolor's colours from 4000 to 20000 K; places outside are
/// clamped.
colorvalue palettecolor(double place);
/// The linearly interpolated percentile `fraction` (0 to 1) of ascending,
/// non-empty `sorted`.
double percentile(const std::vector<double>& sorted, double fraction);
/// The colour scale of the stars' Teff: the palette stretched over the 1st
/// to 99th percentile of `teffs` (those not finite ignored), so the stars
/// use all its colours whatever their range and a few outliers do not
/// squeeze the rest; 4000 to 20000 K without any, 1 K each side when all
/// are alike. Its stops sample the palette at 65 evenly spaced values.
colorbar teffscale(std::vector<double> teffs);
/// The colour of `value` on a scale made by teffscale, clamped at its ends.
colorvalue scalecolor(const colorbar& bar, double value);
/// Draws the grid nodes of `data` (`n` along each axis) that carry a mass
/// into the current figure of `figures`, as one grey scatter. Throws
/// std::runtime_error when the grid holds fewer than n * n nodes.
void showgrid(figureset& figures, const dataclass& data, int n);

/// Where `points` first reach `teff` (their z) going from point `hottest`
/// toward later points, else toward earlier ones, interpolated linearly
/// between the two points around it; point `hottest` when they never do.
point atteff(const std::vector<point>& points, size_t hottest, double teff);
/// Draws every curve file of `data` into the current figure of `figures`:
/// the whole curve in black, its bend and turned-back end in bluish green,
/// each labelled with its mass where it reaches the Teff of the coolest
/// curve's hot end (atteff) and right of the reddest point it is
/// interpolated to. A curve
/// file that readcurve rejects passes its failure on.
void showcurves(figureset& figures, const dataclass& data);

/// Draws the samples of the class (DA: prob > 0.5, DB: prob < 0.5; a sample
/// without a probability that carries both pairs in both, each with its own
/// class's pair) coloured by Teff on the scale of their own Teff range
/// (teffscale, which becomes the figure's colour bar), fills `grafic` and `drawn` anew and sets
/// `scatter`, in the current figure of `figures`.
void showsamples(figureset& figures, const std::vector<sample>& samples, diagram& view,
                 const samplefields& fields = {});

/// The (mass, Teff) pair of `s` that the diagram of `data` shows.
std::pair<double, double> shownpair(const sample& s, const dataclass& data);

/// The pointer-motion handler of both figures: prints the hover line of a
/// newly hit sample of the active window on standard output.
void hover(classdiagrams& views, const motionevent& event);

/// The hover line for the pointer at (x, y) over the sample `s` of `data`:
/// "coords 0.123 12.346   grid 2 4   0.12   mass 0.600   Teff 10000.00\n".
std::string hoverline(double x, double y, const dataclass& data, const sample& s);

}  // namespace albimass
