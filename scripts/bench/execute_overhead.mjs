// The overhead of code mode: one qov__execute whose script makes one callTool of the
// everything server's echo, against calling echo directly from the SDK client. Reports
// the median latency of each and their ratio. Usage: node scripts/bench/execute_overhead.mjs [qov] [calls]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const qov = resolve(process.argv[2] || new URL('../../build/release/qov', import.meta.url).pathname);
const calls = Number(process.argv[3] || 300);
const everything = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;
const root = mkdtempSync(join(tmpdir(), 'qov-bench-'));
const dir = join(root, 'proj');
mkdirSync(join(dir, '.qov'), { recursive: true });
writeFileSync(
  join(dir, '.qov', 'config.toml'),
  `version = 1\n[servers.ev]\ncommand = "${process.execPath}"\nargs = ["${everything}"]\nenabled = true\n`,
);
const env = {
  PATH: process.env.PATH,
  HOME: join(root, 'home'),
  XDG_CONFIG_HOME: join(root, 'config'),
  XDG_DATA_HOME: join(root, 'data'),
  QOV_SUPPRESS_BUILTIN_REGISTRY: '1',
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(call) {
  for (let i = 0; i < 20; i++) await call(); // warm-up
  const ms = [];
  for (let i = 0; i < calls; i++) {
    const start = performance.now();
    await call();
    ms.push(performance.now() - start);
  }
  return median(ms);
}

const direct = new Client({ name: 'bench', version: '1' }, { capabilities: {} });
await direct.connect(new StdioClientTransport({ command: process.execPath, args: [everything], stderr: 'ignore' }));
const directMs = await measure(() => direct.callTool({ name: 'echo', arguments: { message: 'hi' } }));
await direct.close();

const gw = new Client({ name: 'bench', version: '1' }, { capabilities: {} });
await gw.connect(new StdioClientTransport({ command: qov, args: ['--log-stderr=false'], env, cwd: dir, stderr: 'ignore' }));
const code = 'return await callTool("ev__echo", { message: "hi" });';
for (;;) {
  const r = await gw.callTool({ name: 'qov__execute', arguments: { code } });
  if (!r.isError) break;
  await new Promise((res) => setTimeout(res, 100));
}
const executeMs = await measure(() => gw.callTool({ name: 'qov__execute', arguments: { code } }));
await gw.close();
rmSync(root, { recursive: true, force: true });

console.log(`echo called directly: median ${directMs.toFixed(2)} ms`);
console.log(`qov__execute with one callTool of echo: median ${executeMs.toFixed(2)} ms`);
console.log(`ratio: ${(executeMs / directMs).toFixed(1)}x over ${calls} calls each`);
