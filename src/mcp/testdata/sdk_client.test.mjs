// The TypeScript SDK's client drives our MCP server (the test server binary) over stdio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CreateMessageRequestSchema,
  LoggingMessageNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const server = process.env.MCP_TEST_SERVER;
assert.ok(server, 'MCP_TEST_SERVER names the test server binary');

// A transport that asks for `version` in initialize, whatever the SDK would ask for.
function withVersion(inner, version) {
  return new Proxy(inner, {
    get(target, prop) {
      if (prop === 'send') {
        return (msg, opts) => {
          if (version && msg.method === 'initialize') msg = { ...msg, params: { ...msg.params, protocolVersion: version } };
          return target.send(msg, opts);
        };
      }
      const v = Reflect.get(target, prop);
      return typeof v === 'function' ? v.bind(target) : v;
    },
    set(target, prop, value) {
      target[prop] = value;
      return true;
    },
  });
}

async function connect(t, { version, capabilities = {} } = {}) {
  const client = new Client({ name: 'sdk-test', version: '1.0.0' }, { capabilities });
  const transport = new StdioClientTransport({ command: server, args: [], stderr: 'inherit' });
  await client.connect(withVersion(transport, version));
  t.after(() => client.close());
  return client;
}

function waitFor(predicate, what, ms = 10000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const v = predicate();
      if (v) return resolve(v);
      if (Date.now() - started > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 10);
    };
    tick();
  });
}

for (const [asked, answered] of [
  ['2025-11-25', '2025-11-25'],
  ['2025-06-18', '2025-06-18'],
  ['2025-03-26', '2025-03-26'],
  ['2024-11-05', '2024-11-05'],
  ['2024-10-07', '2025-11-25'], // not ours: the server answers its newest
]) {
  test(`handshake asking ${asked} gets ${answered}`, async (t) => {
    let seen;
    const client = new Client({ name: 'sdk-test', version: '1.0.0' }, {});
    const transport = new StdioClientTransport({ command: server, args: [] });
    const wrapped = withVersion(transport, asked);
    const onmessage = (m) => {
      if (m.result?.protocolVersion) seen = m.result.protocolVersion;
    };
    const proxy = new Proxy(wrapped, {
      set(target, prop, value) {
        if (prop === 'onmessage') {
          target.onmessage = (m) => {
            onmessage(m);
            value(m);
          };
          return true;
        }
        target[prop] = value;
        return true;
      },
    });
    await client.connect(proxy);
    t.after(() => client.close());
    assert.equal(seen, answered);
    assert.deepEqual(client.getServerVersion(), { name: 'mcp-test-server', version: '1.0.0' });
    assert.equal(client.getInstructions(), 'test server');
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.tools, { listChanged: true });
    assert.deepEqual(caps.resources, { subscribe: true, listChanged: true });
  });
}

test('tools: list, call, and list_changed after registration changes', async (t) => {
  const client = await connect(t);
  let changed = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    changed++;
  });
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name).sort(), ['add_tool', 'echo', 'remove_tool', 'sample', 'wait_for_cancel']);
  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'héllo' } });
  assert.deepEqual(echoed.content, [{ type: 'text', text: '{"text":"héllo"}' }]);

  await client.callTool({ name: 'add_tool', arguments: {} });
  await waitFor(() => changed >= 1, 'list_changed after add');
  assert.ok((await client.listTools()).tools.some((x) => x.name === 'added'));
  await client.callTool({ name: 'remove_tool', arguments: {} });
  await waitFor(() => changed >= 2, 'list_changed after remove');
  assert.ok(!(await client.listTools()).tools.some((x) => x.name === 'added'));

  await assert.rejects(client.callTool({ name: 'missing', arguments: {} }), /Unknown tool: missing/);
});

test('a call the client cancels reaches the handler as a cancelled context', async (t) => {
  const client = await connect(t);
  const logs = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params.data));
  await client.setLoggingLevel('info');
  const abort = new AbortController();
  const call = client.callTool({ name: 'wait_for_cancel', arguments: {} }, undefined, { signal: abort.signal });
  await waitFor(() => logs.includes('started'), 'the call to start');
  abort.abort('user pressed stop');
  await assert.rejects(call);
  await waitFor(() => logs.some((l) => String(l).startsWith('cancelled: ')), 'the handler to see the cancellation');
  // The session keeps serving.
  const again = await client.callTool({ name: 'echo', arguments: {} });
  assert.equal(again.content[0].text, '{}');
});

test('a reverse sampling request is answered by the SDK client', async (t) => {
  const client = await connect(t, { capabilities: { sampling: {} } });
  client.setRequestHandler(CreateMessageRequestSchema, async (req) => ({
    role: 'assistant',
    model: 'sdk-model',
    content: { type: 'text', text: `four (asked: ${req.params.messages[0].content.text})` },
  }));
  const result = await client.callTool({ name: 'sample', arguments: {} });
  const answer = JSON.parse(result.content[0].text);
  assert.equal(answer.model, 'sdk-model');
  assert.equal(answer.content.text, 'four (asked: 2+2?)');
});
