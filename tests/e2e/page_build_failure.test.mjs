// A page that cannot be built does not take the gateway down. qov runs from a folder of
// its own with a copy of esbuild beside it (where it looks for the bundler); once it is
// up, that copy is replaced by a program that only exits and the running bundler is
// killed, so the next page build finds no bundler it can start. The page is a 500 with
// the error page (its script was built at start), and the client's stdio session goes
// on answering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, linkSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox, until, webURLs } from './helpers.mjs';

const ESBUILD = new URL('../../node_modules/@esbuild/linux-x64/bin/esbuild', import.meta.url).pathname;

// A hard link where the file system allows it (the sanitized binary is large), else a copy.
function place(from, to) {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
}

// The running esbuild processes qov started, found through the children of its threads.
function esbuildChildren(pid) {
  const out = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of children.split(/\s+/).filter(Boolean)) {
      try {
        // A killed child stays a zombie until qov collects it: that one is gone too.
        const stat = readFileSync(`/proc/${child}/stat`, 'utf8');
        if (/^\d+ \(esbuild\) [^Z]/.test(stat)) out.push(Number(child));
      } catch {
        // gone already
      }
    }
  }
  return out;
}

test('a page build that fails at run time is a 500 error page and the gateway goes on', { timeout: 120000 }, async (t) => {
  const sb = sandbox(t);
  const bin = join(sb.root, 'qov-bin');
  mkdirSync(bin);
  place(QOV, join(bin, 'qov'));
  for (const f of readdirSync(dirname(QOV)).filter((f) => /^qov-.*\.so$/.test(f))) place(join(dirname(QOV), f), join(bin, f));
  copyFileSync(ESBUILD, join(bin, 'esbuild'));
  chmodSync(join(bin, 'esbuild'), 0o755);
  const dir = join(sb.root, 'shop');
  mkdirSync(join(dir, '.qov'), { recursive: true });

  const transport = new StdioClientTransport({ command: join(bin, 'qov'), args: ['--log-file', join(sb.root, 'qov.log')], env: sb.env, cwd: dir, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  t.after(() => client.close());
  const url = webURLs(client).web;
  await until('the web server', async () => (await fetch(`${url}/api/health`)).ok);
  // The error page's script is built on a thread of its own at start; a page that is not
  // there (a secret page of no server) waits for that build, so the bundler is only
  // broken once it is over.
  const missing = await fetch(`${url}/servers/no-such/secrets`);
  assert.equal(missing.status, 404);
  assert.match(await missing.text(), /window\.__qov_error = [^<]*<\/script>\n {2}<script>.{200,}<\/script>\n<\/body>/s);

  // The bundler goes: its binary now only exits, and the running service is killed.
  const broken = join(bin, 'esbuild.broken');
  writeFileSync(broken, '#!/bin/sh\nexit 1\n');
  chmodSync(broken, 0o755);
  renameSync(broken, join(bin, 'esbuild'));
  const running = esbuildChildren(transport.pid);
  assert.equal(running.length, 1, `esbuild children of ${transport.pid}: ${running}`);
  process.kill(running[0], 'SIGKILL');
  await until('the bundler to be gone', async () => esbuildChildren(transport.pid).length === 0, 10000);

  for (const path of ['/', '/catalog', '/qov/pages/app.js']) {
    const res = await fetch(url + path);
    const body = await res.text();
    assert.equal(res.status, 500, `${path}: ${body.slice(0, 200)}`);
    if (path === '/qov/pages/app.js') continue;
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.match(body, /<title>Error 500 — QOV<\/title>/);
    assert.match(body, /window\.__qov_error = \{ status: 500, message: "Internal Server Error" \};/);
    // The error page's own script, built at start, follows its context.
    assert.match(body, /window\.__qov_error = [^<]*<\/script>\n {2}<script>.{200,}<\/script>\n<\/body>/s);
  }

  // The gateway is still there for its client and for the web app's API.
  await client.ping();
  const tools = await client.listTools();
  assert.ok(tools.tools.some((x) => x.name.startsWith('qov__')), JSON.stringify(tools.tools.map((x) => x.name)));
  assert.equal((await fetch(`${url}/api/health`)).status, 200);
  assert.doesNotMatch(stderr, /build error page/);
});
