// GET /api/health of `qov view` (no downstream server) on kept-alive connections: the
// p50 and p99 latency with 1 client and with 50 concurrent clients, each client one
// connection that it reuses, plus how many connections were opened in all (a server
// that closes kept connections early makes the clients open more). Bounded loops.
// Usage: node scripts/bench/http_health.mjs [qov] [requests per client] [rounds] [path]
//        [--workers N]
// (another path, such as /nowhere for the router's 404, shows the server's own share).
// Each row is followed by the same loops against a Node HTTP server (the peer). With
// --workers the clients are spread over N worker threads, each with its own event loop,
// so that one client process's loop does not set the figures.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { join, resolve } from 'node:path';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { defaultQov, footprint, project, sleep } from './lib.mjs';

const flags = process.argv.slice(2);
const at = flags.indexOf('--workers');
const workers = at >= 0 ? Math.max(1, Number(flags.splice(at, 2)[1])) : 1;
const qov = resolve(flags[0] || defaultQov());
const perClient = Number(flags[1] || 400);
const rounds = Number(flags[2] || 3);
const path = isMainThread ? flags[3] || '/api/health' : workerData.path;

// CPU time qov has used, in ms (user + system; the clock ticks 100 times a second).
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function startView(p) {
  const bin = join(p.root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const child = spawn(qov, ['view', '--working-directory', p.dir, '--log-stderr=false'], {
    env: { ...p.env, PATH: `${bin}:${p.env.PATH}` },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  for (let i = 0; i < 300; i++) {
    const m = /^http:\/\/localhost:(\d+)$/m.exec(err);
    if (m) return { child, port: Number(m[1]) };
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error(`qov view printed no URL:\n${err}`);
}

function get(agent, port) {
  return new Promise((res, rej) => {
    const start = performance.now();
    const req = request({ host: '127.0.0.1', port, path, agent }, (r) => {
      r.resume();
      r.on('end', () => (r.statusCode < 500 ? res(performance.now() - start) : rej(new Error(`status ${r.statusCode}`))));
    });
    req.on('error', rej);
    req.end();
  });
}

// `clients` loops of `perClient` requests each, every loop on one kept-alive connection:
// their latencies and the connections they opened.
async function loops(port, clients, perClient) {
  let opened = 0;
  const agent = new Agent({ keepAlive: true, maxSockets: clients, keepAliveMsecs: 120000 });
  const create = agent.createConnection.bind(agent);
  agent.createConnection = (...args) => {
    opened++;
    return create(...args);
  };
  // Warm-up: every client opens its connection and makes a few requests on it.
  await Promise.all(Array.from({ length: clients }, async () => { for (let i = 0; i < 5; i++) await get(agent, port); }));
  opened = 0;
  const ms = [];
  if (!isMainThread) await new Promise((r) => parentPort.once('message', r));
  await Promise.all(
    Array.from({ length: clients }, async () => {
      for (let i = 0; i < perClient; i++) ms.push(await get(agent, port));
    }),
  );
  agent.destroy();
  return { ms, opened };
}

if (!isMainThread) {
  parentPort.postMessage('warm');
  parentPort.postMessage(await loops(workerData.port, workerData.clients, workerData.perClient));
}

// The loops in this thread, or spread over the worker threads (each warms its
// connections, then all start together).
async function spread(port, clients) {
  if (workers === 1 || clients < workers) return [await loops(port, clients, perClient)];
  const made = Array.from({ length: workers }, (_, i) => {
    const share = Math.floor(clients / workers) + (i < clients % workers ? 1 : 0);
    const w = new Worker(new URL(import.meta.url), { workerData: { port, path, clients: share, perClient }, argv: process.argv.slice(2) });
    const warm = new Promise((r) => w.once('message', r));
    const done = warm.then(() => new Promise((r) => w.once('message', r)));
    return { w, warm, done };
  });
  await Promise.all(made.map((m) => m.warm));
  made.forEach((m) => m.w.postMessage('go'));
  const out = await Promise.all(made.map((m) => m.done));
  await Promise.all(made.map((m) => m.w.terminate()));
  return out;
}

async function run(port, clients, pid) {
  const cpu0 = cpuMs(pid);
  const parts = await spread(port, clients);
  const ms = parts.flatMap((p) => p.ms).sort((a, b) => a - b);
  const opened = parts.reduce((n, p) => n + p.opened, 0);
  const cpu = (cpuMs(pid) - cpu0) / ms.length;
  return { p50: quantile(ms, 0.5), p99: quantile(ms, 0.99), max: ms[ms.length - 1], n: ms.length, opened, cpu };
}

// The peer: a Node HTTP server in a process of its own that answers every request with
// the body qov gave, on kept-alive connections. The clients are one Node process, whose
// own event loop adds to every latency with 50 in flight; the peer, measured in the same
// rounds, shows how much of a figure that is.
async function startPeer(body) {
  const code = `const b = ${JSON.stringify(body)};
require('node:http').createServer({ keepAliveTimeout: 120000 }, (q, r) => {
  r.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b) });
  r.end(b);
}).listen(0, '127.0.0.1', function () { console.log(this.address().port); });`;
  const peer = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((res) => peer.stdout.once('data', (d) => res(Number(String(d).trim()))));
  return { peer, port };
}

function body(port) {
  return new Promise((res, rej) => {
    request({ host: '127.0.0.1', port, path }, (r) => {
      let text = '';
      r.on('data', (d) => (text += d));
      r.on('end', () => res(text));
    }).on('error', rej).end();
  });
}

if (isMainThread) {
const p = project([]);
const { child, port } = await startView(p);
const { peer, port: peerPort } = await startPeer(await body(port));
try {
  const fmt = (r) =>
    `p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms  max ${r.max.toFixed(1)} ms  (n=${r.n}, new connections ${r.opened}, CPU ${(r.cpu * 1000).toFixed(0)} µs/request)`;
  const ratio = (a, b) => `qov ÷ peer: p50 ${(a.p50 / b.p50).toFixed(2)}x, p99 ${(a.p99 / b.p99).toFixed(2)}x`;
  for (let round = 1; round <= rounds; round++) {
    for (const clients of [1, 50]) {
      const q = await run(port, clients, child.pid);
      const n = await run(peerPort, clients, peer.pid);
      const label = `round ${round}  ${String(clients).padStart(2)} client${clients > 1 ? 's' : ' '}`;
      console.log(`${label} qov:  ${fmt(q)}`);
      console.log(`${label} peer: ${fmt(n)}  ${ratio(q, n)}`);
    }
  }
  const f = footprint(child.pid);
  console.log(`qov view: ${f.rssMiB.toFixed(1)} MiB resident, ${f.threads} threads, ${f.fds} fds`);
} finally {
  child.kill('SIGTERM');
  peer.kill('SIGTERM');
  p.remove();
}
}
