// Exporting a dashboard through the built binary: an agent creates a dashboard with the
// ui_builder tools from a qov__execute script, reads the derived manifest, sends it back,
// and the archive under .qov/exports is checked with unzip and Python's zipfile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const TOKEN = 'ghp_abcdefghijklmnopqrstuvwxyz012345';

async function gateway(t, sb, toml) {
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(join(dir, '.qov', 'config.toml'), 'version = 1\n' + toml);
  const log = join(sb.root, 'qov.log');
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', log], env: sb.env, cwd: dir, stderr: 'pipe' }),
  );
  t.after(() => client.close());
  return { client, dir, log: () => readFileSync(log, 'utf8') };
}

const text = (r) => r.content[0].text;

// Runs one ui_builder tool from a script; its first text block, or the rejection.
async function uiTool(client, tool, args) {
  const r = await client.callTool({
    name: 'qov__execute',
    arguments: {
      code: `try { const c = await callTool(${JSON.stringify('ui_builder__' + tool)}, ${JSON.stringify(args)});
               return { ok: true, text: c[0].text }; }
             catch (e) { return { ok: false, text: e.message }; }`,
    },
  });
  assert.notEqual(r.isError, true, text(r));
  const v = JSON.parse(text(r));
  return v && typeof v === 'object' && 'logs' in v ? v.result : v;
}

async function ready(client) {
  for (const start = Date.now(); Date.now() - start < 30000; ) {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return Object.keys(catalog)' } });
    if (JSON.parse(text(r)).includes('ui_builder')) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('catalog never listed ui_builder');
}

test('derive, review and write a dashboard export through the ui_builder tool', async (t) => {
  const sb = sandbox(t);
  // A custom server whose arguments carry a literal token; it need not run to be exported.
  const toml = `[servers.gh]\nenabled = false\ncommand = "gh-mcp"\nargs = ["--token", "${TOKEN}"]\n`;
  const { client, dir } = await gateway(t, sb, toml);
  await ready(client);

  const created = await uiTool(client, 'create_dashboard', { name: 'sales', title: 'Sales', requirements: ['gh'] });
  assert.ok(created.ok, created.text);

  const derived = await uiTool(client, 'export_dashboard', { name: 'sales' });
  assert.ok(derived.ok, derived.text);
  assert.match(derived.text, /^Derived the list of servers dashboard "sales" needs\. Nothing was written\.\nShow the user/);
  assert.ok(!existsSync(join(dir, '.qov', 'exports', 'sales.zip')), 'the first call writes nothing');
  // The credential is named in the review before anything is written, and its value is nowhere.
  assert.match(derived.text, /\n\nBefore you download:\n\nServer "gh":\n- dashboard requirement "gh", bound to server alias "gh", carries a credential in argument 2/);
  assert.ok(!derived.text.includes(TOKEN));

  const from = derived.text.indexOf('requirements:\n') + 'requirements:\n'.length;
  const manifest = JSON.parse(derived.text.slice(from, derived.text.indexOf('\n\nBefore you download:')));
  assert.deepEqual(manifest, { gh: { provenance: 'custom', config: { command: 'gh-mcp', args: ['--token', '${TOKEN}'] } } });

  // Sending it back with the token pasted in is refused, naming the argument.
  const pasted = await uiTool(client, 'export_dashboard', {
    name: 'sales',
    requirements: { gh: { provenance: 'custom', config: { command: 'gh-mcp', args: ['--token', TOKEN] } } },
  });
  assert.equal(pasted.ok, false);
  assert.match(pasted.text, /so nothing was written:\n- requirement "gh" carries a literal credential in argument 2/);
  assert.ok(!pasted.text.includes(TOKEN));
  assert.ok(!existsSync(join(dir, '.qov', 'exports', 'sales.zip')));

  const written = await uiTool(client, 'export_dashboard', { name: 'sales', requirements: manifest });
  assert.ok(written.ok, written.text);
  const path = join(dir, '.qov', 'exports', 'sales.zip');
  assert.equal(written.text, `Exported dashboard "sales" to ${path}.`);

  execFileSync('unzip', ['-t', path], { stdio: 'pipe' });
  const py = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    doc = json.loads(z.read("dashboard.json"))
    print(json.dumps({"names": sorted(z.namelist()), "requirements": doc["requirements"], "name": doc["name"]}))
`;
  const seen = JSON.parse(execFileSync('python3', ['-c', py, path], { encoding: 'utf8' }));
  assert.deepEqual(seen, { names: ['App.jsx', 'dashboard.json'], requirements: manifest, name: 'sales' });
  assert.ok(!readFileSync(path).includes(TOKEN));

  const again = await uiTool(client, 'export_dashboard', { name: 'sales', requirements: manifest });
  assert.equal(again.text, `Exported dashboard "sales" to ${path}. An artifact already at that path was replaced.`);
});
