// What a broken or hostile client writes on stdin: every line gets its JSON-RPC answer,
// and the session goes on serving afterwards. Requests are served concurrently, so the
// answers are matched by id, and those without one (id null) as a set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov } from './helpers.mjs';

const deep = (levels) => '['.repeat(levels) + ']'.repeat(levels);
const ping = (id, params) =>
  `{"jsonrpc":"2.0","id":${id},"method":"ping"${params === undefined ? '' : `,"params":${params}`}}`;

// Each line and the answer it must get: `id` is the answer's id, `code` its error code
// (none for a result), `message` the start of the error's text.
const cases = [
  { name: 'not JSON', line: 'not json', id: null, code: -32700, message: 'Parse error: invalid JSON' },
  { name: 'control bytes and invalid UTF-8', line: '\u0000\u0001garbage\xff', id: null, code: -32700, message: 'Parse error' },
  { name: 'a request cut short', line: ping(3).slice(0, -1), id: null, code: -32700, message: 'Parse error' },
  { name: 'a batch', line: `[${ping(4)}]`, id: null, code: -32600, message: 'Invalid Request: batches are not supported' },
  { name: 'a bare string', line: '"just a string"', id: null, code: -32600, message: 'Invalid Request: not an object' },
  { name: 'another protocol version', line: '{"jsonrpc":"1.0","id":5,"method":"ping"}', id: 5, code: -32600, message: 'Invalid Request: jsonrpc must be "2.0"' },
  { name: 'an object as id', line: '{"jsonrpc":"2.0","id":{"x":1},"method":"ping"}', id: null, code: -32600, message: 'Invalid Request: id must be a string or a number' },
  { name: 'an unknown method', line: '{"jsonrpc":"2.0","id":6,"method":"no/such"}', id: 6, code: -32601, message: 'Method not found: no/such' },
  { name: 'params nested 5,000 deep', line: ping(7, `{"a":${deep(5000)}}`), id: 7 },
  { name: 'params nested 200,000 deep', line: ping(8, `{"a":${deep(200000)}}`), id: 8 },
  { name: 'a 20 MiB line', line: ping(9, `{"a":"${'x'.repeat(20 << 20)}"}`), id: 9 },
  { name: 'a line past 64 MiB', line: ping(10, `{"a":"${'x'.repeat(65 << 20)}"}`), id: null, code: -32600, message: 'Invalid Request: message too long' },
  { name: 'a ping after all of it', line: ping(11), id: 11 },
];

test('garbage, deep nesting and oversized lines on stdin each get their answer', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(join(dir, '.qov', 'config.toml'), 'version = 1\n');
  const q = startQov([], { env: sb.env, cwd: dir });
  t.after(() => q.child.kill('SIGKILL'));

  const answers = [];
  let buffered = '';
  const want = cases.length + 1; // and the initialize answer
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${answers.length} answers of ${want}; stderr:\n${q.stderr}`)),
      90000,
    );
    q.child.stdout.on('data', (d) => {
      buffered += d;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        answers.push(JSON.parse(buffered.slice(0, nl)));
        buffered = buffered.slice(nl + 1);
      }
      if (answers.length >= want) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  const write = (s) =>
    new Promise((resolve) => (q.child.stdin.write(s + '\n') ? resolve() : q.child.stdin.once('drain', resolve)));
  await write(
    JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
    }),
  );
  await write('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  for (const c of cases) await write(c.line);
  await done;

  const init = answers.find((a) => a.id === 1);
  assert.equal(init?.result?.protocolVersion, '2025-06-18');
  const unnamed = answers.filter((a) => a.id === null);
  for (const c of cases) {
    if (c.id === null) {
      const i = unnamed.findIndex((a) => a.error?.code === c.code && a.error.message.startsWith(c.message));
      assert.ok(i >= 0, `${c.name}: no answer ${c.code} "${c.message}…" among ${JSON.stringify(unnamed)}`);
      unnamed.splice(i, 1);
      continue;
    }
    const a = answers.find((x) => x.id === c.id);
    assert.ok(a, `${c.name}: no answer with id ${c.id}`);
    if (c.code === undefined) {
      assert.deepEqual(a.result, {}, c.name);
    } else {
      assert.equal(a.error?.code, c.code, `${c.name}: ${JSON.stringify(a).slice(0, 300)}`);
      assert.ok(a.error.message.startsWith(c.message), `${c.name}: ${a.error.message}`);
    }
  }
  assert.equal(answers.length, want, 'nothing more was answered');
});
