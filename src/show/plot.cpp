// The figure model of the plotting layer: a drawer's set of figures, the
// current figure, layers added to it, motion handlers and colour texts.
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

// Resolves `set.current` on each call, so the adding functions throw std::logic_error both when it
// is -1 and when it names a figure that isn't in the map.
figure& currentrecord(figureset& set) {
  auto it = set.figures.find(set.current);
  if (it == set.figures.end()) throw std::logic_error("no current figure");
  return it->second;
}

// Returns -1 for a character that is no hexadecimal digit, which parsecolor turns into its
// exception.
int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- colours -------------------------------------------------------------

colorvalue parsecolor(std::string_view text) {
  static const std::map<std::string_view, colorvalue> names = {
      {"black", 0x000000}, {"red", 0xff0000}};
  // Names match exactly, case included, so "Red" is not found here.
  if (auto it = names.find(text); it != names.end()) return it->second;
  if (text.size() == 7 && text[0] == '#') {
    colorvalue value = 0;
    for (char c : text.substr(1)) {
      int d = hexvalue(c);
      if (d < 0) throw std::invalid_argument("not a colour: " + std::string(text));
      // Each digit moves the earlier ones up four bits: "#ff8000" ends as 0xff8000. Six digits
      // fill 24 bits, so the value cannot overflow.
      value = value * 16 + static_cast<colorvalue>(d);
    }
    return value;
  }
  std::optional<double> level = readnumber(text);
  // A NaN fails both comparisons and is refused. "0.8" gives 0.8 * 255 = 204 = 0xcc, repeated in
  // the three channels as 0xcccccc.
  if (level && *level >= 0.0 && *level <= 1.0) {
    auto g = static_cast<colorvalue>(std::lround(*level * 255.0));
    return g << 16 | g << 8 | g;
  }
  throw std::invalid_argument("not a colour: " + std::string(text));
}

std::string colortext(colorvalue color) {
  std::string out = "#";
  // The number of steps is fixed at six, red's high digit first, so leading zeros are kept.
  for (int shift = 20; shift >= 0; shift -= 4) out += hexdigit(color >> shift);
  return out;
}

// ---- figures ---------------------------------------------------------------

int newfigure(figureset& set, std::string label, double width, double height) {
  // Handles only count up and are not reused after a release, so an old handle cannot come to mean
  // a newer figure, and the map's key order is the creation order.
  int handle = set.next++;
  figure& f = set.figures[handle];
  f.label = std::move(label);
  f.width = width;
  f.height = height;
  set.current = handle;
  return handle;
}

int currentfigure(const figureset& set) { return set.current; }

// The handle is not checked here; an unknown one shows up as std::logic_error at the next
// addition.
void setcurrentfigure(figureset& set, int handle) { set.current = handle; }

figure& figureof(figureset& set, int handle) {
  auto it = set.figures.find(handle);
  if (it == set.figures.end()) throw std::out_of_range("no figure " + std::to_string(handle));
  return it->second;
}

const figure& figureof(const figureset& set, int handle) {
  // The cast picks the other overload; without it this function would call itself forever. That
  // overload must stay a pure lookup, because `set` may be a const object.
  return figureof(const_cast<figureset&>(set), handle);
}

bool hasfigure(const figureset& set, int handle) { return set.figures.count(handle) != 0; }

std::vector<int> figurehandles(const figureset& set) {
  std::vector<int> out;
  for (const auto& [handle, f] : set.figures) out.push_back(handle);
  return out;
}

void releasefigures(figureset& set, const std::vector<int>& keep) {
  for (auto it = set.figures.begin(); it != set.figures.end();) {
    bool kept = std::find(keep.begin(), keep.end(), it->first) != keep.end();
    // erase hands back the next iterator, as the erased one may no longer be advanced.
    it = kept ? std::next(it) : set.figures.erase(it);
  }
  // No surviving figure is promoted: additions throw until newfigure or setcurrentfigure names
  // one.
  if (!set.figures.count(set.current)) set.current = -1;
}

// The returned handle is the index in `layers`, which scatter and line layers share: scatter,
// line, scatter get 0, 1, 2. Removing or reordering layers would make handles already given out
// wrong.
int addscatter(figureset& set, scatterlayer points) {
  figure& f = currentrecord(set);
  f.layers.emplace_back(std::move(points));
  return static_cast<int>(f.layers.size()) - 1;
}

int addline(figureset& set, linelayer line) {
  figure& f = currentrecord(set);
  f.layers.emplace_back(std::move(line));
  return static_cast<int>(f.layers.size()) - 1;
}

void addlabel(figureset& set, textlabel label) {
  currentrecord(set).labels.push_back(std::move(label));
}

void invertyaxis(figureset& set) { currentrecord(set).yinverted = true; }

// Handlers accumulate and run in the order they were connected; an unknown handle throws
// std::out_of_range.
void connectmotion(figureset& set, int handle, motionhandler handler) {
  figureof(set, handle).onmotion.push_back(std::move(handler));
}

void dispatchmotion(figureset& set, const motionevent& event) {
  // An event for a figure already released is dropped quietly, where figureof would throw.
  if (!hasfigure(set, event.figure)) return;
  // A handler may add figures; take the list before calling.
  std::vector<motionhandler> handlers = figureof(set, event.figure).onmotion;
  // Because the list is a copy, a handler connected during this loop first runs at the next event.
  for (const motionhandler& h : handlers) h(event);
}

bool hittest(const figureset& set, int handle, int layer, const motionevent& event) {
  // Calling an empty std::function would throw, so an unset `hit` counts as a miss.
  return set.hit ? set.hit(handle, layer, event) : false;
}

// ---- numbers for display -------------------------------------------------

void appendcompact(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  // to_chars writes no terminating zero, hence the append up to `end`. Six digits need at most 13
  // characters, as in "-1.23457e-308", so the buffer suffices and `ec` is not examined.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, end);
}

#ifndef ALBIMASS_QT
// Without the window back end there are no windows to open.
struct windowstate {};
windowset::windowset(figureset& figs) : figures(figs) {}
// Defined after `windowstate` is complete, which the unique_ptr member needs in order to delete
// it; the header only declares that type.
windowset::~windowset() = default;
bool windowsbuilt() { return false; }
bool openwindows(windowset&, const logstream&) { return false; }
void runwindows(windowset&) {}
void closewindows(windowset&) {}
// A non-empty result means that nothing was written, so callers can show this text as the reason.
std::string savewindow(const windowset&, int, const std::filesystem::path&) {
  return "diagram windows are not available in this build";
}
#endif

}  // namespace albimass
