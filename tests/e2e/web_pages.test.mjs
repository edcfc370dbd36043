// The web app's pages in headless Chromium against the built binary, worked as a user
// would at 1280×800: the servers page with each server's health, a server added through
// the drawer, a secret typed on the secret page (found in the secrets file and nowhere
// else), a catalog search with a server added from the entry panel, and the efficiency
// page after a few code-mode scripts. Screenshots of each page go to build/e2e-artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM, QOV, sandbox, until, webURLs } from './helpers.mjs';
import { registryFixture } from './peers.mjs';

const pkg = (name) => new URL(`../../node_modules/@modelcontextprotocol/${name}/dist/index.js`, import.meta.url).pathname;
const EVERYTHING = pkg('server-everything');
const MEMORY = pkg('server-memory');
const FILESYSTEM = pkg('server-filesystem');
const SECRET = 'pg-e2e-7Qx!value"<tag>';

const official = { 'io.modelcontextprotocol.registry/official': { status: 'active', isLatest: true, updatedAt: '2026-01-01T00:00:00Z' } };
const records = [
  {
    server: {
      name: 'io.example/everything',
      title: 'Everything',
      version: '1.0.0',
      description: 'The MCP reference server: echo, sums, resources and prompts',
      packages: [{ registryType: 'npm', identifier: '@modelcontextprotocol/server-everything', version: '2026.8.31', transport: { type: 'stdio' } }],
    },
    _meta: official,
  },
  {
    server: {
      name: 'io.example/weather',
      title: 'Weather',
      version: '2.1.0',
      description: 'Forecasts for any city',
      packages: [{ registryType: 'npm', identifier: 'weather-mcp', version: '2.1.0', transport: { type: 'stdio' },
        environmentVariables: [{ name: 'WEATHER_KEY', description: 'API key of the forecast service', isRequired: true, isSecret: true }] }],
    },
    _meta: official,
  },
];

// Every regular file below `dir`.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .map((f) => join(dir, f))
    .filter((f) => statSync(f).isFile());
}

