// The web app's server routes refuse what the management tools refuse, before anything is
// written, and keep credentials out of the project file and out of what they show: a
// header's credential is stored as a secret and written as its ${NAME} placeholder;
// credentials in a url are shown redacted by the API, qov__status and the log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox, until } from './helpers.mjs';

async function gateway(t, sb) {
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(join(dir, '.qov', 'config.toml'), 'version = 1\n');
  const log = join(sb.root, 'qov.log');
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({ command: QOV, args: ['--log-stderr=false', '--log-file', log], env: sb.env, cwd: dir }),
  );
  t.after(() => client.close());
  const status = await client.callTool({ name: 'qov__status', arguments: {} });
  const url = status.content[0].text.match(/Management UI: (http:\/\/localhost:\d+)/)[1];
  const api = async (method, path, body) => {
    const res = await fetch(url + path, {
      method,
      headers: { 'Content-Type': 'application/json', 'X-QOV-Request': '1' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, text, body: text ? JSON.parse(text) : undefined };
  };
  const file = () => readFileSync(join(dir, '.qov', 'config.toml'), 'utf8');
  return { client, api, file, log: () => (existsSync(log) ? readFileSync(log, 'utf8') : '') };
}

test('the server routes refuse bad input with the tools texts and write nothing', async (t) => {
  const sb = sandbox(t);
  const { api, file } = await gateway(t, sb);
  const before = file();
  const cases = [
    [{ alias: 'bad', url: 'not a url' }, 'invalid url "not a url": must be an absolute http or https URL'],
    [{ alias: 'bad', url: 'http://127.0.0.1:9/mcp', command: 'node' }, 'url is mutually exclusive with command and image'],
    [{ alias: 'a'.repeat(65), command: 'node' }, 'validation error: invalid server alias: must be at most 64 characters long, got 65'],
    [{ alias: 'bad', command: 'node', env: { 'A=B': 'x' } }, `invalid env key "A=B": must not contain '='`],
  ];
  for (const [body, error] of cases) {
    const r = await api('POST', '/api/servers', body);
    assert.deepEqual({ status: r.status, body: r.body }, { status: 422, body: { error } }, JSON.stringify(body));
  }
  assert.equal(file(), before);

  // A restart of an alias nobody configured is not accepted.
  assert.deepEqual(await api('POST', '/api/servers/nobody/restart'), {
    status: 404,
    text: '{"error":"server not found"}\n',
    body: { error: 'server not found' },
  });

  // The same checks on a change of an existing entry.
  assert.equal((await api('POST', '/api/servers', { alias: 'ok', url: 'http://127.0.0.1:9/mcp' })).status, 201);
  const written = file();
  const r = await api('PATCH', '/api/servers/ok', { url: 'not a url' });
  assert.deepEqual(r.body, { error: 'invalid url "not a url": must be an absolute http or https URL' });
  assert.equal(r.status, 422);
  assert.equal(file(), written);
});

test('credentials stay out of the project file and out of what is shown', async (t) => {
  const sb = sandbox(t);
  const { client, api, file, log } = await gateway(t, sb);
  const r = await api('POST', '/api/servers', {
    alias: 'remote',
    url: 'http://user:pa55word@127.0.0.1:9/mcp?api_key=k3yvalue&page=1',
    headers: { Authorization: 'Bearer h3ader-token', 'X-Org': 'acme' },
  });
  assert.equal(r.status, 201, r.text);
  const toml = file();
  assert.doesNotMatch(toml, /h3ader-token/);
  assert.match(toml, /Authorization = "\$\{AUTHORIZATION\}"/);
  assert.match(toml, /secrets = \["AUTHORIZATION"\]/);

  // The header's value went to the secret store, where the secret page finds it.
  const secrets = await api('GET', '/api/servers/remote/secrets');
  assert.equal(secrets.status, 200);
  assert.deepEqual(
    secrets.body.secrets.find((s) => s.key === 'AUTHORIZATION'),
    { key: 'AUTHORIZATION', stored: true, source: 'file' },
  );

  const got = await api('GET', '/api/servers/remote');
  assert.equal(got.status, 200);
  for (const secret of ['pa55word', 'k3yvalue', 'h3ader-token']) assert.doesNotMatch(got.text, new RegExp(secret));
  assert.equal(got.body.url, 'http://[redacted]@127.0.0.1:9/mcp?api_key=[redacted]&page=1');
  assert.deepEqual(got.body.headers, { Authorization: '${AUTHORIZATION}', 'X-Org': 'acme' });

  const status = await client.callTool({ name: 'qov__status', arguments: { server: 'remote' } });
  const shown = status.content[0].text + JSON.stringify(status._meta ?? {});
  assert.match(shown, /api_key=\[redacted\]/);
  for (const secret of ['pa55word', 'k3yvalue', 'h3ader-token']) assert.doesNotMatch(shown, new RegExp(secret));

  // The server cannot be reached; whatever the log says about it names no credential.
  await until('a failed start in the log', async () => /remote/.test(log()));
  for (const secret of ['pa55word', 'k3yvalue', 'h3ader-token']) assert.doesNotMatch(log(), new RegExp(secret));

  // A secret can be declared on an existing server; the secret page then lists it.
  const declared = await api('PATCH', '/api/servers/remote', { secrets: ['EXTRA_TOKEN'] });
  assert.equal(declared.status, 200, declared.text);
  assert.deepEqual(declared.body.secrets, ['AUTHORIZATION', 'EXTRA_TOKEN']);
  const listed = await api('GET', '/api/servers/remote/secrets');
  assert.deepEqual(
    listed.body.secrets.find((s) => s.key === 'EXTRA_TOKEN'),
    { key: 'EXTRA_TOKEN', stored: false, source: null },
  );
});
