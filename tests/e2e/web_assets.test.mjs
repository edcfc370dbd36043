// The browser assets as a browser sees them: a page on qov's own origin loads every asset
// from /qov/, finds all seven members of window.__qov (the kit's made on first use),
// renders kit components with the
// design-system styles (screenshot kept under build/e2e-artifacts), and runs hooks and
// context across scripts, which works only while a single React copy is loaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startQov } from './helpers.mjs';

const ARTIFACTS = new URL('../../build/e2e-artifacts/', import.meta.url).pathname;
const CHROMIUM = process.env.QOV_CHROMIUM || '/usr/bin/chromium';

// The page the shell would produce, with a plain script in place of a built page.
const PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>assets</title>
<link rel="stylesheet" href="/qov/design-system.css">
</head>
<body>
<div id="root"></div>
<script src="/qov/react.js"></script>
<script src="/qov/react-dom.js"></script>
<script src="/qov/icons.js"></script>
<script src="/qov/components.js"></script>
<script src="/qov/client.js"></script>
<script src="/qov/hooks.js"></script>
<script src="/qov/html2canvas.js"></script>
<script>
const { React, ReactDOM, components: c, icons, hooks } = window.__qov;
const h = React.createElement;

// Context from components.js read by a component of this page.
function SidebarState() {
  const { open } = c.useSidebar();
  return h('span', { 'data-testid': 'sidebar-state' }, open ? 'sidebar open' : 'sidebar closed');
}

// State of this page's own, passed into kit components.
function Counter() {
  const [n, setN] = React.useState(0);
  return h(c.Card, { className: 'w-80' },
    h(c.CardHeader, null,
      h(c.CardTitle, null, 'Kit check'),
      h(c.CardDescription, null, 'Rendered from window.__qov.components')),
    h(c.CardContent, { className: 'flex flex-col gap-3' },
      h('div', { className: 'flex items-center gap-2' },
        h(c.Badge, null, 'design system'),
        h(c.Badge, { variant: 'outline' }, 'Noto Sans')),
      h(c.Stat, { label: 'Clicks', value: String(n), delta: 12, icon: h(icons.MousePointerClick, { size: 16 }) }),
      h(c.Tabs, { defaultValue: 'a' },
        h(c.TabsList, null, h(c.TabsTrigger, { value: 'a' }, 'First'), h(c.TabsTrigger, { value: 'b' }, 'Second')),
        h(c.TabsContent, { value: 'a' }, 'The first tab'),
        h(c.TabsContent, { value: 'b' }, 'The second tab')),
      // The call goes to qov's MCP endpoint; whatever the answer, it must leave loading.
      h(hooks.ToolData, { server: 'qov', tool: 'no_such_tool' }, () => h('span', { 'data-slot': 'tool-data-ok' }, 'ok'))),
    h(c.CardFooter, { className: 'justify-between' },
      h(c.Button, { 'data-testid': 'count', onClick: () => setN(n + 1) }, h(icons.Plus), 'Count ' + n),
      h(SidebarState)));
}

ReactDOM.createRoot(document.getElementById('root')).render(
  h(c.SidebarProvider, { className: 'min-h-0 p-6' }, h(Counter)));
