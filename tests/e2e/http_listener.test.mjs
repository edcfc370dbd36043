// The web server's listener and connections with the built binary: two processes of
// one project never share a port, a connection of another local user is closed at once
// and cannot hold the server up, and a dashboard's tool call through /api/mcp ends when
// its HTTP connection does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, dashboardPort, sandbox, startQov, until } from './helpers.mjs';

const MARKER = new URL('./fixtures/marker_server.mjs', import.meta.url).pathname;
const SLOW = new URL('./fixtures/slow_server.mjs', import.meta.url).pathname;

// One request on a connection of its own (no pooling), so that each one is a fresh
// accept of whichever socket listens on the port.
function fresh(port, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: '127.0.0.1', port, path, method, agent: false, headers: { Connection: 'close', ...headers } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function lines(path) {
  return existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter(Boolean) : [];
}

// A qov in view mode for `proj` whose global configuration holds one marker server under
// `alias`; resolves to its port once it has printed its URL.
async function viewWith(t, sb, proj, alias, name) {
  const config = join(sb.root, `config-${name}`);
  mkdirSync(join(config, 'qov'), { recursive: true });
  writeFileSync(
    join(config, 'qov', 'config.toml'),
    [
      'version = 1',
      `[servers.${alias}]`,
      `command = "${process.execPath}"`,
      `args = ["${MARKER}", "${join(sb.root, `${alias}.log`)}"]`,
      'enabled = true',
      '',
    ].join('\n'),
  );
  const bin = join(sb.root, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const qov = startQov(['view', '--working-directory', proj], {
    env: { ...sb.env, XDG_CONFIG_HOME: config, PATH: `${bin}:${sb.env.PATH}` },
  });
  t.after(() => qov.child.kill('SIGKILL'));
  const stderr = await qov.waitFor(/^http:\/\/localhost:\d+$/m, 30000);
  return { qov, port: Number(stderr.match(/^http:\/\/localhost:(\d+)$/m)[1]) };
}

// Whether a listener could open `port` on 127.0.0.1 right now.
function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

test('two processes of one project listen on two ports, each answering for itself', async (t) => {
  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  mkdirSync(proj);
  // The project's port lies in the range the system also hands out to outgoing
  // connections: another program may hold it, and then the first process falls back too.
  const free = await portIsFree(dashboardPort(proj));
  const a = await viewWith(t, sb, proj, 'alpha', 'a');
  const b = await viewWith(t, sb, proj, 'beta', 'b');
  // The first has the project's port; the second could not share it and took another.
  if (free) assert.equal(a.port, dashboardPort(proj));
  else t.diagnostic(`port ${dashboardPort(proj)} was taken before the test`);
  assert.notEqual(b.port, a.port);
  const servers = async (port) => Object.keys(JSON.parse((await fresh(port, '/api/health')).text).servers);
  await until('alpha in the first', async () => (await servers(a.port)).includes('alpha'));
  await until('beta in the second', async () => (await servers(b.port)).includes('beta'));
  // Every fresh connection to a port reaches that port's own process.
  for (let i = 0; i < 20; i++) {
    const [sa, sbb] = await Promise.all([servers(a.port), servers(b.port)]);
    assert.ok(sa.includes('alpha') && !sa.includes('beta'), `first: ${sa}`);
    assert.ok(sbb.includes('beta') && !sbb.includes('alpha'), `second: ${sbb}`);
  }
});

// Opens `count` connections to the port as the user nobody, each with half a head, and
// reports how many the server had closed a moment later; holds them until killed.
const HOLDER = `
const net = require('node:net');
const [port, count] = process.argv.slice(1).map(Number);
const socks = [];
let closed = 0;
for (let i = 0; i < count; i++) {
  const s = net.connect(port, '127.0.0.1', () => s.write('GET /api/health HTTP/1.1\\r\\nX-Slow: 1\\r\\n'));
  s.on('close', () => closed++);
  s.on('error', () => {});
  socks.push(s);
}
setTimeout(() => console.log('closed ' + closed), 1000);
setInterval(() => {}, 1000);
`;

test('connections of another user are closed at accept and hold nothing', { skip: process.getuid() !== 0 && 'needs root' }, async (t) => {
  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  mkdirSync(proj);
  const { qov, port } = await viewWith(t, sb, proj, 'alpha', 'a');
  const holder = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', HOLDER, String(port), '40'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => holder.kill('SIGKILL'));
  let out = '';
  holder.stdout.on('data', (d) => (out += d));
  await until('the holder to report', async () => out.includes('closed'), 10000);
  assert.match(out, /closed 40/);
  // With the other user's process still there, every request of ours answers at once.
  for (let i = 0; i < 20; i++) {
    const start = Date.now();
    const r = await fresh(port, '/api/health');
    assert.equal(r.status, 200);
    assert.ok(Date.now() - start < 1000, `took ${Date.now() - start} ms`);
  }
  await until('the refusal in the log', async () => /connection from another user refused/.test(qov.stderr), 5000);
});

test('closing the connection of a dashboard tool call cancels it downstream', async (t) => {
  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  mkdirSync(join(proj, '.qov'), { recursive: true });
  const log = join(sb.root, 'slow.log');
  writeFileSync(
    join(proj, '.qov', 'config.toml'),
    ['version = 1', '[servers.slow]', `command = "${process.execPath}"`, `args = ["${SLOW}", "${log}"]`, 'enabled = true', ''].join('\n'),
  );
  // A client on stdio too: its code-mode script takes the process-wide hold, which waits
  // for every other hold, the dashboard call's shared one included.
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')], env: sb.env, cwd: proj, stderr: 'pipe' }),
  );
  t.after(() => client.close());
  const port = dashboardPort(proj);
  await until('slow discovered', async () => JSON.parse((await fresh(port, '/api/health')).text).servers.slow?.discovery === 'discovered');
  await until('slow on the dashboard surface', async () => {
    const r = await fresh(port, '/api/mcp', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'X-QOV-Request': '1' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
    });
    return r.text.includes('slow__sleep');
  });

  // A call that would take 30 s, on a connection that is closed once it runs.
  const body = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'slow__sleep', arguments: { ms: 30000 } } });
  const req = request({
    host: '127.0.0.1',
    port,
    path: '/api/mcp',
    method: 'POST',
    agent: false,
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'X-QOV-Request': '1',
      'Content-Length': Buffer.byteLength(body),
    },
  });
  req.on('error', () => {});
  req.end(body);
  await until('the call downstream', async () => lines(log).some((l) => l.startsWith('call ')), 10000);
  let executed = null;
  const script = client
    .callTool({ name: 'qov__execute', arguments: { code: 'return await callTool("slow__sleep", { ms: 10 })' } }, undefined, { timeout: 60000 })
    .then((r) => (executed = r));
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(executed, null, 'the script waits behind the dashboard call');
  const started = Date.now();
  req.destroy();
  // The downstream server is told, and the hold goes: the script runs, long before the
  // 30 s of the first call are up.
  await until('notifications/cancelled downstream', async () => lines(log).some((l) => l.startsWith('cancelled ')), 10000);
  await script;
  assert.match(executed.content[0].text, /slept 10/);
  assert.ok(Date.now() - started < 10000, `took ${Date.now() - started} ms`);
});
