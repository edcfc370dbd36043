// Token-counting throughput of qov's o200k_base counter, single-threaded, on five
// corpora of about 1 MB each (tool schemas as JSON, the tree's source code, English
// prose from the Markdown files in node_modules, generated Chinese and Japanese, text
// without blanks), beside the npm counter gpt-tokenizer (the reference, pinned); and one
// word without spaces growing from 16 KB to 4 MB, whose MB/s must hold (the merge is
// linear in a piece). Given two benchmark
// binaries, they run in the same rounds, alternating, and both are reported. Usage:
//   node scripts/bench/tokenizer.mjs [BENCH] [BEFORE_BENCH] [rounds]
// A benchmark binary is qov_metrics_tokenizer_bench of a Release build with
// -DQOV_BENCHMARKS=ON (build/bench by default). The corpora's counts must equal the
// reference's; the script exits non-zero when one does not.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { countTokens as gptCount } from 'gpt-tokenizer/encoding/o200k_base';

const root = new URL('../../', import.meta.url).pathname;
const benches = [
  resolve(process.argv[2] || join(root, 'build/bench/src/metrics/tokenizer/qov_metrics_tokenizer_bench')),
  ...(process.argv[3] ? [resolve(process.argv[3])] : []),
];
const names = benches.length > 1 ? ['after', 'before'] : ['qov'];
const rounds = Number(process.argv[4] || 3);

// A seeded generator, so every run measures the same corpora.
let seed = 0x9e3779b9;
const rand = () => {
  seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
  return seed / 0x100000000;
};
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const size = 1 << 20;
const fill = (make) => { let s = ''; while (Buffer.byteLength(s) < size) s += make(); return s; };

const words = ('the server returns a list of items with their identifiers and names when the query ' +
  'matches any repository issue pull request file path branch commit author date status label ' +
  'description optional required maximum number of results to return per page cursor token ' +
  'absolute relative directory content encoding error message timeout seconds gateway measured ' +
  'because although everything particular understanding configuration environment').split(' ');
const sentence = () => {
  const n = 6 + Math.floor(rand() * 14);
  const ws = Array.from({ length: n }, () => pick(words));
  ws[0] = ws[0][0].toUpperCase() + ws[0].slice(1);
  return ws.join(' ') + pick(['.', '.', '!', '?', ", isn't it?", '; and (so) on.']);
};
const ident = () => `${pick(words)}_${pick(words)}`;
const schema = (i) => ({
  name: `${pick(['github', 'files', 'memory', 'slack', 'jira'])}__${ident()}`,
  description: `${sentence()} ${sentence()}`,
  inputSchema: {
    type: 'object',
    properties: Object.fromEntries(Array.from({ length: 1 + (i % 5) }, () => [ident(),
      { type: pick(['string', 'number', 'boolean', 'array']), description: sentence(), ...(rand() < 0.3 ? { minimum: 0, maximum: 100 } : {}) }])),
    required: [ident()],
    additionalProperties: false,
  },
  annotations: { readOnlyHint: rand() < 0.5, title: sentence().slice(0, 24) },
});
// Files under dir whose names match, in a fixed order, read until there is a corpus.
function files(dir, match, out = []) {
  for (const e of readdirSync(dir).sort()) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) files(p, match, out);
    else if (match.test(e)) out.push(p);
  }
  return out;
}
const concat = (paths) => {
  let s = '';
  for (const f of paths) { if (Buffer.byteLength(s) >= size) break; s += readFileSync(f, 'utf8') + '\n'; }
  return s;
};
const code = concat(files(join(root, 'src'), /\.(cpp|h|mjs|tsx?)$/));
const prose = concat(files(join(root, 'node_modules'), /^(README|readme|CHANGELOG|History)\.md$/));
const han = '的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只主没公从';
const kana = 'あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんアイウエオカキクケコサシスセソタチツテト';
const cjk = () => {
  const n = 8 + Math.floor(rand() * 30);
  let s = '';
  for (let i = 0; i < n; i++) s += rand() < 0.25 ? pick([...kana]) : pick([...han]);
  return s + pick(['，', '。', '、', '！', '？', '：「', '」', String(Math.floor(rand() * 2000))]);
};
const b64 = () => Buffer.from(Array.from({ length: 48 }, () => Math.floor(rand() * 256))).toString('base64');
const noBlanks = () => pick([
  () => Array.from({ length: 3 + Math.floor(rand() * 12) }, () => pick(words)).join(''),
  b64,
  () => Array.from({ length: 16 }, () => Math.floor(rand() * 16).toString(16)).join(''),
  () => JSON.stringify({ [ident()]: [pick(words), Math.floor(rand() * 1e6)] }),
  () => `${pick(words)}/${pick(words)}-${pick(words)}.${pick(['js', 'json', 'cpp'])}?q=${pick(words)}&n=${Math.floor(rand() * 99)}`,
])();
const corpora = {
  'schema JSON': fill(((i) => () => JSON.stringify(schema(i++)) + '\n')(0)),
  'code': code,
  'prose': prose,
  'CJK': fill(cjk),
  'no blanks': fill(noBlanks),
};

