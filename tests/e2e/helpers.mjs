// Shared helpers for the end-to-end tests: start the built qov binary as a client
// would, with a private HOME and XDG directories, and collect what it prints.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const QOV = process.env.QOV_BIN || new URL('../../build/asan/qov', import.meta.url).pathname;
// The browser the page tests drive, and where they keep their screenshots.
export const CHROMIUM = process.env.QOV_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = new URL('../../build/e2e-artifacts/', import.meta.url).pathname;

// The dashboard port, as qov derives it from the project directory.
export function dashboardPort(dir) {
  const digest = createHash('sha256').update(realpathSync(dir)).digest();
  return 49152 + (digest.readUInt32BE(8) & 0x3fff);
}

// The port of the dashboards' own origin: a second derivation from the same digest
// (bytes 12 to 15), moved to the next port when it falls on the web port.
export function dashboardOriginPort(dir) {
  const digest = createHash('sha256').update(realpathSync(dir)).digest();
  const port = 49152 + (digest.readUInt32BE(12) & 0x3fff);
  if (port !== dashboardPort(dir)) return port;
  return port === 65535 ? 49152 : port + 1;
}

// The web app's address and the dashboards' origin as the gateway an MCP client started
// names them in its initialize instructions. A test that has a client reads them there:
// the derived port may be taken (by any socket's ephemeral port, other tests' included),
// and the gateway then listens on an ephemeral port of its own.
export function webURLs(client) {
  const text = client.getInstructions() || '';
  const web = /^Dashboard: (http:\/\/localhost:\d+)$/m.exec(text);
  const origin = /^Dashboards run from: (http:\/\/localhost:\d+)$/m.exec(text);
  if (!web || !origin) throw new Error(`no web addresses in the instructions:\n${text}`);
  return { web: web[1], origin: origin[1], webPort: Number(web[1].split(':')[2]), originPort: Number(origin[1].split(':')[2]) };
}

// The web app's address and the dashboards' origin of a gateway started with startQov,
// read from its answer to an initialize sent on its standard input, as webURLs does.
export async function initializedURLs(qov) {
  qov.child.stdin.write(JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
  }) + '\n');
  const line = await until('the answer to initialize', async () =>
    qov.stdout.split('\n').find((l) => l.includes('"id":1')) || false, 30000);
  const instructions = JSON.parse(line).result?.instructions;
  return webURLs({ getInstructions: () => instructions });
}

// One ui_builder tool called from a qov__execute script: { ok, text } with the tool's
// text, or ok false and the tool's refusal. A failed execute fails the test, with the
// tail of `stderr()` (the gateway's standard error).
export function uiBuilderTool(client, stderr) {
  return async (name, args) => {
    const r = await client.callTool({
      name: 'qov__execute',
      arguments: {
        code: `try { const c = await callTool(${JSON.stringify('ui_builder__' + name)}, ${JSON.stringify(args)});
                 return { ok: true, text: c[0].text }; }
               catch (e) { return { ok: false, text: e.message }; }`,
      },
    }, undefined, { timeout: 120000 });
    const text = (r.content ?? []).map((c) => c.text ?? '').join('\n');
    assert.ok(!r.isError, `qov__execute failed: ${text}\n${stderr().slice(-2000)}`);
    const v = JSON.parse(text);
    return v && typeof v === 'object' && 'logs' in v ? v.result : v;
  };
}

// Polls `fn` every 200 ms until it gives something truthy (a throw counts as not yet).
export async function until(what, fn, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await fn().catch(() => false);
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Every sandbox folder of this file, removed again when the file's process ends, when
// every gateway has been closed (one that ended late may have written into it again).
const leftRoots = new Set();
process.on('exit', () => {
  for (const root of leftRoots) rmSync(root, { recursive: true, force: true });
});

// A fresh sandbox: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME under one temporary folder.
export function sandbox(t) {
  const root = mkdtempSync(join(tmpdir(), 'qov-e2e-'));
  // Hooks run in the order they were added, so this one comes before those that close
  // the gateways started in the test: one may still be writing into its directories
  // (the savings store writes behind the calls). So the removal here is best effort,
  // never failing the hook (which would skip the closing ones); the file's end removes
  // what is left.
  leftRoots.add(root);
  t.after(() => {
    try {
      rmSync(root, { recursive: true, force: true });
    } catch {
      // removed at exit
    }
  });
  const env = {
    PATH: process.env.PATH,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=1',
    // Tests never reach the network: the catalog gets only the registries a test gives.
    QOV_SUPPRESS_BUILTIN_REGISTRY: '1',
  };
  return { root, env, configDir: join(root, 'config', 'qov'), dataDir: join(root, 'data', 'qov') };
}

// Starts qov and resolves once it has exited: { code, signal, stdout, stderr }.
export function runQov(args, { env, cwd, input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(QOV, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

// Starts qov and returns a handle to wait for text on stderr and to signal it.
export function startQov(args, { env, cwd } = {}) {
  const child = spawn(QOV, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const state = { stdout: '', stderr: '', waiters: [] };
  const check = () => {
    state.waiters = state.waiters.filter((w) => {
      if (!w.re.test(state.stderr)) return true;
      clearTimeout(w.timer);
      w.resolve(state.stderr);
      return false;
    });
  };
  child.stdout.on('data', (d) => (state.stdout += d));
  child.stderr.on('data', (d) => {
    state.stderr += d;
    check();
  });
  const exited = new Promise((resolve) =>
    child.on('close', (code, signal) => resolve({ code, signal, stdout: state.stdout, stderr: state.stderr })),
  );
  return {
    child,
    exited,
    get stderr() {
      return state.stderr;
    },
    get stdout() {
      return state.stdout;
    },
    // Resolves when stderr matches `re`; rejects after `ms` so a broken binary cannot hang the suite.
    waitFor(re, ms = 20000) {
      return new Promise((resolve, reject) => {
        const w = { re, resolve };
        w.timer = setTimeout(() => reject(new Error(`timed out waiting for ${re}; stderr so far:\n${state.stderr}`)), ms);
        state.waiters.push(w);
        check();
      });
    },
  };
}

// `qov view` of `dir`, with an xdg-open that opens nothing, killed when the test ends:
// its handle, the web app's address and the dashboards' own origin.
export async function startView(t, sb, dir) {
  const bin = join(sb.root, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const qov = startQov(['view', '--working-directory', dir], { env: { ...sb.env, PATH: `${bin}:${sb.env.PATH}` } });
  t.after(() => qov.child.kill('SIGKILL'));
  const printed = await qov.waitFor(/^Dashboards run from: http:\/\/localhost:\d+$/m);
  return {
    qov,
    url: printed.match(/^(http:\/\/localhost:\d+)$/m)[1],
    origin: printed.match(/^Dashboards run from: (http:\/\/localhost:\d+)$/m)[1],
  };
}
