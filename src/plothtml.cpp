// The HTML exporter of the plotting layer: one self-standing page per
// figure. plotly.js (its basic bundle, SVG only) draws the frame: axes,
// titles, the colour bar, zoom by box, pan, scroll zoom and the reset; the
// page's own script draws every layer, in the figure's order, on one 2D
// canvas over plotly's plotting area and redraws it whenever plotly moves
// the axes. Tens of thousands of markers are too many for SVG and, under
// software WebGL, the WebGL set-up alone costs about a second; a 2D canvas
// draws them in a few tens of milliseconds. The same script shows the
// hover text of the marker under the pointer.
//
// The page embeds the figure as JSON data; every text in it, sample lines
// included, is escaped so that nothing in the data can end the script or
// be taken as markup ("<", ">" and "&" are written as escapes, so no
// "</script>" can appear in the data block), and the script shows hover
// texts as text, never as markup. Numbers carry 6 significant digits: they
// are for display only, and the page stays small.
#include "plot.hpp"

#include "numbers.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace albimass {

namespace {

// Marker sizes and line widths are kept in points; the browser draws CSS
// pixels, 96 to the inch.
constexpr double pixelsperpoint = 96.0 / 72.0;

void appendjson(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      // "<" and "&" as escapes: "</script>" or "<!--" in the data stay text.
      out += "\\u00";
      out += hexdigit(c >> 4);
      out += hexdigit(c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

/// Text for the page's markup: "&", "<", ">" and '"' as entities.
std::string htmltext(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

void appendnumbers(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (size_t k = 0; k < values.size(); ++k) {
    if (k) out += ',';
    appendcompact(out, values[k]);
  }
  out += ']';
}

/// The name and point lists of a layer: "name":...,"x":[...],"y":[...]
void appendpoints(std::string& out, const std::string& name, const std::vector<double>& x,
                  const std::vector<double>& y) {
  out += "\"name\":";
  appendjson(out, name);
  out += ",\"x\":";
  appendnumbers(out, x);
  out += ",\"y\":";
  appendnumbers(out, y);
}

// Markers below 2 pixels all but vanish on screen.
double diameter(double area) { return std::max(2.0, std::sqrt(area) * pixelsperpoint); }

void appendscatter(std::string& out, const scatterlayer& s) {
  out += '{';
  appendpoints(out, s.name, s.x, s.y);
  out += ",\"size\":";
  appendcompact(out, diameter(s.area));
  out += ",\"colors\":[";
  for (size_t k = 0; k < s.colors.size(); ++k) {
    if (k) out += ',';
    appendjson(out, colortext(s.colors[k]));
  }
  out += "],\"tips\":[";
  for (size_t k = 0; k < s.tips.size(); ++k) {
    if (k) out += ',';
    appendjson(out, s.tips[k]);
  }
  out += "]}";
}

void appendline(std::string& out, const linelayer& l) {
  out += '{';
  appendpoints(out, l.name, l.x, l.y);
  out += ",\"width\":";
  appendcompact(out, l.width * pixelsperpoint);
  out += ",\"color\":";
  appendjson(out, colortext(l.color));
  out += ",\"size\":";
  appendcompact(out, l.marker == markershape::none ? 0.0 : l.markersize * pixelsperpoint);
  out += '}';
}

/// An invisible plotly trace at the corners of a layer's bounding box, with
/// the layer's marker size: plotly's automatic axis ranges (at the start
/// and on the double-click reset) then frame the canvas layers as if it
/// drew them itself.
void appendextent(std::string& out, const std::vector<double>& x, const std::vector<double>& y,
                  double size) {
  auto span = [](const std::vector<double>& v) {
    std::vector<double> out;
    for (double a : v) {
      if (!std::isfinite(a)) continue;
      if (out.empty()) out = {a, a};
      out[0] = std::min(out[0], a);
      out[1] = std::max(out[1], a);
    }
    return out;
  };
  out += "{\"type\":\"scatter\",\"mode\":\"markers\",\"hoverinfo\":\"skip\",\"x\":";
  appendnumbers(out, span(x));
  out += ",\"y\":";
  appendnumbers(out, span(y));
  out += ",\"marker\":{\"size\":";
  appendcompact(out, size);
  out += ",\"opacity\":0}}";
}

/// A trace without points that carries the colour scale legend.
void appendscale(std::string& out, const colorbar& bar) {
  out += "{\"type\":\"scatter\",\"mode\":\"markers\",\"x\":[null],\"y\":[null],"
         "\"hoverinfo\":\"skip\",\"name\":";
  appendjson(out, bar.title);
  out += ",\"marker\":{\"color\":[";
  appendcompact(out, bar.min);
  out += "],\"cmin\":";
  appendcompact(out, bar.min);
  out += ",\"cmax\":";
  appendcompact(out, bar.max);
  out += ",\"showscale\":true,\"colorscale\":[";
  double span = bar.max - bar.min;
  for (size_t k = 0; k < bar.stops.size(); ++k) {
    if (k) out += ',';
    out += '[';
    appendcompact(out, span > 0.0 ? (bar.stops[k].first - bar.min) / span : 0.0);
    out += ',';
    appendjson(out, colortext(bar.stops[k].second));
    out += ']';
  }
  out += "],\"colorbar\":{\"title\":{\"text\":";
  appendjson(out, bar.title);
  out += ",\"side\":\"right\"},\"thickness\":18,\"len\":0.6,\"ticks\":\"outside\"}}}";
}

void appendaxis(std::string& out, const std::string& title, bool reversed) {
  out += "{\"title\":{\"text\":";
  appendjson(out, title);
  out += ",\"font\":{\"size\":18}},\"tickfont\":{\"size\":14},\"ticks\":\"outside\","
         "\"showline\":true,\"mirror\":\"ticks\",\"linecolor\":\"#000000\","
         "\"zeroline\":false,\"gridcolor\":\"#eeeeee\"";
  if (reversed) out += ",\"autorange\":\"reversed\"";
  out += '}';
}

/// The layers as the page draws them: each scatter layer alone, and line
/// layers of one style merged into one polyline broken between curves by a
/// gap (fewer, longer paths). The groups keep the order in which their
/// styles first appear, so stretches marked over a whole curve stay on top
/// of it.
std::vector<layer> drawnlayers(const figure& fig) {
  std::vector<layer> out;
  auto samestyle = [](const linelayer& a, const linelayer& b) {
    return a.color == b.color && a.width == b.width && a.marker == b.marker &&
           a.markersize == b.markersize;
  };
  for (const layer& l : fig.layers) {
    const auto* line = std::get_if<linelayer>(&l);
    if (!line) {
      out.push_back(l);
      continue;
    }
    linelayer* group = nullptr;
    for (layer& o : out)
      if (auto* g = std::get_if<linelayer>(&o); g && samestyle(*g, *line)) group = g;
    if (!group) {
      out.push_back(*line);
      continue;
    }
    group->x.push_back(NAN);
    group->y.push_back(NAN);
    group->x.insert(group->x.end(), line->x.begin(), line->x.end());
    group->y.insert(group->y.end(), line->y.begin(), line->y.end());
    if (group->name != line->name) group->name = "curves";
  }
  return out;
}

// The page's script. Plotly's axis records give the plotting area
// (_offset, _length) and the ranges, which it updates while the user pans
// or scrolls (plotly_relayouting) and after every redraw (plotly_afterplot).
// Hover finds the nearest marker through a
// bucket grid of 16-pixel cells rebuilt with each drawing.
constexpr std::string_view pagescript = R"js(
const figuredata = JSON.parse(document.getElementById("figuredata").textContent);
const gd = document.getElementById("figure");
const canvas = document.getElementById("layers");
const tip = document.getElementById("tip");
const cell = 16;
let drawn = null;
let pending = false;
let wanted = false;
let scratch = null, pixeldata = null, snapshot = null;

function pixels(layer, xs, ys) {
  const n = layer.x.length, px = new Float32Array(n), py = new Float32Array(n);
  for (let k = 0; k < n; ++k) {
    px[k] = layer.x[k] === null ? NaN : (layer.x[k] - xs.from) * xs.scale;
    py[k] = layer.y[k] === null ? NaN : (layer.y[k] - ys.from) * ys.scale;
  }
  return { px, py };
}

// Markers go straight into pixels, each disc with its edge pixels covered
// in part (antialiased), blended over the discs below it; the layer then
// goes onto the canvas in one drawImage. Canvas calls per marker cost
// 2-5 microseconds each without a GPU, too slow for 60,000 markers. The
// coverage of a disc is worked out once for each quarter-pixel offset of
// its centre. Pixels are written as 32-bit words, which on the little-endian
// machines browsers run on hold RGBA as 0xAABBGGRR.
function discs(r) {
  const m = Math.ceil(2 * r + 2), masks = [];
  for (let q = 0; q < 16; ++q) {
    const mask = new Float32Array(m * m), cx = r + 0.5 + (q & 3) / 4, cy = r + 0.5 + (q >> 2) / 4;
    for (let j = 0; j < m; ++j)
      for (let i = 0; i < m; ++i)
        mask[j * m + i] = Math.max(0, Math.min(1, r + 0.5 - Math.hypot(i + 0.5 - cx, j + 0.5 - cy)));
    masks.push(mask);
  }
  return { m, masks };
}

function markers(ctx, p, size, colors, ratio) {
  const W = ctx.canvas.width, H = ctx.canvas.height;
  if (!scratch || scratch.width !== W || scratch.height !== H) {
    scratch = Object.assign(document.createElement("canvas"), { width: W, height: H });
    pixeldata = scratch.getContext("2d").createImageData(W, H);
  }
  const words = new Uint32Array(pixeldata.data.buffer), r = size / 2 * ratio;
  const { m, masks } = discs(r);
  words.fill(0);
  const rgb = colors.map((c) => parseInt(c.slice(1), 16));
  for (let k = 0; k < p.px.length; ++k) {
    // The disc's box starts at a whole pixel; its centre lies r + 0.5 and
    // a quarter-pixel offset inside.
    const x = p.px[k] * ratio - r - 0.5, y = p.py[k] * ratio - r - 0.5;
    if (!(x > -m && x < W && y > -m && y < H)) continue;
    const x0 = Math.floor(x), y0 = Math.floor(y);
    const mask = masks[(Math.floor((y - y0) * 4) << 2) | Math.floor((x - x0) * 4)];
    const c = rgb.length === 1 ? rgb[0] : rgb[k], red = c >> 16, green = (c >> 8) & 255, blue = c & 255;
    const solid = (0xff000000 | (blue << 16) | (green << 8) | red) >>> 0;
    for (let j = Math.max(0, -y0); j < m && y0 + j < H; ++j) {
      for (let i = Math.max(0, -x0); i < m && x0 + i < W; ++i) {
        const a = mask[j * m + i];
        if (a <= 0) continue;
        const w = (y0 + j) * W + x0 + i;
        const d = words[w];
        if (a >= 1 || d === 0) { words[w] = a >= 1 ? solid : ((a * 255 + 0.5) << 24) | (solid & 0xffffff); continue; }
        const below = ((d >>> 24) / 255) * (1 - a), sum = a + below, f = a / sum, g = below / sum;
        words[w] = ((sum * 255 + 0.5) << 24) | ((blue * f + ((d >> 16) & 255) * g + 0.5) << 16) |
                   ((green * f + ((d >> 8) & 255) * g + 0.5) << 8) | (red * f + (d & 255) * g + 0.5);
      }
    }
  }
  scratch.getContext("2d").putImageData(pixeldata, 0, 0);
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(scratch, 0, 0);
  ctx.restore();
}

function polyline(ctx, p, layer) {
  ctx.beginPath();
  let open = false;
  for (let k = 0; k < p.px.length; ++k) {
    const x = p.px[k], y = p.py[k];
    if (Number.isNaN(x) || Number.isNaN(y)) { open = false; continue; }
    if (open) ctx.lineTo(x, y); else ctx.moveTo(x, y);
    open = true;
  }
  ctx.lineWidth = layer.width;
  ctx.strokeStyle = layer.color;
  ctx.stroke();
}

function buckets(p, w, h) {
  const cols = Math.max(1, Math.ceil(w / cell)), rows = Math.max(1, Math.ceil(h / cell));
  const first = new Int32Array(cols * rows).fill(-1), next = new Int32Array(p.px.length);
  for (let k = 0; k < p.px.length; ++k) {
    const i = Math.floor(p.px[k] / cell), j = Math.floor(p.py[k] / cell);
    if (!(i >= 0 && i < cols && j >= 0 && j < rows)) continue;
    next[k] = first[j * cols + i];
    first[j * cols + i] = k;
  }
  return { cols, rows, first, next };
}

/// The plotting area and the data-to-pixel scales of the axes as they are.
function view() {
  const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis, w = xa._length, h = ya._length;
  const ratio = Math.min(4, Math.max(1, window.devicePixelRatio || 1));
  return { w, h, left: xa._offset, top: ya._offset, ratio,
           state: [xa.range, ya.range, xa._offset, ya._offset, w, h, ratio].join(),
           xs: { from: xa.range[0], scale: w / (xa.range[1] - xa.range[0]) },
           ys: { from: ya.range[1], scale: -h / (ya.range[1] - ya.range[0]) } };
}

function draw() {
  if (!gd._fullLayout) return;
  const v = view(), w = v.w, h = v.h, ratio = v.ratio;
  if (drawn && drawn.state === v.state) return;
  Object.assign(canvas.style, { left: v.left + "px", top: v.top + "px",
                                width: w + "px", height: h + "px" });
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  const hovered = [];
  for (const layer of figuredata.layers) {
    const p = pixels(layer, v.xs, v.ys);
    if (layer.width !== undefined) {
      polyline(ctx, p, layer);
      if (layer.size > 0) markers(ctx, p, layer.size, [layer.color], ratio);
    } else {
      markers(ctx, p, layer.size, layer.colors, ratio);
      if (layer.tips.length) hovered.push({ layer, p, grid: buckets(p, w, h) });
    }
  }
  if (!snapshot) snapshot = document.createElement("canvas");
  Object.assign(snapshot, { width: canvas.width, height: canvas.height });
  snapshot.getContext("2d").drawImage(canvas, 0, 0);
  drawn = { ...v, hovered };
  canvas.dataset.drawn = String(Number(canvas.dataset.drawn || 0) + 1);
}

/// While the user pans or scrolls, the last drawing moved and scaled to
/// the axes as they go (one drawImage), as plotly does with its own SVG;
/// the full drawing follows when the gesture ends.
function preview() {
  if (!gd._fullLayout || !drawn) return;
  const v = view();
  if (v.state === drawn.state) return;
  if (v.w !== drawn.w || v.h !== drawn.h || v.left !== drawn.left || v.top !== drawn.top)
    return draw();
  tip.style.display = "none";
  const ctx = canvas.getContext("2d"), ratio = drawn.ratio;
  const fx = v.xs.scale / drawn.xs.scale, fy = v.ys.scale / drawn.ys.scale;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.setTransform(fx, 0, 0, fy, (drawn.xs.from - v.xs.from) * v.xs.scale * ratio,
                   (drawn.ys.from - v.ys.from) * v.ys.scale * ratio);
  ctx.drawImage(snapshot, 0, 0);
}

function schedule(full) {
  wanted = wanted || full;
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    if (wanted) draw(); else preview();
    wanted = false;
  });
}

function nearest(x, y) {
  let best = null;
  for (const { layer, p, grid } of drawn ? drawn.hovered : []) {
    const reach = layer.size / 2 + 4, span = Math.ceil(reach / cell);
    const ci = Math.floor(x / cell), cj = Math.floor(y / cell);
    for (let j = Math.max(0, cj - span); j <= Math.min(grid.rows - 1, cj + span); ++j) {
      for (let i = Math.max(0, ci - span); i <= Math.min(grid.cols - 1, ci + span); ++i) {
        for (let k = grid.first[j * grid.cols + i]; k >= 0; k = grid.next[k]) {
          const d = Math.hypot(p.px[k] - x, p.py[k] - y);
          // Among equal distances the marker drawn last, the one on top.
          if (d <= reach && (!best || d < best.d || (d === best.d && k > best.k)))
            best = { d, k, layer, p };
        }
      }
    }
  }
  return best;
}

function hover(event) {
  if (!drawn || view().state !== drawn.state) return;
  const box = canvas.getBoundingClientRect();
  const hit = nearest(event.clientX - box.left, event.clientY - box.top);
  if (!hit) { tip.style.display = "none"; return; }
  const colors = hit.layer.colors;
  tip.textContent = hit.layer.tips[hit.k];
  tip.style.borderColor = colors.length === 1 ? colors[0] : colors[hit.k];
  tip.style.display = "block";
  // Beside the marker, on its left when the right side has no room.
  const x = canvas.offsetLeft + hit.p.px[hit.k], y = canvas.offsetTop + hit.p.py[hit.k];
  const room = x + 10 + tip.offsetWidth <= gd.offsetWidth;
  tip.style.left = (room ? x + 10 : Math.max(0, x - 10 - tip.offsetWidth)) + "px";
  tip.style.top = (y + 10) + "px";
}

// plotly.js loads deferred: the browser reads the figure data while it
// fetches and compiles the bundle, which then runs just before this.
document.addEventListener("DOMContentLoaded", () => {
  if (window.Plotly) {
    Plotly.newPlot(gd, figuredata.traces, figuredata.layout,
                   { responsive: true, scrollZoom: true, displaylogo: false }).then(() => {
      draw();
      gd.on("plotly_afterplot", () => schedule(true));
      gd.on("plotly_relayout", () => schedule(true));
      gd.on("plotly_relayouting", () => schedule(false));
      gd.addEventListener("mousemove", hover);
      gd.addEventListener("mouseleave", () => { tip.style.display = "none"; });
    });
  } else {
    document.body.innerHTML = '<p id="missing">plotly.min.js could not be loaded.</p>';
  }
});
)js";

}  // namespace

