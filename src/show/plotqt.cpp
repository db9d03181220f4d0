// The window back end of the plotting layer: one QCustomPlot window per
// figure, the figure's layers as plottables, pointer motion passed to the
// figure's handlers with data coordinates, and the hit test of a layer.
//
// QCPGraph has one colour per graph, so scatter layers are drawn by a small
// plottable of our own that keeps a colour per point and measures the pixel
// distance to its nearest marker for the hit test. Qt ends a program that
// has no display, so a display is looked for before Qt is started.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <qcustomplot.h>
#include <string>

#include "base/log.hpp"
#include "show/plot.hpp"

namespace albimass {

namespace {

QColor qcolor(colorvalue c) { return QColor((c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff); }

double pixelsperpoint(const QWidget* w) { return w->logicalDpiX() / 72.0; }

/// A scatter layer with one colour per point (or one for all).
struct dotlayer : QCPAbstractPlottable {
  scatterlayer dots;
  double diameter = 1.0;  // pixels

  dotlayer(QCPAxis* x, QCPAxis* y, const scatterlayer& layer)
      : QCPAbstractPlottable(x, y), dots(layer) {
    // Below 2 pixels a marker all but vanishes on screen.
    diameter = std::max(2.0, std::sqrt(dots.area) * pixelsperpoint(parentPlot()));
  }

  QColor colorat(size_t k) const {
    return qcolor(dots.colors.size() == dots.x.size() ? dots.colors[k] : dots.colors[0]);
  }

  QPointF pixelat(size_t k) const {
    return {mKeyAxis->coordToPixel(dots.x[k]), mValueAxis->coordToPixel(dots.y[k])};
  }

  /// The marker nearest to `pos` (the one drawn last among equals, which
  /// is on top) and its pixel distance from the marker's edge; -1 for none.
  std::pair<long, double> nearest(const QPointF& pos) const {
    long which = -1;
    double best = -1;
    for (size_t k = 0; k < dots.x.size(); ++k) {
      QPointF d = pixelat(k) - pos;
      double dist = std::max(0.0, std::hypot(d.x(), d.y()) - diameter / 2);
      if (best < 0 || dist <= best) {
        best = dist;
        which = static_cast<long>(k);
      }
    }
    return {which, best};
  }

  double selectTest(const QPointF& pos, bool onlySelectable, QVariant*) const override {
    if ((onlySelectable && mSelectable == QCP::stNone) || !mKeyAxis || !mValueAxis) return -1;
    return nearest(pos).second;
  }

  QCPRange getKeyRange(bool& found, QCP::SignDomain) const override {
    return rangeof(dots.x, found);
  }

  QCPRange getValueRange(bool& found, QCP::SignDomain, const QCPRange&) const override {
    return rangeof(dots.y, found);
  }

  static QCPRange rangeof(const std::vector<double>& v, bool& found) {
    found = !v.empty();
    if (!found) return {};
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
  }

 protected:
  void draw(QCPPainter* painter) override {
    if (!mKeyAxis || !mValueAxis) return;
    QRectF clip = clipRect();
    painter->setPen(Qt::NoPen);
    applyScattersAntialiasingHint(painter);
    const bool tiny = diameter < 3.0;
    for (size_t k = 0; k < dots.x.size(); ++k) {
      QPointF p = pixelat(k);
      if (!clip.contains(p)) continue;
      QColor c = colorat(k);
      if (tiny) {
        painter->fillRect(QRectF(p.x() - diameter / 2, p.y() - diameter / 2, diameter, diameter), c);
      } else {
        painter->setBrush(c);
        painter->drawEllipse(p, diameter / 2, diameter / 2);
      }
    }
  }

  void drawLegendIcon(QCPPainter* painter, const QRectF& rect) const override {
    painter->setPen(Qt::NoPen);
    painter->setBrush(dots.x.empty() ? QColor(Qt::black) : colorat(0));
    painter->drawEllipse(rect.center(), diameter / 2, diameter / 2);
  }
};

struct window {
  QCustomPlot* plot = nullptr;
  std::map<int, QCPAbstractPlottable*> layers;
  std::vector<QCPItemText*> labels;  // in the figure's order, thinned at each replot
  QCPItemText* tip = nullptr;        // the hover text of the marker under the pointer
};

/// Qt's application object: one per process, as Qt allows. It is made when
/// the first window opens and freed at exit, before Qt's own globals go.
std::unique_ptr<QApplication>& application() {
  static std::unique_ptr<QApplication> app;
  return app;
}

}  // namespace

struct windowstate {
  std::map<int, window> windows;
  int opened = 0;  // windows placed so far, for the next one's place
  /// Deletes the windows not yet deleted, open or closed (closed ones
  /// delete themselves when their deferred deletion comes).
  void dropwindows() {
    std::map<int, window> open;
    open.swap(windows);
    for (auto& [handle, w] : open) {
      QObject::disconnect(w.plot, &QObject::destroyed, nullptr, nullptr);
      delete w.plot;
    }
  }
};

namespace {

bool unixsocketopen(const std::string& path, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

/// Whether Qt can start: a platform chosen by QT_QPA_PLATFORM, a Wayland
/// display, or an X display; a local X display ":N" must answer on its socket.
bool displayusable() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (set("QT_QPA_PLATFORM") || set("WAYLAND_DISPLAY")) return true;
  if (!set("DISPLAY")) return false;
  std::string display = std::getenv("DISPLAY");
  if (display[0] != ':') return true;  // remote or forwarded: let Qt try
  std::string number = display.substr(1, display.find('.') - 1);
  std::string path = "/tmp/.X11-unix/X" + number;
  return unixsocketopen(path, false) || unixsocketopen(path, true);
}

QCPScatterStyle::ScatterShape shapeof(markershape m) {
  return m == markershape::circle ? QCPScatterStyle::ssDisc : QCPScatterStyle::ssNone;
}

void styleaxis(QCPAxis* axis, const std::string& label) {
  axis->setLabel(QString::fromStdString(label));
  axis->setLabelFont(QFont("Sans", 14));
  axis->setTickLabelFont(QFont("Sans", 11));
  axis->setTickLengthOut(4);
  axis->setSubTickLengthOut(2);
  axis->grid()->setPen(QPen(QColor(235, 235, 235), 0));
  axis->grid()->setZeroLinePen(Qt::NoPen);
}

void addcolorbar(QCustomPlot* plot, const colorbar& bar, int row) {
  auto* scale = new QCPColorScale(plot);
  plot->plotLayout()->addElement(row, 1, scale);
  scale->setType(QCPAxis::atRight);
  QCPColorGradient gradient;
  gradient.clearColorStops();
  double span = bar.max - bar.min;
  for (const auto& [value, color] : bar.stops)
    gradient.setColorStopAt(span > 0 ? (value - bar.min) / span : 0.0, qcolor(color));
  scale->setGradient(gradient);
  scale->setDataRange(QCPRange(bar.min, bar.max));
  scale->setBarWidth(16);
  scale->axis()->setLabel(QString::fromStdString(bar.title));
  scale->axis()->setLabelFont(QFont("Sans", 12));
  scale->axis()->setTickLabelFont(QFont("Sans", 10));
  auto* group = new QCPMarginGroup(plot);
  plot->axisRect()->setMarginGroup(QCP::msTop | QCP::msBottom, group);
  scale->setMarginGroup(QCP::msTop | QCP::msBottom, group);
}

/// Empty plottables that stand for the figure's legend entries (the layers
/// themselves stay out of the legend: a figure has dozens of curve layers),
/// in the upper right corner of the plotting area.
void addlegend(QCustomPlot* plot, const std::vector<legendentry>& entries, double ppp) {
  for (const legendentry& entry : entries) {
    auto* sample = new QCPGraph(plot->xAxis, plot->yAxis);
    QColor color = qcolor(entry.color);
    if (entry.line) {
      sample->setPen(QPen(color, std::max(1.0, entry.size * ppp)));
    } else {
      sample->setPen(Qt::NoPen);
      sample->setLineStyle(QCPGraph::lsNone);
      sample->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, color, color,
                                              std::max(3.0, entry.size * ppp)));
    }
    sample->setName(QString::fromStdString(entry.text));
    sample->addToLegend();
  }
  plot->legend->setVisible(!entries.empty());
  plot->legend->setFont(QFont("Sans", 10));
  plot->legend->setBrush(QColor(255, 255, 255, 230));
  plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
}

/// One text item per label, right-aligned just left of its point on a white
/// ground that keeps it readable over the curves.
std::vector<QCPItemText*> addlabels(QCustomPlot* plot, const std::vector<textlabel>& labels) {
  std::vector<QCPItemText*> items;
  for (const textlabel& label : labels) {
    auto* text = new QCPItemText(plot);
    text->position->setType(QCPItemPosition::ptPlotCoords);
    text->position->setCoords(label.x, label.y);
    text->setPositionAlignment((label.after ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    text->setText(QString::fromStdString(label.text));
    text->setFont(QFont("Sans", 9));
    text->setColor(qcolor(label.color));
    text->setBrush(QColor(255, 255, 255, 210));
    text->setPadding(label.after ? QMargins(5, 0, 1, 0) : QMargins(1, 0, 5, 0));
    text->setSelectable(false);
    items.push_back(text);
  }
  return items;
}

/// Shows the labels that fit inside the plotting area without overlapping
/// one shown before them: where they crowd, every other one, until the user
/// zooms in.
void thinlabels(QCustomPlot* plot, const std::vector<QCPItemText*>& labels) {
  QRect area = plot->axisRect()->rect();
  std::vector<QRectF> shown;
  for (QCPItemText* label : labels) {
    QFontMetricsF metrics(label->font());
    QRectF box = metrics.boundingRect(label->text());
    QPointF at = label->position->pixelPosition();
    bool after = label->positionAlignment() & Qt::AlignLeft;
    box.moveTo(after ? at.x() + 5 : at.x() - box.width() - 6, at.y() - box.height() / 2);
    bool free = area.contains(box.toAlignedRect()) &&
                std::none_of(shown.begin(), shown.end(),
                             [&](const QRectF& other) { return other.intersects(box); });
    label->setVisible(free);
    if (free) shown.push_back(box);
  }
}

/// The hover text of the marker under the pointer, beside it and inside the
/// plotting area; hidden when no marker with a text is near.
void showtip(window& w, const QPoint& pointer) {
  QCustomPlot* plot = w.plot;
  const std::string* text = nullptr;
  QPointF marker;
  for (const auto& [k, p] : w.layers) {
    auto* dots = dynamic_cast<dotlayer*>(p);
    if (!dots || dots->dots.tips.empty()) continue;
    auto [which, dist] = dots->nearest(pointer);
    if (which < 0 || dist > plot->selectionTolerance() ||
        static_cast<size_t>(which) >= dots->dots.tips.size())
      continue;
    text = &dots->dots.tips[static_cast<size_t>(which)];
    marker = dots->pixelat(static_cast<size_t>(which));
  }
  bool was = w.tip->visible();
  if (!text || !plot->axisRect()->rect().contains(pointer)) {
    w.tip->setVisible(false);
    if (was) plot->replot(QCustomPlot::rpQueuedReplot);
    return;
  }
  w.tip->setText(QString::fromStdString(*text));
  QFontMetricsF metrics(w.tip->font());
  QRectF box = metrics.boundingRect(QRectF(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop,
                                    w.tip->text());
  box.adjust(0, 0, 14, 10);  // padding and border
  QRect area = plot->axisRect()->rect();
  double left = marker.x() + 10 + box.width() <= area.right() ? marker.x() + 10
                                                              : marker.x() - 10 - box.width();
  double top = marker.y() + 10 + box.height() <= area.bottom() ? marker.y() + 10
                                                               : marker.y() - 10 - box.height();
  left = std::max<double>(area.left(), std::min<double>(left, area.right() - box.width()));
  top = std::max<double>(area.top(), std::min<double>(top, area.bottom() - box.height()));
  w.tip->position->setCoords(left, top);
  w.tip->setVisible(true);
  plot->replot(QCustomPlot::rpQueuedReplot);
}

/// Writes the plot as `file`'s extension says, without its hover text.
std::string saveplot(QCustomPlot* plot, QCPItemText* tip, const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext != ".png" && ext != ".pdf") return "a figure is saved as .png or .pdf, not as \"" + ext + "\"";
  const bool shown = tip && tip->visible();
  if (shown) tip->setVisible(false);
  const QString name = QString::fromStdString(file.string());
  // Twice the window's pixels: sharp enough to print at the window's size.
  bool ok = ext == ".png" ? plot->savePng(name, 0, 0, 2.0) : plot->savePdf(name);
  if (shown) {
    tip->setVisible(true);
    plot->replot();
  }
  return ok ? "" : "cannot write " + file.string();
}

/// The window's "Save as…" action: in its right-click menu and on Ctrl+S.
void addsaveaction(QCustomPlot* plot, QCPItemText* tip, const std::string& title) {
  auto* save = new QAction("Save as…", plot);
  save->setShortcut(QKeySequence::Save);
  save->setShortcutContext(Qt::WindowShortcut);
  plot->addAction(save);
  plot->setContextMenuPolicy(Qt::ActionsContextMenu);
  QObject::connect(save, &QAction::triggered, plot, [plot, tip, title] {
    QString suggested = QDir::home().filePath(QString::fromStdString(title).replace('/', '_') + ".png");
    QString chosen = QFileDialog::getSaveFileName(plot, "Save the figure", suggested,
                                                  "PNG image (*.png);;PDF document (*.pdf)");
    if (chosen.isEmpty()) return;
    std::filesystem::path file = chosen.toStdString();
    if (file.extension().empty()) file += ".png";
    std::string failed = saveplot(plot, tip, file);
    if (!failed.empty()) QMessageBox::warning(plot, "albimass", QString::fromStdString(failed));
  });
}

void buildwindow(windowset& set, int handle, const figure& fig) {
  windowstate* state = set.state.get();
  figureset* figures = &set.figures;
  window w;
  w.plot = new QCustomPlot();
  QCustomPlot* plot = w.plot;
  plot->setAutoAddPlottableToLegend(false);
  plot->setAttribute(Qt::WA_DeleteOnClose);
  plot->setWindowTitle(QString::fromStdString(fig.label));
  plot->setMouseTracking(true);
  plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  plot->setAntialiasedElements(QCP::aeScatters | QCP::aePlottables);
  const double ppp = pixelsperpoint(plot);

  plot->plotLayout()->insertRow(0);
  plot->plotLayout()->addElement(
      0, 0, new QCPTextElement(plot, QString::fromStdString(fig.label), QFont("Sans", 16, QFont::Bold)));
  int arearow = 1;
  if (!fig.subtitle.empty()) {
    plot->plotLayout()->insertRow(1);
    plot->plotLayout()->addElement(
        1, 0, new QCPTextElement(plot, QString::fromStdString(fig.subtitle), QFont("Sans", 11)));
    arearow = 2;
  }
  styleaxis(plot->xAxis, fig.xlabel);
  styleaxis(plot->yAxis, fig.ylabel);
  plot->xAxis2->setVisible(true);
  plot->yAxis2->setVisible(true);
  plot->xAxis2->setTickLabels(false);
  plot->yAxis2->setTickLabels(false);

  for (size_t k = 0; k < fig.layers.size(); ++k) {
    QCPAbstractPlottable* p = nullptr;
    if (const auto* s = std::get_if<scatterlayer>(&fig.layers[k])) {
      p = new dotlayer(plot->xAxis, plot->yAxis, *s);
    } else {
      const linelayer& l = std::get<linelayer>(fig.layers[k]);
      auto* c = new QCPCurve(plot->xAxis, plot->yAxis);
      c->setData(QVector<double>(l.x.begin(), l.x.end()), QVector<double>(l.y.begin(), l.y.end()));
      QPen pen(qcolor(l.color), l.width * ppp, Qt::SolidLine);
      c->setPen(pen);
      c->setScatterStyle(QCPScatterStyle(shapeof(l.marker), qcolor(l.color), qcolor(l.color),
                                         l.markersize * ppp));
      p = c;
    }
    p->setName(QString::fromStdString(std::visit([](const auto& v) { return v.name; }, fig.layers[k])));
    w.layers[static_cast<int>(k)] = p;
  }
  if (fig.scale) addcolorbar(plot, *fig.scale, arearow);
  addlegend(plot, fig.legend, ppp);
  w.labels = addlabels(plot, fig.labels);
  w.tip = new QCPItemText(plot);
  w.tip->position->setType(QCPItemPosition::ptAbsolute);
  w.tip->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
  w.tip->setTextAlignment(Qt::AlignLeft);
  w.tip->setFont(QFont("Sans", 10));
  w.tip->setBrush(Qt::white);
  w.tip->setPen(QPen(QColor(90, 90, 90)));
  w.tip->setPadding(QMargins(6, 4, 6, 4));
  w.tip->setClipToAxisRect(false);
  w.tip->setSelectable(false);
  w.tip->setVisible(false);
  addsaveaction(plot, w.tip, fig.label);
  QObject::connect(plot, &QCustomPlot::beforeReplot, [plot, handle, state] {
    auto it = state->windows.find(handle);
    if (it != state->windows.end()) thinlabels(plot, it->second.labels);
  });

  plot->rescaleAxes();
  plot->xAxis->scaleRange(1.06, plot->xAxis->range().center());
  plot->yAxis->scaleRange(1.06, plot->yAxis->range().center());
  plot->yAxis->setRangeReversed(fig.yinverted);
  auto mirror = [plot] {
    plot->xAxis2->setRange(plot->xAxis->range());
    plot->yAxis2->setRange(plot->yAxis->range());
    plot->yAxis2->setRangeReversed(plot->yAxis->rangeReversed());
  };
  mirror();
  QObject::connect(plot->xAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), mirror);
  QObject::connect(plot->yAxis, QOverload<const QCPRange&>::of(&QCPAxis::rangeChanged), mirror);

  QObject::connect(plot, &QCustomPlot::mouseMove, [handle, plot, state, figures](QMouseEvent* e) {
    motionevent ev;
    ev.figure = handle;
    ev.px = e->pos().x();
    ev.py = e->pos().y();
    if (plot->axisRect()->rect().contains(e->pos())) ev.area = handle;
    ev.xdata = plot->xAxis->pixelToCoord(ev.px);
    ev.ydata = plot->yAxis->pixelToCoord(ev.py);
    dispatchmotion(*figures, ev);
    auto it = state->windows.find(handle);
    if (it != state->windows.end()) showtip(it->second, e->pos());
  });
  QObject::connect(plot, &QCustomPlot::mousePress,
                   [handle, figures](QMouseEvent*) { setcurrentfigure(*figures, handle); });
  QObject::connect(plot, &QObject::destroyed, [handle, state] { state->windows.erase(handle); });

  QScreen* screen = QGuiApplication::primaryScreen();
  double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 1024);
  double width = fig.width * dpi, height = fig.height * dpi;
  double shrink = std::min({1.0, avail.width() * 0.95 / width, avail.height() * 0.9 / height});
  plot->resize(static_cast<int>(width * shrink), static_cast<int>(height * shrink));
  // Side by side where the screen is wide enough, else cascaded.
  int place = state->opened++ % 8;
  int side = place * (plot->width() + 16);
  if (side + plot->width() <= avail.width()) plot->move(avail.topLeft() + QPoint(side, 0));
  else plot->move(avail.topLeft() + QPoint(40 * place, 40 * place));
  plot->replot();
  plot->show();
  state->windows[handle] = std::move(w);
}

bool layerhit(const windowstate& state, int handle, int layer, const motionevent& event) {
  auto it = state.windows.find(handle);
  if (it == state.windows.end()) return false;
  auto p = it->second.layers.find(layer);
  if (p == it->second.layers.end()) return false;
  double dist = p->second->selectTest(QPointF(event.px, event.py), false, nullptr);
  return dist >= 0 && dist <= it->second.plot->selectionTolerance();
}

}  // namespace

