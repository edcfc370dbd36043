// Measures, for the built qov with the three npm reference servers configured: the time
// from starting the process to the initialize answer, and the gateway's own resident
// memory once the servers are connected. Usage: node scripts/bench/stdio_startup.mjs [qov] [runs]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const qov = resolve(process.argv[2] || new URL('../../build/release/qov', import.meta.url).pathname);
const runs = Number(process.argv[3] || 10);
const pkg = (p) => new URL(`../../node_modules/${p}`, import.meta.url).pathname;
const root = mkdtempSync(join(tmpdir(), 'qov-bench-'));
const dir = join(root, 'proj');
mkdirSync(join(dir, '.qov'), { recursive: true });
mkdirSync(join(root, 'files'));
const server = (alias, script, ...args) =>
  `[servers.${alias}]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([pkg(script), ...args])}\nenabled = true\n`;
writeFileSync(
  join(dir, '.qov', 'config.toml'),
  'version = 1\n' +
    server('ev', '@modelcontextprotocol/server-everything/dist/index.js') +
    server('fs', '@modelcontextprotocol/server-filesystem/dist/index.js', join(root, 'files')) +
    server('mem', '@modelcontextprotocol/server-memory/dist/index.js'),
);
const env = {
  PATH: process.env.PATH,
  HOME: join(root, 'home'),
  XDG_CONFIG_HOME: join(root, 'config'),
  XDG_DATA_HOME: join(root, 'data'),
  QOV_SUPPRESS_BUILTIN_REGISTRY: '1',
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const times = [];
const rss = [];
for (let i = 0; i < runs; i++) {
  const transport = new StdioClientTransport({ command: qov, args: ['--log-stderr=false'], env, cwd: dir, stderr: 'ignore' });
  const client = new Client({ name: 'bench', version: '1' }, { capabilities: {} });
  const start = performance.now();
  await client.connect(transport);
  times.push(performance.now() - start);
  // Connected: every reference server's prompts or resources are registered.
  for (;;) {
    const r = (await client.listResources()).resources;
    if (r.some((x) => x.uri.startsWith('ev+')) && r.some((x) => x.uri.startsWith('mem+'))) break;
    await new Promise((res) => setTimeout(res, 50));
  }
  const status = readFileSync(`/proc/${transport.pid}/status`, 'utf8');
  rss.push(Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]));
  await client.close();
}
rmSync(root, { recursive: true, force: true });
console.log(`initialize answered after start: median ${median(times).toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}, ${runs} runs)`);
console.log(`gateway resident memory with ev, fs and mem connected: median ${(median(rss) / 1024).toFixed(1)} MiB`);
