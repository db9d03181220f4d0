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
#include "show/plot.hpp"

#include "base/numbers.hpp"
#include "show/plotscript.hpp"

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
  out += "{\"type\":\"scatter\",\"mode\":\"markers\",\"hoverinfo\":\"skip\","
         "\"showlegend\":false,\"x\":";
  appendnumbers(out, span(x));
  out += ",\"y\":";
  appendnumbers(out, span(y));
  out += ",\"marker\":{\"size\":";
  appendcompact(out, size);
  out += ",\"opacity\":0}}";
}

/// A trace without points that shows one legend entry.
void appendlegend(std::string& out, const legendentry& entry) {
  out += "{\"type\":\"scatter\",\"x\":[null],\"y\":[null],\"hoverinfo\":\"skip\","
         "\"showlegend\":true,\"name\":";
  appendjson(out, entry.text);
  if (entry.line) {
    out += ",\"mode\":\"lines\",\"line\":{\"color\":";
    appendjson(out, colortext(entry.color));
    out += ",\"width\":";
    appendcompact(out, std::max(1.0, entry.size * pixelsperpoint));
    out += "}}";
  } else {
    out += ",\"mode\":\"markers\",\"marker\":{\"color\":";
    appendjson(out, colortext(entry.color));
    out += ",\"size\":";
    appendcompact(out, std::max(2.0, entry.size * pixelsperpoint));
    out += "}}";
  }
}

void appendlabels(std::string& out, const std::vector<textlabel>& labels) {
  out += '[';
  for (size_t k = 0; k < labels.size(); ++k) {
    if (k) out += ',';
    out += "{\"x\":";
    appendcompact(out, labels[k].x);
    out += ",\"y\":";
    appendcompact(out, labels[k].y);
    out += ",\"text\":";
    appendjson(out, labels[k].text);
    out += ",\"color\":";
    appendjson(out, colortext(labels[k].color));
    if (labels[k].after) out += ",\"after\":true";
    out += '}';
  }
  out += ']';
}

/// A trace without points that carries the colour scale legend.
void appendscale(std::string& out, const colorbar& bar) {
  out += "{\"type\":\"scatter\",\"mode\":\"markers\",\"x\":[null],\"y\":[null],"
         "\"hoverinfo\":\"skip\",\"showlegend\":false,\"name\":";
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


}  // namespace

std::string htmlpage(const figure& fig, const pageassets& assets) {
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
  for (const legendentry& entry : fig.legend) {
    if (traces.size() > 1) traces += ',';
    appendlegend(traces, entry);
  }
  layers += ']';
  traces += ']';

  // Title and subtitle are the figure's own texts, not the samples'; the
  // subtitle goes in plotly's small second line.
  std::string title = htmltext(fig.label);
  if (!fig.subtitle.empty())
    title += "<br><span style=\"font-size:14px\">" + htmltext(fig.subtitle) + "</span>";
  std::string layout = "{\"title\":{\"text\":";
  appendjson(layout, title);
  layout += ",\"font\":{\"size\":20}},\"xaxis\":";
  appendaxis(layout, fig.xlabel, false);
  layout += ",\"yaxis\":";
  appendaxis(layout, fig.ylabel, fig.yinverted);
  // The legend sits in the plotting area's upper right corner, where a
  // colour-magnitude diagram of white dwarfs is empty; its entries explain
  // layers drawn on the canvas, so clicking them hides nothing.
  layout += ",\"showlegend\":";
  layout += fig.legend.empty() ? "false" : "true";
  layout += ",\"legend\":{\"x\":0.99,\"xanchor\":\"right\",\"y\":0.99,\"yanchor\":\"top\","
            "\"bgcolor\":\"rgba(255,255,255,0.9)\",\"bordercolor\":\"#999999\","
            "\"borderwidth\":1,\"font\":{\"size\":13},\"itemclick\":false,"
            "\"itemdoubleclick\":false},"
            "\"hovermode\":false,\"dragmode\":\"zoom\","
            "\"plot_bgcolor\":\"#ffffff\",\"paper_bgcolor\":\"#ffffff\","
            "\"margin\":{\"l\":80,\"r\":40,\"t\":";
  layout += fig.subtitle.empty() ? "60" : "80";
  layout += ",\"b\":70}}";

  std::string page;
  page.reserve(layers.size() + traces.size() + 8192);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += htmltext(fig.label);
  page += "</title>\n";
  if (!assets.icon.empty()) page += "<link rel=\"icon\" type=\"image/png\" href=\"" + htmltext(assets.icon) + "\">\n";
  page += "<style>\n"
          "html, body { margin: 0; height: 100%; background: #ffffff; }\n"
          "#frame { position: relative; width: min(100vw, 100vh); height: min(100vw, 100vh);"
          " margin: 0 auto; }\n"
          "#figure { width: 100%; height: 100%; }\n"
          "#layers { position: absolute; pointer-events: none; }\n"
          "#tip { position: absolute; display: none; pointer-events: none; white-space: pre;"
          " font: 13px sans-serif; background: #ffffff; border: 2px solid; padding: 3px 6px; }\n"
          "#missing { font: 16px sans-serif; padding: 2em; }\n"
          "nav { position: absolute; top: 8px; left: 12px; z-index: 2; font: 14px sans-serif; }\n"
          "nav a, nav b { margin-right: 1em; }\n"
          "</style>\n<script defer src=\"";
  page += htmltext(assets.script);
  page += "\"></script>\n</head>\n<body>\n";
  if (!assets.links.empty()) {
    page += "<nav>";
    for (const pagelink& link : assets.links) {
      if (link.href.empty()) page += "<b>" + htmltext(link.text) + "</b>";
      else page += "<a href=\"" + htmltext(link.href) + "\">" + htmltext(link.text) + "</a>";
    }
    page += "</nav>\n";
  }
  page += "<div id=\"frame\"><div id=\"figure\"></div>"
          "<canvas id=\"layers\"></canvas><div id=\"tip\"></div></div>\n";
  // The figure goes in as a data block that JSON.parse reads: that is about
  // twice as fast as evaluating the same text as a script literal, and the
  // block, never run, needs no place in the page's script policy.
  page += "<script type=\"application/json\" id=\"figuredata\">{\"layers\":";
  page += layers;
  page += ",\"labels\":";
  appendlabels(page, fig.labels);
  page += ",\"traces\":";
  page += traces;
  page += ",\"layout\":";
  page += layout;
  page += "}</script>\n<script>";
  page += figurescript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace albimass
