// Enabling a catalog server through qov__enable_server with the built binary: a local
// registry lists the npm reference server with one secret and one plain input, the secret
// lives in a private keyring, and the enabled server's tools are then called from code mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox, webURLs } from './helpers.mjs';
import { lookupSecret, registryFixture, secretService, storeSecret } from './peers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;
const SOURCE = 'io.example/everything';
const PACKAGE = '@modelcontextprotocol/server-everything';

// The registry's record: an npm package with a secret and a plain environment input.
const record = {
  server: {
    name: SOURCE,
    version: '1.0.0',
    description: 'The MCP reference server',
    packages: [
      {
        registryType: 'npm',
        identifier: PACKAGE,
        version: '2026.8.31',
        transport: { type: 'stdio' },
        environmentVariables: [
          { name: 'EVERYTHING_TOKEN', description: 'API token', isRequired: true, isSecret: true },
          { name: 'GREETING', description: 'What the server says', isRequired: true },
        ],
      },
    ],
  },
  _meta: { 'io.modelcontextprotocol.registry/official': { status: 'active', isLatest: true, updatedAt: '2026-01-01T00:00:00Z' } },
};

// An npx that runs the installed reference server instead of fetching the package, and
// notes the arguments it was started with.
function stubNpx(sb) {
  const bin = join(sb.root, 'bin');
  mkdirSync(bin, { recursive: true });
  const npx = join(bin, 'npx');
  writeFileSync(npx, `#!/bin/sh\nprintf '%s\\n' "$@" > "$0.args"\nexec "${process.execPath}" "${EVERYTHING}"\n`);
  chmodSync(npx, 0o755);
  return { path: bin, args: () => readFileSync(npx + '.args', 'utf8').trim().split('\n') };
}

// The project key, as qov derives it from the project directory.
function projectFacts(dir) {
  const digest = createHash('sha256').update(realpathSync(dir)).digest();
  return { key: digest.subarray(0, 8).toString('hex') };
}

const text = (r) => r.content[0].text;

async function until(fn, what, ms = 30000) {
  for (const start = Date.now(); ; ) {
    const v = await fn();
    if (v) return v;
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('enable asks for the inputs, then writes the entry, starts the server and its tools work', async (t) => {
  const sb = sandbox(t);
  const env = await secretService(t, sb);
  const npx = stubNpx(sb);
  env.PATH = `${npx.path}:${env.PATH}`;
  const registry = await registryFixture(t, [record]);

  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  const configPath = join(dir, '.qov', 'config.toml');
  const seeded = `version = 1\n\n[[registries]]\nurl = "${registry.url}"\ntype = "mcp-registry"\n`;
  writeFileSync(configPath, seeded);
  const { key } = projectFacts(dir);

  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')], env, cwd: dir, stderr: 'pipe' }),
  );
  t.after(() => client.close());
  const secretPage = `${webURLs(client).web}/servers/everything/secrets`;
  const { tools } = await client.listTools();
  assert.ok(tools.some((tool) => tool.name === 'qov__enable_server'), 'the tool is offered');

  // A source the registry does not list is refused.
  const unknown = await client.callTool({ name: 'qov__enable_server', arguments: { source: 'io.example/nothing' } });
  assert.equal(unknown.isError, true);
  assert.equal(text(unknown), 'source "io.example/nothing" not found in any configured registry');

  // Without the inputs: the plain one is asked for, the secret is sent to the web page.
  const asked = await client.callTool({ name: 'qov__enable_server', arguments: { source: SOURCE } });
  assert.notEqual(asked.isError, true, text(asked));
  assert.equal(
    text(asked),
    `Server ${SOURCE} requires the following inputs before it can start:\n\n` +
      '  GREETING (env, required): What the server says\n\n' +
      'Please ask the user for values and call qov__enable_server again with them under the inputs parameter.',
  );
  assert.equal(asked._meta.qov_server, 'everything');
  assert.equal(asked._meta.qov_secret_url, secretPage);
  assert.deepEqual(asked._meta.qov_missing_secrets, [{ name: 'EVERYTHING_TOKEN', path: { kind: 'input', name: 'EVERYTHING_TOKEN' } }]);
  assert.equal(readFileSync(configPath, 'utf8'), seeded, 'nothing is written');
  assert.ok(registry.requests.some((p) => p.startsWith('/servers')), 'the catalog came from the local registry');

  // The user enters the secret on the page (here: straight into the keyring), the model
  // passes the plain input.
  const secretKey = `project:${key}.alias:everything.input:EVERYTHING_TOKEN`;
  storeSecret(env, secretKey, 'tok-e2e-secret');
  const enabled = await client.callTool({ name: 'qov__enable_server', arguments: { source: SOURCE, inputs: { GREETING: 'hello' } } });
  assert.notEqual(enabled.isError, true, text(enabled));
  assert.equal(enabled._meta.qov_source, SOURCE);
  // A new alias has no health entry until the reconciler picks the written entry up: the
  // answer does not wait for that and says the server is starting. Should the reconciler
  // have been quicker, the answer is the running one, with the configured inputs.
  if (enabled._meta.qov_state === 'starting') {
    assert.match(text(enabled), /^Enabled everything\. Server is still starting\. Check qov__status\(server="everything"\) now/);
  } else {
    assert.equal(enabled._meta.qov_state, 'running');
    assert.match(text(enabled), /^Enabled everything\. Server is running with \d+ enabled tools\./);
    assert.match(text(enabled), /\n\nConfigured inputs:\n {2}EVERYTHING_TOKEN: \u2022{8}\n {2}GREETING: hello\n\nAPI credentials resolved from keychain\.$/);
  }

  const written = readFileSync(configPath, 'utf8');
  assert.match(written, /\[servers\.everything\]/);
  assert.match(written, /source = "io\.example\/everything"/);
  assert.match(written, /version = "1\.0\.0"/);
  assert.match(written, /GREETING/);
  assert.doesNotMatch(written, /tok-e2e-secret/, 'the secret stays out of the file');
  assert.equal(lookupSecret(env, secretKey), 'tok-e2e-secret', 'the secret stays in the keyring');

  // Its tools are reachable from code mode, with the input and the secret in its environment.
  await until(async () => {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return Object.keys(catalog)' } });
    return JSON.parse(text(r)).includes('everything');
  }, 'the catalog to list the server');
  assert.ok(npx.args().includes(`${PACKAGE}@2026.8.31`), `npx ran the package: ${npx.args()}`);
  const run = await client.callTool({
    name: 'qov__execute',
    arguments: {
      code: `const echo = await callTool("everything__echo", { message: "hi" });
             const env = await callTool("everything__get-env", {});
             const vars = JSON.parse(env[0].text);
             return { echo: echo[0].text, greeting: vars.GREETING, token: vars.EVERYTHING_TOKEN };`,
    },
  });
  assert.notEqual(run.isError, true, text(run));
  assert.deepEqual(JSON.parse(text(run)), { echo: 'Echo: hi', greeting: 'hello', token: 'tok-e2e-secret' });

  // Asking again reports the running server and writes nothing.
  const again = await client.callTool({ name: 'qov__enable_server', arguments: { source: SOURCE } });
  assert.equal(text(again), 'everything is already enabled. Current state: running.');
  assert.equal(readFileSync(configPath, 'utf8'), written);
});
