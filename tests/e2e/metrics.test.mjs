// The savings report through both surfaces of the built binary: after a client session
// with a few qov__execute calls against a fixture server, qov__metrics and
// GET /api/metrics answer the same non-zero savings, and refuse the same query alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const FIXTURE = new URL('./fixtures/savings_server.mjs', import.meta.url).pathname;

test('qov__metrics and GET /api/metrics report the same savings', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n[servers.sv]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([FIXTURE])}\nenabled = true\n`,
  );
  const transport = new StdioClientTransport({
    command: QOV,
    args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')],
    env: sb.env,
    cwd: dir,
    stderr: 'ignore',
  });
  const client = new Client({ name: 'e2e-metrics', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());

  // Nothing counted yet for the execute family.
  const before = await client.callTool({ name: 'qov__metrics', arguments: { metric: 'savings.execute' } });
  assert.equal(before.isError, undefined);
  assert.equal(JSON.parse(before.content[0].text).status, 'no_activity');

  await client.listTools();
  let last = '';
  const execute = async (code) => {
    for (const start = Date.now(); Date.now() - start < 30000; ) {
      const r = await client.callTool({ name: 'qov__execute', arguments: { code } });
      if (!r.isError) return;
      last = r.content[0].text;
      await new Promise((res) => setTimeout(res, 100));
    }
    throw new Error('the fixture never came up: ' + last);
  };
  await execute("return await callTool('sv__lookup', {limit: 2, id: 'a1'});");
  await execute("const a = await callTool('sv__echo', {message: 'hi'});\nreturn [a, await callTool('sv__lookup', {id: 'zz'})];");
  await execute("return await callTool('sv__lookup', {limit: 5, id: 'b2'});");

  const status = await client.callTool({ name: 'qov__status', arguments: {} });
  const url = status._meta.qov_dashboard_url;
  assert.match(url, /^http:\/\/localhost:\d+$/);

  const viaTool = async (args) => {
    const r = await client.callTool({ name: 'qov__metrics', arguments: args });
    return { isError: r.isError === true, text: r.content[0].text, meta: r._meta?.qov_savings };
  };
  const viaRoute = async (query) => {
    const res = await fetch(`${url}/api/metrics${query}`);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    return { status: res.status, body: await res.json() };
  };

  const tool = await viaTool({});
  assert.equal(tool.isError, false);
  const report = JSON.parse(tool.text);
  assert.deepEqual(tool.meta, report);
  assert.equal(report.status, 'ok');
  const [entry] = report.aggregate;
  assert.equal(entry.tokenizer, 'tiktoken/o200k_base@1');
  assert.ok(entry.execute.gross.in > 0, tool.text);
  assert.ok(entry.execute.net.out > 0, tool.text);
  assert.ok(entry.disclosure.gross.in > 0, tool.text);
  assert.equal(typeof entry.total.pct, 'number');
  const route = await viaRoute('');
  assert.equal(route.status, 200);
  assert.deepEqual(route.body, report);

  // A grouped query, and a refused one, answer alike on both surfaces.
  const grouped = await viaTool({ metric: 'savings.execute', group_by: ['server', 'tool'] });
  const groupedRoute = await viaRoute('?metric=savings.execute&group_by=server&group_by=tool');
  assert.equal(groupedRoute.status, 200);
  assert.deepEqual(groupedRoute.body, JSON.parse(grouped.text));
  assert.deepEqual(
    groupedRoute.body.grouped.map((r) => [r.server, r.tool]),
    [['sv', 'echo'], ['sv', 'lookup']],
  );
  const refused = await viaTool({ group_by: ['tool'] });
  assert.equal(refused.isError, true);
  assert.match(refused.text, /^invalid metrics request: group_by=tool also needs group_by=server/);
  const refusedRoute = await viaRoute('?group_by=tool');
  assert.deepEqual(refusedRoute, { status: 422, body: { error: refused.text } });
});
