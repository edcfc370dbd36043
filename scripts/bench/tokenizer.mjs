// Token-counting throughput of qov's o200k_base counter against the npm counters
// js-tiktoken and gpt-tokenizer (both pinned), on one 2 MB corpus of tool schemas and
// prose, single-threaded. Reports MB/s of each, qov's ratio to each, and that all three
// count the same. Usage:
//   node scripts/bench/tokenizer.mjs [path/to/qov_metrics_tokenizer_bench]
// The benchmark binary is built with -DQOV_BENCHMARKS=ON (e.g. in build/bench, Release).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { getEncoding } from 'js-tiktoken';
import { countTokens as gptCount } from 'gpt-tokenizer/encoding/o200k_base';

const bench = resolve(
  process.argv[2] ||
    new URL('../../build/bench/src/metrics/tokenizer/qov_metrics_tokenizer_bench', import.meta.url).pathname,
);

// A seeded generator, so every run measures the same corpus.
let seed = 0x9e3779b9;
const rand = () => {
  seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
  return seed / 0x100000000;
};
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const words = ('the server returns a list of items with their identifiers and names when the query ' +
  'matches any repository issue pull request file path branch commit author date status label ' +
  'description optional required maximum number of results to return per page cursor token ' +
  'absolute relative directory content encoding error message timeout seconds').split(' ');
const sentence = () => {
  const n = 6 + Math.floor(rand() * 14);
  const ws = Array.from({ length: n }, () => pick(words));
  ws[0] = ws[0][0].toUpperCase() + ws[0].slice(1);
  return ws.join(' ') + pick(['.', '.', '!', '?', ", isn't it?"]);
};
const ident = () => `${pick(words)}_${pick(words)}`;
const schema = (i) => ({
  name: `${pick(['github', 'files', 'memory', 'slack', 'jira'])}__${ident()}`,
  description: `${sentence()} ${sentence()}`,
  inputSchema: {
    type: 'object',
    properties: Object.fromEntries(
      Array.from({ length: 1 + (i % 5) }, () => [
        ident(),
        { type: pick(['string', 'number', 'boolean', 'array']), description: sentence(), ...(rand() < 0.3 ? { minimum: 0, maximum: 100 } : {}) },
      ]),
    ),
    required: [ident()],
    additionalProperties: false,
  },
  annotations: { readOnlyHint: rand() < 0.5, title: sentence().slice(0, 24) },
});
let corpus = '';
for (let i = 0; corpus.length < 2 * 1024 * 1024; i++) {
  corpus += i % 3 === 2 ? Array.from({ length: 5 }, sentence).join(' ') + '\n\n' : JSON.stringify(schema(i)) + '\n';
}
const bytes = Buffer.byteLength(corpus);

function measure(count) {
  let tokens = count(corpus); // warm-up
  const runs = [];
  for (let i = 0; i < 7; i++) {
    const t0 = process.hrtime.bigint();
    tokens = count(corpus);
    runs.push(Number(process.hrtime.bigint() - t0) / 1e9);
  }
  runs.sort((a, b) => a - b);
  return { tokens, mbps: bytes / 1e6 / runs[3] };
}

const enc = getEncoding('o200k_base');
const jsTiktoken = measure((t) => enc.encode(t, [], []).length);
const gptTokenizer = measure((t) => gptCount(t, { disallowedSpecial: new Set() }));

const dir = mkdtempSync(join(tmpdir(), 'qov-tokbench-'));
const file = join(dir, 'corpus.txt');
writeFileSync(file, corpus);
let out;
try {
  out = JSON.parse(
    execFileSync(bench, ['--benchmark_format=json', '--benchmark_filter=BM_Count', '--benchmark_min_time=1'], {
      env: { ...process.env, QOV_TOKENIZER_BENCH_CORPUS: file },
      maxBuffer: 1 << 26,
    }).toString(),
  );
} finally {
  rmSync(dir, { recursive: true, force: true });
}
const corpusRun = out.benchmarks.find((b) => b.name === 'BM_CountCorpus');
const qov = { tokens: corpusRun.tokens, mbps: corpusRun.bytes_per_second / 1e6 };

const row = (name, r) => `${name.padEnd(14)} ${r.mbps.toFixed(1).padStart(8)} MB/s  ${String(r.tokens).padStart(9)} tokens`;
console.log(`corpus: ${(bytes / 1e6).toFixed(2)} MB of tool schemas and prose`);
console.log(row('qov (C++)', qov));
console.log(row('js-tiktoken', jsTiktoken));
console.log(row('gpt-tokenizer', gptTokenizer));
console.log(`qov / js-tiktoken:   ${(qov.mbps / jsTiktoken.mbps).toFixed(2)}x`);
console.log(`qov / gpt-tokenizer: ${(qov.mbps / gptTokenizer.mbps).toFixed(2)}x`);
console.log(`peak resident memory added by counting: ${corpusRun.rss_added_mb.toFixed(1)} MB`);
const same = qov.tokens === jsTiktoken.tokens && jsTiktoken.tokens === gptTokenizer.tokens;
console.log(same ? 'all three count the same' : 'COUNTS DIFFER');
console.log('one word without spaces (time should grow with n, not n squared):');
for (const b of out.benchmarks.filter((b) => b.name.startsWith('BM_CountNoSpaces')))
  console.log(`  ${b.name.padEnd(26)} ${b.real_time.toFixed(1).padStart(8)} ms  peak rss +${b.rss_added_mb.toFixed(1)} MB (the word itself included)`);
if (!same) process.exitCode = 1;
