// One first visit of a page in a fresh headless Chromium (new profile, empty
// cache), as one JSON line: the milliseconds from the start of loading until
// the figure is drawn (plotly's frame and the page's canvas layers), and how
// long the browser spent fetching and running plotly.min.js on the way.
//
//   node pageload.js URL NODE_MODULES CHROMIUM
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [url, modules, chromiumpath] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'albimass-pageload-'));
  const args = ['--disable-gpu', '--enable-unsafe-swiftshader', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumpath, headless: true, args,
    chromiumSandbox: process.getuid() !== 0,
    viewport: { width: 1200, height: 900 },
  });
  const errors = [];
  const report = { errors };
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('requestfailed', (r) => errors.push('failed ' + r.url()));
    // Stamped when the bundle hands out its global, so the script's share
    // covers download, parsing and evaluation but not the drawing.
    await page.addInitScript(() => {
      Object.defineProperty(window, 'Plotly', {
        configurable: true,
        get() { return undefined; },
        set(v) {
          window.__plotlyat = performance.now();
          Object.defineProperty(window, 'Plotly', { value: v, writable: true, configurable: true });
        },
      });
    });
    const started = Date.now();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => {
      const gd = document.getElementById('figure');
      return gd && gd._fullLayout && gd.querySelector('.main-svg') &&
        document.querySelector('#layers[data-drawn]');
    }, null, { timeout: 60000 });
    report.readyms = Date.now() - started;
    Object.assign(report, await page.evaluate(() => {
      const script = performance.getEntriesByType('resource').find((r) => r.name.endsWith('/plotly.min.js'));
      return {
        plotlyms: Math.round(window.__plotlyat - (script ? script.startTime : 0)),
        plotlybytes: script ? script.encodedBodySize : 0,
        traces: document.getElementById('figure').data.length,
      };
    }));
  } catch (e) {
    errors.push(String(e));
  }
  console.log(JSON.stringify(report));
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
})();