</script>
</body>
</html>`;

test('every asset loads in Chromium and the kit renders with one React', async (t) => {
  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  mkdirSync(proj);
  // View mode opens a browser: give it an opener that does nothing.
  const bin = join(sb.root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const qov = startQov(['view', '--working-directory', proj], {
    env: { ...sb.env, PATH: `${bin}:${sb.env.PATH}` },
  });
  t.after(() => qov.child.kill('SIGKILL'));
  const stderr = await qov.waitFor(/^http:\/\/localhost:\d+$/m);
  const url = stderr.match(/^(http:\/\/localhost:\d+)$/m)[1];

  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 420, height: 520 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  const assetAnswers = new Map();
  page.on('response', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/qov/')) assetAnswers.set(p, r.status());
  });
  // Only the page itself is made up; every asset and API call goes to qov.
  await page.route(`${url}/asset-check`, (r) => r.fulfill({ contentType: 'text/html', body: PAGE }));

  await page.goto(`${url}/asset-check`);
  await page.waitForSelector('[data-slot="card"]', { timeout: 15000 }).catch((e) => {
    throw new Error(`${e.message}\n${problems.join("\n")}`);
  });

  const members = await page.evaluate(() => Object.keys(window.__qov).sort());
  assert.deepEqual(members, ['React', 'ReactDOM', 'client', 'components', 'hooks', 'html2canvas', 'icons']);
  for (const [p, status] of assetAnswers) assert.equal(status, 200, p);
  assert.equal(assetAnswers.size >= 8, true, [...assetAnswers.keys()].join(' '));

  const kinds = await page.evaluate(() => {
    const q = window.__qov;
    return {
      createRoot: typeof q.ReactDOM.createRoot,
      jsx: typeof q.React.jsx,
      icon: typeof q.icons.Plus,
      button: typeof q.components.Button,
      callTool: typeof q.client.callTool,
      useToolData: typeof q.hooks.useToolData,
      html2canvas: typeof q.html2canvas,
    };
  });
  assert.deepEqual(kinds, {
    createRoot: 'function',
    jsx: 'function',
    icon: 'object',
    button: 'object',
    callTool: 'function',
    useToolData: 'function',
    html2canvas: 'function',
  });

  // The kit's members are made on first use and kept: every name is listed before any is
  // used, an alias is the same icon, the icon set's namespace holds the same icons, and a
  // used member reads back the same object.
  const lazy = await page.evaluate(() => {
    const { icons, components } = window.__qov;
    const before = Object.getOwnPropertyDescriptor(icons, 'Rocket');
    return {
      iconNames: Object.keys(icons).length,
      componentNames: Object.keys(components).length,
      unusedIsAGetter: typeof before.get === 'function' && before.enumerable,
      alias: icons.Rocket === icons.RocketIcon && icons.Rocket === icons.LucideRocket,
      namespace: icons.icons.Rocket === icons.Rocket,
      kept: components.Card === components.Card && 'value' in Object.getOwnPropertyDescriptor(components, 'Card'),
      provider: typeof icons.LucideProvider,
      make: typeof icons.createLucideIcon,
    };
  });
  assert.equal(lazy.iconNames > 7000, true, `${lazy.iconNames} icon names`);
  assert.equal(lazy.componentNames > 300, true, `${lazy.componentNames} component names`);
  assert.deepEqual({ ...lazy, iconNames: 0, componentNames: 0 }, {
    iconNames: 0, componentNames: 0, unusedIsAGetter: true, alias: true, namespace: true, kept: true,
    provider: 'function', make: 'function',
  });

  // State and context across scripts: the page's useState drives a kit Button, the kit's
  // sidebar context reaches the page's component, hooks.js's hook runs inside the tree.
  await page.click('[data-testid="count"]');
  await page.click('[data-testid="count"]');
  assert.equal(await page.textContent('[data-testid="count"]'), 'Count 2');
  assert.equal(await page.textContent('[data-testid="sidebar-state"]'), 'sidebar open');
  await page.click('text=Second');
  await page.waitForSelector('text=The second tab');
  await page.waitForSelector('[data-slot="tool-data-error"], [data-slot="tool-data-ok"]');

  // The design system's styles and fonts apply to the kit.
  await page.evaluate(() => document.fonts.ready);
  const style = await page.evaluate(() => {
    const b = getComputedStyle(document.querySelector('[data-testid="count"]'));
    const card = getComputedStyle(document.querySelector('[data-slot="card"]'));
    return {
      buttonBg: b.backgroundColor,
      buttonColor: b.color,
      buttonRadius: b.borderTopLeftRadius,
      buttonHeight: b.height,
      cardBorder: card.borderTopWidth,
      cardShadow: card.boxShadow,
      font: getComputedStyle(document.body).fontFamily,
      notoLoaded: document.fonts.check('16px "Noto Sans"') &&
        [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Noto Sans' && f.status === 'loaded'),
    };
  });
  assert.notEqual(style.buttonBg, 'rgba(0, 0, 0, 0)', 'the primary button has a background');
  assert.notEqual(style.buttonBg, style.buttonColor);
  assert.notEqual(style.buttonRadius, '0px');
  assert.equal(style.buttonHeight, '36px');
  assert.equal(style.cardBorder, '1px');
  assert.notEqual(style.cardShadow, 'none');
  assert.match(style.font, /^"Noto Sans"/);
  assert.equal(style.notoLoaded, true);

  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'web_assets_kit.png') });
  assert.deepEqual(problems, []);
});
