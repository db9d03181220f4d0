// The HTML exporter of the plotting layer: one self-standing page per
// figure, drawn in the browser by plotly.js (WebGL points and lines), with
// zoom, pan and a tooltip per point that carries a hover text.
//
// The page embeds the figure as JSON data; every text in it, sample lines
// included, is escaped so that nothing in the data can end the script or
// be taken as markup ("<", ">" and "&" are written as escapes, so no
// "</script>" can appear in the data block). Numbers carry 6 significant
// digits: they are for display only, and the page stays small.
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

/// Plotly reads a few tags and entities in hover texts; the text is shown
/// literally, its line ends as line breaks.
std::string tiptext(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '\n') out += "<br>";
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

/// The name and point lists of a trace: ,"name":...,"x":[...],"y":[...]
void appendpoints(std::string& out, const std::string& name, const std::vector<double>& x,
                  const std::vector<double>& y) {
  out += ",\"name\":";
  appendjson(out, name);
  out += ",\"x\":";
  appendnumbers(out, x);
  out += ",\"y\":";
  appendnumbers(out, y);
}

// WebGL draws markers below 2 pixels faintly or not at all.
double diameter(double area) { return std::max(2.0, std::sqrt(area) * pixelsperpoint); }

void appendscatter(std::string& out, const scatterlayer& s) {
  out += "{\"type\":\"scattergl\",\"mode\":\"markers\"";
  appendpoints(out, s.name, s.x, s.y);
  out += ",\"marker\":{\"size\":";
  appendcompact(out, diameter(s.area));
  out += ",\"symbol\":\"circle\",\"color\":";
  if (s.colors.size() == 1) {
    appendjson(out, colortext(s.colors[0]));
  } else {
    out += '[';
    for (size_t k = 0; k < s.colors.size(); ++k) {
      if (k) out += ',';
      appendjson(out, colortext(s.colors[k]));
    }
    out += ']';
  }
  out += '}';
  if (s.tips.empty()) {
    out += ",\"hoverinfo\":\"skip\"";
  } else {
    out += ",\"hoverinfo\":\"text\",\"text\":[";
    for (size_t k = 0; k < s.tips.size(); ++k) {
      if (k) out += ',';
      appendjson(out, tiptext(s.tips[k]));
    }
    out += ']';
  }
  out += '}';
}

void appendline(std::string& out, const linelayer& l) {
  bool markers = l.marker != markershape::none;
  out += "{\"type\":\"scattergl\",\"mode\":\"";
  out += markers ? "lines+markers" : "lines";
  out += '"';
  appendpoints(out, l.name, l.x, l.y);
  out += ",\"line\":{\"color\":";
  appendjson(out, colortext(l.color));
  out += ",\"width\":";
  appendcompact(out, l.width * pixelsperpoint);
  out += ",\"dash\":\"solid\"},\"marker\":{\"size\":";
  appendcompact(out, l.markersize * pixelsperpoint);
  out += ",\"symbol\":\"circle\",\"color\":";
  appendjson(out, colortext(l.color));
  out += "},\"hoverinfo\":\"skip\"}";
}

/// A trace without points that carries the colour scale legend.
void appendscale(std::string& out, const colorbar& bar) {
  out += "{\"type\":\"scattergl\",\"mode\":\"markers\",\"x\":[null],\"y\":[null],"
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

/// The traces of a figure: each scatter layer alone, and line layers of
/// one style merged into one trace, broken between curves by a gap. A
/// browser draws a few large WebGL traces much faster than a hundred small
/// ones; the groups keep the order in which their styles first appear, so
/// stretches marked over a whole curve stay on top of it.
std::vector<layer> traces(const figure& fig) {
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

std::string htmlpage(const figure& fig, std::string_view script) {
  std::string data = "[";
  bool first = true;
  for (const layer& l : traces(fig)) {
    if (!first) data += ',';
    first = false;
    if (const auto* s = std::get_if<scatterlayer>(&l)) appendscatter(data, *s);
    else appendline(data, std::get<linelayer>(l));
  }
  if (fig.scale) {
    if (!first) data += ',';
    appendscale(data, *fig.scale);
  }
  data += ']';

  std::string layout = "{\"title\":{\"text\":";
  appendjson(layout, fig.label);
  layout += ",\"font\":{\"size\":20}},\"xaxis\":";
  appendaxis(layout, fig.xlabel, false);
  layout += ",\"yaxis\":";
  appendaxis(layout, fig.ylabel, fig.yinverted);
  layout += ",\"showlegend\":false,\"hovermode\":\"closest\",\"dragmode\":\"zoom\","
            "\"plot_bgcolor\":\"#ffffff\",\"paper_bgcolor\":\"#ffffff\","
            "\"margin\":{\"l\":80,\"r\":40,\"t\":60,\"b\":70}}";

  std::string title = fig.label;
  std::string page;
  page.reserve(data.size() + 2048);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  page += tiptext(title);
  page += "</title>\n<style>\n"
          "html, body { margin: 0; height: 100%; background: #ffffff; }\n"
          "#figure { width: min(100vw, 100vh); height: min(100vw, 100vh); margin: 0 auto; }\n"
          "#missing { font: 16px sans-serif; padding: 2em; }\n"
          "</style>\n<script src=\"";
  page += tiptext(script);
  page += "\"></script>\n</head>\n<body>\n<div id=\"figure\"></div>\n";
  // The figure goes in as a data block that JSON.parse reads: that is about
  // twice as fast as evaluating the same text as a script literal, and the
  // block, never run, needs no place in the page's script policy.
  // Plotly draws its WebGL layers at twice the canvas resolution unless told
  // otherwise; the screen's own pixel ratio is as sharp and, with software
  // WebGL, draws the first frame about half a second sooner.
  page += "<script type=\"application/json\" id=\"figuredata\">{\"traces\":";
  page += data;
  page += ",\"layout\":";
  page += layout;
  page += "}</script>\n<script>\n"
          "const figuredata = JSON.parse(document.getElementById(\"figuredata\").textContent);\n"
          "if (window.Plotly) {\n"
          "  const pixelratio = Math.min(4, Math.max(1, window.devicePixelRatio || 1));\n"
          "  Plotly.newPlot(\"figure\", figuredata.traces, figuredata.layout,\n"
          "                 {responsive: true, scrollZoom: true, displaylogo: false,\n"
          "                  plotGlPixelRatio: pixelratio});\n"
          "} else {\n"
          "  document.body.innerHTML = '<p id=\"missing\">plotly.min.js could not be "
          "loaded.</p>';\n"
          "}\n</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace albimass