std::string htmlpage(const figure& fig, std::string_view script) {
  std::string layers = "[", traces = "[";
  for (const layer& l : drawnlayers(fig)) {
    if (layers.size() > 1) layers += ',';
    if (traces.size() > 1) traces += ',';
    if (const auto* s = std::get_if<scatterlayer>(&l)) {
      appendscatter(layers, *s);
      appendextent(traces, s->x, s->y, diameter(s->area));
    } else {
      const auto& line = std::get<linelayer>(l);
      appendline(layers, line);
      appendextent(traces, line.x, line.y,
                   line.marker == markershape::none ? 0.0 : line.markersize * pixelsperpoint);
    }
  }
  if (fig.scale) {
    if (traces.size() > 1) traces += ',';
    appendscale(traces, *fig.scale);
  }
  layers += ']';
  traces += ']';

  std::string layout = "{\"title\":{\"text\":";
  appendjson(layout, fig.label);
  layout += ",\"font\":{\"size\":20}},\"xaxis\":";
  appendaxis(layout, fig.xlabel, false);
  layout += ",\"yaxis\":";
  appendaxis(layout, fig.ylabel, fig.yinverted);
  layout += ",\"showlegend\":false,\"hovermode\":false,\"dragmode\":\"zoom\","
            "\"plot_bgcolor\":\"#ffffff\",\"paper_bgcolor\":\"#ffffff\","
            "\"margin\":{\"l\":80,\"r\":40,\"t\":60,\"b\":70}}";

  std::string page;
  page.reserve(layers.size() + traces.size() + 8192);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += htmltext(fig.label);
  page += "</title>\n<style>\n"
          "html, body { margin: 0; height: 100%; background: #ffffff; }\n"
          "#frame { position: relative; width: min(100vw, 100vh); height: min(100vw, 100vh);"
          " margin: 0 auto; }\n"
          "#figure { width: 100%; height: 100%; }\n"
          "#layers { position: absolute; pointer-events: none; }\n"
          "#tip { position: absolute; display: none; pointer-events: none; white-space: pre;"
          " font: 13px sans-serif; background: #ffffff; border: 2px solid; padding: 3px 6px; }\n"
          "#missing { font: 16px sans-serif; padding: 2em; }\n"
          "</style>\n<script defer src=\"";
  page += htmltext(script);
  page += "\"></script>\n</head>\n<body>\n<div id=\"frame\"><div id=\"figure\"></div>"
          "<canvas id=\"layers\"></canvas><div id=\"tip\"></div></div>\n";
  // The figure goes in as a data block that JSON.parse reads: that is about
  // twice as fast as evaluating the same text as a script literal, and the
  // block, never run, needs no place in the page's script policy.
  page += "<script type=\"application/json\" id=\"figuredata\">{\"layers\":";
  page += layers;
  page += ",\"traces\":";
  page += traces;
  page += ",\"layout\":";
  page += layout;
  page += "}</script>\n<script>";
  page += pagescript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace albimass
