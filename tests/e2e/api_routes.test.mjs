// The web API's health, capability, secret, catalog and resource routes with the built
// binary, the everything server, a byte-range fixture server and a registry on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov } from './helpers.mjs';
import { registryFixture } from './peers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url)
  .pathname;
const RANGES = new URL('./fixtures/range_server.mjs', import.meta.url).pathname;

const meta = (isLatest) => ({
  'io.modelcontextprotocol.registry/official': { status: 'active', isLatest, updatedAt: '2026-01-01T00:00:00Z' },
});
const weather = (version, isLatest) => ({
  server: {
    name: 'io.example/weather',
    title: 'Weather',
    version,
    description: 'Forecasts for any city',
    packages: [{ registryType: 'npm', identifier: 'weather-mcp', version, transport: { type: 'stdio' } }],
  },
  _meta: meta(isLatest),
});

async function until(what, fn, ms = 30000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('health, capabilities, secrets, catalog and resources over the JSON API', async (t) => {
  const sb = sandbox(t);
  const registry = await registryFixture(t, [weather('1.0.0', false), weather('1.1.0', true)]);
  const proj = join(sb.root, 'proj');
  const bin = join(sb.root, 'bin');
  mkdirSync(join(proj, '.qov'), { recursive: true });
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const ev = join(sb.root, 'everything.js');
  symlinkSync(EVERYTHING, ev);
  const configPath = join(proj, '.qov', 'config.toml');
  writeFileSync(
    configPath,
    [
      'version = 1',
      '[[registries]]',
      `url = "${registry.url}"`,
      'type = "mcp-registry"',
      '[servers.ev]',
      `command = "${process.execPath}"`,
      `args = ["${ev}"]`,
      'enabled = true',
      '[servers.ranges]',
      `command = "${process.execPath}"`,
      `args = ["${RANGES}"]`,
      'enabled = true',
      '[servers.weather]',
      'source = "io.example/weather"',
      'version = "1.0.0"',
      'enabled = false',
      '',
    ].join('\n'),
  );
  const logFile = join(sb.root, 'qov.log');
  // No session bus: the secrets go to the protected file.
  const qov = startQov(['view', '--working-directory', proj, '--log-file', logFile, '--log-level', 'debug'], {
    env: { ...sb.env, PATH: `${bin}:${sb.env.PATH}` },
  });
  t.after(() => qov.child.kill('SIGKILL'));
  const url = (await qov.waitFor(/^http:\/\/localhost:\d+$/m, 30000)).match(/^(http:\/\/localhost:\d+)$/m)[1];

  const call = async (method, path, { body, headers = {} } = {}) => {
    const res = await fetch(url + path, {
      method,
      headers: { 'X-QOV-Request': '1', ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const raw = Buffer.from(await res.arrayBuffer());
    const json = (res.headers.get('content-type') || '').startsWith('application/json') && raw.length > 0;
    return { status: res.status, headers: res.headers, raw, body: json ? JSON.parse(raw.toString()) : raw.toString() };
  };

  // Health: the overview shows every server; the per-server history pages from the newest end.
  const overview = await until('both servers running', async () => {
    const r = await call('GET', '/api/health');
    const s = r.body.servers;
    return s.ev?.state === 'running' && s.ranges?.state === 'running' && s.ev.discovery === 'discovered' && s.weather ? r.body : null;
  });
  assert.equal(overview.admission_held_since, undefined);
  assert.equal(overview.servers.weather.state, 'disabled');
  assert.equal(overview.servers.weather.source, 'io.example/weather');
  assert.equal(overview.servers.ev.source, undefined);
  assert.ok(!('update_available' in overview.servers.ev));
  const weatherHealth = await until('the catalog to load', async () => {
    const r = await call('GET', '/api/health/weather');
    return r.body.update_available ? r.body : null;
  });
  assert.equal(weatherHealth.update_available, '1.1.0');
  assert.equal(weatherHealth.current_version, '1.0.0');

  const full = (await call('GET', '/api/health/ev')).body;
  assert.ok(full.transitions.length >= 2, JSON.stringify(full));
  assert.equal(full.has_more, false);
  assert.match(full.transitions[0].at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(full.transitions[0].to_state, 'running');
  const page1 = (await call('GET', '/api/health/ev?limit=1')).body;
  assert.deepEqual(page1.transitions, full.transitions.slice(0, 1));
  assert.equal(page1.has_more, true);
  assert.equal(page1.next_cursor, 1);
  const page2 = (await call('GET', `/api/health/ev?limit=50&cursor=${page1.next_cursor}`)).body;
  assert.deepEqual(page2.transitions, full.transitions.slice(1));
  assert.equal(page2.has_more, false);
  assert.ok(!('next_cursor' in page2));
  assert.deepEqual(await call('GET', '/api/health/nobody').then((r) => [r.status, r.body]), [404, { error: 'server not found' }]);
  const logs = await call('GET', '/api/servers/ev/logs?lines=5');
  assert.equal(logs.status, 200);
  assert.ok(Array.isArray(logs.body.lines) && logs.body.lines.length <= 5);

  // Capabilities under the server's own names.
  const caps = (await call('GET', '/api/servers/ev/capabilities')).body;
  assert.deepEqual(Object.keys(caps), ['prompts', 'resource_templates', 'resources', 'tools']);
  assert.ok(caps.tools.includes('echo'), JSON.stringify(caps.tools));
  assert.ok(caps.resource_templates.includes('demo://resource/dynamic/text/{resourceId}'), JSON.stringify(caps));
  assert.deepEqual(caps.tools, [...caps.tools].sort());
  assert.deepEqual((await call('GET', '/api/servers/weather/capabilities')).body, {
    prompts: [],
    resource_templates: [],
    resources: [],
    tools: [],
  });
  assert.equal((await call('GET', '/api/servers/nobody/capabilities')).status, 404);

  // Resources of the everything server: text, blob, the range variable and its errors.
  const res = (alias, query, opts) => call(opts?.method || 'GET', `/api/servers/${alias}/resources?${query}`, opts);
  let r = await res('ev', 'uri=' + encodeURIComponent('demo://resource/dynamic/text/3'));
  assert.equal(r.status, 200);
  assert.match(r.body, /^Resource 3: This is a plaintext resource/);
  assert.equal(r.headers.get('content-type'), 'text/plain');
  assert.equal(r.headers.get('accept-ranges'), 'none');
  assert.equal(r.headers.get('cache-control'), 'no-store');
  assert.match(r.headers.get('content-security-policy'), /sandbox/);
  assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  r = await res('ev', 'uri=' + encodeURIComponent('demo://resource/dynamic/blob/2'));
  assert.equal(r.status, 200);
  assert.match(r.body, /^Resource 2: This is a base64 blob/);
  const template = 'uri=' + encodeURIComponent('demo://resource/dynamic/text/{resourceId}') + '&byte_range_param=resourceId';
  // The range set reaches the everything server verbatim in the variable (its template
  // takes only whole numbers, so it refuses the read).
  r = await res('ev', template, { headers: { Range: 'bytes=0-5' } });
  assert.equal(r.status, 502, r.body);
  assert.match(r.body.error, /^downstream error: .*Unknown resource: demo:\/\/resource\/dynamic\/text\/0-5/);
  r = await res('ev', 'uri=' + encodeURIComponent('demo://x/{id}') + '&byte_range_param=size');
  assert.deepEqual([r.status, r.body], [400, { error: 'byte_range_param "size" names no variable in uri' }]);
  assert.deepEqual(await res('ev', 'uri=').then((x) => [x.status, x.body]), [400, { error: 'missing or empty uri parameter' }]);
  r = await res('ev', 'uri=x', { method: 'PUT' });
  assert.deepEqual([r.status, r.headers.get('allow'), r.body], [405, 'GET, HEAD', { error: 'method not allowed' }]);
  assert.deepEqual(await res('nobody', 'uri=x').then((x) => [x.status, x.body]), [404, { error: 'server not found' }]);

  // Byte ranges through a server that answers them: one range, several, none satisfiable.
  const log = 'uri=' + encodeURIComponent('log://app{range}') + '&byte_range_param=range';
  r = await res('ranges', log, { headers: { Range: 'bytes=100-109' } });
  assert.equal(r.status, 206);
  assert.equal(r.body, 'line 0010\n');
  assert.equal(r.headers.get('content-range'), 'bytes 100-109/1000');
  assert.equal(r.headers.get('accept-ranges'), 'bytes');
  assert.equal(r.headers.get('content-length'), '10');
  r = await res('ranges', log, { headers: { Range: 'bytes=0-9,20-29' } });
  assert.equal(r.status, 206);
  const type = r.headers.get('content-type');
  const boundary = /^multipart\/mixed; boundary=(.+)$/.exec(type)?.[1];
  assert.ok(boundary, type);
  const parts = r.body.split(`--${boundary}`).slice(1, -1).map((p) => p.replace(/^\r\n/, '').replace(/\r\n$/, ''));
  assert.deepEqual(parts, [
    'Content-ID: log://app0-9\r\nContent-Type: text/plain\r\n\r\nline 0000\n',
    'Content-ID: log://app20-29\r\nContent-Type: text/plain\r\n\r\nline 0002\n',
  ]);
  assert.ok(r.body.endsWith(`--${boundary}--\r\n`));
  r = await res('ranges', log, { headers: { Range: 'bytes=5000-5100' } });
  assert.equal(r.status, 416);
  assert.equal(r.headers.get('content-range'), 'bytes */1000');
  assert.equal(r.raw.length, 0);
  r = await res('ranges', log, { method: 'HEAD' });
  assert.equal(r.status, 206);
  assert.equal(r.headers.get('content-range'), 'bytes 0-0/1000');
  assert.equal(r.raw.length, 0);

  // Secrets: stored in the file, listed without their value, deleted; never in the
  // configuration or the log.
  const SECRET = 'sekrit-value-9f3a1c';
  const backend = (await call('GET', '/api/secrets/backend')).body;
  assert.equal(backend.backend, 'file');
  const secretsFile = join(sb.dataDir, 'secrets.toml');
  assert.equal(backend.path, secretsFile);
  assert.equal((await call('POST', '/api/secrets', { body: { server: 'ev', key: 'API_TOKEN', value: SECRET } })).status, 204);
  assert.ok(readFileSync(secretsFile, 'utf8').includes(SECRET));
  r = await call('GET', '/api/servers/ev/secrets?keys=API_TOKEN');
  assert.deepEqual(r.body, { secrets: [{ key: 'API_TOKEN', stored: true, source: 'file' }] });
  assert.ok(!r.raw.toString().includes(SECRET));
  assert.deepEqual(
    await call('POST', '/api/secrets', { body: { server: 'nobody', key: 'K', value: 'v' } }).then((x) => [x.status, x.body]),
    [404, { error: 'server "nobody" not found; create the server before storing its secrets' }],
  );
  assert.deepEqual(
    await call('POST', '/api/secrets', { body: { server: 'ev', key: 'K', value: '' } }).then((x) => [x.status, x.body]),
    [422, { error: 'value is required' }],
  );
  // A secret route without the marker header is refused before it reads the body.
  assert.equal((await call('POST', '/api/secrets', { body: { server: 'ev', key: 'K', value: 'v' }, headers: { 'X-QOV-Request': '' } })).status, 403);
  r = await call('DELETE', '/api/servers/ev/secrets', { body: { path: { kind: 'secret', name: 'API_TOKEN' } } });
  assert.equal(r.status, 204, JSON.stringify(r.body));
  assert.ok(!readFileSync(secretsFile, 'utf8').includes(SECRET));
  assert.deepEqual((await call('GET', '/api/servers/ev/secrets?keys=API_TOKEN')).body, {
    secrets: [{ key: 'API_TOKEN', stored: false, source: null }],
  });
  assert.deepEqual(
    await call('DELETE', '/api/servers/ev/secrets', { body: {} }).then((x) => [x.status, x.body]),
    [422, { error: 'path is required' }],
  );

  // Catalog: search, one entry with its instances, status, refresh.
  r = await call('GET', '/api/catalog');
  assert.equal(r.status, 200);
  assert.deepEqual(r.body.registries, [registry.url]);
  assert.deepEqual(r.body.results.map((x) => [x.source, x.version, x.registry_url, x.compatible]), [
    ['io.example/weather', '1.1.0', registry.url, true],
  ]);
  assert.equal(r.body.has_more, false);
  assert.match(r.body.last_refreshed, /^\d{4}-\d\d-\d\dT/);
  assert.deepEqual((await call('GET', '/api/catalog?q=forecast&limit=0')).body.has_more, true);
  assert.deepEqual((await call('GET', '/api/catalog?q=zzz')).body.results, []);
  r = await call('GET', '/api/catalog?registry=' + encodeURIComponent(registry.url + '/'));
  assert.deepEqual([r.status, r.body], [422, { error: `unknown registry: ${registry.url}/` }]);
  r = await call('GET', '/api/catalog/io.example/weather');
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(r.body.version, '1.1.0');
  assert.deepEqual(r.body.resolved_package, { type: 'npm', identifier: 'weather-mcp' });
  assert.deepEqual(r.body.instances, [{ alias: 'weather' }]);
  assert.equal((await call('GET', '/api/catalog/io.example/none')).status, 404);
  r = await call('GET', '/api/catalog/status');
  assert.deepEqual(r.body.registries.map((x) => [x.url, x.builtin, x.reachable, x.serving_stale, x.last_error]), [
    [registry.url, false, true, false, null],
  ]);
  assert.match(r.body.registries[0].last_successful_fetch, /^\d{4}-\d\d-\d\dT/);
  assert.equal((await call('POST', '/api/catalog/refresh')).status, 204);
  assert.equal((await call('POST', '/api/catalog/status')).status, 405);

  // The secret value reached neither the configuration nor the log.
  assert.ok(!readFileSync(configPath, 'utf8').includes(SECRET));
  assert.ok(existsSync(logFile));
  assert.ok(!readFileSync(logFile, 'utf8').includes(SECRET));
  assert.ok(!qov.stderr.includes(SECRET));
});
