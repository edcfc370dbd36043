// Token savings through the built binary: after a client lists its tools and runs two
// qov__execute scripts against a fixture server, this process's hourly savings record
// holds disclosure and execute counts equal to js-tiktoken's counts of the same texts,
// which this test rebuilds on its own from what the fixture sends and the client sees.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { getEncoding } from 'js-tiktoken';
import { QOV, sandbox } from './helpers.mjs';
import { answer, tools as fixtureTools } from './fixtures/savings_tools.mjs';

const enc = getEncoding('o200k_base');
const count = (text) => enc.encode(text, [], []).length;
const FIXTURE = new URL('./fixtures/savings_server.mjs', import.meta.url).pathname;

// The SDK client's transport over qov's stdio that also keeps every line as it came.
class LineTransport {
  constructor(command, args, options) {
    Object.assign(this, { command, args, options, lines: [] });
  }
  async start() {
    this.child = spawn(this.command, this.args, { ...this.options, stdio: ['pipe', 'pipe', 'ignore'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.onmessage?.(JSON.parse(line));
    });
    this.child.on('exit', () => this.onclose?.());
  }
  async send(message) {
    this.child.stdin.write(JSON.stringify(message) + '\n');
  }
  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.kill('SIGTERM'); // as the SDK's own stdio transport ends its server
    await exited;
  }
}

// The raw source text of each member of a JSON object text, or of each element of an
// array text, without reformatting anything.
function rawParts(text) {
  const parts = [];
  let depth = 0, start = -1, key = null, inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') {
      inString = true;
      if (depth === 1 && start < 0 && text[0] === '{') {
        const end = text.indexOf('"', i + 1); // keys here have no escapes
        key = text.slice(i + 1, end);
        i = text.indexOf(':', end);
        start = i + 1;
        inString = false;
      } else if (depth === 1 && start < 0) start = i;
      continue;
    }
    if (c === '{' || c === '[') {
      if (depth === 1 && start < 0) start = i;
      depth++;
    } else if (c === '}' || c === ']' || c === ',') {
      if (c !== ',') depth--;
      if ((depth === 0 || (depth === 1 && c === ',')) && start >= 0) {
        parts.push([key, text.slice(start, i).trim()]);
        start = -1;
      }
    } else if (depth === 1 && start < 0 && !/\s/.test(c)) start = i;
  }
  return parts;
}
const member = (text, name) => rawParts(text).find(([k]) => k === name)[1];

// The sandbox's JSON form of a value: compact, keys in byte order, <, > and & escaped.
function sandboxForm(value) {
  const sorted = (v) =>
    Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
  return JSON.stringify(sorted(value)).replace(/[<>&]/g, (c) => `\\u00${c.charCodeAt(0).toString(16)}`);
}

test('the hourly savings record matches an independent count of the texts', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n[servers.sv]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([FIXTURE])}\nenabled = true\n`,
  );
  const transport = new LineTransport(QOV, ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')], { env: sb.env, cwd: dir });
  const client = new Client({ name: 'e2e-savings', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());

  // The listing: the gateway's own tools, as the client received them.
  const listed = await client.listTools();
  const listLine = transport.lines.find((l) => l.includes('"qov__execute"') && l.includes('"tools"'));
  const ownSchemas = rawParts(member(member(listLine, 'result'), 'tools')).map(([, raw]) => raw);
  assert.equal(ownSchemas.length, listed.tools.length);
  const managementTokens = ownSchemas.reduce((n, s) => n + count(s), 0);

  // Runs until the fixture's tools are reachable; a script whose callTool never reached
  // a server records nothing.
  const runs = [];
  const execute = async (code) => {
    for (const start = Date.now(); Date.now() - start < 30000; ) {
      const r = await client.callTool({ name: 'qov__execute', arguments: { code } });
      if (!r.isError) {
        runs.push({ code, text: r.content[0].text });
        return JSON.parse(r.content[0].text);
      }
      assert.match(r.content[0].text, /sv__/, r.content[0].text);
      await new Promise((res) => setTimeout(res, 100));
    }
    throw new Error('the fixture never came up');
  };
  const calls = [];
  const call = (name, args) => calls.push({ name, args });
  const first = await execute("return await callTool('sv__lookup', {limit: 2, id: 'a<1>'});");
  call('lookup', { limit: 2, id: 'a<1>' });
  assert.ok(first);
  await execute(
    "const a = await callTool('sv__echo', {message: 'hi ✓ & bye'});\n" +
      "const b = await callTool('sv__lookup', {id: 'zz'});\nreturn [a, b];",
  );
  call('echo', { message: 'hi ✓ & bye' });
  call('lookup', { id: 'zz' });

  // The record of this process (one writer; two files only across an hour boundary).
  // Writes trail the answers; the process writes what is still queued as it ends.
  await client.close();
  const store = join(sb.dataDir, 'metrics', 'savings');
  const records = readdirSync(store).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(readFileSync(join(store, f), 'utf8')));
  assert.ok(records.length >= 1);
  for (const r of records) {
    assert.equal(r.client, 'e2e-savings');
    assert.equal(r.tokenizer, 'tiktoken/o200k_base@1');
    assert.equal(r.project, dir);
  }
  const sum = (list, pred) => list.filter(pred).reduce((n, p) => n + p.count, 0);
  const all = (key, sub) => records.flatMap((r) => r[key][sub] ?? []);

  // Disclosure: every fixture tool's list entry once, and the own schemas once.
  for (const tool of fixtureTools) {
    const entry =
      `{"name":${JSON.stringify('sv__' + tool.name)},"description":${JSON.stringify(tool.description)}` +
      `,"inputSchema":${JSON.stringify(tool.inputSchema)}` +
      (tool.annotations ? `,"annotations":${JSON.stringify(tool.annotations)}` : '') + '}';
    assert.equal(sum(all('disclosure', 'gross'), (p) => p.alias === 'sv' && p.entity === tool.name && p.direction === 'in'), count(entry), tool.name);
  }
  assert.ok(managementTokens > 1000);
  assert.equal(sum(all('disclosure', 'net'), (p) => p.component === 'management_schema'), managementTokens);

  // Execute: two runs; each tool's gross is its arguments out and its results in.
  assert.equal(sum(all('execute', 'executes'), (p) => p.outcome === 'ok'), 2);
  for (const name of ['lookup', 'echo']) {
    const mine = calls.filter((c) => c.name === name);
    const out = mine.reduce((n, c) => n + count(sandboxForm(c.args)), 0);
    const inn = mine.reduce((n, c) => {
      const a = answer(name, c.args);
      return n + count(sandboxForm(a.content)) + (a.structuredContent ? count(sandboxForm(a.structuredContent)) : 0);
    }, 0);
    const gross = (dirn) => sum(all('execute', 'tokens'), (p) => p.kind === 'gross' && p.entity === name && p.direction === dirn);
    assert.equal(gross('out'), out, `${name} gross out`);
    assert.equal(gross('in'), inn, `${name} gross in`);
    assert.equal(sum(all('execute', 'calls'), (p) => p.entity === name && p.call_outcome === 'ok'), mine.length);
  }
  // The net is the scripts out and the returned texts in, split over the called tools.
  const net = (dirn) => sum(all('execute', 'tokens'), (p) => p.kind === 'net' && p.direction === dirn);
  assert.equal(net('out'), runs.reduce((n, r) => n + count(r.code), 0));
  assert.equal(net('in'), runs.reduce((n, r) => n + count(r.text), 0));
});
