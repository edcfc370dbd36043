// The overhead of a call through qov: one qov__execute whose script makes one callTool
// of the everything server's echo, and one relayed prompts/get, each against the same
// call made directly from the SDK client and through the Node proxy (mcp-proxy over
// streamable HTTP). The three are called in interleaved rounds, so the differences are
// taken per round. Usage: node scripts/bench/execute_overhead.mjs [qov] [calls]
import { directTransport, everything, fmtStat, minus, newClient, project, qovTransport, sleep, stats, viaProxy, defaultQov } from './lib.mjs';
import { resolve } from 'node:path';

async function interleaved(calls, fns) {
  for (let i = 0; i < 20; i++) for (const fn of fns) await fn();
  const out = fns.map(() => []);
  for (let i = 0; i < calls; i++)
    for (const [k, fn] of fns.entries()) {
      const start = performance.now();
      await fn();
      out[k].push(performance.now() - start);
    }
  return out;
}

export async function measureCallOverhead(qov, calls = 300) {
  const p = project([['ev', everything]]);
  const direct = newClient();
  await direct.connect(directTransport(everything));
  const proxy = await viaProxy(everything);
  const gw = newClient();
  await gw.connect(qovTransport(qov, p));
  const code = 'return await callTool("ev__echo", { message: "hi" });';
  for (;;) {
    const r = await gw.callTool({ name: 'qov__execute', arguments: { code } });
    if (!r.isError) break;
    await sleep(100);
  }
  for (;;) {
    try {
      await gw.getPrompt({ name: 'ev__simple-prompt' });
      break;
    } catch {
      await sleep(100);
    }
  }
  const echo = (c) => () => c.callTool({ name: 'echo', arguments: { message: 'hi' } });
  const prompt = (c, name) => () => c.getPrompt({ name });
  const [echoDirect, echoExecute, echoProxy] = await interleaved(calls, [
    echo(direct),
    () => gw.callTool({ name: 'qov__execute', arguments: { code } }),
    echo(proxy.client),
  ]);
  // A ping that qov answers itself is one stdio round trip to qov: what the extra hop of a
  // relayed call costs at the least, on this machine and in these rounds.
  const [promptDirect, promptQov, promptProxy, pingQov] = await interleaved(calls, [
    prompt(direct, 'simple-prompt'),
    prompt(gw, 'ev__simple-prompt'),
    prompt(proxy.client, 'simple-prompt'),
    () => gw.ping(),
  ]);
  await gw.close();
  await direct.close();
  await proxy.close();
  p.remove();
  return {
    echo: {
      direct: stats(echoDirect),
      qov: stats(echoExecute),
      proxy: stats(echoProxy),
      qovExtra: stats(minus(echoExecute, echoDirect)),
      proxyExtra: stats(minus(echoProxy, echoDirect)),
    },
    prompt: {
      direct: stats(promptDirect),
      qov: stats(promptQov),
      proxy: stats(promptProxy),
      qovExtra: stats(minus(promptQov, promptDirect)),
      proxyExtra: stats(minus(promptProxy, promptDirect)),
      hop: stats(pingQov),
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const qov = process.argv[2] ? resolve(process.argv[2]) : defaultQov();
  const r = await measureCallOverhead(qov, Number(process.argv[3] || 300));
  for (const [row, m] of [['echo (qov__execute + callTool)', r.echo], ['prompts/get', r.prompt]]) {
    console.log(`${row}: direct ${fmtStat(m.direct, 'ms', 2)}; qov ${fmtStat(m.qov, 'ms', 2)}; mcp-proxy ${fmtStat(m.proxy, 'ms', 2)}`);
    console.log(`  extra over direct: qov ${fmtStat(m.qovExtra, 'ms', 2)}; mcp-proxy ${fmtStat(m.proxyExtra, 'ms', 2)}`);
  }
  console.log(`  prompts/get extra ÷ one hop (a ping qov answers, ${fmtStat(r.prompt.hop, 'ms', 2)}): ` +
    `${(r.prompt.qovExtra.median / r.prompt.hop.median).toFixed(2)}×`);
}
