// What flows back from downstream servers to the client, and what keeps the client's
// view current: subscriptions with replay after a restart, sampling and elicitation
// from a script, downstream log messages, and tool lists that change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  CreateMessageRequestSchema,
  ElicitRequestSchema,
  LoggingMessageNotificationSchema,
  ResourceUpdatedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { QOV, sandbox } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url)
  .pathname;
const GROWING = new URL('./fixtures/growing_server.mjs', import.meta.url).pathname;

const text = (r) => r.content[0].text;
const value = (r) => {
  const v = JSON.parse(text(r));
  return v && typeof v === 'object' && 'logs' in v ? v.result : v;
};

async function until(fn, what, ms = 30000) {
  for (const start = Date.now(); ; ) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// qov with one everything server started from a path unique to this sandbox, so its
// process can be found.
async function gateway(t, sb, extra = '') {
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  const ev = join(sb.root, 'everything.js');
  symlinkSync(EVERYTHING, ev);
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n[servers.ev]\ncommand = "${process.execPath}"\nargs = ["${ev}"]\nenabled = true\n${extra}`,
  );
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: { sampling: {}, elicitation: {} } });
  await client.connect(
    new StdioClientTransport({
      command: QOV,
      args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')],
      env: sb.env,
      cwd: dir,
      stderr: 'pipe',
    }),
  );
  t.after(() => client.close());
  const execute = (code) => client.callTool({ name: 'qov__execute', arguments: { code } });
  const log = () => readFileSync(join(sb.root, 'qov.log'), 'utf8');
  return { client, execute, ev, log };
}

function kill(marker) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(marker)) process.kill(Number(pid), 'SIGKILL');
    } catch {}
  }
}

test('a subscribed resource keeps its updates across a downstream restart', async (t) => {
  const sb = sandbox(t);
  const { client, execute, ev } = await gateway(t, sb);
  const uri = await until(async () => (await client.listResources()).resources.find((r) => r.uri.startsWith('ev+'))?.uri, 'resources');
  const updates = [];
  client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => updates.push(n.params.uri));
  await client.subscribeResource({ uri });
  const on = await execute('return await callTool("ev__toggle-subscriber-updates", {});');
  assert.notEqual(on.isError, true, text(on));
  await until(() => updates.includes(uri), 'an update with the prefixed URI');

  // The server dies; the next call restarts it, and its post-initialisation replays the
  // subscription before anything else reaches it.
  kill(ev);
  updates.length = 0;
  await until(async () => {
    const again = await execute('return await callTool("ev__toggle-subscriber-updates", {});');
    return again.isError !== true && !text(again).includes('error');
  }, 'the restarted server', 60000);
  await until(() => updates.includes(uri), 'updates after the restart', 30000);
});

test('sampling and elicitation from a script reach the client; downstream logs are labelled', async (t) => {
  const sb = sandbox(t);
  const { client, execute } = await gateway(t, sb);
  const sampled = [];
  client.setRequestHandler(CreateMessageRequestSchema, async (req) => {
    sampled.push(req.params);
    return { role: 'assistant', model: 'test-model', content: { type: 'text', text: 'sampled answer' } };
  });
  client.setRequestHandler(ElicitRequestSchema, async () => ({ action: 'accept', content: { color: 'blue' } }));
  await until(async () => {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return (catalog.ev?.tools ?? []).map(t => t.name)' } });
    return JSON.parse(text(r)).includes('trigger-sampling-request');
  }, 'the conditional tools of the everything server');

  const s = await execute('return await callTool("ev__trigger-sampling-request", { prompt: "hello", maxTokens: 5 });');
  assert.notEqual(s.isError, true, text(s));
  assert.match(text(s), /sampled answer/);
  assert.equal(sampled.length, 1);
  const e = await execute('return await callTool("ev__trigger-elicitation-request", {});');
  assert.notEqual(e.isError, true, text(e));
  assert.match(text(e), /blue/);

  const messages = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => messages.push(n.params));
  await client.setLoggingLevel('debug');
  await execute('return await callTool("ev__toggle-simulated-logging", {});');
  await until(() => messages.some((m) => m.logger === 'ev' || m.logger?.startsWith('ev.')), 'a labelled downstream log');
});

test('a server whose tool list grows shows the new tool in qov__explore', async (t) => {
  const sb = sandbox(t);
  const { client, execute } = await gateway(
    t,
    sb,
    `[servers.grow]\ncommand = "${process.execPath}"\nargs = ["${GROWING}"]\nenabled = true\n`,
  );
  const names = async () => {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return (catalog.grow?.tools ?? []).map(t => t.name)' } });
    return JSON.parse(text(r));
  };
  await until(async () => (await names()).includes('grow'), 'the growing server');
  const r = await execute('return await callTool("grow__grow", { name: "fresh" });');
  assert.notEqual(r.isError, true, text(r));
  await until(async () => (await names()).includes('fresh'), 'the new tool in the catalog');
  const called = await execute('return (await callTool("grow__fresh", {}))[0].text;');
  assert.equal(value(called), 'fresh');
});
