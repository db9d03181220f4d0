// The figure model of the plotting layer: the process-wide list of figures,
// the current figure, layers added to it, motion handlers and colour texts.
//
// Figures live in a map from handle to record, so a handle stays valid
// while other figures come and go; the window back end and the exporter
// only read these records.
#include "show/plot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

#include "base/numbers.hpp"

namespace albimass {

namespace {

// The one record behind every function here. `current` may hold a handle that is not in `figures`,
// so it is looked up at each use.
struct plotstate {
  std::map<int, figure> figures;
  // Only counts up, so the handle of a released figure is not given out again and a stale one is
  // found missing.
  int next = 0;
  int current = -1;
  bool headless = false;
  hitfunction hit;
};

// The static is built at the first call, so the state is ready even for code that runs before
// main.
plotstate& state() {
  static plotstate s;
  return s;
}

// The layer, label and axis functions all come through here. setcurrentfigure() stores a handle
// unchecked, so an unknown one shows up here as std::logic_error.
figure& currentrecord() {
  plotstate& s = state();
  auto it = s.figures.find(s.current);
  if (it == s.figures.end()) throw std::logic_error("no current figure");
  return it->second;
}

int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- colours -------------------------------------------------------------

colorvalue parsecolor(std::string_view text) {
  // The keys are views of string literals, which live as long as the program.
  static const std::map<std::string_view, colorvalue> names = {
      {"black", 0x000000}, {"red", 0xff0000}};
  if (auto it = names.find(text); it != names.end()) return it->second;
  if (text.size() == 7 && text[0] == '#') {
    colorvalue value = 0;
    for (char c : text.substr(1)) {
      int d = hexvalue(c);
      if (d < 0) throw std::invalid_argument("not a colour: " + std::string(text));
      // Each digit moves the earlier ones up four bits: "#ff8000" ends as 0xff8000.
      value = value * 16 + static_cast<colorvalue>(d);
    }
    return value;
  }
  std::optional<double> level = readnumber(text);
  if (level && *level >= 0.0 && *level <= 1.0) {
    // One rounded level fills all three channels: "0.8" gives 204, or 0xcc, and so 0xcccccc.
    auto g = static_cast<colorvalue>(std::lround(*level * 255.0));
    return g << 16 | g << 8 | g;
  }
  throw std::invalid_argument("not a colour: " + std::string(text));
}

std::string colortext(colorvalue color) {
  std::string out = "#";
  // Six digits, highest first: a shift of 20 brings the top digit to the low four bits, 0 leaves
  // the last one there.
  for (int shift = 20; shift >= 0; shift -= 4) out += hexdigit(color >> shift);
  return out;
}

// ---- figures ---------------------------------------------------------------

int newfigure(std::string label, double width, double height) {
  plotstate& s = state();
  int handle = s.next++;
  figure& f = s.figures[handle];
  f.label = std::move(label);
  f.width = width;
  f.height = height;
  s.current = handle;
  return handle;
}

int currentfigure() { return state().current; }

void setcurrentfigure(int handle) { state().current = handle; }

// The reference holds until releasefigures() erases the figure; adding others to the map does not
// move it.
figure& figureof(int handle) {
  plotstate& s = state();
  auto it = s.figures.find(handle);
  if (it == s.figures.end()) throw std::out_of_range("no figure " + std::to_string(handle));
  return it->second;
}

bool hasfigure(int handle) { return state().figures.count(handle) != 0; }

std::vector<int> figurehandles() {
  std::vector<int> out;
  // The map is sorted by handle and handles only rise, which gives creation order.
  for (const auto& [handle, f] : state().figures) out.push_back(handle);
  return out;
}

void releasefigures(const std::vector<int>& keep) {
  plotstate& s = state();
  for (auto it = s.figures.begin(); it != s.figures.end();) {
    bool kept = std::find(keep.begin(), keep.end(), it->first) != keep.end();
    // An erased iterator cannot be advanced, so the loop goes on from the one erase() returns.
    it = kept ? std::next(it) : s.figures.erase(it);
  }
  // Without this, `current` would go on naming a released figure.
  if (!s.figures.count(s.current)) s.current = -1;
}

int addscatter(scatterlayer points) {
  figure& f = currentrecord();
  f.layers.emplace_back(std::move(points));
  // The handle is the layer's index in `layers`, shared by scatter and line layers.
  return static_cast<int>(f.layers.size()) - 1;
}

int addline(linelayer line) {
  figure& f = currentrecord();
  f.layers.emplace_back(std::move(line));
  return static_cast<int>(f.layers.size()) - 1;
}

void addlabel(textlabel label) { currentrecord().labels.push_back(std::move(label)); }

void invertyaxis() { currentrecord().yinverted = true; }

void connectmotion(int handle, motionhandler handler) {
  figureof(handle).onmotion.push_back(std::move(handler));
}

void dispatchmotion(const motionevent& event) {
  // An event can arrive after its figure is released; figureof() would throw for it.
  if (!hasfigure(event.figure)) return;
  // A handler may add figures; take the list before calling.
  std::vector<motionhandler> handlers = figureof(event.figure).onmotion;
  for (const motionhandler& h : handlers) h(event);
}

bool hittest(int handle, int layer, const motionevent& event) {
  const hitfunction& hit = state().hit;
  return hit ? hit(handle, layer, event) : false;
}

void sethittest(hitfunction hit) { state().hit = std::move(hit); }

void setheadless(bool on) { state().headless = on; }

bool isheadless() { return state().headless; }

// ---- numbers for display -------------------------------------------------

void appendcompact(std::string& out, double value) {
  // JSON has no NaN or infinity, and the exporter writes its numbers through here.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  // Six digits with sign, point and exponent, as in "-1.23457e-308", fit easily in 32 characters,
  // so `ec` needs no check.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, end);
}

#ifndef ALBIMASS_QT
// Without the window back end there are no windows to open.
bool windowsbuilt() { return false; }
bool openwindows(const logstream&) { return false; }
void runwindows() {}
void closewindows() {}
#endif

}  // namespace albimass
