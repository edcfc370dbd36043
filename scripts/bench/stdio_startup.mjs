// Start-up and footprint of the built qov, side by side with the servers it fronts
// called directly and with the Node proxy (mcp-proxy) in front of server-everything:
//   - spawn → initialize answer: qov with no downstream server, qov with everything,
//     everything itself, mcp-proxy with everything;
//   - `qov --version` against `node --version` and `mcp-proxy --version`;
//   - resident memory and threads with everything, filesystem and memory connected
//     (and the proxy's with everything);
//   - all servers discovered with 30 configured server-everything instances against the
//     floor of starting and initialising 30 of them in parallel;
//   - list_changed notifications the client receives while start-up registers the
//     servers' prompts and resources.
// Runs are interleaved. Usage: node scripts/bench/stdio_startup.mjs [qov] [runs] [runs-of-30]
import { resolve } from 'node:path';
import {
  PromptListChangedNotificationSchema,
  ResourceListChangedNotificationSchema,
  ToolListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';
import {
  defaultQov, directTransport, everything, filesystem, fmtStat, footprint, memory, mcpProxy,
  newClient, project, qovTransport, runSync, sleep, stats, viaProxy,
} from './lib.mjs';

async function timedConnect(transport) {
  const client = newClient();
  const start = performance.now();
  await client.connect(transport);
  return { client, ms: performance.now() - start, start };
}

// Polls prompts/list until every alias in `aliases` shows at least one prompt.
async function untilPrompts(client, aliases) {
  for (;;) {
    const names = (await client.listPrompts()).prompts.map((p) => p.name);
    if (aliases.every((a) => names.some((n) => n.startsWith(`${a}__`)))) return;
    await sleep(10);
  }
}

export async function measureStartup(qov, runs = 10, runs30 = 5) {
  const empty = project([]);
  const one = project([['ev', everything]]);
  const filesRoot = project([]); // only its directory: the filesystem server's root
  const threeFixed = project([
    ['ev', everything],
    ['fs', filesystem, filesRoot.files],
    ['mem', memory],
  ]);
  const aliases30 = Array.from({ length: 30 }, (_, i) => `ev${i}`);
  const thirty = project(aliases30.map((a) => [a, everything]));
  const r = {
    initEmpty: [], initOne: [], initDirect: [], initProxy: [],
    version: [], versionNode: [], versionProxy: [],
    rss: [], threads: [], rssCode: [], threadsCode: [], rssProxy: [], threadsProxy: [], rssDirect: [], threadsDirect: [],
    changes: { prompts: [], resources: [], tools: [] },
    all30: [], floor30: [],
  };
  for (let i = 0; i < runs; i++) {
    {
      const { client, ms } = await timedConnect(qovTransport(qov, empty));
      r.initEmpty.push(ms);
      await client.close();
    }
    {
      const { client, ms } = await timedConnect(qovTransport(qov, one));
      r.initOne.push(ms);
      await client.close();
    }
    {
      const transport = directTransport(everything);
      const { client, ms } = await timedConnect(transport);
      r.initDirect.push(ms);
      await sleep(300);
      const f = footprint(transport.pid);
      r.rssDirect.push(f.rssMiB);
      r.threadsDirect.push(f.threads);
      await client.close();
    }
    {
      const start = performance.now();
      const proxy = await viaProxy(everything);
      r.initProxy.push(performance.now() - start);
      await proxy.client.listPrompts();
      await sleep(300);
      const f = footprint(proxy.pid);
      r.rssProxy.push(f.rssMiB);
      r.threadsProxy.push(f.threads);
      await proxy.close();
    }
    r.version.push(runSync(qov, ['--version']));
    r.versionNode.push(runSync(process.execPath, ['--version']));
    r.versionProxy.push(runSync(process.execPath, [mcpProxy, '--version']));
    {
      // Footprint and notifications with everything, filesystem and memory.
      const transport = qovTransport(qov, threeFixed);
      const client = newClient();
      const count = { prompts: 0, resources: 0, tools: 0 };
      client.setNotificationHandler(PromptListChangedNotificationSchema, () => count.prompts++);
      client.setNotificationHandler(ResourceListChangedNotificationSchema, () => count.resources++);
      client.setNotificationHandler(ToolListChangedNotificationSchema, () => count.tools++);
      await client.connect(transport);
      for (;;) {
        const res = (await client.listResources()).resources;
        if (res.some((x) => x.uri.startsWith('ev+')) && res.some((x) => x.uri.startsWith('mem+'))) break;
        await sleep(20);
      }
      await untilPrompts(client, ['ev']);
      await sleep(1000); // late notifications of the same start-up, and a settled footprint
      const f = footprint(transport.pid);
      r.rss.push(f.rssMiB);
      r.threads.push(f.threads);
      for (const k of Object.keys(count)) r.changes[k].push(count[k]);
      // The same after the first code-mode call, which brings the script engine and the
      // token counter's table in.
      const code = 'return await callTool("ev__echo", { message: "hi" });';
      const done = await client.callTool({ name: 'qov__execute', arguments: { code } });
      if (done.isError) throw new Error(`qov__execute failed: ${JSON.stringify(done.content)}`);
      await sleep(1000);
      const g = footprint(transport.pid);
      r.rssCode.push(g.rssMiB);
      r.threadsCode.push(g.threads);
      await client.close();
    }
  }
  for (let i = 0; i < runs30; i++) {
    {
      const start = performance.now();
      const { client } = await timedConnect(qovTransport(qov, thirty));
      await untilPrompts(client, aliases30);
      r.all30.push(performance.now() - start);
      await client.close();
    }
    {
      const start = performance.now();
      const clients = await Promise.all(
        aliases30.map(async () => {
          const c = newClient();
          await c.connect(directTransport(everything));
          await c.listPrompts();
          return c;
        }),
      );
      r.floor30.push(performance.now() - start);
      await Promise.all(clients.map((c) => c.close()));
    }
    await sleep(500);
  }
  for (const p of [empty, one, filesRoot, threeFixed, thirty]) p.remove();
  const s = {};
  for (const [k, v] of Object.entries(r)) if (Array.isArray(v)) s[k] = stats(v);
  s.changes = Object.fromEntries(Object.entries(r.changes).map(([k, v]) => [k, stats(v)]));
  s.ratio30 = stats(r.all30.map((x, i) => x / r.floor30[i]));
  return s;
}

export function printStartup(s) {
  const ratio = (a, b) => (a.median / b.median).toFixed(2);
  console.log(`spawn → initialize, no downstream: qov ${fmtStat(s.initEmpty, 'ms', 0)}`);
  console.log(
    `spawn → initialize with everything: qov ${fmtStat(s.initOne, 'ms', 0)}; everything directly ${fmtStat(s.initDirect, 'ms', 0)}; ` +
      `mcp-proxy ${fmtStat(s.initProxy, 'ms', 0)} (qov/proxy ${ratio(s.initOne, s.initProxy)}x)`,
  );
  console.log(
    `--version: qov ${fmtStat(s.version)}; node ${fmtStat(s.versionNode)}; mcp-proxy ${fmtStat(s.versionProxy)} (qov/node ${ratio(s.version, s.versionNode)}x)`,
  );
  console.log(
    `resident with ev, fs, mem: qov ${fmtStat(s.rss, 'MiB')}, ${fmtStat(s.threads, 'threads', 0)}; ` +
      `mcp-proxy with ev ${fmtStat(s.rssProxy, 'MiB')}, ${fmtStat(s.threadsProxy, 'threads', 0)}; ` +
      `everything alone ${fmtStat(s.rssDirect, 'MiB')}, ${fmtStat(s.threadsDirect, 'threads', 0)}`,
  );
  console.log(`  the same after the first qov__execute: qov ${fmtStat(s.rssCode, 'MiB')}, ${fmtStat(s.threadsCode, 'threads', 0)}`);
  console.log(
    s.all30.n === 0
      ? 'all discovered, 30 everything: not run (runs of 30 is 0)'
      : `all discovered, 30 everything: qov ${fmtStat(s.all30, 'ms', 0)}; floor (30 in parallel) ${fmtStat(s.floor30, 'ms', 0)}; ratio ${fmtStat(s.ratio30, 'x', 2)}`,
  );
  console.log(
    `list_changed during start-up (ev, fs, mem): prompts ${fmtStat(s.changes.prompts, '', 0)}; resources ${fmtStat(s.changes.resources, '', 0)}; tools ${fmtStat(s.changes.tools, '', 0)}`,
  );
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const qov = process.argv[2] ? resolve(process.argv[2]) : defaultQov();
  printStartup(await measureStartup(qov, Number(process.argv[3] || 10), Number(process.argv[4] || 5)));
}