// QOV_TOKENIZER_BENCH_DUMP=DIR writes each corpus there too, for profiling one alone
// (with 0 rounds, only that).
if (process.env.QOV_TOKENIZER_BENCH_DUMP) {
  for (const [name, text] of Object.entries(corpora))
    writeFileSync(join(process.env.QOV_TOKENIZER_BENCH_DUMP, name.replace(/ /g, '_') + '.txt'), text);
  if (rounds === 0) process.exit(0);
}

function measure(count, text) {
  count(text.slice(0, 1 << 16)); // warm-up
  const t0 = process.hrtime.bigint();
  const tokens = count(text);
  return { tokens, mbps: Buffer.byteLength(text) / 1e6 / (Number(process.hrtime.bigint() - t0) / 1e9) };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = mkdtempSync(join(tmpdir(), 'qov-tokbench-'));
const results = {}; // corpus -> bench name -> [{mbps, tokens, rss}]
const growing = {}; // bench name -> benchmark name -> [MB/s]
let differ = false;
try {
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? [...benches.keys()].reverse() : [...benches.keys()];
    for (const [name, text] of Object.entries(corpora)) {
      const file = join(dir, 'corpus.txt');
      writeFileSync(file, text);
      for (const b of order) {
        const out = JSON.parse(execFileSync(benches[b], ['--benchmark_format=json', '--benchmark_filter=BM_CountCorpus', '--benchmark_min_time=0.5'], {
          env: { ...process.env, QOV_TOKENIZER_BENCH_CORPUS: file }, maxBuffer: 1 << 26 }).toString());
        const r = out.benchmarks[0];
        ((results[name] ??= {})[names[b]] ??= []).push({ mbps: r.bytes_per_second / 1e6, tokens: r.tokens, rss: r.rss_added_mb });
      }
    }
    for (const b of order) {
      const out = JSON.parse(execFileSync(benches[b], ['--benchmark_format=json', '--benchmark_filter=BM_CountNoSpaces', '--benchmark_min_time=0.2'], { maxBuffer: 1 << 26 }).toString());
      for (const r of out.benchmarks) ((growing[names[b]] ??= {})[r.name] ??= []).push(r.bytes_per_second / 1e6);
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(`${rounds} rounds, medians; MB/s (tokens). Reference: gpt-tokenizer.`);
const header = ['corpus', 'MB', ...names.map((n) => `qov ${n}`), 'gpt-tokenizer'];
console.log(header.join(' | '));
for (const [name, text] of Object.entries(corpora)) {
  const ref = measure((t) => gptCount(t, { disallowedSpecial: new Set() }), text);
  const cells = names.map((n) => {
    const rs = results[name][n];
    const tokens = rs[0].tokens;
    if (n !== 'before' && tokens !== ref.tokens) differ = true;
    return `${median(rs.map((r) => r.mbps)).toFixed(1)} (${tokens}${tokens === ref.tokens ? '' : ' DIFFERS'})`;
  });
  console.log([name, (Buffer.byteLength(text) / 1e6).toFixed(2), ...cells, `${ref.mbps.toFixed(1)} (${ref.tokens})`].join(' | '));
}
console.log('one word without spaces, MB/s (should hold as the word grows):');
for (const n of names)
  console.log(`  ${n}: ` + Object.entries(growing[n]).map(([b, v]) => `${b.split('/')[1] >> 10} KiB ${median(v).toFixed(1)}`).join(', '));
for (const n of names)
  console.log(`peak resident memory added by counting (${n}): ` +
    Object.keys(corpora).map((c) => `${c} ${median(results[c][n].map((r) => r.rss)).toFixed(1)} MB`).join(', '));
console.log(differ ? 'COUNTS DIFFER from the reference' : 'every corpus counts as the reference');
if (differ) process.exitCode = 1;
