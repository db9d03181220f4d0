// The colour-magnitude diagrams: for DA and for DB one figure with the grid
// nodes that carry a mass, the model curves, and the samples coloured by
// their Teff, and the hover handler that prints a line about the sample
// under the pointer.
//
// The magnitude axis is inverted, as astronomers draw it: bright objects at
// the top. The curves are drawn whole in black and the two stretches that
// curve cleaning leaves out of the interpolation (the bend before the
// reddest point and the turned-back end after it) over them in bluish
// green, so a reader sees which part of each model track the masses come
// from; no star's colour is green (see leftoutcolor).
#include "show/show.hpp"

#include "model/curves.hpp"
#include "model/nodegrid.hpp"

#include <algorithm>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace albimass {

namespace {

/// The stretches left out of the interpolation: Okabe and Ito's bluish
/// green, a hue that the Teff colours (navy through blue, magenta and red
/// to yellow) never take, and that readers with a red-green deficiency
/// still tell from red.
constexpr colorvalue leftoutcolor = 0x009e73;

/// What each layer means; the colour bar explains the stars' colours.
std::vector<legendentry> legendof() {
  return {
      {"grid node with a mass", parsecolor("0.6"), false, 3.0},
      {"model curve, labelled with its mass (M\u2609)", parsecolor("black"), true, 1.0},
      {"stretch left out of the interpolation", leftoutcolor, true, 1.0},
      {"star, coloured by its Teff", parsecolor(tempcolor(12000.0)), false, 6.0},
      {"star without a value (mass 0.0)", parsecolor("black"), false, 6.0},
  };
}

/// "2561 stars, 12 without a value"; "no stars" for an empty figure.
std::string startext(size_t drawn, size_t novalue) {
  if (drawn == 0) return "no stars";
  std::string text = std::to_string(drawn) + (drawn == 1 ? " star" : " stars");
  if (novalue) text += ", " + std::to_string(novalue) + " without a value";
  return text;
}

long long gridindex(double value, double origin, double step) {
  double k = std::nearbyint((value - origin) / step);  // ties to even
  return std::fabs(k) < 9e18 ? static_cast<long long>(k) : 0;  // NaN too
}

bool selected(const sample& s, const dataclass& data) {
  // Without a probability a sample carries both classes' pairs (no-prob
  // mode) and is drawn in both figures, or it has no class at all.
  // A sample of probability 0.5 exactly, a DB by its class, is drawn in
  // neither figure.
  if (!s.prob) return s.appended >= 4;
  sampleclass shown = data.name == "DA" ? sampleclass::DA : sampleclass::DB;
  return classof(*s.prob) == shown && *s.prob != daabove;
}

/// A field of a line without its quotes and line end, cut for a hover text.
std::string fieldtext(std::string_view field, size_t most) {
  while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.remove_suffix(1);
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
    field = field.substr(1, field.size() - 2);
  std::string out(field.substr(0, most));
  if (field.size() > most) out += "\u2026";
  return out;
}

std::vector<std::string_view> splitat(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  if (separator.empty()) return {text};
  for (size_t start = 0;;) {
    size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                   : at - start));
    if (at == std::string_view::npos) return out;
    start = at + separator.size();
  }
}

}  // namespace

samplefields fieldsof(std::string_view headerline, const std::string& separator) {
  samplefields fields;
  fields.separator = separator;
  if (headerline.empty()) return fields;
  for (std::string_view name : splitat(headerline, separator))
    fields.names.push_back(fieldtext(name, maxfieldtext));
  return fields;
}

std::string tiptext(const sample& s, const samplefields& fields, double mass, double teff) {
  // The results and where the star is drawn first, then its input line.
  std::string tip = mass == 0.0 ? std::string("no value (mass 0.0)\n")
                                : "mass " + fixedtext(mass, 3) + " M\u2609   Teff " +
                                      fixedtext(teff, 0) + " K\n";
  tip += "G " + fixedtext(s.gabs, 3) + "   BP\u2212RP " + fixedtext(s.bprp, 3) + "\n";
  std::vector<std::string_view> values = splitat(s.text, fields.separator);
  size_t shown = std::min(values.size(), maxtipfields);
  for (size_t k = 0; k < shown; ++k) {
    std::string name = k < fields.names.size() && !fields.names[k].empty()
                           ? fields.names[k]
                           : "column " + std::to_string(k);
    tip += name + "  " + fieldtext(values[k], maxfieldtext) + "\n";
  }
  if (values.size() > shown)
    tip += "(" + std::to_string(values.size() - shown) + " more columns)\n";
  if (!tip.empty() && tip.back() == '\n') tip.pop_back();
  return tip;
}

