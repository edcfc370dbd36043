// The web server's server API and view mode with the built binary: a custom server is
// added, starts, is changed, disabled, enabled, restarted and deleted over HTTP, with the
// API's status codes; `qov view` prints its URL once discovery is done and opens it with
// the desktop opener (a stand-in xdg-open on PATH).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov } from './helpers.mjs';

const FIXTURE = new URL('./fixtures/marker_server.mjs', import.meta.url).pathname;

async function until(what, fn, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function lines(path) {
  return existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter(Boolean) : [];
}

test('server API end to end in view mode', async (t) => {
  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  const bin = join(sb.root, 'bin');
  mkdirSync(proj);
  mkdirSync(bin);
  const opened = join(sb.root, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const log = join(sb.root, 'marker.log');

  const qov = startQov(['view', '--working-directory', proj], {
    env: { ...sb.env, PATH: `${bin}:${sb.env.PATH}` },
  });
  t.after(() => qov.child.kill('SIGKILL'));
  const stderr = await qov.waitFor(/^http:\/\/localhost:\d+$/m);
  const url = stderr.match(/^(http:\/\/localhost:\d+)$/m)[1];
  // The URL comes once, after discovery, and the opener gets it alone.
  assert.ok(stderr.indexOf('shared discovery complete') < stderr.indexOf(url + '\n'));
  assert.deepEqual(await until('the opener', () => lines(opened).length && lines(opened)), [url]);

  const api = async (method, path, body, headers = { 'X-QOV-Request': '1' }) => {
    const res = await fetch(url + path, {
      method,
      headers: { 'Content-Type': 'application/json', ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const json = (res.headers.get('content-type') || '').startsWith('application/json');
    return { status: res.status, body: text ? (json ? JSON.parse(text) : text) : undefined };
  };
  const starts = () => lines(log).filter((l) => l.startsWith('start '));
  const running = () => {
    const l = lines(log);
    return l.length > 0 && l[l.length - 1].startsWith('start ');
  };
  const stoppedAll = () => {
    const l = lines(log);
    return l.length > 0 && l[l.length - 1].startsWith('stop ');
  };

  // A state-changing request without the marker header is refused.
  assert.equal((await api('POST', '/api/servers', { alias: 'mark' }, {})).status, 403);

  let r = await api('POST', '/api/servers', { alias: 'mark', command: process.execPath, args: [FIXTURE, log] });
  assert.deepEqual(r, { status: 201, body: { alias: 'mark', state: 'starting' } });
  await until('the server to start', () => starts().length === 1);
  assert.equal((await api('POST', '/api/servers', { alias: 'mark', command: 'x' })).status, 409);

  r = await api('GET', '/api/servers/mark');
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, { alias: 'mark', enabled: true, command: process.execPath, env: {}, args: [FIXTURE, log] });

  // The dashboards' MCP endpoint lists the new server's tool once it is registered.
  const mcp = (method, params) =>
    fetch(url + '/api/mcp', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'X-QOV-Request': '1' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    }).then((res) => res.json());
  const tool = await until('the tool on the dashboard surface', async () => {
    const listed = await mcp('tools/list', {});
    return listed.result.tools.find((x) => x.name.endsWith('whoami'));
  });
  const called = await mcp('tools/call', { name: tool.name, arguments: {} });
  const pid = starts()[0].split(' ')[1];
  assert.equal(called.result.content[0].text, pid);

  r = await api('PATCH', '/api/servers/mark', { args: [FIXTURE, log, 'v2'] });
  assert.equal(r.status, 200);
  assert.deepEqual(r.body.args, [FIXTURE, log, 'v2']);
  await until('the changed server to start', () => starts().some((l) => l.endsWith(' v2')) && running());

  // A tools override goes through the same checks as qov__configure_server's; a version
  // re-pin only applies to a catalog server.
  r = await api('PATCH', '/api/servers/mark', { tools: { disabled: ['whoami'] } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.match(readFileSync(join(proj, '.qov', 'config.toml'), 'utf8'), /disabled = \["whoami"\]/);
  r = await api('PATCH', '/api/servers/mark', { tools: { default: 'sometimes' } });
  assert.equal(r.status, 422);
  assert.match(r.body.error, /tools\.default must be "enabled" or "disabled", got "sometimes"/);
  r = await api('PATCH', '/api/servers/mark', { tools: { enabled: ['a'], disabled: ['a'] } });
  assert.equal(r.status, 422);
  assert.match(r.body.error, /tool appears in multiple override lists: "a"/);
  r = await api('PATCH', '/api/servers/mark', { version: '1.0.0' });
  assert.equal(r.status, 422, JSON.stringify(r.body));
  assert.match(r.body.error, /version applies only to registry-sourced servers: "mark"/);
  r = await api('PATCH', '/api/servers/mark', { tools: null });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.doesNotMatch(readFileSync(join(proj, '.qov', 'config.toml'), 'utf8'), /whoami/);

  assert.deepEqual(await api('POST', '/api/servers/mark/disable'), {
    status: 202,
    body: { alias: 'mark', state: 'disabled' },
  });
  await until('the server to stop', stoppedAll);
  assert.equal((await api('GET', '/api/servers/mark')).body.enabled, false);

  const before = starts().length;
  assert.deepEqual(await api('POST', '/api/servers/mark/enable'), {
    status: 202,
    body: { alias: 'mark', state: 'starting' },
  });
  await until('the server to start again', () => starts().length === before + 1 && running());

  assert.deepEqual(await api('POST', '/api/servers/mark/restart'), {
    status: 202,
    body: { alias: 'mark', state: 'restarting' },
  });
  await until('the restart', () => starts().length === before + 2 && running());

  assert.deepEqual(await api('DELETE', '/api/servers/mark'), { status: 204, body: undefined });
  await until('the deleted server to stop', stoppedAll);
  assert.deepEqual(await api('GET', '/api/servers/mark'), { status: 404, body: { error: 'server not found' } });
  assert.equal((await api('DELETE', '/api/servers/mark')).status, 404);
  assert.equal((await api('POST', '/api/servers/mark/enable')).status, 404);
  assert.equal((await api('DELETE', '/api/servers/ui_builder')).status, 409);

  qov.child.kill('SIGTERM');
  const exit = await qov.exited;
  assert.equal(exit.code, 0);
  // Printed once only.
  assert.equal(exit.stderr.split('\n').filter((l) => l === url).length, 1);
});
