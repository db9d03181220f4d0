// The script of the figure page (see plothtml.cpp): it draws the figure's
// layers on the page's canvas from the JSON data block and shows the hover
// texts; plotly.js draws the frame around them.
//
// Plotly's axis records give the plotting area (_offset, _length) and the
// ranges, which it updates while the user pans or scrolls
// (plotly_relayouting) and after every redraw (plotly_afterplot). Hover
// finds the nearest marker through a bucket grid of 16-pixel cells rebuilt
// with each drawing. The server allows the script by its hash, so it runs
// unchanged from this text.
#include "show/plotscript.hpp"

namespace albimass {

// Starts plotly on the figure data, and once its plot promise resolves, draws the layers and
// attaches the event handlers, which need the axis layout plotly has built by then. A full drawing
// leaves its view, projected markers, bucket grids and placed labels in `drawn`, and a copy of the
// canvas in `snapshot`. Previews transform that copy, hover answers only while the axes still
// match `drawn.state`, and both exports call `draw()` before reading `drawn`. Plot events share
// one animation frame, in which a requested full drawing wins over a preview. With 500 pixels for
// the range 0 to 10, the scale is 50, so 2 lands at pixel 100.
const std::string_view figurescript = R"js(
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

// The plotting area and the data-to-pixel scales of the axes as they are.
function view() {
  const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis, w = xa._length, h = ya._length;
  // Twice the CSS pixels is as sharp as markers of a few pixels get; the
  // drawing costs grow with the square of the ratio.
  const ratio = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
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
  const shown = labels(ctx, v);
  if (!snapshot) snapshot = document.createElement("canvas");
  Object.assign(snapshot, { width: canvas.width, height: canvas.height });
  snapshot.getContext("2d").drawImage(canvas, 0, 0);
  drawn = { ...v, hovered, shown };
  canvas.dataset.drawn = String(Number(canvas.dataset.drawn || 0) + 1);
}

// Labels right-aligned just left of their points, over the layers; one that
// would overlap a label drawn before it is left out, so crowded labels thin
// out and come back as the user zooms in.
function labels(ctx, v) {
  ctx.font = "12px sans-serif";
  ctx.textBaseline = "middle";
  const boxes = [], shown = [];
  for (const label of figuredata.labels) {
    const side = label.after ? 1 : -1;
    const x = (label.x - v.xs.from) * v.xs.scale + 4 * side, y = (label.y - v.ys.from) * v.ys.scale;
    const width = ctx.measureText(label.text).width;
    const box = label.after ? [x - 2, y - 7, x + width + 2, y + 7] : [x - width - 2, y - 7, x + 2, y + 7];
    ctx.textAlign = label.after ? "left" : "right";
    if (!(box[0] >= 0 && box[2] <= v.w && box[1] >= 0 && box[3] <= v.h)) continue;
    if (boxes.some((b) => box[0] < b[2] && b[0] < box[2] && box[1] < b[3] && b[1] < box[3])) continue;
    boxes.push(box);
    shown.push({ x, y, label });
    // A white edge keeps the text readable over the curves it crosses.
    ctx.lineWidth = 3;
    ctx.strokeStyle = "#ffffff";
    ctx.strokeText(label.text, x, y);
    ctx.fillStyle = label.color;
    ctx.fillText(label.text, x, y);
  }
  canvas.dataset.labels = String(boxes.length);
  return shown;
}

// While the user pans or scrolls, the last drawing moved and scaled to
// the axes as they go (one drawImage), as plotly does with its own SVG;
// the full drawing follows when the gesture ends.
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
  // Beside the marker, on its left or above it where the figure has no room
  // on the right or below: the text stays inside the figure.
  const x = canvas.offsetLeft + hit.p.px[hit.k], y = canvas.offsetTop + hit.p.py[hit.k];
  const W = gd.offsetWidth, H = gd.offsetHeight, tw = tip.offsetWidth, th = tip.offsetHeight;
  const left = x + 10 + tw <= W ? x + 10 : x - 10 - tw;
  const top = y + 10 + th <= H ? y + 10 : y - 10 - th;
  tip.style.left = Math.max(0, Math.min(left, W - tw)) + "px";
  tip.style.top = Math.max(0, Math.min(top, H - th)) + "px";
}

// Saving. Plotly's own export holds only its frame (axes, legend, colour
// bar), so the page's buttons add the layers as the page shows them: in
// the PNG the drawn canvas goes over plotly's image at the plotting area,
// at the canvas's resolution; in the SVG the layers are written as vector
// elements (paths, circles, texts) over plotly's SVG, clipped to the
// plotting area. Both give the current view, zoom included.
function download(blob, ext) {
  const name = (document.title.replace(/[^A-Za-z0-9._-]+/g, "_") || "figure") + "." + ext;
  const a = Object.assign(document.createElement("a"), { href: URL.createObjectURL(blob), download: name });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function picture(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("the figure's frame could not be read"));
    image.src = url;
  });
}