std::string tempcolor(double temp) {
  double r = 0.0, g = 0.0, b = 0.0;
  if (temp > 0.0 && temp <= 4000.0) {
    b = 127.0;
  } else if (temp > 4000.0 && temp <= 6000.0) {
    b = 127.0 + 128.0 * (temp - 4000.0) / 2000.0;
  } else if (temp > 6000.0 && temp <= 8000.0) {
    r = 256.0 * (temp - 6000.0) / 2000.0;
    b = 255.0;
  } else if (temp > 8000.0 && temp <= 10000.0) {
    r = 255.0;
    b = -256.0 * (temp - 10000.0) / 2000.0;
  } else if (temp > 10000.0 && temp <= 20000.0) {
    r = 255.0;
    g = 256.0 * (temp - 10000.0) / 10000.0;
  } else if (temp > 20000.0 && temp <= 99999.0) {
    r = 255.0;
    g = 255.0;
  }
  auto channel = [](double v) {
    return static_cast<colorvalue>(std::trunc(std::clamp(v, 0.0, 255.0)));
  };
  return colortext(channel(r) << 16 | channel(g) << 8 | channel(b));
}

colorvalue palettecolor(double place) {
  return parsecolor(tempcolor(4000.0 + 16000.0 * std::clamp(place, 0.0, 1.0)));
}

