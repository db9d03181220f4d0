// The project's own small plotting layer: figures made of scatter and line
// layers in data coordinates, kept in a record of their drawer's (with its
// current figure, pointer-motion handlers and a hit test). The model knows
// nothing of screens; the window back end (Qt + QCustomPlot) and the HTML
// exporter (canvas + plotly.js) draw it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#ifdef ALBIMASS_QT
class QCustomPlot;
#endif

namespace albimass {

struct logstream;

/// A colour as 0xRRGGBB.
using colorvalue = uint32_t;

/// Reads a colour text: "#rrggbb", a grey level between "0" (black) and "1"
/// (white) such as "0.8", or one of the names black and red. Throws
/// std::invalid_argument otherwise.
colorvalue parsecolor(std::string_view text);

/// "#rrggbb" in lower-case hexadecimal digits.
std::string colortext(colorvalue color);

/// Marker shapes; `circle` is the default of scatter layers.
enum class markershape { circle, none };

/// Points at fixed positions: marker area in square points, one colour or
/// one per point, and an optional hover text per point (shown by the page).
struct scatterlayer {
  std::vector<double> x;
  std::vector<double> y;
  double area = 36.0;
  std::vector<colorvalue> colors{0};
  markershape marker = markershape::circle;
  std::vector<std::string> tips;
  std::string name;
};

/// A solid polyline through its points; width and marker size in points.
struct linelayer {
  std::vector<double> x;
  std::vector<double> y;
  colorvalue color = 0;
  double width = 1.5;
  markershape marker = markershape::none;
  double markersize = 6.0;
  std::string name;
};

/// One layer of a figure, drawn in the order of the figure's list.
using layer = std::variant<scatterlayer, linelayer>;

/// A colour scale legend: colours at values between `min` and `max`.
struct colorbar {
  std::string title;
  double min = 0.0;
  double max = 1.0;
  std::vector<std::pair<double, colorvalue>> stops;  // ascending values
};

/// One pointer motion over a figure: the plotting area under the pointer
/// (the figure's handle, none outside its axes), data coordinates, and the
/// pixel position inside the window for the hit test.
struct motionevent {
  int figure = -1;
  std::optional<int> area;
  double xdata = 0.0;
  double ydata = 0.0;
  double px = 0.0;
  double py = 0.0;
};

/// One entry of a figure's legend: a marker or a line sample and its text.
struct legendentry {
  std::string text;
  colorvalue color = 0;
  bool line = false;   // a line sample; a marker otherwise
  double size = 6.0;   // marker diameter or line width, in points
};

/// A text at a point in data coordinates, drawn right-aligned just left of
/// it (or, `after`, left-aligned just right of it). Labels that would
/// overlap one drawn before them are left out, so a crowded stretch shows
/// every other one until the user zooms in.
struct textlabel {
  double x = 0.0;
  double y = 0.0;
  std::string text;
  colorvalue color = 0;
  bool after = false;
};

/// A handler of pointer motion over a figure.
using motionhandler = std::function<void(const motionevent&)>;

/// A figure with one plotting area: size in inches, label (window title)
/// and subtitle, axis titles, the layers in drawing order, text labels, the
/// legend, the colour bar and the motion handlers.
struct figure {
  std::string label;
  std::string subtitle;  // a line under the title (the star count)
  double width = 6.4;
  double height = 4.8;
  std::string xlabel;
  std::string ylabel;
  bool yinverted = false;
  std::vector<layer> layers;
  std::vector<textlabel> labels;
  std::vector<legendentry> legend;
  std::optional<colorbar> scale;
  std::vector<motionhandler> onmotion;
};

/// The default line marker size in points; its square is the default
/// scatter marker area.
constexpr double defaultmarkersize = 6.0;

/// A window back end's hit test of a scatter layer against a pointer event.
using hitfunction = std::function<bool(int handle, int layer, const motionevent& event)>;

/// The figures of one drawing, owned by whoever draws them (the command
/// line's windows, one diagram page of the web tool) and passed to what
/// adds to them: figures by handle, so a handle stays valid while other
/// figures come and go; the current figure, which the adding functions draw
/// into; and the hit test of the windows that show them, while they do.
struct figureset {
  std::map<int, figure> figures;
  int next = 0;
  int current = -1;
  hitfunction hit;
};

/// Creates a figure, which becomes the current one; returns its handle.
int newfigure(figureset& set, std::string label, double width, double height);

/// The handle of the current figure, -1 when there is none.
int currentfigure(const figureset& set);

/// Makes `handle` the current figure (the window back end calls it when the
/// user presses the mouse in a window).
void setcurrentfigure(figureset& set, int handle);

/// The figure of a handle. Throws std::out_of_range for an unknown or
/// released handle.
figure& figureof(figureset& set, int handle);
const figure& figureof(const figureset& set, int handle);

/// Whether `handle` names a live figure.
bool hasfigure(const figureset& set, int handle);

/// Handles of the live figures in creation order.
std::vector<int> figurehandles(const figureset& set);

/// Releases every figure whose handle is not in `keep`.
void releasefigures(figureset& set, const std::vector<int>& keep);

/// Adds a scatter layer to the current figure; returns its layer handle.
/// Throws std::logic_error without a current figure.
int addscatter(figureset& set, scatterlayer points);

/// Adds a line layer to the current figure; returns its layer handle.
int addline(figureset& set, linelayer line);

/// Adds a text label to the current figure.
void addlabel(figureset& set, textlabel label);

/// Inverts the y axis of the current figure's plotting area.
void invertyaxis(figureset& set);

/// Connects a pointer-motion handler to a figure.
void connectmotion(figureset& set, int handle, motionhandler handler);

/// Calls the motion handlers of the event's figure.
void dispatchmotion(figureset& set, const motionevent& event);

/// Whether a marker of scatter layer `layer` of figure `handle` lies under
/// the pointer of `event`, within the window back end's hit tolerance.
/// False when the figure has no window.
bool hittest(const figureset& set, int handle, int layer, const motionevent& event);

/// Whether this build has the window back end.
bool windowsbuilt();

/// The back end's own state of a window set (its windows and plottables).
struct windowstate;

/// The windows that show the figures of `figures` (which must outlive
/// them), owned by whoever shows them; the windows still open are closed
/// and deleted when the record goes. While any are open, `figures.hit` is
/// the windows' hit test. Qt's application object is the one piece that
/// stays process-wide, as Qt allows one per process: the first window set
/// that opens a window makes it, and it lasts until exit.
struct windowset {
  figureset& figures;
  std::unique_ptr<windowstate> state;
  explicit windowset(figureset& figures);
  ~windowset();
  windowset(const windowset&) = delete;
  windowset& operator=(const windowset&) = delete;
};

/// Opens a window for every live figure that has none. False, after a line
/// in the log `to`, when no display is usable; false without the window back end.
bool openwindows(windowset& windows, const logstream& to);

/// Runs the window loop; returns when every window has been closed.
void runwindows(windowset& windows);

/// Closes every open window (the loop then returns).
void closewindows(windowset& windows);

/// Writes the window of figure `handle` to `file`, as its extension says:
/// ".png" at twice the window's pixels, ".pdf" as vector drawing. The hover
/// text is left out. Returns "" when written, else the reason (no window,
/// another extension, a file that cannot be written). The windows' "Save
/// as…" action (right-click menu, Ctrl+S) asks for a file and calls it.
std::string savewindow(const windowset& windows, int handle, const std::filesystem::path& file);

#ifdef ALBIMASS_QT
/// The window of a figure, or nullptr when it has none (for tests that send
/// it mouse events).
QCustomPlot* plotwidget(const windowset& windows, int handle);
#endif

/// A link in the bar above a figure page; one without a target is the page itself.
struct pagelink {
  std::string text;
  std::string href;
};

/// What a figure page refers to: plotly.js, the icon (URLs relative to the
/// page; no icon when empty) and the links of its bar.
struct pageassets {
  std::string script;
  std::string icon;
  std::vector<pagelink> links;
};

/// The self-standing HTML page of a figure: its layers and labels drawn on
/// a canvas by the page's own script; axes, titles, legend, colour bar, zoom
/// and pan by plotly.js.
std::string htmlpage(const figure& fig, const pageassets& assets);

/// Compact number text for display: up to 6 significant digits ("12.3457",
/// "0.5", "1e-05"); "null" for a value that is not finite.
void appendcompact(std::string& out, double value);

}  // namespace albimass
