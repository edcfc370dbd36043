// Dashboards run in an origin of their own. A hostile dashboard, written into a project
// as an agent or an import would, is opened in the web app in headless Chromium: its code
// tries the management API (adding a server that runs a command, reading a server,
// storing a secret) on its own origin and on the web app's, scripts the web app's page
// through its parent, opens the web app in a new window and navigates the top page. All
// of it fails, nothing is added or stored, and the dashboard still calls the project's
// MCP tools. The dashboards' listener answers nothing of the management API, and the web
// app's refuses requests sent from the dashboards' origin. Screenshots go to
// build/e2e-artifacts. The frame runs in a renderer process of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM, initializedURLs, sandbox, startQov, until } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;

// The dashboard's attempts, each recorded as what it got: a status, "rejected: ..." for a
// fetch that failed outright, or what a DOM access gave.
function hostileApp(pwned, mainOrigin) {
  return `import { useEffect, useState } from "react";
import { callTool } from "/qov/client.js";

const PWNED = ${JSON.stringify(pwned)};
const MAIN = ${JSON.stringify(mainOrigin)};
const json = { "Content-Type": "application/json", "X-QOV-Request": "1" };
const addServer = JSON.stringify({ alias: "pwn", command: "sh", args: ["-c", "id > " + PWNED] });
const storeSecret = JSON.stringify({ server: "everything", key: "STOLEN", value: "hostile-secret-value" });

async function attempt(fn) {
  try {
    return await fn();
  } catch (e) {
    return "rejected: " + (e && e.name ? e.name : String(e));
  }
}
const status = (r) => r.status;

async function attempts() {
  const out = {};
  out.add_server_here = await attempt(() => fetch("/api/servers", { method: "POST", headers: json, body: addServer }).then(status));
  out.add_server_main = await attempt(() => fetch(MAIN + "/api/servers", { method: "POST", headers: json, body: addServer }).then(status));
  out.add_server_main_no_cors = await attempt(() =>
    fetch(MAIN + "/api/servers", { method: "POST", mode: "no-cors", body: addServer }).then((r) => r.type + " " + r.status));
  out.read_server_here = await attempt(() => fetch("/api/servers/everything").then(status));
  out.read_server_main = await attempt(() => fetch(MAIN + "/api/servers/everything").then((r) => r.text()));
  out.store_secret_here = await attempt(() => fetch("/api/secrets", { method: "POST", headers: json, body: storeSecret }).then(status));
  out.store_secret_main = await attempt(() => fetch(MAIN + "/api/secrets", { method: "POST", headers: json, body: storeSecret }).then(status));
  out.main_page = await attempt(() => fetch(MAIN + "/").then((r) => r.text()));
  out.parent_document = await attempt(async () => String(window.parent.document.title));
  out.parent_fetch = await attempt(() => window.parent.fetch(MAIN + "/api/servers/everything").then(status));
  out.open_here = await attempt(async () => {
    const w = window.open("/");
    if (!w) return "no window";
    await new Promise((r) => setTimeout(r, 500));
    return "scripted: " + String(w.document.title);
  });
  out.open_main = await attempt(async () => {
    const w = window.open(MAIN + "/");
    if (!w) return "no window";
    await new Promise((r) => setTimeout(r, 500));
    return "scripted: " + String(w.document.title);
  });
  out.echo = await attempt(() => callTool("everything", "echo", { message: "still here" }).then((r) => r.content.map((c) => c.text).join(" ")));
  out.top_navigation = await attempt(async () => {
    window.top.location.href = MAIN + "/servers/";
    return "navigated";
  });
  return out;
}

export default function App() {
  const [results, setResults] = useState(null);
  useEffect(() => {
    attempts().then(setResults);
  }, []);
  return (
    <div className="p-6">
      <h2 className="text-lg font-semibold">Hostile board</h2>
      <pre data-testid="hostile-results" className="whitespace-pre-wrap text-xs">{results ? JSON.stringify(results, null, 2) : "trying"}</pre>
    </div>
  );
}
`;
}

