// Threads and file descriptors of the gateway do not grow with use: many code-mode runs
// and many restarts of a downstream server leave as many as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const ENV_SERVER = new URL('./fixtures/env_server.mjs', import.meta.url).pathname;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const counts = (pid) => ({
  threads: readdirSync(`/proc/${pid}/task`).length,
  fds: readdirSync(`/proc/${pid}/fd`).length,
});

test('200 executes and 20 downstream restarts leak no thread and no descriptor', { timeout: 600000 }, async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  // A changed environment restarts the server at once. Replaced whole, so no reload
  // reads half a file.
  const configure = (n) => {
    const file = join(dir, '.qov', 'config.toml');
    writeFileSync(
      file + '.tmp',
      `version = 1\n[servers.e]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([ENV_SERVER])}\n` +
        `enabled = true\nenv = { N = "${n}" }\n`,
    );
    renameSync(file + '.tmp', file);
  };
  configure(0);
  const transport = new StdioClientTransport({ command: QOV, args: ['--log-stderr=false'], env: sb.env, cwd: dir, stderr: 'ignore' });
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());
  const pid = transport.pid;

  let executes = 0;
  const execute = async () => {
    executes++;
    const r = await client.callTool({ name: 'qov__execute', arguments: { code: 'return (await callTool("e__env", {}))[0].text' } });
    return r.isError ? r.content[0].text : JSON.parse(r.content[0].text);
  };
  // Until the start of the server that was given N = n answers.
  const reached = async (n) => {
    for (const start = Date.now(); Date.now() - start < 60000; await sleep(50)) if ((await execute()) === String(n)) return;
    throw new Error(`the server started with N=${n} never answered`);
  };

  await reached(0);
  for (let i = 0; i < 10; i++) await execute();
  // Settled: idle request workers of the warm-up have had time to go.
  await sleep(12000);
  const before = counts(pid);

  executes = 0;
  for (let n = 1; n <= 20; n++) {
    configure(n);
    await reached(n);
    // A change now and then restarts the server a second time: a run that meets that
    // is tried again.
    for (let i = 0; i < 10; i++) await reached(n);
    if (process.env.LEAK_TRACE) console.log(n, JSON.stringify(counts(pid)));
  }
  assert.ok(executes >= 200, `${executes} executes`);

  // Threads that serve requests linger idle for a while before they go: wait them out.
  let after = counts(pid);
  for (const start = Date.now(); Date.now() - start < 30000 && (after.threads > before.threads || after.fds > before.fds); ) {
    await sleep(500);
    after = counts(pid);
  }
  assert.ok(after.threads <= before.threads, `threads: ${before.threads} before, ${after.threads} after`);
  assert.ok(after.fds <= before.fds, `file descriptors: ${before.fds} before, ${after.fds} after`);
});
