// Remote servers through the built binary: server-everything in its streamable-HTTP and
// SSE modes on 127.0.0.1, and a header-echo server that shows what qov sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { QOV, sandbox } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url)
  .pathname;
const HEADER_ECHO = new URL('./fixtures/header_echo_server.mjs', import.meta.url).pathname;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a node script with PORT set; resolves once it says it listens.
function listen(t, script, args, port) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script, ...args], {
      env: { ...process.env, PORT: String(port) },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${script} did not start:\n${err}`)), 30000);
    child.stderr.on('data', (d) => {
      err += d;
      if (/(listening|running) on port/.test(err)) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    t.after(() => child.kill('SIGKILL'));
  });
}

const text = (r) => r.content[0].text;
const value = (r) => {
  const v = JSON.parse(text(r));
  return v && typeof v === 'object' && 'logs' in v ? v.result : v;
};

test('remote servers over streamable HTTP and SSE: calls, configured headers, notifications, restarts', async (t) => {
  const sb = sandbox(t);
  const [httpPort, ssePort, echoPort] = await Promise.all([freePort(), freePort(), freePort()]);
  let http = await listen(t, EVERYTHING, ['streamableHttp'], httpPort);
  await listen(t, EVERYTHING, ['sse'], ssePort);
  await listen(t, HEADER_ECHO, [], echoPort);

  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    [
      'version = 1',
      '[servers.rh]',
      `url = "http://127.0.0.1:${httpPort}/mcp"`,
      'enabled = true',
      '[servers.rs]',
      `url = "http://127.0.0.1:${ssePort}/sse"`,
      'transport = "sse"',
      'enabled = true',
      '[servers.echo]',
      `url = "http://127.0.0.1:${echoPort}/mcp"`,
      'secrets = ["TOKEN"]',
      'enabled = true',
      '[servers.echo.headers]',
      'Authorization = "Bearer $TOKEN"',
      'X-Fixed = "one"',
      '',
    ].join('\n'),
  );
  const log = join(sb.root, 'qov.log');
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({
      command: QOV,
      args: ['--log-stderr=false', '--log-file', log],
      // The secret comes from the environment fallback of the alias.
      env: { ...sb.env, ECHO__TOKEN: 's3cret' },
      cwd: dir,
      stderr: 'pipe',
    }),
  );
  t.after(() => client.close());
  const execute = (code) => client.callTool({ name: 'qov__execute', arguments: { code } });

  for (const start = Date.now(); ; ) {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return Object.keys(catalog)' } });
    if (['rh', 'rs', 'echo'].every((a) => JSON.parse(text(r)).includes(a))) break;
    assert.ok(Date.now() - start < 30000, `discovery: ${text(r)}\n${readFileSync(log, 'utf8')}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  const r = await execute(`
    const a = await callTool("rh__echo", { message: "over http" });
    const b = await callTool("rs__echo", { message: "over sse" });
    const h = await callTool("echo__headers", {});
    return { a: a[0].text, b: b[0].text, headers: JSON.parse(h[0].text) };`);
  assert.notEqual(r.isError, true, text(r));
  const got = value(r);
  assert.equal(got.a, 'Echo: over http');
  assert.equal(got.b, 'Echo: over sse');
  assert.equal(got.headers.authorization, 'Bearer s3cret');
  assert.equal(got.headers['x-fixed'], 'one');
  assert.doesNotMatch(readFileSync(log, 'utf8'), /s3cret/, 'the secret is never logged');

  // Server-initiated messages of the streamable server come over qov's standalone stream.
  const messages = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => messages.push(n.params));
  await client.setLoggingLevel('debug');
  const toggled = await execute('return await callTool("rh__toggle-simulated-logging", {});');
  assert.notEqual(toggled.isError, true, text(toggled));
  for (const start = Date.now(); !messages.some((m) => m.logger && m.logger.startsWith('rh')); ) {
    assert.ok(Date.now() - start < 20000, `no log message from rh: ${JSON.stringify(messages)}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  // The streamable server restarts on its port: calls reach the new one.
  http.kill('SIGKILL');
  http = await listen(t, EVERYTHING, ['streamableHttp'], httpPort);
  for (const start = Date.now(); ; ) {
    const again = await execute('return (await callTool("rh__echo", { message: "again" }))[0].text;');
    if (again.isError !== true && value(again) === 'Echo: again') break;
    assert.ok(Date.now() - start < 30000, `rh never came back: ${text(again)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
});