test('the web app pages, worked as a user would', { timeout: 240000 }, async (t) => {
  const sb = sandbox(t);
  const registry = await registryFixture(t, records);
  // An npx that runs the installed reference server instead of fetching a package.
  const bin = join(sb.root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'npx'), `#!/bin/sh\nexec "${process.execPath}" "${EVERYTHING}"\n`);
  chmodSync(join(bin, 'npx'), 0o755);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const env = { ...sb.env, PATH: `${bin}:${sb.env.PATH}` };

  const dir = join(sb.root, 'shop');
  const shared = join(sb.root, 'shared');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  mkdirSync(shared);
  writeFileSync(join(shared, 'notes.txt'), 'hello\n');
  const configPath = join(dir, '.qov', 'config.toml');
  writeFileSync(
    configPath,
    `version = 1\n\n[[registries]]\nurl = "${registry.url}"\ntype = "mcp-registry"\n\n` +
      `[servers.everything]\nenabled = true\ncommand = "${process.execPath}"\nargs = ["${EVERYTHING}"]\nsecrets = ["EVERYTHING_TOKEN"]\n\n` +
      `[servers.memory]\nenabled = true\ncommand = "${process.execPath}"\nargs = ["${MEMORY}"]\n\n[servers.memory.env]\nMEMORY_FILE_PATH = "${join(sb.root, 'memory.jsonl')}"\n`,
  );
  const logFile = join(sb.root, 'qov.log');
  const transport = new StdioClientTransport({ command: QOV, args: ['--log-file', logFile], env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());
  const url = webURLs(client).web;
  await until('the web server', async () => (await fetch(`${url}/api/health`)).ok);

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const shot = async (name) => {
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, `web-pages-${name}.png`) });
  };
  const row = (alias) => page.locator(`[data-testid="server-row"][data-alias="${alias}"]`);
  const stateOf = (alias) => row(alias).locator('[data-testid="server-state"]').getAttribute('data-state');
  const waitState = (alias, state) => until(`${alias} to be ${state}`, async () => (await stateOf(alias)) === state, 45000);

  try {
  // The servers page: each server with its health.
  await page.goto(`${url}/`);
  await waitState('memory', 'running');
  await until('the everything server to show a state', async () => ['running', 'starting', 'stopped'].includes(await stateOf('everything')));
  assert.equal(await page.title(), 'shop — QOV');
  const rows = await page.locator('[data-testid="server-row"]').evaluateAll((els) => els.map((e) => e.dataset.alias));
  assert.ok(rows.includes('everything') && rows.includes('memory'), rows.join(' '));
  await shot('servers');

  // Add a server through the drawer and see it start.
  await page.getByTestId('open-add-server').click();
  await page.waitForURL(`${url}/add`);
  const drawer = page.getByTestId('add-server');
  await drawer.getByLabel('Alias').fill('files');
  await drawer.getByLabel('Command').fill(process.execPath);
  await drawer.getByLabel('Arguments, one per line').fill(`${FILESYSTEM}\n${shared}`);
  await shot('add-drawer');
  await drawer.getByRole('button', { name: 'Add server' }).click();
  await page.waitForURL(`${url}/servers/files/activity`);
  await waitState('files', 'running');
  await page.getByRole('tab', { name: 'Tools' }).click();
  await page.waitForURL(`${url}/servers/files/tools`);
  await page.getByTestId('capabilities').getByText('read_text_file', { exact: true }).waitFor({ timeout: 30000 });
  await shot('server-tools');
  await page.getByRole('tab', { name: 'Configuration' }).click();
  await page.waitForURL(`${url}/servers/files/config`);
  await page.getByLabel('Arguments, one per line').waitFor();
  assert.match(await page.getByLabel('Arguments, one per line').inputValue(), /server-filesystem/);
  await shot('server-config');
  await page.getByRole('tab', { name: 'Activity' }).click();
  await page.getByTestId('transitions').waitFor();
  await shot('server-activity');
  assert.match(readFileSync(configPath, 'utf8'), /\[servers\.files\]/);

  // The secret page: the value goes to the secrets file and nowhere else.
  await page.goto(`${url}/servers/everything/secrets`);
  const secretRow = page.locator('[data-testid="secret-row"][data-key="EVERYTHING_TOKEN"]');
  await secretRow.getByLabel('EVERYTHING_TOKEN').fill(SECRET);
  await secretRow.getByRole('button', { name: 'Save' }).click();
  await secretRow.getByTestId('secret-stored').waitFor({ timeout: 15000 });
  assert.equal(await secretRow.getByLabel('EVERYTHING_TOKEN').inputValue(), '', 'the input is emptied once sent');
  await shot('secrets');
  assert.ok(!(await page.content()).includes(SECRET), 'the value is not in the page');
  const secretsFile = join(sb.dataDir, 'secrets.toml');
  const stored = readFileSync(secretsFile, 'utf8');
  assert.ok(stored.includes('EVERYTHING_TOKEN'), stored);
  assert.ok(stored.includes('7Qx!value'), 'the value is in the secrets file');
  for (const f of [...filesUnder(join(dir, '.qov')), ...filesUnder(sb.configDir), logFile]) {
    if (existsSync(f)) assert.ok(!readFileSync(f, 'utf8').includes('7Qx!value'), `the value stays out of ${f}`);
  }
  assert.ok(!stderr.includes('7Qx!value'), 'the value stays out of the log on stderr');
  // The tools tab of a server with resources: each opens through the resource route.
  await page.goto(`${url}/servers/everything/tools`);
  const resource = page.locator('[data-testid="capabilities"] a[href^="/api/servers/everything/resources?uri="]').first();
  await resource.waitFor({ timeout: 30000 });
  const read = await page.request.get(url + (await resource.getAttribute('href')));
  assert.equal(read.status(), 200, await read.text());
  await shot('server-resources');

  // A secret page for an alias nobody configured is the error page.
  const ghost = await page.goto(`${url}/servers/ghost/secrets`);
  assert.equal(ghost.status(), 404);
  await page.getByRole('heading', { name: '404' }).waitFor();
  await page.getByText('Not Found', { exact: true }).waitFor();
  await shot('error-page');

  // Search the catalog and add a server from its entry panel.
  await page.goto(`${url}/catalog`);
  await page.getByTestId('registry-status').getByText(registry.url).waitFor();
  await page.getByTestId('catalog-card').first().waitFor();
  await page.getByTestId('catalog-search').fill('forecast');
  await until('the search to narrow', async () => (await page.getByTestId('catalog-card').count()) === 1 &&
    (await page.getByTestId('catalog-card').first().getAttribute('data-source')) === 'io.example/weather');
  await page.getByTestId('catalog-search').fill('reference');
  await until('the everything entry', async () =>
    (await page.getByTestId('catalog-card').first().getAttribute('data-source')) === 'io.example/everything');
  await shot('catalog');
  await page.getByTestId('catalog-card').first().click();
  await page.waitForURL(`${url}/catalog/io.example/everything`);
  const panel = page.getByTestId('catalog-entry');
  await panel.getByText('npm: @modelcontextprotocol/server-everything').waitFor();
  await panel.getByLabel('Alias').fill('reference');
  await shot('catalog-entry');
  await panel.getByTestId('catalog-add-submit').click();
  await page.waitForURL(`${url}/servers/reference/activity`);
  await waitState('reference', 'running');
  assert.match(readFileSync(configPath, 'utf8'), /source = "io\.example\/everything"/);

  // The efficiency page after a few code-mode scripts.
  await until('the catalog of code mode to list memory', async () => {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return Object.keys(catalog)' } });
    return r.content[0].text.includes('memory');
  });
  for (let i = 0; i < 3; i++) {
    const r = await client.callTool({
      name: 'qov__execute',
      arguments: { code: `const g = await callTool("memory__read_graph", {}); return typeof g;` },
    });
    assert.notEqual(r.isError, true, r.content[0].text);
  }
  await page.goto(`${url}/efficiency`);
  await page.getByTestId('efficiency-figures').waitFor({ timeout: 20000 });
  await page.getByTestId('efficiency-servers').getByText('memory').waitFor();
  await shot('efficiency');

  // The gallery's empty state, and the not-found view.
  await page.goto(`${url}/dashboards/`);
  await page.getByTestId('dashboards-empty').waitFor();
  await shot('dashboards');
  // Every address the server answers with the app is a surface; an address reached inside
  // the app (history) that is none gets the not-found view.
  await page.evaluate(() => {
    window.history.pushState(null, '', '/no/such/page');
    window.dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByTestId('not-found').waitFor();
  await shot('not-found');

  assert.deepEqual(problems, []);
  } catch (e) {
    // What the page showed, and what the browser and qov said.
    await shot('failure').catch(() => {});
    e.message += `\npage: ${page.url()}\n${problems.join('\n')}\nqov stderr (tail):\n${stderr.slice(-3000)}`;
    throw e;
  }
});
