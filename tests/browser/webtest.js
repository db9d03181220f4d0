// The web tool in a real browser: headless Chromium driven by playwright-core
// against albimass in web mode on 127.0.0.1, with a private installation.
//
//   node webtest.js ALBIMASS_EXE BUILT_DATA_FOLDER SCREENSHOT_FOLDER
//
// The start page and the upload run with JavaScript switched off (the page
// must not need it); the diagram page runs with it, since plotly draws there.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [exe, builtdata, shots] = process.argv.slice(2);
if (!exe || !builtdata || !shots) {
  console.error('usage: node webtest.js ALBIMASS_EXE BUILT_DATA_FOLDER SCREENSHOT_FOLDER');
  process.exit(2);
}

const grid = 5;

/** Number text of the grid files' rectangle lines for these simple bounds. */
function bound(v) {
  return Number.isInteger(v) ? v.toFixed(1) : String(v);
}

/** A private installation with a 5 x 5 grid over (-1, 1.5) x (10, 15). */
function makeinstall(dir) {
  const data = path.join(dir, 'data');
  fs.mkdirSync(path.join(data, 'DA'), { recursive: true });
  fs.mkdirSync(path.join(data, 'DB'), { recursive: true });
  fs.copyFileSync(exe, path.join(dir, 'albimass'));
  fs.chmodSync(path.join(dir, 'albimass'), 0o755);
  for (const page of ['page.html', 'bye.html']) {
    fs.copyFileSync(path.join(builtdata, page), path.join(data, page));
  }
  for (const asset of ['style.css', 'logo.svg', 'icon.png', 'plotly.min.js']) {
    fs.copyFileSync(path.join(builtdata, asset), path.join(data, asset));
  }
  for (const [name, mass, temp] of [['DA', 0.5, 10000], ['DB', 1.0, 20000]]) {
    let text = [-1, 1.5, 10, 15].map((v) => bound(v) + '\n').join('');
    for (let i = 0; i < grid; ++i) {
      for (let j = 0; j < grid; ++j) {
        text += `${(mass + 0.01 * i).toFixed(6)};${(temp + 100 * j).toFixed(6)}\n`;
      }
    }
    fs.writeFileSync(path.join(data, `${name}.grid`), text);
  }
  // One DA curve across the grid, so that the diagrams draw a curve, its
  // nodes and its labels; the record of the curves these grids stand for
  // names it (its fingerprint and file signature), so the grids are used
  // as written.
  let curve = 'Teff[K] logg[cgs] R[Rsun] Mbol age[yr] G BP RP\n';
  for (let k = 0; k < 12; ++k) {
    const g = 10.5 + 0.3 * k, bprp = -0.5 + 0.12 * k;
    curve += `${30000 - 2000 * k} 8.0 0.013 ${g.toFixed(3)} ${1e6 * (k + 1) ** 3} ${g.toFixed(3)} ` +
             `${(g + bprp / 2).toFixed(3)} ${(g - bprp / 2).toFixed(3)}\n`;
  }
  fs.writeFileSync(path.join(data, 'DA', '06DA.dat'), curve);
  const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');
  const name = 'DA/06DA.dat', file = path.join(data, name), { size, mtimeNs } = fs.statSync(file, { bigint: true });
  const fingerprint = sha(`${sha(fs.readFileSync(file))} ${name}\n`);
  const signature = sha(`${name} ${size} ${mtimeNs / 1000000000n}.${mtimeNs % 1000000000n}\n`);
  fs.writeFileSync(path.join(data, 'grids.curves'), `${fingerprint} ${signature}\n`);
  let samples = 'bprp;gabs;prob\n';
  for (let k = 0; k < 40; ++k) {
    samples += `${(-0.9 + 0.06 * k).toFixed(3)};${(10.2 + 0.1 * k).toFixed(3)};${k % 3 ? 0.9 : 0.2}\n`;
  }
  fs.writeFileSync(path.join(data, 'samples.csv'), samples);
  return path.join(dir, 'albimass');
}

function freeport() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

