// Every row of the start-up, call-overhead and footprint table in one run: the built
// qov side by side with the direct call and with the Node proxy (mcp-proxy), medians
// with the 10th–90th percentile spread, and ratios. Benchmarks, not timed tests: run
// them on a quiet machine with a release build.
// Usage: node scripts/bench/report.mjs [qov] [start-up runs] [runs of 30] [calls]
import { resolve } from 'node:path';
import { defaultQov, fmtStat } from './lib.mjs';
import { measureStartup, printStartup } from './stdio_startup.mjs';
import { measureCallOverhead } from './execute_overhead.mjs';

const qov = process.argv[2] ? resolve(process.argv[2]) : defaultQov();
const runs = Number(process.argv[3] || 10);
const runs30 = Number(process.argv[4] || 5);
const calls = Number(process.argv[5] || 300);

console.log(`qov: ${qov}`);
printStartup(await measureStartup(qov, runs, runs30));
const c = await measureCallOverhead(qov, calls);
const ratio = (a, b) => (a.median / b.median).toFixed(2);
console.log(
  `callTool echo: direct ${fmtStat(c.echo.direct, 'ms', 2)}; qov__execute ${fmtStat(c.echo.qov, 'ms', 2)} ` +
    `(${ratio(c.echo.qov, c.echo.direct)}x); mcp-proxy ${fmtStat(c.echo.proxy, 'ms', 2)} (${ratio(c.echo.proxy, c.echo.direct)}x)`,
);
console.log(`  minus direct: qov__execute ${fmtStat(c.echo.qovExtra, 'ms', 2)}; mcp-proxy ${fmtStat(c.echo.proxyExtra, 'ms', 2)}`);
console.log(
  `prompts/get: direct ${fmtStat(c.prompt.direct, 'ms', 2)}; qov ${fmtStat(c.prompt.qov, 'ms', 2)} ` +
    `(${ratio(c.prompt.qov, c.prompt.direct)}x); mcp-proxy ${fmtStat(c.prompt.proxy, 'ms', 2)} (${ratio(c.prompt.proxy, c.prompt.direct)}x)`,
);
console.log(`  minus direct: qov ${fmtStat(c.prompt.qovExtra, 'ms', 2)}; mcp-proxy ${fmtStat(c.prompt.proxyExtra, 'ms', 2)}`);
console.log(`  qov's extra ÷ one hop (a ping qov answers, ${fmtStat(c.prompt.hop, 'ms', 2)}): ` +
  `${(c.prompt.qovExtra.median / c.prompt.hop.median).toFixed(2)}×`);
