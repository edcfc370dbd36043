// The built-in component catalogue as a dashboard meets it: every catalogue name is a
// member of /qov/components.js, and the documented variants render without errors in
// Chromium (screenshot kept under build/e2e-artifacts).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { sandbox, startQov } from './helpers.mjs';

const ARTIFACTS = new URL('../../build/e2e-artifacts/', import.meta.url).pathname;
const CHROMIUM = process.env.QOV_CHROMIUM || '/usr/bin/chromium';
const CATALOGUE = new URL('../../src/dashboard/testdata/builtin_catalogue.txt', import.meta.url);

const PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>catalogue</title>
<link rel="stylesheet" href="/qov/design-system.css">
</head>
<body>
<div id="root"></div>
<script src="/qov/react.js"></script>
<script src="/qov/react-dom.js"></script>
<script src="/qov/icons.js"></script>
<script src="/qov/components.js"></script>
<script>
const { React, ReactDOM, components: c } = window.__qov;
const h = React.createElement;
function App() {
  return h('div', { className: 'flex flex-col gap-4 p-6' },
    h(c.H2, null, 'Catalogue'),
    h(c.Body1, { variant: 'strong' }, 'Body text'),
    h('div', { className: 'flex gap-2' },
      h(c.Badge, { variant: 'tint', color: 'success' }, 'healthy'),
      h(c.Badge, { variant: 'filled', color: 'danger', shape: 'circular', size: 'lg' }, 'down'),
      h(c.Button, { variant: 'primary', color: 'confirm', shape: 'rounded' }, 'Save'),
      h(c.Button, { variant: 'tertiary', color: 'danger', size: 'sm' }, 'Delete')),
    h(c.Progress, { size: 'lg', 'data-testid': 'cpu' },
      h(c.ProgressIndicator, { value: 40, status: 'warning' })),
    h(c.Spinner, { size: 'lg', label: 'Loading ...', labelPos: 'bottom' }),
    h(c.MessageBar, { variant: 'warning' },
      h(c.MessageBarTitle, null, 'Heads up'), h(c.MessageBarDescription, null, 'Something to know')),
    h(c.Persona, null, h(c.Avatar, { variant: 'ring' }, h(c.AvatarFallback, { variant: 'coloured' }, 'AB')),
      h(c.PersonaInfo, { size: 'sm', name: 'Ada', secondary: 'online' })),
    h(c.Tabs, { defaultValue: 'a' },
      h(c.TabsList, { variant: 'underline', size: 'small' },
        h(c.TabsTrigger, { value: 'a' }, 'First'), h(c.TabsTrigger, { value: 'b' }, 'Second')),
      h(c.TabsContent, { value: 'a' }, h(c.Input, { variant: 'underline', size: 'large', placeholder: 'name' })),
      h(c.TabsContent, { value: 'b' }, 'The second tab')),
    h(c.Divider, { 'data-testid': 'done' }, 'end'));
}
ReactDOM.createRoot(document.getElementById('root')).render(h(c.TooltipProvider, null, h(App)));
</script>
</body>
</html>`;

test('every catalogue name is served by components.js and the documented variants render', async (t) => {
  const names = readFileSync(CATALOGUE, 'utf8').split('\n')
    .filter((l) => l.startsWith('name ')).map((l) => l.slice(5));
  assert.equal(names.length, 290);

  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  mkdirSync(proj);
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
  const page = await browser.newPage({ viewport: { width: 480, height: 720 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  await page.route(`${url}/catalogue-check`, (r) => r.fulfill({ contentType: 'text/html', body: PAGE }));
  await page.goto(`${url}/catalogue-check`);
  await page.waitForSelector('[data-testid="done"]', { timeout: 15000 }).catch((e) => {
    throw new Error(`${e.message}\n${problems.join('\n')}`);
  });

  const missing = await page.evaluate((list) => list.filter((n) => window.__qov.components[n] == null), names);
  assert.deepEqual(missing, []);
  assert.equal(await page.getAttribute('[data-slot="progress-indicator"]', 'style'), 'transform: translateX(-60%);');
  await page.click('text=Second');
  await page.waitForSelector('text=The second tab');
  assert.deepEqual(problems, []);

  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'kit-catalogue.png') });
});
