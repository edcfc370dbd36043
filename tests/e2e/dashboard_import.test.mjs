// A dashboard carried from one project to another: an agent in the first project makes a
// dashboard that calls the everything server's echo tool and exports it; the second
// project, which runs the same server under another alias, imports it twice: once through
// ui_builder__import_dashboard from a qov__execute script, once through the import routes
// with a multipart upload sent by headless Chromium (1280×800). Each import binds the
// requirement to the second project's server, is published, and is opened in the web app,
// where the echo answer shows that the binding reached the configured server.
// Screenshots go to build/e2e-artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { chromium } from 'playwright-core';
import { ARTIFACTS, CHROMIUM, QOV, sandbox, uiBuilderTool, until, webURLs } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;
const ANSWER = 'hello across projects';

const APP = `import { useEffect, useState } from "react";
import { callTool } from "/qov/client.js";

export default function App() {
  const [answer, setAnswer] = useState("waiting for the echo tool");
  useEffect(() => {
    callTool("everything", "echo", { message: ${JSON.stringify(ANSWER)} })
      .then((r) => setAnswer(r.isError ? "error: " + JSON.stringify(r.content) : r.content.map((c) => c.text).join(" ")))
      .catch((e) => setAnswer("failed: " + e.message));
  }, []);
  return <div className="p-6"><h1>Carried board</h1><p data-testid="echo-answer">{answer}</p></div>;
}
`;

