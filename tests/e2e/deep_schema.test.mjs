// A downstream server with tools whose schemas nest very deep: the ones qov can carry are
// listed, the one nested too deep is left out alone, with a warning.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const FIXTURE = new URL('./fixtures/deep_schema_server.mjs', import.meta.url).pathname;

test('a tool nested too deep is left out of the listing, its siblings stay', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n[servers.deep]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([FIXTURE])}\nenabled = true\n`,
  );
  const log = join(sb.root, 'qov.log');
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', log], env: sb.env, cwd: dir, stderr: 'pipe' }),
  );
  t.after(() => client.close());

  let names = [];
  for (const start = Date.now(); Date.now() - start < 30000; ) {
    const r = await client.callTool({
      name: 'qov__explore',
      arguments: { code: 'return (catalog.deep?.tools ?? []).map(t => t.name).sort()' },
    });
    names = JSON.parse(r.content[0].text);
    if (names.length > 0) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(names, ['deep', 'echo']);
  const text = readFileSync(log, 'utf8');
  assert.match(text, /level=WARN msg="tool left out of the listing" server=deep tool=deeper .*nesting too deep/);
  const r = await client.callTool({ name: 'qov__execute', arguments: { code: 'return await callTool("deep__echo", {})' } });
  assert.match(r.content[0].text, /"ok"/);
});