windowset::windowset(figureset& figs) : figures(figs), state(std::make_unique<windowstate>()) {}

windowset::~windowset() {
  state->dropwindows();
  figures.hit = nullptr;
}

bool windowsbuilt() { return true; }

bool openwindows(windowset& set, const logstream& to) {
  std::unique_ptr<QApplication>& app = application();
  if (!app) {
    if (!displayusable()) {
      log(to, "no display for the diagram windows: set DISPLAY or QT_QPA_PLATFORM\n");
      return false;
    }
    static int argc = 1;
    static char name[] = "albimass";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    // Qt's own globals, made by the application object, are freed at exit
    // before our statics: the application must go first.
    std::atexit([] { application().reset(); });
  }
  windowstate* state = set.state.get();
  set.figures.hit = [state](int handle, int layer, const motionevent& event) {
    return layerhit(*state, handle, layer, event);
  };
  for (int handle : figurehandles(set.figures))
    if (!state->windows.count(handle)) buildwindow(set, handle, figureof(set.figures, handle));
  return true;
}

void runwindows(windowset& set) {
  if (!application() || set.state->windows.empty()) return;
  application()->exec();
  // Windows closed last are deleted by events that the ended loop no
  // longer delivers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  set.state->dropwindows();
}

void closewindows(windowset& set) {
  std::vector<QCustomPlot*> open;
  for (auto& [handle, w] : set.state->windows) open.push_back(w.plot);
  for (QCustomPlot* plot : open) plot->close();
  if (application()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::string savewindow(const windowset& set, int handle, const std::filesystem::path& file) {
  auto it = set.state->windows.find(handle);
  if (it == set.state->windows.end()) return "the figure has no window";
  return saveplot(it->second.plot, it->second.tip, file);
}

QCustomPlot* plotwidget(const windowset& set, int handle) {
  auto it = set.state->windows.find(handle);
  return it == set.state->windows.end() ? nullptr : it->second.plot;
}

}  // namespace albimass