// One project with qov running in it over stdio; `alias` names its everything server.
async function project(t, sb, name, alias) {
  const dir = join(sb.root, name);
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n\n[servers.${alias}]\nenabled = true\ncommand = "${process.execPath}"\nargs = ["${EVERYTHING}"]\n`,
  );
  const transport = new StdioClientTransport({ command: QOV, args: ['--log-file', join(sb.root, `${name}.log`)], env: sb.env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());
  const url = webURLs(client).web;
  await until(`the web server of ${name}`, async () => (await fetch(`${url}/api/health`)).ok);
  // One ui_builder tool from a script: its text and _meta, or the tool's refusal.
  const tool = uiBuilderTool(client, () => stderr);
  await until(`the ui_builder tools of ${name}`, async () => (await tool('list_dashboards', {})).ok, 60000);
  return { dir, url, tool };
}

test('a dashboard exported in one project is imported into another and opened', { timeout: 300000 }, async (t) => {
  const sb = sandbox(t);
  const from = await project(t, sb, 'shop', 'everything');
  const to = await project(t, sb, 'office', 'reference');

  // The first project's agent makes the dashboard and exports it.
  const created = await from.tool('create_dashboard', { name: 'carried', title: 'Carried board', requirements: ['everything'] });
  assert.ok(created.ok, created.text);
  writeFileSync(join(from.dir, '.qov', 'dashboards', 'carried', 'App.jsx'), APP);
  const derived = await from.tool('export_dashboard', { name: 'carried' });
  assert.ok(derived.ok, derived.text);
  const start = derived.text.indexOf('requirements:\n') + 'requirements:\n'.length;
  const manifest = JSON.parse(derived.text.slice(start, derived.text.indexOf('\n\n', start)));
  assert.equal(manifest.everything.provenance, 'custom');
  const written = await from.tool('export_dashboard', { name: 'carried', requirements: manifest });
  assert.ok(written.ok, written.text);
  const artifact = join(from.dir, '.qov', 'exports', 'carried.zip');
  assert.ok(existsSync(artifact), written.text);

  // Through the tool: stage with the path alone, read the review, publish with a plan.
  const staged = await to.tool('import_dashboard', { artifact });
  assert.ok(staged.ok, staged.text);
  assert.match(staged.text, /^Staged the export file "carried\.zip" as staged import [0-9a-f]{32}\. No dashboard has been published/);
  assert.match(staged.text, /\n- everything\n  - Where this server comes from: Custom\n/);
  assert.match(staged.text, /Servers you can use here: `reference`\./);
  assert.match(staged.text, /Files in the export file \(2\):\n- App\.jsx\n- dashboard\.json|Files in the export file \(2\):\n- dashboard\.json\n- App\.jsx/);
  assert.ok(!existsSync(join(to.dir, '.qov', 'dashboards', 'carried')), 'staging publishes nothing');
  const importId = staged.text.match(/as staged import ([0-9a-f]{32})\./)[1];

  const noPlan = await to.tool('import_dashboard', { import_id: importId });
  assert.equal(noPlan.ok, false);
  assert.match(noPlan.text, /tool returned error: This call publishes, so it needs the user's decisions/);

  const published = await to.tool('import_dashboard', {
    import_id: importId,
    plan: { collision: { resolution: 'import_as_new', name: 'carried' }, bindings: { everything: 'reference' } },
  });
  assert.ok(published.ok, published.text);
  assert.equal(published.text, `Published the imported dashboard as "carried".\nURL: ${to.url}/dashboards/carried/`);
  const md = JSON.parse(readFileSync(join(to.dir, '.qov', 'dashboards', 'carried', 'dashboard.json'), 'utf8'));
  assert.equal(md.requirements.everything.binds_to, 'reference');
  assert.equal(md.schema_version, '1');

  // The same id is gone once published.
  const again = await to.tool('import_dashboard', {
    import_id: importId,
    plan: { collision: { resolution: 'import_as_new', name: 'carried' }, bindings: { everything: 'reference' } },
  });
  assert.equal(again.ok, false);
  assert.match(again.text, /tool returned error: Nothing is staged under that id, so nothing was published\. Stage the export file again/);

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
    await page.screenshot({ path: join(ARTIFACTS, `dashboard-import-${name}.png`) });
  };
  const opened = async (url, name) => {
    await page.goto(`${url}/dashboards/${name}/`);
    const answer = page.frameLocator('[data-testid="dashboard-frame"]').getByTestId('echo-answer');
    await until(`the echo answer of ${name}`, async () => (await answer.textContent()).includes(ANSWER), 60000);
    assert.match(await answer.textContent(), /Echo: hello across projects/);
  };

  // The dashboard in the first project, and the export through its routes from the browser.
  await opened(from.url, 'carried');
  await shot('export-source');
  const exported = await page.evaluate(async () => {
    const derive = await fetch('/api/dashboards/carried/export');
    const derivation = await derive.json();
    const download = await fetch('/api/dashboards/carried/export', {
      method: 'POST',
      headers: { 'X-QOV-Request': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify(derivation.requirements),
    });
    const bytes = new Uint8Array(await download.arrayBuffer());
    return {
      derivation,
      status: download.status,
      type: download.headers.get('Content-Type'),
      disposition: download.headers.get('Content-Disposition'),
      cache: download.headers.get('Cache-Control'),
      bytes: Array.from(bytes),
    };
  });
  assert.deepEqual(exported.derivation.requirements, manifest);
  assert.ok(Array.isArray(exported.derivation.advisories));
  assert.equal(exported.status, 200);
  assert.equal(exported.type, 'application/zip');
  assert.equal(exported.disposition, 'attachment; filename="carried.zip"');
  assert.equal(exported.cache, 'no-store');
  assert.equal(Buffer.from(exported.bytes.slice(0, 4)).toString('hex'), '504b0304', 'a zip archive');

  // The export flow of the web app: the derived list first, then the download.
  await page.goto(`${from.url}/dashboards/carried/`);
  await page.getByTestId('export-start').click();
  await page.getByTestId('export-review').waitFor({ timeout: 15000 });
  assert.match(await page.getByTestId('export-review').textContent(), /everything.*Where this server comes from\s*Custom/s);
  await shot('export-review');
  const downloading = page.waitForEvent('download', { timeout: 30000 });
  await page.getByTestId('export-download').click();
  const download = await downloading;
  assert.equal(download.suggestedFilename(), 'carried.zip');
  const downloaded = join(sb.root, 'downloaded-carried.zip');
  await download.saveAs(downloaded);
  assert.equal(readFileSync(downloaded).subarray(0, 4).toString('hex'), '504b0304');

  // The import flow of the web app: upload, review, choose a name and a server, import.
  await page.goto(`${to.url}/dashboards/`);
  await page.getByTestId('import-file').setInputFiles(downloaded);
  await page.getByTestId('import-review').waitFor({ timeout: 15000 });
  const review = await page.getByTestId('import-review').textContent();
  assert.match(review, /Files in the export file \(2\)/);
  assert.match(review, /unrestricted access/);
  await page.getByTestId('import-name').fill('carried-ui');
  await page.getByTestId('import-binding-everything').click();
  await page.getByRole('option', { name: 'reference' }).click();
  await shot('import-review');
  await page.getByTestId('import-complete').click();
  await page.getByTestId('import-done').waitFor({ timeout: 30000 });
  await page.getByText('Carried board').nth(1).waitFor({ timeout: 15000 });
  await shot('import-done');
  const md3 = JSON.parse(readFileSync(join(to.dir, '.qov', 'dashboards', 'carried-ui', 'dashboard.json'), 'utf8'));
  assert.equal(md3.requirements.everything.binds_to, 'reference');

  // The upload into the second project from its own web app, step by step.
  await page.goto(`${to.url}/dashboards/`);
  await page.getByText('Carried board').first().waitFor({ timeout: 15000 });
  await shot('gallery-after-tool-import');
  const steps = await page.evaluate(async (bytes) => {
    const headers = { 'X-QOV-Request': '1' };
    const form = new FormData();
    form.append('note', 'a plain field beside the file');
    form.append('file', new Blob([new Uint8Array(bytes)], { type: 'application/zip' }), 'carried.zip');
    const up = await fetch('/api/dashboards/import', { method: 'POST', headers, body: form });
    const uploadBody = await up.json();
    const { id } = uploadBody;
    const state = await (await fetch(`/api/dashboards/import/${id}`)).json();
    const patch = (body) => fetch(`/api/dashboards/import/${id}`, {
      method: 'PATCH', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    }).then(async (r) => ({ status: r.status, body: await r.json() }));
    const taken = await patch({ collision: { resolution: 'import_as_new', name: 'carried' } });
    const named = await patch({ collision: { resolution: 'import_as_new', name: 'carried-too' } });
    const bound = await patch({ mapping: { bindings: { everything: 'reference' } } });
    const after = await (await fetch(`/api/dashboards/import/${id}`)).json();
    const done = await fetch(`/api/dashboards/import/${id}`, { method: 'POST', headers });
    const twoFiles = new FormData();
    twoFiles.append('a', new Blob(['x']), 'a.zip');
    twoFiles.append('b', new Blob(['y']), 'b.zip');
    const refused = await fetch('/api/dashboards/import', { method: 'POST', headers, body: twoFiles });
    return { upload: up.status, uploadBody, id, state, taken, named, bound, after, done: { status: done.status, body: await done.json() },
      refused: { status: refused.status, body: await refused.json() } };
  }, exported.bytes);
  assert.equal(steps.upload, 200, JSON.stringify(steps.uploadBody));
  assert.match(steps.id, /^[0-9a-f]{32}$/);
  assert.equal(steps.state.manifest.name, 'carried');
  assert.deepEqual(steps.state.manifest.requirements, manifest);
  assert.equal(steps.state.collision.open, true, 'the tool import already holds the name and the id');
  assert.equal(steps.state.collision.name_taken, true);
  assert.deepEqual(steps.state.mapping.candidates.map((c) => c.alias), ['reference']);
  assert.deepEqual(steps.state.steps, { collision: null, mapping: null });
  assert.equal(steps.taken.status, 409);
  assert.equal(steps.taken.body.code, 'dashboard_name_taken');
  assert.deepEqual(steps.named, { status: 200, body: { status: 'updated' } });
  assert.deepEqual(steps.bound, { status: 200, body: { status: 'updated' } });
  assert.deepEqual(steps.after.steps, {
    collision: { resolution: 'import_as_new', name: 'carried-too' },
    mapping: { bindings: { everything: 'reference' } },
  });
  assert.deepEqual(steps.done, { status: 200, body: { status: 'imported' } });
  assert.equal(steps.refused.status, 422);
  assert.equal(steps.refused.body.code, 'validation_failed');
  assert.equal(steps.refused.body.error,
    'the export file upload is not a single-file multipart request: the request carries more than one export file');
  const md2 = JSON.parse(readFileSync(join(to.dir, '.qov', 'dashboards', 'carried-too', 'dashboard.json'), 'utf8'));
  assert.equal(md2.requirements.everything.binds_to, 'reference');
  assert.notEqual(md2.id, md.id, 'imported as new beside a dashboard of the same id, it gets a fresh id');

  // Both imports open in the second project and reach its server through the binding.
  await opened(to.url, 'carried');
  await shot('tool-import-opened');
  await opened(to.url, 'carried-too');
  await shot('http-import-opened');
  await opened(to.url, 'carried-ui');
  assert.deepEqual(problems, []);
});
