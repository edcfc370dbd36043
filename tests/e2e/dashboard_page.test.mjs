// A dashboard made by an agent, shown by the web app: through qov__execute the agent
// scaffolds a dashboard with the ui_builder tools, writes its source (which calls the
// everything server's echo tool through /qov/client.js) and validates it; the dashboard
// page, opened in headless Chromium at 1280×800, builds it, shows the tool's answer and
// stores its thumbnail, which the gallery then shows. A dashboard that does not build
// shows its diagnostics. Screenshots go to build/e2e-artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM, QOV, sandbox, until, webURLs } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;
const ANSWER = 'hello from the dashboard e2e';

const APP = `import { useEffect, useState } from "react";
import { callTool } from "/qov/client.js";
import { Card, CardContent, CardHeader, CardTitle } from "/qov/components.js";

export default function App() {
  const [answer, setAnswer] = useState("waiting for the echo tool");
  useEffect(() => {
    callTool("everything", "echo", { message: ${JSON.stringify(ANSWER)} })
      .then((r) => setAnswer(r.isError ? "error: " + JSON.stringify(r.content) : r.content.map((c) => c.text).join(" ")))
      .catch((e) => setAnswer("failed: " + e.message));
  }, []);
  return (
    <div className="p-6">
      <Card>
        <CardHeader><CardTitle>Echo</CardTitle></CardHeader>
        <CardContent><p data-testid="echo-answer">{answer}</p></CardContent>
      </Card>
    </div>
  );
}
`;

test('a dashboard the agent made shows its tool answer in the web app', { timeout: 240000 }, async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'shop');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n\n[servers.everything]\nenabled = true\ncommand = "${process.execPath}"\nargs = ["${EVERYTHING}"]\n`,
  );
  const transport = new StdioClientTransport({ command: QOV, args: ['--log-file', join(sb.root, 'qov.log')], env: sb.env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());
  const url = webURLs(client).web;
  await until('the web server', async () => (await fetch(`${url}/api/health`)).ok);

  const execute = async (code) => {
    const r = await client.callTool({ name: 'qov__execute', arguments: { code } }, undefined, { timeout: 120000 });
    const text = (r.content ?? []).map((c) => c.text ?? '').join('\n');
    assert.ok(!r.isError, `qov__execute failed: ${text}\n${stderr.slice(-2000)}`);
    return text;
  };

  // The agent scaffolds the dashboard, writes its source as it would with its own file
  // tools, and validates it.
  let lastTry = '';
  const created = await until('the ui_builder tools', async () => {
    const r = await client.callTool({
      name: 'qov__execute',
      arguments: { code: `return await callTool("ui_builder__create_dashboard", { name: "echo", title: "Echo board", requirements: ["everything"] })` },
    });
    const text = (r.content ?? []).map((c) => c.text ?? '').join('\n');
    lastTry = text;
    return !r.isError && text;
  }, 60000).catch((e) => assert.fail(`${e.message}: ${lastTry}`));
  assert.ok(existsSync(join(dir, '.qov', 'dashboards', 'echo', 'dashboard.json')), created);
  writeFileSync(join(dir, '.qov', 'dashboards', 'echo', 'App.jsx'), APP);
  const validated = await execute(`return await callTool("ui_builder__validate_dashboard", { name: "echo" })`);
  assert.match(validated, /validated successfully|has 0 error\(s\)/, validated);

  // A second dashboard that does not build.
  await execute(`return await callTool("ui_builder__create_dashboard", { name: "broken", title: "Broken board", requirements: [] })`);
  writeFileSync(join(dir, '.qov', 'dashboards', 'broken', 'App.jsx'), 'export default function App() { return <div>; }\n');

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  const shot = async (name) => {
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, `dashboard-page-${name}.png`) });
  };

  // The dashboard page: built, mounted, and answering through the echo tool.
  const thumbnailStored = page.waitForResponse(
    (r) => r.url() === `${url}/dashboards/echo/thumbnail` && r.request().method() === 'PUT', { timeout: 60000 });
  await page.goto(`${url}/dashboards/echo/`);
  const answer = page.frameLocator('[data-testid="dashboard-frame"]').getByTestId('echo-answer');
  await until('the echo answer', async () => (await answer.textContent()).includes(ANSWER), 60000);
  assert.match(await answer.textContent(), /Echo: hello from the dashboard e2e/);
  await shot('echo');
  const stored = await thumbnailStored.catch((e) => assert.fail(`${e.message}\n${consoleLines.join('\n')}`));
  assert.equal(stored.status(), 204);
  const thumb = readFileSync(join(dir, '.qov', 'cache', 'thumbnails', 'echo.png'));
  assert.equal(thumb.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'a PNG image');
  writeFileSync(join(ARTIFACTS, 'dashboard-page-echo-thumbnail.png'), thumb);

  // The gallery with the thumbnail.
  await page.goto(`${url}/dashboards/`);
  const img = page.locator('a[href="/dashboards/echo/"] [data-testid="dashboard-thumbnail"]');
  await img.waitFor({ timeout: 15000 });
  await until('the thumbnail to load', async () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
  await page.getByText('Broken board').waitFor();
  await shot('gallery');

  // A build failure shows the bundler's diagnostics.
  await page.goto(`${url}/dashboards/broken/`);
  const diagnostics = page.getByTestId('dashboard-diagnostics');
  await diagnostics.waitFor({ timeout: 30000 });
  assert.match(await diagnostics.textContent(), /App\.jsx:\d+:\d+.*closing "div" tag/);
  await shot('build-error');
  assert.deepEqual(problems, []);
});
