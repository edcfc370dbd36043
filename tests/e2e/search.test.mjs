// qov__search_catalog with the built binary against a registry served on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';
import { registryFixture } from './peers.mjs';

const official = { 'io.modelcontextprotocol.registry/official': { status: 'active', isLatest: true, updatedAt: '2026-01-01T00:00:00Z' } };
const npm = (identifier, extra = {}) => ({ registryType: 'npm', identifier, version: '1.0.0', transport: { type: 'stdio' }, ...extra });
const records = [
  {
    server: {
      name: 'io.example/weather',
      title: 'Weather',
      version: '1.0.0',
      description: 'Forecasts for any city',
      packages: [npm('weather-mcp', { environmentVariables: [{ name: 'WEATHER_KEY', isRequired: true, isSecret: true }] })],
    },
    _meta: official,
  },
  {
    server: {
      name: 'io.example/future',
      version: '1.0.0',
      description: 'Needs a newer gateway',
      packages: [npm('future-mcp')],
      _meta: { 'com.brimvale.qov/min-version': '2999.1' },
    },
    _meta: official,
  },
];

test('the catalog is searched, with inputs, the newer-program marker and configured servers', async (t) => {
  const sb = sandbox(t);
  const registry = await registryFixture(t, records);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n\n[[registries]]\nurl = "${registry.url}"\ntype = "mcp-registry"\n\n[servers.weather]\nsource = "io.example/weather"\nenabled = false\n`,
  );
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')], env: sb.env, cwd: dir, stderr: 'pipe' }),
  );
  t.after(() => client.close());

  const all = await client.callTool({ name: 'qov__search_catalog', arguments: {} });
  assert.notEqual(all.isError, true, all.content[0].text);
  const text = all.content[0].text;
  assert.match(text, /^Found 2 server\(s\):\n\n/);
  assert.match(text, /^- io\.example\/weather \(Weather\): Forecasts for any city\n {2}runtime: Node\.js package; inputs: WEATHER_KEY \(env, required, secret\)\n/m);
  assert.match(text, /^- io\.example\/future: Needs a newer gateway \(requires QOV 2999\.1\)\n/m);
  const hits = Object.fromEntries(all._meta.qov_search_results.map((h) => [h.source, [h.registry_url, h.enabled]]));
  assert.deepEqual(hits, { 'io.example/weather': [registry.url, true], 'io.example/future': [registry.url, false] }, 'a disabled entry still counts as configured');

  const one = await client.callTool({ name: 'qov__search_catalog', arguments: { query: 'forecast', refresh: true } });
  assert.match(one.content[0].text, /^Found 1 server\(s\):\n\n- io\.example\/weather /);
  const none = await client.callTool({ name: 'qov__search_catalog', arguments: { query: 'zzz-nothing' } });
  assert.equal(none.content[0].text, 'No servers found matching the query.');
});