double percentile(const std::vector<double>& sorted, double fraction) {
  double at = fraction * static_cast<double>(sorted.size() - 1);
  auto below = static_cast<size_t>(std::floor(at));
  size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (at - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

colorbar teffscale(std::vector<double> teffs) {
  std::erase_if(teffs, [](double t) { return !std::isfinite(t); });
  std::sort(teffs.begin(), teffs.end());
  colorbar bar;
  bar.title = "Teff (K), stars' 1st\u201399th percentile";
  bar.min = teffs.empty() ? 4000.0 : percentile(teffs, 0.01);
  bar.max = teffs.empty() ? 20000.0 : percentile(teffs, 0.99);
  if (bar.max <= bar.min) {  // all alike: a scale of 1 K each side
    bar.min -= 1.0;
    bar.max += 1.0;
  }
  constexpr int steps = 64;
  for (int k = 0; k <= steps; ++k) {
    double place = static_cast<double>(k) / steps;
    bar.stops.emplace_back(bar.min + place * (bar.max - bar.min), palettecolor(place));
  }
  return bar;
}

colorvalue scalecolor(const colorbar& bar, double value) {
  return palettecolor((value - bar.min) / (bar.max - bar.min));
}

std::pair<double, double> shownpair(const sample& s, const dataclass& data) {
  if (!s.prob && data.name != "DA" && s.appended >= 4) return {s.pairs[2], s.pairs[3]};
  return {s.pairs[0], s.pairs[1]};
}

classdiagrams::classdiagrams(const dataclass& da, const dataclass& db, int n_) : n(n_) {
  DA.data = &da;
  DB.data = &db;
}

void showgrid(figureset& figures, const dataclass& data, int size) {
  const size_t n = static_cast<size_t>(size);
  if (data.grid.size() < n * n) {
    throw std::runtime_error(data.name + " grid holds " + std::to_string(data.grid.size()) +
                             " nodes, grid size " + std::to_string(n) + " needs " +
                             std::to_string(n * n));
  }
  scatterlayer nodes;
  nodes.name = "grid";
  nodes.area = smallplot;
  nodes.colors = {parsecolor("0.8")};
  // The loaded steps, not ones recomputed here: the lookup uses the same.
  const nodegrid place{data.rect, data.dx, data.dy, n};
  for (size_t k = 0; k < place.size(); ++k) {
    if (data.grid[k].first == 0.0) continue;
    nodes.x.push_back(place.x(k));
    nodes.y.push_back(place.y(k));
  }
  addscatter(figures, std::move(nodes));
}

point atteff(const std::vector<point>& points, size_t hottest, double teff) {
  auto between = [teff](const point& a, const point& b) -> std::optional<point> {
    if (!(a.z >= teff && b.z <= teff)) return std::nullopt;
    if (a.z == b.z) return a;
    double f = (a.z - teff) / (a.z - b.z);
    return point{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), teff};
  };
  for (size_t k = hottest; k + 1 < points.size(); ++k)
    if (auto at = between(points[k], points[k + 1])) return *at;
  for (size_t k = hottest; k > 0; --k)
    if (auto at = between(points[k], points[k - 1])) return *at;
  return points[hottest];
}

void showcurves(figureset& figures, const dataclass& data) {
  const colorvalue black = parsecolor("black");
  // Each curve is labelled at both ends of the stretch the masses come from:
  // left of its hot end and right of its reddest point, where the curves fan
  // out beside empty space. The hot ends differ by a factor of seven in
  // Teff, so labels there would stand out of mass order; they go instead
  // where each curve reaches the Teff of the coolest hot end, and at one
  // Teff the curves lie in mass order (a heavier star is smaller, so
  // fainter). Labels go in by mass, so where they crowd the thinning keeps
  // every other one in mass order.
  std::map<double, std::vector<textlabel>> labels;
  std::map<double, std::pair<std::vector<point>, size_t>> hotends;  // points, hottest
  for (const std::filesystem::path& file : curvefiles(data.path)) {
    cleancurve c = readcurve(file);
    auto hottest = std::max_element(c.points.begin(), c.points.end(),
                                    [](const point& a, const point& b) { return a.z < b.z; });
    if (hottest != c.points.end()) {
      double mass = curvemass(file);
      std::string text = fixedtext(mass, 2);  // "0.60", or every digit of 0.625
      if (readnumber(text) != mass) text = numbertext(mass);
      size_t reddest = std::min(stretch(c.points.size(), c.cut1, static_cast<long>(c.points.size())).first,
                                c.points.size() - 1);
      hotends[mass] = {c.points, static_cast<size_t>(hottest - c.points.begin())};
      labels[mass].push_back({hottest->x, hottest->y, text, black, false});
      labels[mass].push_back({c.points[reddest].x, c.points[reddest].y, text, black, true});
    }
    auto draw = [&](std::pair<size_t, size_t> range, colorvalue color, double size) {
      if (range.first >= range.second) return;
      linelayer line;
      line.name = file.stem().string();
      line.color = color;
      line.width = 0.5;
      line.marker = markershape::circle;
      line.markersize = size;
      for (size_t k = range.first; k < range.second; ++k) {
        line.x.push_back(c.points[k].x);
        line.y.push_back(c.points[k].y);
      }
      addline(figures, std::move(line));
    };
    const size_t n = c.points.size();
    draw({0, n}, black, 1.5);
    draw(stretch(n, c.cut2, c.cut1), leftoutcolor, 3.0);
    draw(stretch(n, c.cut1, static_cast<long>(n)), leftoutcolor, 1.5);
  }
  double coolest = INFINITY;
  for (const auto& [mass, hot] : hotends)
    if (std::isfinite(hot.first[hot.second].z)) coolest = std::min(coolest, hot.first[hot.second].z);
  for (const auto& [mass, hot] : hotends) {
    point at = atteff(hot.first, hot.second, coolest);
    labels[mass].front().x = at.x;
    labels[mass].front().y = at.y;
  }
  for (bool after : {false, true})
    for (auto& [mass, both] : labels)
      for (textlabel& label : both)
        if (label.after == after && std::isfinite(label.x) && std::isfinite(label.y))
          addlabel(figures, label);
}

void showsamples(figureset& figures, const std::vector<sample>& samples, diagram& view,
                 const samplefields& fields) {
  const dataclass& data = *view.data;
  // The index holds exactly the samples of this drawing: ids restart at 0,
  // so entries of an earlier drawing would point at the wrong records.
  view.drawn.clear();
  view.novalue = 0;
  std::vector<std::pair<double, double>> where;
  scatterlayer points;
  points.name = "samples";
  points.area = bigplot;
  points.marker = markershape::circle;
  points.colors.clear();
  const colorvalue black = parsecolor("black");
  std::vector<double> teffs;
  for (const sample& s : samples) {
    if (!selected(s, data)) continue;
    auto [mass, teff] = shownpair(s, data);
    if (mass != 0.0) teffs.push_back(teff);
  }
  colorbar scale = teffscale(std::move(teffs));
  for (const sample& s : samples) {
    if (!selected(s, data)) continue;
    auto [mass, teff] = shownpair(s, data);
    where.emplace_back(s.bprp, s.gabs);
    view.drawn.push_back(s);
    points.x.push_back(s.bprp);
    points.y.push_back(s.gabs);
    points.colors.push_back(mass == 0.0 ? black : scalecolor(scale, teff));
    points.tips.push_back(tiptext(s, fields, mass, teff));
    if (mass == 0.0) ++view.novalue;
  }
  view.grafic = packtree(where);
  if (points.colors.empty()) points.colors = {black};
  view.scatter = addscatter(figures, std::move(points));
  figureof(figures, currentfigure(figures)).scale = std::move(scale);
}

void showwindows(const std::vector<sample>& samples, classdiagrams& views) {
  figureset& figures = views.figures;
  for (diagram* view : {&views.DA, &views.DB}) {
    const dataclass& data = *view->data;
    view->figure = newfigure(
        figures, views.model.empty() ? data.name : data.name + " \u2014 " + views.model, 12.0, 12.0);
    figure& fig = figureof(figures, view->figure);
    fig.xlabel = "BP\u2212RP (mag)";
    fig.ylabel = "absolute G (mag)";
    showgrid(figures, data, views.n);
    showcurves(figures, data);
    showsamples(figures, samples, *view, views.fields);
    fig.subtitle = startext(view->drawn.size(), view->novalue);
    fig.legend = legendof();
    connectmotion(figures, view->figure,
                  [&views](const motionevent& event) { hover(views, event); });
    invertyaxis(figures);
  }
  // Figures of an earlier drawing into the same views are no longer referenced.
  releasefigures(figures, {views.DA.figure, views.DB.figure});
}

std::string hoverline(double x, double y, const dataclass& data, const sample& s) {
  auto [mass, teff] = shownpair(s, data);
  std::string line = "coords " + fixedtext(x, 3) + " " + fixedtext(y, 3);
  line += "   grid " + std::to_string(gridindex(x, data.rect.xmin, data.dx)) + " " +
          std::to_string(gridindex(y, data.rect.ymin, data.dy));
  line += "   " + numbertext(s.bprp);
  line += "   mass " + fixedtext(mass, 3) + "   Teff " + fixedtext(teff, 2) + "\n";
  return line;
}

void hover(classdiagrams& views, const motionevent& event) {
  diagram& view = currentfigure(views.figures) == views.DA.figure ? views.DA : views.DB;
  if (!event.area || *event.area != view.figure) return;
  if (!hittest(views.figures, view.figure, view.scatter, event)) return;
  auto hit = nearest(view.grafic, event.xdata, event.ydata);
  if (!hit || hit->first < 0 || static_cast<size_t>(hit->first) >= view.drawn.size()) return;
  const sample& s = view.drawn[static_cast<size_t>(hit->first)];
  if (views.lastone && *views.lastone == s) return;
  views.lastone = s;
  std::string line = hoverline(event.xdata, event.ydata, *view.data, s);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void windowloop(classdiagrams& views, const logstream& to) {
  if (!windowsbuilt()) {
    log(to, "diagram windows are not available in this build\n");
    return;
  }
  windowset windows(views.figures);
  if (openwindows(windows, to)) runwindows(windows);
}

bool savefigures(classdiagrams& views, const std::filesystem::path& file, bool offscreen,
                 const logstream& to) {
  if (!windowsbuilt()) {
    log(to, "diagram windows are not available in this build: no figure saved\n");
    return false;
  }
  // Qt's platform is chosen when its application starts, from the
  // environment: the offscreen one needs no display.
  if (offscreen) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  windowset windows(views.figures);
  if (!openwindows(windows, to)) return false;
  bool saved = true;
  for (const diagram* view : {&views.DA, &views.DB}) {
    std::filesystem::path named = file;
    named.replace_filename(file.stem().string() + "-" + view->data->name + file.extension().string());
    std::string failed = savewindow(windows, view->figure, named);
    if (failed.empty()) {
      log(to, "diagram " + view->data->name + " saved to " + named.string() + "\n");
    } else {
      log(to, "diagram " + view->data->name + " not saved: " + failed + "\n");
      saved = false;
    }
  }
  closewindows(windows);
  return saved;
}

std::string exportfigure(const classdiagrams& views, const diagram& view) {
  pageassets assets{"page/plotly.min.js", "page/icon.png", {}};
  for (const char* name : {"DA", "DB"}) {
    bool self = view.data && view.data->name == name;
    assets.links.push_back({std::string(name) + " diagram",
                            self ? "" : std::string("showdata?class=") + name});
  }
  assets.links.push_back({"start page", "index"});
  return htmlpage(figureof(views.figures, view.figure), assets);
}

}  // namespace albimass