/**
 * Another account's server on 127.0.0.1: it notes the Cookie header of
 * every request it gets, and sends the browser to `next` (a path of its
 * own) when it has one.
 */
function otherserver() {
  const cookies = [];
  const server = http.createServer((req, res) => {
    cookies.push(req.headers.cookie || '');
    if (req.url === '/') {
      res.writeHead(302, { Location: '/elsewhere' });
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!DOCTYPE html><title>other</title><p>another server</p>');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, cookies }));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findchromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch (e) { /* try the next name */ }
  }
  throw new Error('no chromium on PATH');
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'albimass-browser-'));
  fs.mkdirSync(shots, { recursive: true });
  const program = makeinstall(dir);
  const port = await freeport();
  const env = { ...process.env, BROWSER: 'true' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const logfile = path.join(dir, 'albimass.log');
  const server = spawn(program, ['-g', String(grid), '--tcpport', String(port), '-l', logfile],
                       { env, stdio: ['ignore', 'ignore', 'pipe'] });
  // The one line on standard error with the address and its access token.
  let errors = '';
  server.stderr.on('data', (chunk) => { errors += chunk; });
  const ended = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  let browser;
  try {
    const addressline = new RegExp(`^albimass web tool: ((http://127\\.0\\.0\\.1:${port}/([0-9a-f]+)/)\\?token=([0-9a-f]+))$`, 'm');
    for (let wait = 0; !(await connects(port)) || !addressline.test(errors); ++wait) {
      assert.ok(wait < 400, 'the server did not start');
      await sleep(25);
    }
    const [, tokened, pages, prefix, token] = errors.match(addressline);
    assert.ok(!fs.readFileSync(logfile, 'utf8').includes(token), 'the token is in the log');
    const args = ['--disable-gpu', '--enable-unsafe-swiftshader', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: findchromium(), headless: true, args });
    const base = `http://127.0.0.1:${port}/`;

    // Start page and upload, without JavaScript. Without the token the
    // server refuses; the page that the browser is opened on leads on to
    // the address with it, which leaves the token as a cookie.
    const plain = await browser.newContext({ javaScriptEnabled: false, acceptDownloads: true,
                                             viewport: { width: 1000, height: 1200 } });
    const page = await plain.newPage();
    assert.equal((await page.goto(base)).status(), 403);
    const opener = path.join(dir, 'data', `open-${port}.html`);
    await Promise.all([page.waitForURL(tokened), page.goto('file://' + opener)]);
    const [cookie] = await plain.cookies(pages);
    assert.equal(cookie.value, token);
    assert.ok(cookie.httpOnly);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, `/${prefix}/`);
    // Outside the pages' path the browser sends no cookie: not to this
    // server, and not to another one on the same host, which a page of the
    // tool's or a redirect may lead the browser to (cookies ignore ports).
    assert.equal((await page.goto(base)).status(), 403);
    const other = await otherserver();
    try {
      for (const where of ['/', `/${prefix}`, '/index', '/page/style.css']) {
        await page.goto(`http://127.0.0.1:${other.port}${where}`);
      }
      await page.goto(pages);
      await page.goto(`http://localhost:${other.port}/`);
      assert.ok(other.cookies.length >= 6, String(other.cookies.length));
      for (const sent of other.cookies) {
        assert.ok(!sent.includes(token), `another port got the token: ${sent}`);
        assert.ok(!sent.includes(`albimass-${port}`), `another port got the cookie: ${sent}`);
      }
    } finally {
      other.server.close();
    }
    await page.goto(pages);
    assert.match(await page.title(), /albimass/);
    assert.equal(await page.locator('.message').textContent(), '');
    assert.equal(await page.inputValue('input[name=separator]'), ';');
    assert.equal(await page.inputValue('input[name=decimal]'), '.');
    assert.ok(await page.isChecked('input[name=header]'));
    const styled = await page.evaluate(() => getComputedStyle(document.body).maxWidth);
    assert.notEqual(styled, 'none', 'the style sheet did not load');
    await page.screenshot({ path: path.join(shots, 'startpage.png'), fullPage: true });

    // The diagram before any upload comes back to the start page with its message.
    await Promise.all([page.waitForURL(/index$/), page.click('a[href=showdata]')]);
    assert.equal(await page.locator('.message').textContent(), 'you have to send data first');
    assert.ok(await page.locator('.message').isVisible());
    await page.screenshot({ path: path.join(shots, 'startpage-message.png') });

    const upload = path.join(dir, 'upload.csv');
    let text = 'name;bprp;gabs;prob\n';
    for (let k = 0; k < 25; ++k) text += `star${k};${(0.05 * k - 0.5).toFixed(3)};${(11 + 0.1 * k).toFixed(3)};0.${k % 10}\n`;
    fs.writeFileSync(upload, text);
    await page.setInputFiles('input[name=myfile]', upload);
    await page.fill('input[name=bprp]', 'bprp');
    await page.fill('input[name=gabs]', 'gabs');
    await page.fill('input[name=prob]', 'prob');
    await page.fill('input[name=rv]', '3.5');  // no E(B-V) column: the results as without it
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('button[type=submit]'),
    ]);
    assert.equal(download.suggestedFilename(), 'output.csv');
    const received = fs.readFileSync(await download.path(), 'utf8');
    const expected = path.join(dir, 'expected.csv');
    const run = spawnSync(program, ['-e', '-g', String(grid), '--header', '-o', expected, upload],
                          { env });
    assert.equal(run.status, 0, String(run.stderr));
    assert.equal(received, fs.readFileSync(expected, 'utf8'));

    // The start page seen again tells what the upload did, in its box, and
    // keeps the form as it was sent.
    await page.reload();
    const counts = await page.locator('.summary .counts').textContent();
    assert.match(counts, /^25 lines read: \d+ with a value, \d+ without a value, \d+ dropped$/);
    assert.equal(await page.inputValue('input[name=rv]'), '3.5');
    assert.equal(await page.inputValue('input[name=separator]'), ';');
    assert.ok(await page.isChecked('input[name=header]'));
    const fits = await page.locator('.summary').evaluate((box) => box.scrollWidth <= box.clientWidth);
    assert.ok(fits, 'the summary overflows its box');
    assert.equal(await page.locator('.summary a[href="showdata?class=DB"]').count(), 1);

    // The diagram page, with JavaScript: plotly must draw the figure's frame
    // and the page's own script its layers, under the page's policy.
    const scripted = await browser.newContext({ viewport: { width: 900, height: 900 } });
    const view = await scripted.newPage();
    // The pages' security policy must let them run: no refusal may show up.
    const refused = [];
    view.on('console', (message) => {
      if (/Content Security Policy|Refused to/i.test(message.text())) refused.push(message.text());
    });
    await view.goto(tokened);
    await Promise.all([view.waitForURL(/showdata$/), view.click('a[href=showdata]')]);
    await view.waitForSelector('#figure .main-svg', { timeout: 30000 });
    await view.waitForSelector('#layers[data-drawn]', { timeout: 30000 });
    assert.equal(await view.locator('#missing').count(), 0);
    assert.deepEqual(refused, []);
    await view.screenshot({ path: path.join(shots, 'diagram.png') });

    // Saving gives the whole figure: the page's layers (stars, nodes,
    // curves) must be in the PNG and in the SVG, not only plotly's frame.
    // Each saved image is drawn back at the page's resolution; under each
    // point of each layer it must show what the page's canvas shows there
    // (over the white ground), and the stars and nodes their own colours.
    await view.hover('#figure');
    for (const format of ['png', 'svg']) {
      const [file] = await Promise.all([
        view.waitForEvent('download'),
        view.click(`.modebar-btn[data-title="Save as ${format.toUpperCase()}"]`),
      ]);
      assert.match(file.suggestedFilename(), new RegExp(`\\.${format}$`));
      const bytes = fs.readFileSync(await file.path());
      fs.writeFileSync(path.join(shots, `saved.${format}`), bytes);
      if (format === 'svg') {
        const text = bytes.toString('utf8');
        assert.match(text, /<path class="curve" d="M/);
        assert.match(text, /<circle cx=/);
      }
      const type = format === 'png' ? 'image/png' : 'image/svg+xml';
      const layers = await view.evaluate(async (url) => {
        const image = await picture(url), v = drawn;
        const c = Object.assign(document.createElement('canvas'), {
          width: Math.round(gd.offsetWidth * v.ratio), height: Math.round(gd.offsetHeight * v.ratio) });
        const ctx = c.getContext('2d');
        ctx.drawImage(image, 0, 0, c.width, c.height);
        const px = ctx.getImageData(0, 0, c.width, c.height).data;
        const live = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        // The pixel as white blended with the colour by some coverage a.
        const near = (i, color) => {
          const rgb = [1, 3, 5].map((at) => parseInt(color.slice(at, at + 2), 16));
          const dc = rgb.map((q) => 255 - q), dp = [0, 1, 2].map((j) => 255 - px[i + j]);
          const a = dc.reduce((s, q, j) => s + q * dp[j], 0) / Math.max(1, dc.reduce((s, q) => s + q * q, 0));
          return a > 0.35 && dp.every((q, j) => Math.abs(q - a * dc[j]) < 40);
        };
        const shown = (i, at) => {
          const a = live[at + 3] / 255;
          return a > 0.35 && [0, 1, 2].every((j) => Math.abs(px[i + j] - (live[at + j] * a + 255 * (1 - a))) < 48);
        };
        return figuredata.layers.map((layer) => {
          const p = pixels(layer, v.xs, v.ys);
          let visible = 0, matched = 0, own = 0;
          for (let k = 0; k < p.px.length; ++k) {
            const x = p.px[k], y = p.py[k];
            if (!(x >= 3 && x <= v.w - 3 && y >= 3 && y <= v.h - 3)) continue;
            ++visible;
            const X = Math.floor(x * v.ratio), Y = Math.floor(y * v.ratio);
            const i = ((Math.floor(v.top * v.ratio) + Y) * c.width + Math.floor(v.left * v.ratio) + X) * 4;
            const color = layer.colors ? layer.colors[layer.colors.length === 1 ? 0 : k] : layer.color;
            if (shown(i, (Y * canvas.width + X) * 4)) ++matched;
            if (near(i, color)) ++own;
          }
          return { name: layer.name, line: layer.width !== undefined,
                   nodes: layer.width !== undefined && layer.size > 0, visible, matched, own };
        });
      }, `data:${type};base64,${bytes.toString('base64')}`);
      console.log(format, JSON.stringify(layers));
      // Stars and grid nodes are marker layers; the curve a line with nodes.
      assert.ok(layers.some((l) => l.name === 'samples') && layers.some((l) => l.name === 'grid') &&
                layers.some((l) => l.line && l.nodes), JSON.stringify(layers));
      for (const l of layers)
        assert.ok(l.visible > 0 && l.matched >= 0.6 * l.visible &&
                  (l.line || l.own >= 0.6 * l.visible),
                  `${format}: layer ${l.name} is not in the saved image: ${JSON.stringify(l)}`);
    }

    // The quit link: the bye page; on Linux the server goes on answering.
    await page.goto(pages);
    await page.click('a[href=autokill]');
    assert.match(await page.textContent('h2'), /Goodbye/);
    assert.match(await page.textContent('.bye'), /keeps running/);
    await page.goto(pages);
    assert.equal(await page.locator('.message').textContent(), '');
    // The token and the pages' path reach no log, in no spelling.
    for (const log of [logfile, path.join(dir, 'log', 'access.log'), path.join(dir, 'log', 'error.log')]) {
      const text = fs.readFileSync(log, 'utf8').toLowerCase();
      assert.ok(!text.includes(token), `the token is in ${log}`);
      assert.ok(!text.includes(prefix), `the pages' path is in ${log}`);
    }
  } finally {
    if (browser) await browser.close();
    server.kill('SIGTERM');
  }
  const { code, signal } = await ended;
  assert.equal(signal, null, `server ended by ${signal}`);
  assert.equal(code, 0);
  fs.rmSync(dir, { recursive: true, force: true });
  console.log('browser test passed; screenshots in ' + shots);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
