// Code mode right after start-up: a client that initializes and at once calls a tool of
// a server that is enabled but still starting gets the tool's answer, not "tool not
// found" (the initialize answer waits for discovery only briefly).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const SLOW = new URL('./fixtures/slow_start_server.mjs', import.meta.url).pathname;

test('a callTool during start-up discovery waits for its server', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n[servers.slow]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([SLOW, '2000'])}\nenabled = true\n`,
  );
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log'), '--log-level', 'debug'], env: sb.env, cwd: dir }));
  t.after(() => client.close());

  const r = await client.callTool({
    name: 'qov__execute',
    arguments: { code: 'const r = await callTool("slow__ping", {}); return { text: r[0].text };' },
  });
  assert.notEqual(r.isError, true, r.content[0].text + '\n' + readFileSync(join(sb.root, 'qov.log'), 'utf8'));
  assert.deepEqual(JSON.parse(r.content[0].text), { text: 'pong' });

  // A name no enabled server owns is still answered as not found.
  const missing = await client.callTool({
    name: 'qov__execute',
    arguments: {
      code: 'try { await callTool("nobody__x", {}); return { message: "resolved" }; } catch (e) { return { message: e.message }; }',
    },
  });
  assert.deepEqual(JSON.parse(missing.content[0].text), { message: 'nobody__x: callTool: tool not found: "nobody__x"' });
});
