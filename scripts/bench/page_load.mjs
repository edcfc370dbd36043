// Full page loads of the web app in headless Chromium, as a user makes them: a bookmark,
// a reload, a link. `qov view` runs a project with the three reference servers and one
// dashboard; each page is opened in a fresh browser context (cold: nothing cached) and
// then again in that context (warm: what the browser kept is revalidated), and each load
// reports the time until the page's content is on screen and the bytes it moved.
//
//   node scripts/bench/page_load.mjs [qov] [rounds] [--identity] [--profile]
//
// "on screen": the first animation frame in which the app has rendered into its root
// (for a dashboard page: the dashboard's own content inside its frame), measured
// from the navigation's start; FCP is the browser's first contentful paint. Bytes are
// what the network delivered (headers included) over all requests of the load. Every
// round rewrites the dashboard's source, so its first load in a round builds it anew
// ("first build") and the warm load shows a revisit. With --identity the browser asks
// for uncompressed answers (Accept-Encoding: identity). A fresh browser context is
// off the record, and Chromium keeps no compiled code for it; with --profile each page
// runs in a browser of its own with a new profile on disk instead, and a third load
// ("again") shows what a returning user's browser does once it has compiled the
// scripts twice. The resident memory of qov is
// read after the loads (at least 20). A benchmark, not a test: run it on a quiet machine.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { defaultQov, everything, filesystem, footprint, memory, project, stats } from './lib.mjs';

const args = process.argv.slice(2);
const identity = args.includes('--identity');
const profile = args.includes('--profile');
const [qov = defaultQov(), roundsArg = '5'] = args.filter((a) => !a.startsWith('--'));
const rounds = Math.max(1, Number(roundsArg));

const filesRoot = project([]);
const p = project([
  ['everything', everything],
  ['filesystem', filesystem, filesRoot.files],
  ['memory', memory],
]);
const dash = join(p.dir, '.qov', 'dashboards', 'bench');
mkdirSync(dash, { recursive: true });
writeFileSync(join(dash, 'dashboard.json'), JSON.stringify({ name: 'bench', title: 'Bench' }));
// Files older than the renderer's settling margin, so that a build of them is kept.
const aged = (path) => utimesSync(path, new Date(Date.now() - 60000), new Date(Date.now() - 60000));
const writeApp = (round) => {
  writeFileSync(
    join(dash, 'App.jsx'),
    `// round ${round}\nimport { Card, CardContent, CardHeader, CardTitle } from "/qov/components.js";\n` +
      'export default function App() {\n' +
      '  return <div className="p-6"><Card><CardHeader><CardTitle>Bench</CardTitle></CardHeader>' +
      '<CardContent><p data-testid="bench">a dashboard of the bench</p></CardContent></Card></div>;\n}\n',
  );
  aged(join(dash, 'App.jsx'));
  aged(dash);
};
writeApp(0);

const bin = mkdtempSync(join(tmpdir(), 'qov-bench-bin-'));
writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
chmodSync(join(bin, 'xdg-open'), 0o755);
const child = spawn(qov, ['view', '--working-directory', p.dir, '--log-stderr=false'], {
  env: { ...p.env, PATH: `${bin}:${p.env.PATH}` },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let printed = '';
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`qov view printed no address: ${printed}`)), 60000);
  const look = (d) => {
    printed += d;
    const m = /^(http:\/\/localhost:\d+)$/m.exec(printed);
    if (m) {
      clearTimeout(timer);
      resolve(m[1]);
    }
  };
  child.stdout.on('data', look);
  child.stderr.on('data', look);
  child.on('exit', (code) => reject(new Error(`qov view exited (${code}): ${printed}`)));
});

const executablePath = process.env.QOV_CHROMIUM || '/usr/bin/chromium';
const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const browser = await chromium.launch({ executablePath, args: chromiumArgs });
const profiles = [];

