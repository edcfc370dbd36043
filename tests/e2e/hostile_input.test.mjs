// What a hostile or careless hand puts where qov reads: JSON nested far deeper than any
// tree can be built from, over stdio and HTTP, and FIFOs where qov expects its own
// files (the project configuration at start and while running, the current hour's
// savings file). Each is refused with a message naming what is wrong, the gateway goes
// on answering, and SIGTERM still ends it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov, until } from './helpers.mjs';

const MARKER = new URL('./fixtures/marker_server.mjs', import.meta.url).pathname;

// An object whose member "a" nests `levels` objects deep, written as text: nothing here
// recurses over it (JSON.stringify of such a value would overflow Node's own stack).
const deepObject = (levels) => '{"a":'.repeat(levels) + '1' + '}'.repeat(levels);

const mkfifo = (path) => execFileSync('mkfifo', [path]);

// A raw JSON-RPC client over qov's stdio: the deep texts are written as they are.
function rpcSession(q) {
  let buffered = '';
  const waiting = new Map();
  q.child.stdout.on('data', (d) => {
    buffered += d;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      waiting.get(msg.id)?.(msg);
      waiting.delete(msg.id);
    }
  });
  let next = 1;
  const send = (method, paramsText, ms = 30000) => {
    const id = next++;
    const line = `{"jsonrpc":"2.0","id":${id},"method":"${method}"${paramsText ? `,"params":${paramsText}` : ''}}\n`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${method} in ${ms} ms; stderr:\n${q.stderr}`)), ms);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        resolve(msg);
      });
      q.child.stdin.write(line);
    });
  };
  const call = (name, argsText, ms) => send('tools/call', `{"name":"${name}","arguments":${argsText}}`, ms);
  const initialize = async (ms) => {
    const init = await send(
      'initialize',
      JSON.stringify({ protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } }),
      ms,
    );
    q.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
    return init;
  };
  return { send, call, initialize };
}

// A project whose configuration has one stdio server, and qov started in it.
function project(t, { start = true, config } = {}) {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  const log = join(sb.root, 'marker.log');
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    config ?? `version = 1\n[servers.mark]\ncommand = ${JSON.stringify(process.execPath)}\nargs = ${JSON.stringify([MARKER, log])}\n`,
  );
  const q = start ? startQov(['--log-level', 'debug'], { env: sb.env, cwd: dir }) : null;
  if (q) t.after(() => q.child.kill('SIGKILL'));
  return { sb, dir, q };
}

const toolText = (answer) => answer.result?.content?.map((c) => c.text).join('\n') ?? '';

// SIGTERM ends the process within the time given.
async function endsOnSigterm(q, ms = 20000) {
  q.child.kill('SIGTERM');
  let timer;
  const ended = await Promise.race([
    q.exited,
    new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms))),
  ]);
  clearTimeout(timer);
  assert.ok(ended, `still running ${ms} ms after SIGTERM; stderr:\n${q.stderr}`);
  return ended;
}

test('qov__configure_server with inputs nested 200,000 deep is refused and the gateway answers on', async (t) => {
  const { q } = project(t);
  const rpc = rpcSession(q);
  await rpc.initialize();
  const answer = await rpc.call('qov__configure_server', `{"alias":"mark","inputs":${deepObject(200000)}}`, 60000);
  assert.equal(answer.result?.isError, true, JSON.stringify(answer).slice(0, 500));
  assert.match(toolText(answer), /nesting too deep \(more than 2000 levels\)/);
  assert.deepEqual((await rpc.send('ping')).result, {});
  // A tree it can carry still goes through the same tool to its ordinary checks.
  const shallow = await rpc.call('qov__configure_server', `{"alias":"mark","inputs":${deepObject(3)}}`);
  assert.doesNotMatch(toolText(shallow), /nesting too deep/);
  await endsOnSigterm(q);
});

test('PATCH /api/servers/{alias} with inputs or tools nested 100,000 deep is refused and the server lives', async (t) => {
  const { dir, q } = project(t);
  const rpc = rpcSession(q);
  const init = await rpc.initialize();
  // The port the gateway has, which is the derived one unless another socket held it.
  const base = `http://127.0.0.1:${/^Dashboard: http:\/\/localhost:(\d+)$/m.exec(init.result.instructions)[1]}`;
  await until('the web server', async () => (await fetch(`${base}/api/servers/mark`)).ok);
  const patch = (body) =>
    fetch(`${base}/api/servers/mark`, {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/json', 'X-QOV-Request': '1' },
      body,
    });
  for (const member of ['inputs', 'tools']) {
    const res = await patch(`{"${member}":${deepObject(100000)}}`);
    const text = await res.text();
    assert.equal(res.status, 422, text);
    assert.match(text, /JSON nesting too deep \(more than 2000 levels\) at offset \d+/);
  }
  const res = await fetch(`${base}/api/servers/mark`);
  assert.equal(res.status, 200);
  assert.equal((await res.json()).alias, 'mark');
  assert.deepEqual((await rpc.send('ping')).result, {});
  await endsOnSigterm(q);
});

