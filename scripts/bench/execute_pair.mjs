// Two (or more) builds side by side: the overhead of one qov__execute with a callTool of
// everything's echo, each build against the same direct call in the same rounds, and
// the paired difference of the first two builds round by round. The builds take turns
// in which goes first. For before-and-after figures on a noisy machine, where runs of
// one build at a time differ more than the builds do.
// With --fresh every call sends a script of its own, so none is compiled once for all.
// Usage: node scripts/bench/execute_pair.mjs [--fresh] BEFORE AFTER [calls]
import { resolve } from 'node:path';
import { directTransport, everything, fmtStat, minus, newClient, project, qovTransport, sleep, stats } from './lib.mjs';

const args = process.argv.slice(2);
const fresh = args[0] === '--fresh' && Boolean(args.shift());
const calls = /^\d+$/.test(args.at(-1) ?? '') ? Number(args.pop()) : 500;
const bins = args.map((b) => resolve(b));
if (bins.length < 1) {
  console.error('usage: node scripts/bench/execute_pair.mjs [--fresh] BEFORE AFTER [calls]');
  process.exit(2);
}
const p = project([['ev', everything]]);
const direct = newClient();
await direct.connect(directTransport(everything));
const gateways = [];
for (const bin of bins) {
  const client = newClient();
  await client.connect(qovTransport(bin, p));
  gateways.push(client);
}
const code = 'return await callTool("ev__echo", { message: "hi" });';
let sent = 0;
const execute = (client) => () =>
  client.callTool({ name: 'qov__execute', arguments: { code: fresh ? `${code} // ${sent++}` : code } });
for (const client of gateways)
  for (;;) {
    const r = await execute(client)();
    if (!r.isError) break;
    await sleep(100);
  }
const echo = () => direct.callTool({ name: 'echo', arguments: { message: 'hi' } });
const timed = async (fn) => {
  const start = performance.now();
  await fn();
  return performance.now() - start;
};
for (let i = 0; i < 20; i++) {
  await echo();
  for (const client of gateways) await execute(client)();
}
const directTimes = [];
const times = gateways.map(() => []);
for (let i = 0; i < calls; i++) {
  directTimes.push(await timed(echo));
  for (let k = 0; k < gateways.length; k++) {
    const g = (i + k) % gateways.length;
    times[g].push(await timed(execute(gateways[g])));
  }
}
console.log(`direct echo: ${fmtStat(stats(directTimes), 'ms', 2)}`);
bins.forEach((bin, k) =>
  console.log(`${bin}: extra over direct ${fmtStat(stats(minus(times[k], directTimes)), 'ms', 2)}`));
if (bins.length >= 2)
  console.log(`second minus first, paired: ${fmtStat(stats(minus(times[1], times[0])), 'ms', 3)}`);
for (const client of gateways) await client.close();
await direct.close();
p.remove();
