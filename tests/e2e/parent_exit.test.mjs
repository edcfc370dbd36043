// A client that dies without a word (a crash, SIGKILL) sends qov no SIGTERM: qov sees its
// parent go and shuts down as on SIGTERM, its servers with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { QOV, sandbox } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url)
  .pathname;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The state letter of /proc/<pid>/stat, or null when there is no such process.
function procState(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}
// A zombie has ended: only its new parent's wait is missing.
const alive = (pid) => {
  const s = procState(pid);
  return s !== null && s[0] !== 'Z' && s[0] !== 'X';
};
const childrenOf = (pid) =>
  readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .map(Number)
    .filter((p) => procState(p)?.[1] === String(pid));

// Starts qov the way a client does, with pipes the parent holds, prints its pid and
// then waits for ever.
const PARENT = `
  const { spawn } = require('node:child_process');
  const q = spawn(process.argv[1], process.argv.slice(2), { stdio: ['pipe', 'pipe', 'ignore'] });
  console.log(q.pid);
  setInterval(() => {}, 1000);
`;

for (const mode of [[], ['view']]) {
  const name = ['qov', ...mode].join(' ');
  test(`${name} stops with its servers when the process that started it is killed`, async (t) => {
    const sb = sandbox(t);
    const cwd = join(sb.root, 'proj');
    mkdirSync(join(cwd, '.qov'), { recursive: true });
    writeFileSync(
      join(cwd, '.qov', 'config.toml'),
      `version = 1\n[servers.ev]\ncommand = "${process.execPath}"\nargs = ["${EVERYTHING}"]\nenabled = true\n`,
    );
    const log = join(sb.root, 'qov.log');
    const parent = spawn(process.execPath, ['-e', PARENT, QOV, ...mode, '--log-file', log], {
      env: sb.env,
      cwd,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    t.after(() => parent.kill('SIGKILL'));
    const pid = await new Promise((resolve, reject) => {
      let out = '';
      parent.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(Number(out.trim()));
      });
      parent.on('exit', () => reject(new Error('the parent ended before starting qov')));
    });
    t.after(() => {
      for (const p of [pid, ...childrenOf(pid)])
        try {
          process.kill(p, 'SIGKILL');
        } catch {}
    });

    const logText = () => {
      try {
        return readFileSync(log, 'utf8');
      } catch {
        return '';
      }
    };
    const everything = () =>
      childrenOf(pid).filter((p) => {
        try {
          return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('server-everything');
        } catch {
          return false;
        }
      });
    for (const start = Date.now(); !(/msg="server started".*server=ev/.test(logText()) && everything().length); ) {
      assert.ok(Date.now() - start < 30000, `ev never started:\n${logText()}`);
      await sleep(50);
    }
    const children = childrenOf(pid);

    parent.kill('SIGKILL');
    for (const start = Date.now(); [pid, ...children].some(alive); ) {
      const left = [pid, ...children].filter(alive);
      assert.ok(Date.now() - start < 8000, `still running 8 s after the parent died: ${left}\n${logText()}`);
      await sleep(50);
    }
    const text = logText();
    const initiated = text.indexOf('msg="shutdown initiated"');
    assert.ok(initiated >= 0, text);
    assert.ok(text.indexOf('msg="shutdown complete"') > initiated, text);
  });
}
