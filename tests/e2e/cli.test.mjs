// The command line, as a client or a user starts the binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runQov, sandbox } from './helpers.mjs';

const BANNER = [
  'QOV is a gateway that proxies MCP servers: it is the one',
  'server your client starts, and every other MCP server is added to',
  'and reached through it — configure the client once',
  '({ "command": "qov" }) and manage the rest with QOV\'s own tools:',
  '',
  '  qov__add_server        add a server: command/args (e.g. uvx <package>), url, or image',
  '  qov__enable_server     enable a server from a registry',
  '  qov__configure_server  change a server\'s inputs, env, args, tool filters',
  '  qov__status            server health and state',
  '  qov__server_logs       a server\'s stderr — why it stopped',
  '  qov__discover          recommend servers for this project',
  '  qov__search_catalog    search the registry catalog',
  '  qov__explore           read the downstream tool catalog',
  '  qov__execute           call downstream tools from JavaScript',
  '',
  'Servers are added with qov__add_server (QOV writes its own config and',
  'starts the server) — not by editing your client\'s MCP config.',
  '',
  'Flags:',
];
const FLAGS = [
  '      --log-file string            Log file path (tees output alongside other destinations)',
  '      --log-format string          Log output format: text, json (default "text")',
  '      --log-level string           Minimum log level: debug, info, warn, error (default "info")',
  '      --log-mcp                    Send WARN+ log messages to MCP client as notifications',
  '      --log-stderr                 Write log output to stderr (default true)',
  '      --version                    Print version information and exit',
  '      --working-directory string   Project root directory for config resolution',
];

test('--version prints the build identity to stderr only and creates nothing', async (t) => {
  const sb = sandbox(t);
  const r = await runQov(['--version'], { env: sb.env });
  assert.equal(r.code, 0);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^qov 2026\.6 \(pypi, [0-9a-f]{7}\)\n$/);
  assert.equal(existsSync(sb.configDir), false);
  assert.equal(existsSync(sb.dataDir), false);
});

for (const flag of ['--help', '-h']) {
  test(`${flag} prints the usage and the start-up error line, exit 1`, async (t) => {
    const sb = sandbox(t);
    const r = await runQov([flag], { env: sb.env });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, [...BANNER, ...FLAGS].join('\n') + '\nstartup: parsing flags: help requested\n');
    assert.equal(existsSync(sb.configDir), false);
  });
}

test('start-up errors: one line, exit 1, no usage', async (t) => {
  const sb = sandbox(t);
  mkdirSync(join(sb.root, 'proj'));
  writeFileSync(join(sb.root, 'proj', 'file'), 'x');
  const cases = [
    [['--bogus'], 'startup: parsing flags: unknown flag: --bogus\n'],
    [['--log-file'], 'startup: parsing flags: flag needs an argument: --log-file\n'],
    [
      ['--working-directory', './sub'],
      `startup: working directory "${sb.root}/proj/sub": stat ${sb.root}/proj/sub: no such file or directory\n`,
    ],
    [['--working-directory', 'file'], `startup: working directory "${sb.root}/proj/file": not a directory\n`],
    [
      ['--log-file', '/nonexistent-dir/q.log'],
      'startup: configuring logger: open log file: open /nonexistent-dir/q.log: no such file or directory\n',
    ],
  ];
  for (const [args, want] of cases) {
    const r = await runQov(args, { env: sb.env, cwd: join(sb.root, 'proj') });
    assert.equal(r.stderr, want, args.join(' '));
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stdout, '');
  }
});

test('a configuration directory that cannot be made fails the bootstrap', async (t) => {
  const sb = sandbox(t);
  writeFileSync(join(sb.root, 'blocker'), '');
  const env = { ...sb.env, XDG_CONFIG_HOME: join(sb.root, 'blocker') };
  const r = await runQov([], { env });
  assert.equal(r.code, 1);
  assert.equal(
    r.stderr.split('\n').filter((l) => l.startsWith('startup:')).join('\n'),
    `startup: bootstrapping global directories: creating config directory: mkdir ${sb.root}/blocker: not a directory`,
  );
});
