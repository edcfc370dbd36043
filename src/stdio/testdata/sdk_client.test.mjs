// The TypeScript SDK's client drives the stdio surface (the start-up service serving
// the stdio server on the test binary's standard input and output).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const server = process.env.STDIO_SDK_SERVER;
assert.ok(server, 'STDIO_SDK_SERVER names the test server binary');

async function connect(t) {
  const client = new Client({ name: 'sdk-test', version: '1.0.0' }, { capabilities: {} });
  const transport = new StdioClientTransport({ command: server, args: [], stderr: 'inherit' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

async function eventually(fn, what, ms = 10000) {
  const started = Date.now();
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - started > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('the handshake names qov and advertises exactly the surface capabilities', async (t) => {
  const client = await connect(t);
  assert.deepEqual(client.getServerVersion(), { name: 'qov', version: '2026.6' });
  assert.deepEqual(client.getServerCapabilities(), {
    completions: {},
    logging: {},
    prompts: { listChanged: true },
    resources: { subscribe: true, listChanged: true },
    tools: { listChanged: true },
  });
  const instructions = client.getInstructions();
  assert.ok(instructions.startsWith('QOV is a gateway proxying multiple MCP servers.'), instructions);
  assert.ok(instructions.includes('Dashboard: http://127.0.0.1:7531\n\nWhen the user'), instructions);
});

test('own tools are listed and called; registered prompts follow', async (t) => {
  const client = await connect(t);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name).sort(), ['qov__discover', 'qov__status']);
  const result = await client.callTool({ name: 'qov__status', arguments: {} });
  assert.deepEqual(result.content, [{ type: 'text', text: 'qov__status ok' }]);
  const prompts = await eventually(async () => {
    const { prompts } = await client.listPrompts();
    return prompts.length ? prompts : null;
  }, 'the registered prompt');
  assert.deepEqual(prompts.map((p) => p.name), ['notes__review']);
});
