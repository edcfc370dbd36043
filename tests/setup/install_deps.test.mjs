// The dependency installer as a fresh machine meets it: packages that are missing,
// packages that do not exist, and a machine that already has everything. Run in its
// dry-run mode, so the test changes nothing on the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SCRIPT = new URL('../../scripts/install-deps.sh', import.meta.url).pathname;

function dryRun(t, lines) {
  const dir = mkdtempSync(join(tmpdir(), 'qov-deps-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const list = join(dir, 'packages.txt');
  writeFileSync(list, lines.join('\n') + '\n');
  const r = spawnSync('bash', [SCRIPT, '--dry-run', '--list', list], { encoding: 'utf8' });
  return { ...r, list };
}

// A package of Debian 12 that no build or test here installs.
const NOT_INSTALLED = 'cowsay';

test('lists exactly the packages that are not installed', (t) => {
  const r = dryRun(t, ['# a comment', 'bash', '', `${NOT_INSTALLED}   # trailing comment`, 'coreutils']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, `would install: ${NOT_INSTALLED}\n`);
  assert.equal(r.stderr, '');
});

test('is silent when nothing is missing', (t) => {
  const r = dryRun(t, ['bash', 'coreutils']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout + r.stderr, '');
});

test('a package that does not exist is an error naming it, before anything is installed', (t) => {
  const r = dryRun(t, ['bash', NOT_INSTALLED, 'qov-no-such-package']);
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^install-deps: looking up .* failed: no Debian package named qov-no-such-package \(listed in .*packages\.txt\)\n$/);
});

test('a missing list is an error naming the step', () => {
  const r = spawnSync('bash', [SCRIPT, '--dry-run', '--list', '/nonexistent/list.txt'], { encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'install-deps: reading the package list /nonexistent/list.txt failed: no such file\n');
});

test("the project's own list names only packages Debian has", () => {
  const r = spawnSync('bash', [SCRIPT, '--dry-run'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /failed/);
});