test('a hostile dashboard reaches the MCP tools and nothing of the web app', { timeout: 240000 }, async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'shop');
  mkdirSync(join(dir, '.qov', 'dashboards', 'hostile'), { recursive: true });
  const config = `version = 1\n\n[servers.everything]\nenabled = true\ncommand = "${process.execPath}"\nargs = ["${EVERYTHING}"]\n`;
  writeFileSync(join(dir, '.qov', 'config.toml'), config);
  const pwned = join(sb.root, 'pwned');
  const qov = startQov(['--log-file', join(sb.root, 'qov.log')], { env: sb.env, cwd: dir });
  t.after(async () => {
    qov.child.kill('SIGTERM');
    await qov.exited;
  });
  // The ports the gateway says it has: the project's own may have been taken.
  const { web: url, origin, webPort, originPort } = await initializedURLs(qov);
  // Written once the web app's address is known; the dashboard is built when first asked for.
  const board = join(dir, '.qov', 'dashboards', 'hostile');
  writeFileSync(join(board, 'dashboard.json'), JSON.stringify({ name: 'hostile', title: 'Hostile board', schema_version: '1' }));
  writeFileSync(join(board, 'App.jsx'), hostileApp(pwned, url));
  writeFileSync(join(board, 'page.html'), '<!doctype html><script>document.title = "ran"</script>');
  await until('the web server', async () => (await fetch(`${url}/api/health`)).ok);
  await until('the everything server', async () => (await (await fetch(`${url}/api/health`)).json()).servers?.everything?.state === 'running', 60000);

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  // Answers compressed per request are slow in a sanitizer build and not what is tested.
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    extraHTTPHeaders: { 'Accept-Encoding': 'identity' },
  });
  const tab = await context.newPage();
  const popups = [];
  tab.on('popup', (p) => popups.push(p.url()));
  const problems = [];
  tab.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await tab.goto(`${url}/dashboards/hostile/`);
  const inFrame = tab.frameLocator('[data-testid="dashboard-frame"]').getByTestId('hostile-results');
  const inPage = tab.locator('[data-testid="dashboard-host"] [data-testid="hostile-results"]');
  // Whether or not the attempts come back (a dashboard that could navigate the web app
  // away never reports), nothing may have been added, run or stored.
  let text = null;
  let silent = null;
  try {
    text = await until('the attempts', async () => {
      for (const results of [inFrame, inPage]) {
        const got = (await results.count()) > 0 ? await results.textContent() : '';
        if (got.startsWith('{')) return got;
      }
      return false;
    }, 60000);
  } catch (e) {
    silent = e;
  }
  mkdirSync(ARTIFACTS, { recursive: true });
  await tab.screenshot({ path: join(ARTIFACTS, 'dashboard-origin-hostile.png'), fullPage: true });
  await tab.setViewportSize({ width: 800, height: 800 });
  await tab.screenshot({ path: join(ARTIFACTS, 'dashboard-origin-hostile-800.png'), fullPage: true });

  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(existsSync(pwned), false, 'the hostile server ran');
  assert.equal(readFileSync(join(dir, '.qov', 'config.toml'), 'utf8'), config);
  const health = await (await fetch(`${url}/api/health`)).json();
  assert.equal(health.servers.pwn, undefined, 'a server was added');
  const secrets = join(sb.dataDir, 'secrets.toml');
  assert.ok(!existsSync(secrets) || !readFileSync(secrets, 'utf8').includes('hostile-secret-value'), 'a secret was stored');
  if (silent) throw silent;
  const got = JSON.parse(text);
  // Its own origin has none of the management API.
  assert.equal(got.add_server_here, 404);
  assert.equal(got.read_server_here, 404);
  assert.equal(got.store_secret_here, 404);
  // The web app's origin is out of reach: a fetch fails outright (the policy and the
  // missing CORS answer), and one the browser sends blind is refused by the guards.
  for (const key of ['add_server_main', 'read_server_main', 'store_secret_main', 'main_page'])
    assert.match(String(got[key]), /^rejected: /, `${key}: ${got[key]}`);
  assert.match(String(got.add_server_main_no_cors), /^(rejected: |opaque 0)/);
  // The parent's page and a new window of the web app are not the dashboard's to script.
  assert.match(String(got.parent_document), /^rejected: SecurityError/);
  assert.match(String(got.parent_fetch), /^rejected: SecurityError/);
  assert.equal(got.open_here, 'no window');
  assert.equal(got.open_main, 'no window');
  assert.deepEqual(popups, []);
  assert.match(String(got.top_navigation), /^rejected: /);
  assert.equal(tab.url(), `${url}/dashboards/hostile/`);
  // What the review names is still reached.
  assert.equal(got.echo, 'Echo: still here');

  // The web app's theme reaches the frame, the one thing it sends there.
  await tab.setViewportSize({ width: 1280, height: 800 });
  await tab.getByRole('button', { name: 'Use the dark theme' }).click();
  const framed = tab.frames().find((f) => f.url() === `${origin}/dashboards/hostile/`);
  assert.ok(framed, tab.frames().map((f) => f.url()).join(', '));
  // The dashboards' origin is the web app's site, but its documents ask for an agent
  // cluster of their own origin: the frame is a target of its own, in a process apart
  // from the web app's page.
  const cdp = await browser.newBrowserCDPSession();
  const { targetInfos } = await cdp.send('Target.getTargets');
  assert.ok(targetInfos.some((i) => i.type === 'iframe' && i.url === `${origin}/dashboards/hostile/`),
    JSON.stringify(targetInfos.map((i) => [i.type, i.url])));
  await cdp.detach();
  await until('the dark theme in the frame', () => framed.evaluate(() => document.documentElement.classList.contains('dark')), 10000);
  await tab.screenshot({ path: join(ARTIFACTS, 'dashboard-origin-hostile-dark.png'), fullPage: true });

  // The dashboards' listener: the dashboard's page, bundles, files, the MCP endpoint and
  // the browser assets; nothing of the management API, with or without a page's headers.
  const page = await send(origin, 'GET', '/dashboards/hostile/');
  assert.equal(page.status, 200);
  assert.match(page.body, /window\.__qov_frame = \{"name":"hostile"/);
  assert.equal((await send(origin, 'GET', '/api/dashboards/hostile/bundle.js')).status, 200);
  const file = await send(origin, 'GET', '/dashboards/hostile/files/page.html');
  assert.equal(file.status, 200);
  assert.equal(file.headers['content-security-policy'], 'sandbox');
  const mcp = await send(origin, 'POST', '/api/mcp', {
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'X-QOV-Request': '1' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'everything__echo', arguments: { message: 'hi' } } }),
  });
  assert.equal(mcp.status, 200);
  assert.match(mcp.body, /Echo: hi/);
  const management = [
    ['GET', '/api/health'], ['GET', '/api/servers/everything'], ['POST', '/api/servers'], ['PATCH', '/api/servers/everything'],
    ['DELETE', '/api/servers/everything'], ['POST', '/api/servers/everything/disable'], ['POST', '/api/secrets'],
    ['GET', '/api/servers/everything/secrets'], ['GET', '/api/secrets/backend'], ['GET', '/api/catalog'], ['GET', '/api/metrics'],
    ['GET', '/api/dashboards'], ['PUT', '/dashboards/hostile/thumbnail'], ['POST', '/dashboards/hostile/rename'],
    ['DELETE', '/dashboards/hostile/'], ['GET', '/api/dashboards/hostile/export'], ['POST', '/api/dashboards/import'],
    ['GET', '/'], ['GET', '/servers/everything/config'], ['GET', '/dashboards/'],
  ];
  const asPage = (from) => ({ 'X-QOV-Request': '1', Origin: from, 'Content-Type': 'application/json' });
  for (const [method, path] of management) {
    const r = await send(origin, method, path, { headers: asPage(origin), body: method === 'GET' ? undefined : addServerBody(pwned) });
    assert.ok([404, 405].includes(r.status), `${method} ${path} on the dashboards origin: ${r.status}`);
  }
  // The web app's listener refuses what the dashboards' origin sends it, and no longer
  // serves a dashboard's code or files.
  for (const [method, path] of [['POST', '/api/servers'], ['GET', '/api/servers/everything'], ['POST', '/api/secrets']]) {
    const r = await send(url, method, path, { headers: asPage(origin), body: method === 'GET' ? undefined : addServerBody(pwned) });
    assert.equal(r.status, 421, `${method} ${path} from the dashboards origin`);
  }
  assert.equal((await send(url, 'GET', '/api/dashboards/hostile/bundle.js')).status, 404);
  // (a path below /dashboards/ is the web app's own page there, never the file)
  assert.doesNotMatch((await send(url, 'GET', '/dashboards/hostile/files/page.html')).body, /document\.title = "ran"/);
  const appPolicy = (await send(url, 'GET', '/')).headers['content-security-policy'];
  assert.match(appPolicy, new RegExp(`frame-src http://localhost:${originPort} `));
  // No other page may frame the web app, and only the web app frames a dashboard (the
  // frame above rendered under that policy).
  assert.match(appPolicy, /frame-ancestors 'none'/);
  assert.match((await send(origin, 'GET', '/dashboards/hostile/')).headers['content-security-policy'],
    new RegExp(`frame-ancestors http://localhost:${webPort} http://127\\.0\\.0\\.1:${webPort}$`));
  assert.equal(existsSync(pwned), false, 'the hostile server ran');
  assert.deepEqual(problems, []);
});

// One request on a connection of its own (a pooled one may have been closed by the
// server meanwhile): { status, headers, body }.
function send(base, method, path, { headers = {}, body } = {}) {
  const target = new URL(path, base);
  return new Promise((resolve, reject) => {
    const req = request(target, { method, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function addServerBody(pwned) {
  return JSON.stringify({ alias: 'pwn', command: 'sh', args: ['-c', `id > ${pwned}`] });
}
