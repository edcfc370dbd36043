// A running gateway: directories, logging and an orderly shutdown on signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync, existsSync, mkdirSync, readdirSync, truncateSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov } from './helpers.mjs';

const mode = (p) => statSync(p).mode & 0o777;

test('first start creates the directories and the seed, then stops cleanly on SIGTERM', async (t) => {
  const sb = sandbox(t);
  const q = startQov([], { env: sb.env });
  await q.waitFor(/^running$/m);
  for (const d of [sb.configDir, sb.dataDir, join(sb.dataDir, 'registries')]) {
    assert.equal(statSync(d).isDirectory(), true, d);
    assert.equal(mode(d), 0o750 & ~process.umask(), d);
  }
  const seed = join(sb.configDir, 'config.toml');
  assert.equal(readFileSync(seed, 'utf8'), 'version = 1\n');
  assert.equal(mode(seed), 0o600);
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, '');
  const lines = r.stderr.trimEnd().split('\n');
  assert.ok(lines.includes('running'));
  const initiated = lines.findIndex((l) => / level=INFO msg="shutdown initiated"/.test(l));
  const complete = lines.findIndex((l) => / level=INFO msg="shutdown complete" duration=[0-9.]+(ns|µs|ms|s)$/.test(l));
  assert.ok(initiated >= 0 && complete > initiated, r.stderr);
  assert.match(lines.find((l) => l !== 'running'), /^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=/);
});

test('an existing global config is left as it is', async (t) => {
  const sb = sandbox(t);
  const q0 = startQov([], { env: sb.env });
  await q0.waitFor(/^running$/m);
  q0.child.kill('SIGTERM');
  await q0.exited;
  writeFileSync(join(sb.configDir, 'config.toml'), '# mine\nversion = 1\n');
  const q = startQov([], { env: sb.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGINT');
  assert.equal((await q.exited).code, 0);
  assert.equal(readFileSync(join(sb.configDir, 'config.toml'), 'utf8'), '# mine\nversion = 1\n');
});

test('signals during shutdown are absorbed', async (t) => {
  const sb = sandbox(t);
  const q = startQov([], { env: sb.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGINT');
  q.child.kill('SIGINT');
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.signal, null);
  assert.equal(r.code, 0);
  assert.match(r.stderr, /msg="shutdown complete"/);
});

test('--log-format json writes one JSON object per line', async (t) => {
  const sb = sandbox(t);
  const q = startQov(['--log-format', 'json'], { env: sb.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.code, 0);
  const records = r.stderr
    .trimEnd()
    .split('\n')
    .filter((l) => l !== 'running')
    .map((l) => JSON.parse(l));
  const complete = records.find((rec) => rec.msg === 'shutdown complete');
  assert.ok(complete, r.stderr);
  assert.equal(complete.level, 'INFO');
  assert.equal(typeof complete.duration, 'number');
  assert.match(complete.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
  assert.ok(records.some((rec) => rec.msg === 'supervisor started'));
});

test('QOV_LOG_FORMAT applies when the flag is absent', async (t) => {
  const sb = sandbox(t);
  const q = startQov([], { env: { ...sb.env, QOV_LOG_FORMAT: 'json' } });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.ok(r.stderr.split('\n').some((l) => l.startsWith('{"time":')), r.stderr);
});

test('--log-stderr=false --log-file writes records only to the file, appending', async (t) => {
  const sb = sandbox(t);
  const log = join(sb.root, 'q.log');
  writeFileSync(log, 'earlier line\n', { mode: 0o644 });
  const q = startQov(['--log-stderr=false', '--log-file', log], { env: sb.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.code, 0);
  assert.equal(r.stderr, 'running\n');
  const text = readFileSync(log, 'utf8');
  assert.ok(text.startsWith('earlier line\n'));
  assert.match(text, /msg="shutdown complete"/);
  assert.equal(mode(log), 0o644); // an existing file keeps its mode
});

test('a new log file is created 0600; --log-stderr false still logs to stderr', async (t) => {
  const sb = sandbox(t);
  const log = join(sb.root, 'new.log');
  const q = startQov(['--log-stderr', 'false', '--log-file', log], { env: sb.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.code, 0);
  assert.match(r.stderr, /msg="shutdown complete"/);
  assert.equal(existsSync(log), true);
  assert.equal(mode(log), 0o600);
  assert.match(readFileSync(log, 'utf8'), /msg="shutdown complete"/);
});

test('QOV_LOG_LEVEL=error hides info records; the flag wins over it', async (t) => {
  const sb = sandbox(t);
  const env = { ...sb.env, QOV_LOG_LEVEL: 'error' };
  let q = startQov([], { env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  let r = await q.exited;
  assert.equal(r.stderr, 'running\n');
  q = startQov(['--log-level', 'info'], { env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  r = await q.exited;
  assert.match(r.stderr, /msg="shutdown complete"/);
});

test('start-up prunes the savings store, and a store it cannot list only costs a warning', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.dataDir, 'metrics', 'savings');
  mkdirSync(dir, { recursive: true });
  const writer = 'ab'.repeat(16);
  const hourName = (hoursAgo) => new Date(Date.now() - hoursAgo * 3600e3).toISOString().slice(0, 13);
  const newest = `${hourName(3)}.${writer}.json`;
  const beyond = `${hourName(4)}.${writer}.json`;
  const stale = `${hourName(5)}.${writer}.json.tmp.12`;
  const notes = 'notes.txt';
  writeFileSync(join(dir, newest), '');
  truncateSync(join(dir, newest), 50 * 1024 * 1024); // all the budget: the older hour goes
  writeFileSync(join(dir, beyond), '{}');
  writeFileSync(join(dir, stale), '');
  const twoHoursAgo = new Date(Date.now() - 2 * 3600e3);
  utimesSync(join(dir, stale), twoHoursAgo, twoHoursAgo);
  writeFileSync(join(dir, notes), '');
  let q = startQov([], { env: sb.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  assert.equal((await q.exited).code, 0);
  assert.deepEqual(readdirSync(dir).sort(), [newest, notes].sort());

  // A store directory below a regular file cannot be listed: logged, and start-up goes on.
  const blocked = sandbox(t);
  mkdirSync(blocked.dataDir, { recursive: true });
  writeFileSync(join(blocked.dataDir, 'metrics'), '');
  q = startQov([], { env: blocked.env });
  await q.waitFor(/^running$/m);
  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.code, 0);
  assert.match(r.stderr, /level=WARN msg="savings store retention failed; startup continues" component=savings error="savings: listing the store directory [^"]*metrics\/savings: /);
});
