// The web app's usual pages come with their first view in the HTML, rendered when the
// web app was built, so that they are on screen before their scripts run; React then
// takes that markup over. Against the built binary in headless Chromium: each page's
// document already shows the page (the project directory filled in and escaped), React
// hydrates it in place without a recoverable error in either theme, and the page works
// after it (the theme toggle). A dashboard page's frame is in that HTML too, so the frame
// may load and report before the app is mounted: with the app's script held back until
// the frame has rendered, the view still learns the frame's state and its height. The
// app hydrates a dashboard page once its frame has said how the dashboard went (they
// share one thread), or after a second of silence.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM, sandbox, startView, until } from './helpers.mjs';

test('the first view is in the HTML and React takes it over in place', { timeout: 180000 }, async (t) => {
  const sb = sandbox(t);
  // A project directory with characters that HTML must escape, and a mark of the build's.
  const proj = join(sb.root, `a&b <c> "d" 'e' __QOV_DASHBOARD__`);
  const board = join(proj, '.qov', 'dashboards', 'tall');
  mkdirSync(board, { recursive: true });
  writeFileSync(join(board, 'dashboard.json'), JSON.stringify({ name: 'tall', title: 'Tall board' }));
  writeFileSync(
    join(board, 'App.jsx'),
    'export default () => <div style={{ height: 640 }} data-testid="tall">a tall board</div>;\n',
  );
  const { url, origin } = await startView(t, sb, proj);
  const escaped = proj.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;')
    .replaceAll('"', '&#34;').replaceAll("'", '&#39;');

  // What each document's root starts with, as served.
  const root = async (path) => {
    const html = await (await fetch(url + path)).text();
    return /<div id="root">([\s\S]*?)<\/div>\n  <script/.exec(html)[1];
  };
  const pages = [
    ['/', 'Servers'],
    ['/servers/', 'Servers'],
    ['/catalog', 'Catalog'],
    ['/dashboards/', 'Dashboards'],
    ['/efficiency', 'Efficiency'],
  ];
  for (const [path, heading] of pages) {
    const markup = await root(path);
    assert.match(markup, new RegExp(`<h1[^>]*>${heading}</h1>`), `${path} shows its heading before any script`);
    assert.ok(markup.includes(`title="${escaped}">${escaped}</p>`), `${path} names the project, escaped: ${markup.slice(0, 200)}`);
    assert.doesNotMatch(markup, /__QOV_(PROJECT_DIR|FRAME_ORIGIN)__/);
  }
  const framed = await root('/dashboards/tall/');
  assert.ok(framed.includes(`<iframe src="${origin}/dashboards/tall/" title="Dashboard tall"`), framed);
  const port = new URL(url).port;
  const under127 = await (await fetch(`http://127.0.0.1:${port}/dashboards/tall/`)).text();
  assert.ok(under127.includes(`<iframe src="http://127.0.0.1:${new URL(origin).port}/dashboards/tall/"`), 'the frame follows the loopback name asked for');
  // An address whose first render depends on more than its path starts from an empty root.
  for (const path of ['/catalog?q=files', '/servers/everything', '/dashboards/Not%20a%20name/'])
    assert.equal(await root(path), '', `${path} has no first view`);

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  const open = async (theme, hold) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, extraHTTPHeaders: { 'Accept-Encoding': 'identity' } });
    await context.addInitScript((theme) => {
      localStorage.setItem('qov-theme', theme);
      // The node the parser made for the root's first element: hydration keeps it.
      if (window === window.top)
        document.addEventListener('DOMContentLoaded', () => (window.__parsed = document.getElementById('root').firstElementChild));
    }, theme);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    if (hold) await page.route('**/qov/pages/app.js', async (route) => { await hold; await route.continue(); });
    return { context, page, problems };
  };

  for (const theme of ['light', 'dark']) {
    for (const [path, heading] of [...pages, ['/dashboards/tall/', 'Tall board']]) {
      const { context, page, problems } = await open(theme);
      await page.goto(url + path);
      await page.getByRole('heading', { name: heading, exact: true }).waitFor({ timeout: 30000 });
      const toggle = page.getByRole('button', { name: theme === 'dark' ? 'Use the light theme' : 'Use the dark theme' });
      await toggle.waitFor({ timeout: 30000 });
      assert.ok(await page.evaluate(() => window.__parsed?.isConnected), `${path} (${theme}): the parsed markup was replaced`);
      if (path === '/' && theme === 'dark') await page.screenshot({ path: join(ARTIFACTS, 'web-first-view-dark.png') });
      await toggle.click();
      await until('the theme to flip', () => page.evaluate((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'light'), 10000);
      assert.deepEqual(problems, [], `${path} (${theme})`);
      await context.close();
    }
  }

  // A browser that keeps no data for the site throws on any touch of localStorage, in the
  // page and in the frame: both still take the system's theme, and the toggle still flips.
  {
    const context = await browser.newContext({
      viewport: { width: 1280, height: 800 }, colorScheme: 'dark', extraHTTPHeaders: { 'Accept-Encoding': 'identity' },
    });
    await context.addInitScript(() => Object.defineProperty(window, 'localStorage', {
      get() { throw new DOMException('Access is denied for this document.', 'SecurityError'); },
    }));
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.goto(url + '/dashboards/tall/');
    await page.frameLocator('[data-testid="dashboard-frame"]').getByTestId('tall').waitFor({ timeout: 60000 });
    const frame = page.frames().find((f) => f.url() === `${origin}/dashboards/tall/`);
    assert.ok(frame, page.frames().map((f) => f.url()).join(', '));
    const dark = (f) => f.evaluate(() => document.documentElement.classList.contains('dark'));
    assert.equal(await dark(page.mainFrame()), true, 'the page follows the system\'s dark theme');
    assert.equal(await dark(frame), true, 'the frame follows the system\'s dark theme');
    await page.getByRole('button', { name: 'Use the light theme' }).click();
    await until('the theme to flip', async () => !(await dark(page.mainFrame())) && !(await dark(frame)), 10000);
    assert.deepEqual(problems, []);
    await context.close();
  }

  // The app's script held back until the frame has rendered its dashboard: what the frame
  // said meanwhile reaches the view once it mounts.
  let release;
  const hold = new Promise((r) => (release = r));
  const { context, page, problems } = await open('light', hold);
  await page.goto(url + '/dashboards/tall/', { waitUntil: 'commit' });
  await page.frameLocator('[data-testid="dashboard-frame"]').getByTestId('tall').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('dashboard-view').getAttribute('data-state'), 'loading', 'the app is not mounted yet');
  await page.screenshot({ path: join(ARTIFACTS, 'web-first-view-before-scripts.png') });
  release();
  await until('the view to learn the frame rendered', async () =>
    (await page.getByTestId('dashboard-view').getAttribute('data-state')) === 'rendered', 30000);
  await until('the frame to take the dashboard\'s height', async () =>
    (await page.getByTestId('dashboard-frame').evaluate((f) => f.getBoundingClientRect().height)) >= 640, 10000);
  assert.equal(await page.evaluate(() => '__qov_early' in window), false, 'the early events stop once the app is mounted');
  // Past the view's three seconds of silence, the replayed messages still count.
  await new Promise((r) => setTimeout(r, 3500));
  assert.equal(await page.getByTestId('dashboard-view').getAttribute('data-state'), 'rendered');
  assert.deepEqual(problems, []);
  await context.close();

  // A frame that never speaks (its page replaced by a silent one): the page's clock stands
  // still, so the app would wait for the frame, but a press hydrates it at once and is
  // not lost; once time runs, the view says the dashboard did not load.
  {
    const { context, page, problems } = await open('light');
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60000);
    await page.route(`${origin}/dashboards/tall/`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>silent</p>' }));
    await page.goto(url + '/dashboards/tall/');
    await page.waitForFunction(() => document.querySelector('script[src="/qov/pages/app.js"]') && window.__qov_early);
    await page.getByRole('button', { name: 'Use the dark theme' }).click({ timeout: 10000 });
    await until('the theme to flip', () => page.evaluate(() => document.documentElement.classList.contains('dark')), 10000);
    await page.clock.resume();
    await page.getByTestId('dashboard-network-error').waitFor({ timeout: 15000 });
    assert.deepEqual(problems, []);
    await context.close();
  }
});