// Runs in every document of the page before its scripts: notes the first frame in which
// `ready()` holds, as a time since the epoch so that a frame's time compares with its
// page's. A dashboard runs in a frame of the dashboard origin: the page is on screen when
// the frame has mounted the dashboard's content.
const probe = () => {
  const inFrame = window !== window.top;
  const ready = () => {
    if (inFrame) {
      const root = document.querySelector('.qov-dashboard-root');
      return !!(root && root.firstElementChild);
    }
    const root = document.getElementById('root');
    return !!(root && root.firstElementChild);
  };
  window.__bench = { onScreen: null };
  const frame = () => {
    if (ready()) window.__bench.onScreen = performance.timeOrigin + performance.now();
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
};

async function load(context, path) {
  const page = await context.newPage();
  if (process.env.BENCH_DEBUG) {
    page.on('crash', () => console.error('page crashed', path));
    page.on('pageerror', (e) => console.error('page error', path, e.message));
    page.on('console', (m) => console.error('console', path, m.text()));
  }
  // Counted from Playwright's events, which cover a frame in a renderer process of its
  // own too (a dashboard's): a CDP session of the page sees only its own process's
  // requests. A revalidated answer is one that came without a body or a length (the page
  // itself sees it as the kept 200; qov gives every other answer a Content-Length).
  let bytes = 0;
  let requests = 0;
  let notModified = 0;
  const encodings = new Set();
  const sizes = [];
  page.on('request', () => requests++);
  page.on('response', (r) => {
    const enc = r.headers()['content-encoding'];
    if (enc) encodings.add(enc);
  });
  page.on('requestfinished', (r) => sizes.push((async () => {
    const s = await r.sizes();
    bytes += s.responseHeadersSize + s.responseBodySize;
    const headers = await (await r.response())?.allHeaders();
    if (s.responseBodySize === 0 && headers && !('content-length' in headers)) notModified++;
  })()));
  await page.goto(url + path, { waitUntil: 'load', timeout: 60000 });
  const onScreen = () => window.__bench && window.__bench.onScreen !== null;
  await page.waitForFunction(onScreen, null, { timeout: 60000 });
  let shown = page.mainFrame();
  if (path.startsWith('/dashboards/') && path !== '/dashboards/') {
    const deadline = Date.now() + 60000;
    while (!(shown = page.frames().find((f) => f !== page.mainFrame()))) {
      if (Date.now() > deadline) throw new Error(`${path}: no dashboard frame`);
      await new Promise((r) => setTimeout(r, 5));
    }
    await shown.waitForFunction(onScreen, null, { timeout: 60000 });
  }
  // Late requests of the load (fonts, the dashboard's bundles) are counted too.
  await page.waitForLoadState('networkidle', { timeout: 60000 }).catch(() => {});
  await Promise.all(sizes);
  const at = await shown.evaluate(() => window.__bench.onScreen);
  const t = await page.evaluate((at) => ({
    onScreen: at - performance.timeOrigin,
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
  }), at);
  await page.close();
  return { ...t, kb: bytes / 1024, requests, notModified, encodings: [...encodings] };
}

const pages = (process.env.BENCH_PAGES || '/,/catalog,/dashboards/,/efficiency,/dashboards/bench/').split(',');
const results = Object.fromEntries(pages.map((path) => [path, { cold: [], warm: [], again: [] }]));
let firstEver = null;
let loads = 0;
for (let round = 0; round < rounds; round++) {
  if (round > 0) writeApp(round);
  for (const path of pages) {
    const options = {
      viewport: { width: 1280, height: 800 },
      extraHTTPHeaders: identity ? { 'Accept-Encoding': 'identity' } : {},
    };
    let context;
    if (profile) {
      profiles.push(mkdtempSync(join(tmpdir(), 'qov-bench-profile-')));
      context = await chromium.launchPersistentContext(profiles.at(-1), { executablePath, args: chromiumArgs, ...options });
    } else {
      context = await browser.newContext(options);
    }
    await context.addInitScript(probe);
    const cold = await load(context, path);
    const warm = await load(context, path);
    loads += 2;
    if (profile) {
      results[path].again.push(await load(context, path));
      loads += 1;
    }
    if (!firstEver) firstEver = { path, ...cold };
    results[path].cold.push(cold);
    results[path].warm.push(warm);
    await context.close();
  }
}
const rss = footprint(child.pid);

const med = (xs, key) => stats(xs.map((x) => x[key])).median;
const row = (xs) =>
  `${med(xs, 'onScreen').toFixed(0).padStart(5)} ms on screen (FCP ${med(xs, 'fcp').toFixed(0)}), ` +
  `${med(xs, 'kb').toFixed(1).padStart(7)} KB in ${med(xs, 'requests')} requests (${med(xs, 'notModified')} × 304)`;
console.log(`qov ${qov}; ${rounds} rounds; ${identity ? 'Accept-Encoding: identity' : "the browser's own Accept-Encoding"}`);
const seen = new Set(pages.flatMap((path) => results[path].cold.concat(results[path].warm).flatMap((r) => r.encodings)));
console.log(`content encodings seen: ${[...seen].join(', ') || 'none'}`);
console.log(`first page after start (${firstEver.path}): ${firstEver.onScreen.toFixed(0)} ms on screen, ${firstEver.kb.toFixed(1)} KB`);
for (const path of pages) {
  console.log(`${path.padEnd(18)} cold ${row(results[path].cold)}`);
  console.log(`${''.padEnd(18)} warm ${row(results[path].warm)}`);
  if (profile) console.log(`${''.padEnd(18)} again ${row(results[path].again)}`);
}
const dashCold = results['/dashboards/bench/'].cold;
console.log(`dashboard first build (cold, each round's first load): ${row(dashCold)}`);
console.log(`dashboard revisit (warm): ${row(results['/dashboards/bench/'].warm)}`);
console.log(`qov view resident after ${loads} page loads: ${rss.rssMiB.toFixed(1)} MiB, ${rss.threads} threads`);

await browser.close();
child.kill('SIGTERM');
await new Promise((r) => child.on('exit', r));
rmSync(bin, { recursive: true, force: true });
for (const dir of profiles) rmSync(dir, { recursive: true, force: true });
p.remove();
filesRoot.remove();
