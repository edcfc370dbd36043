// The management tools that act on a configured server, with the built binary and the
// npm reference server behind it: its status, its stderr, a restart and a disable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;
// Writes a line to stderr, then runs the reference server.
const NOISY = `process.stderr.write("noisy server says hello\\n"); await import(${JSON.stringify(EVERYTHING)});`;

const text = (r) => r.content[0].text;
const call = (client, name, args) => client.callTool({ name, arguments: args });

async function until(fn, what, ms = 30000) {
  for (const start = Date.now(); ; ) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a configured server: its status, its stderr, a restart, a changed environment, a disable', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  const script = join(sb.root, 'noisy.mjs');
  writeFileSync(script, NOISY);
  const configPath = join(dir, '.qov', 'config.toml');
  writeFileSync(configPath, `version = 1\n[servers.ev]\ncommand = "${process.execPath}"\nargs = [${JSON.stringify(script)}]\nenabled = true\n`);

  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')], env: sb.env, cwd: dir, stderr: 'pipe' }),
  );
  t.after(() => client.close());
  await until(async () => JSON.parse(text(await call(client, 'qov__explore', { code: 'return Object.keys(catalog)' }))).includes('ev'), 'ev to be listed');

  const summary = await call(client, 'qov__status', {});
  assert.match(text(summary), /^ev: running\n/m);
  assert.deepEqual(summary._meta.qov_servers.map((s) => [s.alias, s.state]), [['ev', 'running'], ['ui_builder', 'running']]);
  const detail = await call(client, 'qov__status', { server: 'ev' });
  assert.match(text(detail), /^ev: running\n/);
  assert.match(text(detail), /\nConfiguration:\n {2}command: /);

  const logs = await call(client, 'qov__server_logs', { server: 'ev', lines: 50 });
  assert.notEqual(logs.isError, true, text(logs));
  assert.match(text(logs), /^noisy server says hello$/m);
  assert.equal((await call(client, 'qov__server_logs', { server: 'nobody' })).isError, true);

  const restarted = await call(client, 'qov__restart_server', { name: 'ev' });
  assert.equal(text(restarted), 'Restarted ev. Server is running.');
  assert.equal(restarted._meta.qov_state, 'running');
  const twice = await call(client, 'qov__server_logs', { server: 'ev', lines: 100 });
  assert.equal(text(twice).match(/noisy server says hello/g).length, 2, 'the second start wrote to the same capture');

  // A changed environment restarts the server onto it.
  const configured = await call(client, 'qov__configure_server', { name: 'ev', env: { GREETING: 'hi' } });
  assert.notEqual(configured.isError, true, text(configured));
  assert.match(text(configured), /^Configured ev\. Check qov__status/);
  assert.match(readFileSync(configPath, 'utf8'), /GREETING = "hi"/);
  await until(async () => {
    const r = await call(client, 'qov__execute', { code: 'const e = await callTool("ev__get-env", {}); return JSON.parse(e[0].text).GREETING ?? null;' });
    return text(r) === '"hi"';
  }, 'the restarted server to see the new environment');
  const thrice = await call(client, 'qov__server_logs', { server: 'ev', lines: 100 });
  assert.ok(text(thrice).match(/noisy server says hello/g).length >= 3, 'the change restarted the server');

  const stoppedDetail = await call(client, 'qov__status', { server: 'ev' });
  assert.match(text(stoppedDetail), /\nRecent transitions:\n(.*\n){3}/, 'the restart left its transitions');

  const disabled = await call(client, 'qov__disable_server', { name: 'ev' });
  // The wait ends at the first of stopped and disabled: on a busy machine the stop of the
  // running instance can be seen before the disabled state that follows it.
  assert.match(text(disabled), /^Disabled ev\. Server stopped(: [a-z_]+\.| and configuration retained\.)$/);
  await until(async () => /^ev: disabled/m.test(text(await call(client, 'qov__status', {}))),
    'the server to read as disabled');
  assert.match(readFileSync(configPath, 'utf8'), /enabled = false/);
  assert.match(readFileSync(configPath, 'utf8'), /noisy\.mjs/, 'the configuration stays');
  const again = await call(client, 'qov__disable_server', { name: 'ev' });
  assert.equal(text(again), 'ev is already disabled.');
  const refused = await call(client, 'qov__restart_server', { name: 'ev' });
  assert.equal(refused.isError, true);
  assert.equal(text(refused), 'server "ev" is disabled \u2014 enable it first with qov__enable_server');
});

test('added servers: a stdio server runs; a remote bearer token stays out of the file, the status and the log', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  const configPath = join(dir, '.qov', 'config.toml');
  writeFileSync(configPath, 'version = 1\n');
  const log = join(sb.root, 'qov.log');
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-level', 'debug', '--log-stderr=false', '--log-file', log], env: sb.env, cwd: dir, stderr: 'pipe' }),
  );
  t.after(() => client.close());

  const added = await call(client, 'qov__add_server', { alias: 'ev', command: process.execPath, args: [EVERYTHING], env: { LOG_LEVEL: 'info' } });
  assert.notEqual(added.isError, true, text(added));
  assert.match(text(added), /^Added ev\. Server is (running with \d+ enabled tools|still starting)/);
  await until(async () => /^ev: running\n/m.test(text(await call(client, 'qov__status', {}))), 'ev to run');
  assert.match(readFileSync(configPath, 'utf8'), /\[servers\.ev\]/);

  const token = 'sk-e2e-bearer-0123456789';
  // Nothing listens on this port: the server stops, which is all the test needs.
  const remote = await call(client, 'qov__add_server', {
    alias: 'remote',
    json_config: { url: 'http://127.0.0.1:9/mcp', headers: { Authorization: `Bearer ${token}` } },
  });
  assert.notEqual(remote.isError, true, text(remote));
  const file = readFileSync(configPath, 'utf8');
  assert.doesNotMatch(file, new RegExp(token));
  assert.match(file, /Authorization = "\$\{AUTHORIZATION\}"/);
  for (const args of [{}, { server: 'remote' }]) {
    const status = await call(client, 'qov__status', args);
    assert.doesNotMatch(text(status) + JSON.stringify(status._meta), new RegExp(token), JSON.stringify(args));
  }
  assert.doesNotMatch(text(remote) + JSON.stringify(remote._meta), new RegExp(token));
  assert.doesNotMatch(readFileSync(log, 'utf8'), new RegExp(token));
});
