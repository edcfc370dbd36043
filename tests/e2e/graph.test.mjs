// The whole component graph in the running binary: configuration, catalog and the
// servers it runs, following edits to the project configuration, and an orderly stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { runQov, sandbox, startQov } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url)
  .pathname;

function project(sb, toml) {
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  mkdirSync(join(sb.root, 'catalog'), { recursive: true });
  writeFileSync(join(dir, '.qov', 'config.toml'), toml);
  return dir;
}

const server = (alias) =>
  `[servers.${alias}]\ncommand = "${process.execPath}"\nargs = ["${EVERYTHING}"]\nenabled = true\n`;

test('a project starts its catalog and servers, follows edits, and stops in order', async (t) => {
  const sb = sandbox(t);
  const registry = `[[registries]]\nurl = "file://${join(sb.root, 'catalog')}"\ntype = "devcatalog"\n`;
  const cwd = project(sb, `version = 1\n${registry}${server('ev')}`);
  const q = startQov([], { env: sb.env, cwd });
  await q.waitFor(/^running$/m);
  await q.waitFor(/msg="cache update" component=catalog url=file:\/\//);
  await q.waitFor(/msg="server started" component=reconciler server=ev reason=initializing/);

  // An edit while running is picked up without a restart.
  appendFileSync(join(cwd, '.qov', 'config.toml'), server('ev2'));
  await q.waitFor(/msg="config reload applied"/);
  await q.waitFor(/msg="server started" component=reconciler server=ev2 reason=initializing/);

  q.child.kill('SIGTERM');
  const r = await q.exited;
  assert.equal(r.code, 0, r.stderr);
  const lines = r.stderr.trimEnd().split('\n');
  const at = (re) => lines.findIndex((l) => re.test(l));
  const loaded = at(/ level=INFO msg="config loaded" component=config$/);
  const running = lines.indexOf('running');
  const initiated = at(/msg="shutdown initiated"/);
  const complete = at(/msg="shutdown complete"/);
  assert.ok(loaded >= 0 && loaded < running, r.stderr);
  assert.ok(running < initiated && initiated < complete, r.stderr);
  assert.equal(complete, lines.length - 1, 'shutdown complete is the last line');
});

test('an invalid project configuration ends start-up with the located message', async (t) => {
  const sb = sandbox(t);
  const cases = [
    ['version = 1\n[servers.a]\ncommand = "x"\nenabled = "yes"\n', /config\.toml/],
    ['version = [\n', /config\.toml/],
  ];
  for (const [toml, where] of cases) {
    const cwd = project(sb, toml);
    const r = await runQov([], { env: sb.env, cwd, input: '' });
    assert.equal(r.code, 1, r.stderr);
    const last = r.stderr.trimEnd().split('\n').pop();
    assert.match(last, /^startup: /);
    assert.match(last, where);
    assert.match(last, /line \d+, column \d+/, 'the message names line and column');
    assert.doesNotMatch(r.stderr, /^running$/m);
  }
});
