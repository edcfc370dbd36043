// Code mode through the built binary: a real client explores the downstream tools and
// calls them from JavaScript, with the npm reference servers behind qov.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const pkg = (p) => new URL(`../../node_modules/${p}`, import.meta.url).pathname;
const EVERYTHING = pkg('@modelcontextprotocol/server-everything/dist/index.js');
const FILESYSTEM = pkg('@modelcontextprotocol/server-filesystem/dist/index.js');

const server = (alias, script, extra = '', ...args) =>
  `[servers.${alias}]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([script, ...args])}\n${extra}`;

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
  return { client, log: () => readFileSync(log, 'utf8') };
}

const execute = (client, code, opts) => client.callTool({ name: 'qov__execute', arguments: { code } }, undefined, opts);
const text = (r) => r.content[0].text;
// A script's value: the whole text without console output, else its "result".
const value = (r) => {
  const v = JSON.parse(text(r));
  return v && typeof v === 'object' && 'logs' in v ? v.result : v;
};

// Waits until the catalog lists the aliases' tools.
async function ready(client, aliases) {
  for (const start = Date.now(); Date.now() - start < 30000; ) {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return Object.keys(catalog)' } });
    const have = JSON.parse(text(r));
    if (aliases.every((a) => have.includes(a))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`catalog never listed ${aliases}`);
}

function setup(sb) {
  const files = join(sb.root, 'files');
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, 'a.txt'), 'alpha');
  return {
    files,
    toml:
      server('ev', EVERYTHING, 'enabled = true\n[servers.ev.tools]\ndisabled = ["get-env"]\n') +
      server('fs', FILESYSTEM, 'enabled = true\n', files) +
      server('off', EVERYTHING, 'enabled = false\n'),
  };
}

test('explore returns the catalog slice; execute combines two servers and the console', async (t) => {
  const sb = sandbox(t);
  const { files, toml } = setup(sb);
  const { client } = await gateway(t, sb, toml);
  await ready(client, ['ev', 'fs']);

  const explored = await client.callTool({
    name: 'qov__explore',
    arguments: {
      code: 'const tools = Object.values(catalog).flatMap(s => s.tools); return fuzzy("echo", tools, "name").slice(0, 1).map(h => h.item);',
    },
  });
  const [echo] = JSON.parse(text(explored));
  assert.equal(echo.name, 'echo');
  assert.equal(echo.qualifiedName, 'ev__echo');
  assert.equal(typeof echo.description, 'string');
  assert.equal(echo.inputSchema.type, 'object');
  const hidden = await client.callTool({
    name: 'qov__explore',
    arguments: { code: 'return catalog.ev.tools.map(t => t.name).includes("get-env")' },
  });
  assert.equal(text(hidden), 'false', 'a tool the configuration hides is not in the catalog');

  const r = await execute(
    client,
    `const a = await callTool("ev__echo", { message: "hi" });
     const b = await callTool("fs__read_text_file", { path: ${JSON.stringify(join(files, 'a.txt'))} });
     console.log("read", b[0].text.length, "bytes");
     return { echo: a[0].text, file: b[0].text };`,
  );
  assert.notEqual(r.isError, true, text(r));
  assert.deepEqual(JSON.parse(text(r)), { logs: ['read 5 bytes'], result: { echo: 'Echo: hi', file: 'alpha' } });
});

test('callTool refusals and downstream errors reject the promise with their server and tool', async (t) => {
  const sb = sandbox(t);
  const { toml } = setup(sb);
  const { client } = await gateway(t, sb, toml);
  await ready(client, ['ev', 'fs']);
  const attempt = (call) =>
    execute(client, `try { await ${call}; return "resolved"; } catch (e) { return { message: e.message, server: e.server, tool: e.tool }; }`);
  const cases = [
    ['callTool("off__echo", { message: "x" })', { message: 'off__echo: callTool: tool not found: "off__echo"' }],
    ['callTool("ev__no_such_tool", {})', { message: 'ev__no_such_tool: callTool: tool not found: "ev__no_such_tool"' }],
    ['callTool("ev__get-env", {})', { message: 'ev__get-env: callTool: tool is disabled: "ev__get-env" is disabled and cannot be called', server: 'ev', tool: 'ev__get-env' }],
    ['callTool("ev__echo", { message: NaN })', null],
    ['callTool("fs__read_text_file", { path: "/definitely/not/here" })', null],
  ];
  for (const [call, want] of cases) {
    const got = JSON.parse(text(await attempt(call)));
    assert.notEqual(got, 'resolved', call);
    if (want) {
      assert.equal(got.message, want.message, call);
      if (want.server) assert.equal(got.server, want.server, call);
      if (want.tool) assert.equal(got.tool, want.tool, call);
    }
  }
  const nan = JSON.parse(text(await attempt('callTool("ev__echo", { message: NaN })')));
  assert.match(nan.message, /^ev__echo: /);
  assert.match(nan.message, /JSON/);
  const downstream = JSON.parse(text(await attempt('callTool("fs__read_text_file", { path: "/definitely/not/here" })')));
  assert.match(downstream.message, /^fs__read_text_file: tool returned error/);
  assert.equal(downstream.server, 'fs');
  assert.equal(downstream.tool, 'fs__read_text_file');
});

test('scripts never overlap; a client cancel ends its script', async (t) => {
  const sb = sandbox(t);
  const { toml } = setup(sb);
  const { client, log } = await gateway(t, sb, toml);
  await ready(client, ['ev', 'fs']);
  const slow =
    'const start = Date.now(); await callTool("ev__trigger-long-running-operation", { duration: 2, steps: 2 }); return [start, Date.now()];';

  // Sent together, either may take the process-wide hold first; the other waits for it,
  // so the quick one never runs while the slow one is in its call.
  const [first, second] = await Promise.all([execute(client, slow), execute(client, 'return Date.now();')]);
  assert.notEqual(first.isError, true, text(first));
  assert.notEqual(second.isError, true, text(second));
  const [slowStart, slowEnd] = value(first);
  const quick = value(second);
  assert.ok(quick <= slowStart || quick >= slowEnd, `${quick} ran inside ${slowStart}..${slowEnd}`);

  const controller = new AbortController();
  const cancelled = execute(client, 'await callTool("ev__trigger-long-running-operation", { duration: 30, steps: 3 }); return 1;', {
    signal: controller.signal,
  });
  setTimeout(() => controller.abort('enough'), 1000);
  await assert.rejects(cancelled);
  for (const start = Date.now(); !/msg="qov__execute sandbox failure" component=sandbox error="execution cancelled"/.test(log()); ) {
    assert.ok(Date.now() - start < 10000, 'the cancel reached the script');
    await new Promise((r) => setTimeout(r, 50));
  }
  // The hold is free again at once.
  const after = await execute(client, 'return 42;');
  assert.equal(value(after), 42);
});
