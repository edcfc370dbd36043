// Shared pieces of the benchmarks: a throw-away project with its own configuration
// and data directories, the npm reference servers, the Node proxy, and statistics.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

export const pkg = (p) => new URL(`../../node_modules/${p}`, import.meta.url).pathname;
export const everything = pkg('@modelcontextprotocol/server-everything/dist/index.js');
export const filesystem = pkg('@modelcontextprotocol/server-filesystem/dist/index.js');
export const memory = pkg('@modelcontextprotocol/server-memory/dist/index.js');
export const mcpProxy = pkg('mcp-proxy/dist/bin/mcp-proxy.mjs');
export const defaultQov = () => resolve(new URL('../../build/release/qov', import.meta.url).pathname);
export const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// A project whose .qov/config.toml names `servers` ([[alias, script, ...args]]), with
// the environment that keeps qov away from the user's own files.
export function project(servers) {
  const root = mkdtempSync(join(tmpdir(), 'qov-bench-'));
  const dir = join(root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  mkdirSync(join(root, 'files'));
  const entry = ([alias, script, ...args]) =>
    `[servers.${alias}]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([script, ...args])}\nenabled = true\n`;
  writeFileSync(join(dir, '.qov', 'config.toml'), 'version = 1\n' + servers.map(entry).join(''));
  const env = {
    PATH: process.env.PATH,
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    QOV_SUPPRESS_BUILTIN_REGISTRY: '1',
  };
  return { root, dir, env, files: join(root, 'files'), remove: () => rmSync(root, { recursive: true, force: true }) };
}

export const newClient = () => new Client({ name: 'bench', version: '1' }, { capabilities: {} });

export function qovTransport(qov, p) {
  return new StdioClientTransport({ command: qov, args: ['--log-stderr=false'], env: p.env, cwd: p.dir, stderr: 'ignore' });
}

export function directTransport(script, ...args) {
  return new StdioClientTransport({ command: process.execPath, args: [script, ...args], stderr: 'ignore' });
}

export async function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// The Node proxy in front of `script` over streamable HTTP: spawned, then polled until
// its initialize answers. Returns the connected client, the proxy's pid and a closer.
export async function viaProxy(script, ...args) {
  const port = await freePort();
  const child = spawn(
    process.execPath,
    [mcpProxy, '--host', '127.0.0.1', '--port', String(port), '--server', 'stream', '--', process.execPath, script, ...args],
    { stdio: 'ignore' },
  );
  const url = new URL(`http://127.0.0.1:${port}/mcp`);
  for (let tries = 0; ; tries++) {
    const client = newClient();
    try {
      await client.connect(new StreamableHTTPClientTransport(url));
      return {
        client,
        pid: child.pid,
        close: async () => {
          await client.close().catch(() => {});
          child.kill('SIGTERM');
          await new Promise((res) => (child.exitCode !== null ? res() : child.once('exit', res)));
        },
      };
    } catch (err) {
      if (tries > 600) {
        child.kill('SIGKILL');
        throw err;
      }
      await sleep(5);
    }
  }
}

// Resident memory (MiB) and thread count of one process.
export function footprint(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    rssMiB: Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024,
    threads: Number(/Threads:\s+(\d+)/.exec(status)[1]),
    fds: readdirSync(`/proc/${pid}/fd`).length,
  };
}

export function runSync(cmd, args) {
  const start = performance.now();
  const r = spawnSync(cmd, args, { stdio: 'ignore' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} exited with ${r.status}`);
  return performance.now() - start;
}

// Median with the spread between the 10th and 90th percentiles.
export function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p10: at(0.1), p90: at(0.9), n: s.length };
}

export const fmtStat = (st, unit = 'ms', digits = 1) =>
  `${st.median.toFixed(digits)} ${unit} (${st.p10.toFixed(digits)}–${st.p90.toFixed(digits)}, n=${st.n})`;

// Per-call latencies of `call` after a warm-up.
export async function latencies(call, calls, warmup = 20) {
  for (let i = 0; i < warmup; i++) await call();
  const ms = [];
  for (let i = 0; i < calls; i++) {
    const start = performance.now();
    await call();
    ms.push(performance.now() - start);
  }
  return ms;
}

// Differences of interleaved samples: a[i] - b[i] for the same round.
export const minus = (a, b) => a.map((x, i) => x - b[i]);
