// Secrets the process resolved for a server stay out of what it logs: a remote server
// whose error answers echo the request headers (the Authorization value among them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov } from './helpers.mjs';

const ERROR_ECHO = new URL('./fixtures/error_echo_server.mjs', import.meta.url).pathname;

// Starts the fixture on a free port of 127.0.0.1; resolves with that port.
function listen(t, script, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script], {
      env: { ...process.env, ...env, PORT: '0' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    t.after(() => child.kill('SIGKILL'));
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${script} did not start:\n${err}`)), 30000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = /listening on port (\d+)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
}

for (const [mode, status] of [
  ['500', '500 Internal Server Error'],
  ['400', '400 Bad Request'],
]) {
  test(`an error answer (${status}) echoing the request headers reaches no log with the secret`, async (t) => {
    const sb = sandbox(t);
    const port = await listen(t, ERROR_ECHO, { MODE: mode });
    const token = 'tok-5e3b1f-never-log-me';
    const dir = join(sb.root, 'proj');
    mkdirSync(join(dir, '.qov'), { recursive: true });
    writeFileSync(
      join(dir, '.qov', 'config.toml'),
      [
        'version = 1',
        '[servers.leaky]',
        `url = "http://127.0.0.1:${port}/mcp"`,
        'secrets = ["TOKEN"]',
        'headers = { Authorization = "Bearer $TOKEN" }',
        'enabled = true',
        '',
      ].join('\n'),
    );
    const log = join(sb.root, 'qov.log');
    const q = startQov(['--log-file', log], { env: { ...sb.env, LEAKY__TOKEN: token }, cwd: dir });
    t.after(() => q.child.kill('SIGKILL'));
    // Start-up discovery records the failed server as unavailable and does not start it
    // again, so the one failure is what is logged.
    await q.waitFor(/msg="server init handshake failed".*server=leaky/, 30000);
    q.child.kill('SIGTERM');
    const r = await q.exited;
    const file = readFileSync(log, 'utf8');
    for (const [where, text] of [
      ['stderr', r.stderr],
      ['log file', file],
    ]) {
      assert.ok(!text.includes(token), `${where} carries the secret:\n${text}`);
      assert.match(text, new RegExp(`server answered ${status}: .*\\[redacted\\]`), where);
      // The body's excerpt is cut: 4000 bytes of "x" never reach a log.
      assert.doesNotMatch(text, /x{513}/, `${where} holds more than 512 bytes of the body`);
    }
  });
}