// A FIFO where a configuration file belongs would hold an ordinary open for good.
for (const file of ['config.toml', 'config.local.toml']) {
  test(`.qov/${file} as a FIFO at start is refused naming its path, without hanging`, async (t) => {
    const { sb, dir } = project(t, { start: false, config: 'version = 1\n' });
    const fifo = join(dir, '.qov', file);
    rmSync(fifo, { force: true });
    mkfifo(fifo);
    const q = startQov([], { env: sb.env, cwd: dir });
    t.after(() => q.child.kill('SIGKILL'));
    const rpc = rpcSession(q);
    // Either it starts and says what it could not read, or it ends saying so: never a hang.
    const outcome = await Promise.race([
      rpc.initialize(20000).then((init) => ({ init })),
      q.exited.then((exit) => ({ exit })),
    ]);
    const named = new RegExp(`${fifo.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: not a regular file \\(a FIFO\\)`);
    if (outcome.exit) {
      assert.notEqual(outcome.exit.code, 0);
      assert.match(outcome.exit.stderr, named);
      return;
    }
    assert.ok(outcome.init.result, JSON.stringify(outcome.init));
    await until('the refusal in the log', async () => named.test(q.stderr), 20000);
    assert.deepEqual((await rpc.send('ping')).result, {});
    await endsOnSigterm(q);
  });
}

test('a FIFO swapped in for config.toml while running leaves every call answered', async (t) => {
  const { dir, q } = project(t, { config: 'version = 1\n' });
  const rpc = rpcSession(q);
  await rpc.initialize();
  const config = join(dir, '.qov', 'config.toml');
  const fifo = join(dir, '.qov', 'swap.fifo');
  mkfifo(fifo);
  renameSync(fifo, config);
  const add = await rpc.call(
    'qov__add_server',
    JSON.stringify({ alias: 'late', command: process.execPath, args: [MARKER, join(dir, 'late.log')] }),
    30000,
  );
  assert.equal(add.result?.isError, true, JSON.stringify(add));
  assert.match(toolText(add), /not a regular file \(a FIFO\)/);
  assert.match(toolText(add), /config\.toml/);
  assert.deepEqual((await rpc.send('ping')).result, {});
  const status = await rpc.call('qov__status', '{}');
  assert.ok(status.result, JSON.stringify(status));
  await endsOnSigterm(q);
});

test('the current hour savings file as a FIFO: qov__metrics answers and shutdown is prompt', async (t) => {
  const SAVINGS = new URL('./fixtures/savings_server.mjs', import.meta.url).pathname;
  const { sb, q } = project(t, {
    config: `version = 1\n[servers.sv]\ncommand = ${JSON.stringify(process.execPath)}\nargs = ${JSON.stringify([SAVINGS])}\nenabled = true\n`,
  });
  const rpc = rpcSession(q);
  await rpc.initialize();
  const savings = join(sb.dataDir, 'metrics', 'savings');
  await rpc.send('tools/list');
  // A call through a downstream tool, which the execute family counts; retried until
  // the fixture is up.
  const execute = () =>
    until('an execute through the fixture', async () => {
      const r = await rpc.call('qov__execute', `{"code":"return await callTool('sv__echo', {message: 'hi'})"}`);
      return !r.result?.isError && r;
    });
  const metrics = async () =>
    JSON.parse(toolText(await rpc.call('qov__metrics', '{"metric":"savings.execute"}', 20000)));
  await execute();
  // The execute is accounted for just after its answer.
  await until('the first figures', async () => (await metrics()).status === 'ok');
  const own = readdirSync(savings).filter((n) => /^\d{4}-\d\d-\d\dT\d\d\.[0-9a-f]{32}\.json$/.test(n));
  assert.equal(own.length, 1, readdirSync(savings).join(', '));
  rmSync(join(savings, own[0]));
  mkfifo(join(savings, own[0]));

  await execute();
  // The next write sets the FIFO aside and starts the hour afresh; the figures then lack
  // what it held, and say so.
  const report = await until('the report to say what it lacks', async () => {
    const r = await metrics();
    return r.status === 'degraded' && r;
  });
  assert.deepEqual(report.unreadable, [`${own[0]}.corrupt-1`]);
  assert.ok(report.aggregate?.length > 0, JSON.stringify(report));
  assert.match(q.stderr, /savings store file set aside; its hour starts afresh/);
  await endsOnSigterm(q, 10000);
});
