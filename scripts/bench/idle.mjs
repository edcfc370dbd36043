// What a quiet gateway costs: qov with the three reference servers, started by a client
// that lists the tools once and then says nothing. Over the measured window it reports
// qov's own CPU time (user and system, all its threads, ended ones included), that of
// its bundler child, the threads it made and its context switches.
//
//   node scripts/bench/idle.mjs [qov] [seconds]
//
// A benchmark, not a test: run it on a quiet machine.
import { readFileSync, readdirSync } from 'node:fs';
import { everything, filesystem, memory, newClient, project, qovTransport, sleep } from './lib.mjs';

const [qov = (await import('./lib.mjs')).defaultQov(), secondsArg = '60'] = process.argv.slice(2);
const seconds = Number(secondsArg);
const tick = 1000 / 100; // ms per clock tick (USER_HZ)

// utime + stime of a process, in ms; /proc/<pid>/stat counts the ended threads too.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * tick;
}

// The highest thread id seen and the switches of the live threads.
function tasks(pid) {
  let switches = 0;
  const ids = [];
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    ids.push(Number(t));
    try {
      const s = readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
      switches += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]) + Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
    } catch {
      // ended meanwhile
    }
  }
  return { ids, switches };
}

function bundlerOf(pid) {
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const c of children.split(/\s+/).filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${c}/comm`, 'utf8').trim() === 'esbuild') return Number(c);
      } catch {
        // gone
      }
    }
  }
  return null;
}

const p = project([
  ['everything', everything],
  ['filesystem', filesystem, project([]).files],
  ['memory', memory],
]);
const transport = qovTransport(qov, p);
const client = newClient();
await client.connect(transport);
await client.listTools();
await sleep(5000); // start-up's own work settles, the pools' idle threads retire
const pid = transport.pid;
const esbuild = bundlerOf(pid);
const before = { cpu: cpuMs(pid), esbuild: esbuild ? cpuMs(esbuild) : 0, ...tasks(pid) };
// Thread ids seen during the window: a thread made and ended between two looks is missed,
// so they are looked at often.
const seen = new Set(before.ids);
let made = 0;
const end = Date.now() + seconds * 1000;
while (Date.now() < end) {
  await sleep(20);
  for (const id of tasks(pid).ids) if (!seen.has(id)) seen.add(id), made++;
}
const after = { cpu: cpuMs(pid), esbuild: esbuild ? cpuMs(esbuild) : 0, ...tasks(pid) };
console.log(`qov ${qov}; ${seconds} s quiet with everything, filesystem, memory`);
console.log(`qov CPU ${(after.cpu - before.cpu).toFixed(0)} ms, bundler CPU ${(after.esbuild - before.esbuild).toFixed(0)} ms` +
  `${esbuild ? '' : ' (no bundler running)'}, threads made ${made}, context switches of live threads ${after.switches - before.switches}`);
await client.close();
p.remove();