async function pngfigure() {
  draw();
  const v = drawn, W = gd.offsetWidth, H = gd.offsetHeight;
  const frame = await picture(await Plotly.toImage(gd, { format: "png", width: W, height: H, scale: v.ratio }));
  const out = Object.assign(document.createElement("canvas"),
                            { width: Math.round(W * v.ratio), height: Math.round(H * v.ratio) });
  const ctx = out.getContext("2d");
  ctx.drawImage(frame, 0, 0, out.width, out.height);
  ctx.drawImage(canvas, Math.round(v.left * v.ratio), Math.round(v.top * v.ratio));
  return new Promise((resolve) => out.toBlob(resolve, "image/png"));
}

function xmltext(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// The layers as SVG elements, in the plotting area's pixels; markers
// outside the area are left out.
function svglayers(v) {
  const parts = [], f = (a) => Math.round(a * 100) / 100;
  const circles = (p, size, colors) => {
    const r = size / 2;
    for (let k = 0; k < p.px.length; ++k) {
      const x = p.px[k], y = p.py[k];
      if (!(x > -r && x < v.w + r && y > -r && y < v.h + r)) continue;
      const fill = colors.length === 1 ? "" : ` fill="${colors[k]}"`;
      parts.push(`<circle cx="${f(x)}" cy="${f(y)}" r="${f(r)}"${fill}/>`);
    }
  };
  for (const layer of figuredata.layers) {
    const p = pixels(layer, v.xs, v.ys);
    if (layer.width !== undefined) {
      let d = "", open = false;
      for (let k = 0; k < p.px.length; ++k) {
        const x = p.px[k], y = p.py[k];
        if (Number.isNaN(x) || Number.isNaN(y)) { open = false; continue; }
        d += (open ? "L" : "M") + f(x) + " " + f(y);
        open = true;
      }
      parts.push(`<path class="curve" d="${d}" fill="none" stroke="${layer.color}" stroke-width="${layer.width}"/>`);
      if (layer.size > 0) {
        parts.push(`<g class="nodes" fill="${layer.color}">`);
        circles(p, layer.size, [layer.color]);
        parts.push("</g>");
      }
    } else {
      parts.push(`<g class="markers" fill="${layer.colors.length === 1 ? layer.colors[0] : "none"}">`);
      circles(p, layer.size, layer.colors);
      parts.push("</g>");
    }
  }
  for (const { x, y, label } of v.shown)
    parts.push(`<text x="${f(x)}" y="${f(y)}" text-anchor="${label.after ? "start" : "end"}" ` +
               `dominant-baseline="middle" font-family="sans-serif" font-size="12px" fill="${label.color}" ` +
               `stroke="#ffffff" stroke-width="3" paint-order="stroke">${xmltext(label.text)}</text>`);
  return `<defs><clipPath id="layersclip"><rect width="${f(v.w)}" height="${f(v.h)}"/></clipPath></defs>` +
         `<g id="layers" transform="translate(${f(v.left)},${f(v.top)})" clip-path="url(#layersclip)">` +
         parts.join("") + "</g>";
}

async function svgfigure() {
  draw();
  const v = drawn, W = gd.offsetWidth, H = gd.offsetHeight;
  const url = await Plotly.toImage(gd, { format: "svg", width: W, height: H });
  const data = url.slice(url.indexOf(",") + 1);
  const frame = url.slice(0, url.indexOf(",")).endsWith(";base64") ? atob(data) : decodeURIComponent(data);
  const end = frame.lastIndexOf("</svg>");
  return new Blob([frame.slice(0, end) + svglayers(v) + frame.slice(end)], { type: "image/svg+xml" });
}

function saver(format, make) {
  return { name: "Save as " + format.toUpperCase(), icon: format === "png" ? Plotly.Icons.camera : Plotly.Icons.disk,
           click: () => make().then((blob) => download(blob, format)) };
}

// plotly.js loads deferred: the browser reads the figure data while it
// fetches and compiles the bundle, which then runs just before this.
document.addEventListener("DOMContentLoaded", () => {
  if (window.Plotly) {
    Plotly.newPlot(gd, figuredata.traces, figuredata.layout,
                   { responsive: true, scrollZoom: true, displaylogo: false,
                     modeBarButtonsToRemove: ["toImage"],
                     modeBarButtonsToAdd: [saver("png", pngfigure), saver("svg", svgfigure)] }).then(() => {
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

}  // namespace albimass
