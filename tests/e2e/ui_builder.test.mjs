// The ui_builder tools through the built binary: an agent in code mode authors a
// dashboard that calls the everything server's echo tool from the page, checks it,
// lists, renames, duplicates and deletes dashboards, creates and lists a shared
// component and reads the design-system reference.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { QOV, sandbox } from './helpers.mjs';

const EVERYTHING = new URL('../../node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url)
  .pathname;

async function gateway(t, sb) {
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(
    join(dir, '.qov', 'config.toml'),
    `version = 1\n[servers.ev]\ncommand = "${process.execPath}"\nargs = ${JSON.stringify([EVERYTHING])}\nenabled = true\n`,
  );
  const client = new Client({ name: 'e2e', version: '1.0.0' }, { capabilities: {} });
  await client.connect(
    new StdioClientTransport({
      command: QOV,
      args: ['--log-stderr=false', '--log-file', join(sb.root, 'qov.log')],
      env: sb.env,
      cwd: dir,
      stderr: 'pipe',
    }),
  );
  t.after(() => client.close());
  return { client, dir };
}

const text = (r) => r.content[0].text;

// Runs a script; its value parsed (the script returns JSON-able values).
async function run(client, code) {
  const r = await client.callTool({ name: 'qov__execute', arguments: { code } });
  assert.notEqual(r.isError, true, text(r));
  return JSON.parse(text(r));
}

// One ui_builder tool called from a script: the text of its one content block.
const ui = (client, tool, args) =>
  run(client, `const r = await callTool(${JSON.stringify('ui_builder__' + tool)}, ${JSON.stringify(args)}); return r[0].text;`);

async function ready(client, aliases) {
  for (const start = Date.now(); Date.now() - start < 30000; ) {
    const r = await client.callTool({ name: 'qov__explore', arguments: { code: 'return Object.keys(catalog)' } });
    if (aliases.every((a) => JSON.parse(text(r)).includes(a))) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`catalog never listed ${aliases}`);
}

const APP = `import { useEffect, useState } from 'react';
import { callTool } from '/qov/client.js';

export default function App() {
  const [answer, setAnswer] = useState('waiting');
  useEffect(() => {
    callTool('ev', 'echo', { message: 'hello from the dashboard' }).then((r) => setAnswer(r.content[0].text));
  }, []);
  return <div className="qov-card" id="answer">{answer}</div>;
}
`;

test('an agent authors, checks and manages dashboards and components through ui_builder', async (t) => {
  const sb = sandbox(t);
  const { client, dir } = await gateway(t, sb);
  await ready(client, ['ev', 'ui_builder']);

  const tools = await client.callTool({
    name: 'qov__explore',
    arguments: { code: 'return catalog.ui_builder.tools.map((t) => t.qualifiedName)' },
  });
  assert.deepEqual(JSON.parse(text(tools)).sort(), [
    'ui_builder__create_component',
    'ui_builder__create_dashboard',
    'ui_builder__delete_dashboard',
    'ui_builder__duplicate_dashboard',
    'ui_builder__export_dashboard',
    'ui_builder__get_design_system',
    'ui_builder__import_dashboard',
    'ui_builder__list_components',
    'ui_builder__list_dashboards',
    'ui_builder__rename_dashboard',
    'ui_builder__update_dashboard',
    'ui_builder__validate_dashboard',
  ]);

  const design = await ui(client, 'get_design_system', {});
  assert.match(design, /\/qov\/client\.js/);

  const created = await ui(client, 'create_dashboard', { name: 'echo-board', title: 'Echo board', requirements: ['ev'] });
  const path = join(dir, '.qov', 'dashboards', 'echo-board');
  assert.match(created, /^Created dashboard "echo-board" \(Echo board\)\.\nURL: http:\/\/localhost:\d+\/dashboards\/echo-board\/\n/);
  assert.ok(created.includes(`\nPath: ${path}\n`), created);
  assert.ok(existsSync(join(path, 'App.jsx')));

  // The agent writes the page, then has it checked by the real bundler.
  writeFileSync(join(path, 'App.jsx'), APP);
  assert.equal(await ui(client, 'validate_dashboard', { name: 'echo-board' }), 'Dashboard "echo-board" validated successfully. No errors or warnings.');
  const broken = await run(
    client,
    `try { await callTool("ui_builder__validate_dashboard", { name: "missing" }); return "resolved"; } catch (e) { return e.message; }`,
  );
  assert.match(broken, /dashboard not found: "missing"/);

  const listed = await ui(client, 'list_dashboards', {});
  assert.match(listed, /^Found 1 dashboard\(s\):\n- Echo board \(echo-board\) — http:\/\/localhost:\d+\/dashboards\/echo-board\/\n$/);

  assert.match(await ui(client, 'rename_dashboard', { old_name: 'echo-board', new_name: 'echo' }), /^Renamed dashboard "echo-board" to "echo"\.\nNew URL: http:\/\/localhost:\d+\/dashboards\/echo\/$/);
  assert.match(await ui(client, 'duplicate_dashboard', { name: 'echo', new_name: 'echo-copy' }), /^Duplicated dashboard "echo" to "echo-copy"\.\n.*\nFiles: App\.jsx, dashboard\.json$/s);
  assert.equal(JSON.parse(readFileSync(join(dir, '.qov', 'dashboards', 'echo-copy', 'dashboard.json'), 'utf8')).title, 'Echo board (copy)');
  assert.equal(readFileSync(join(dir, '.qov', 'dashboards', 'echo-copy', 'App.jsx'), 'utf8'), APP);
  // A page that does not build is an error result the script sees as a rejection.
  writeFileSync(join(dir, '.qov', 'dashboards', 'echo-copy', 'App.jsx'), 'export default function App() { return <div>; }\n');
  const failed = await run(
    client,
    `try { await callTool("ui_builder__validate_dashboard", { name: "echo-copy" }); return "resolved"; } catch (e) { return e.message; }`,
  );
  assert.match(failed, /Dashboard "echo-copy" has [1-9]\d* error\(s\) and \d+ warning\(s\):\n  error: App\.jsx:\d+:\d+: Unexpected end of file/);
  assert.equal(await ui(client, 'delete_dashboard', { name: 'echo' }), 'Deleted dashboard "echo".');
  assert.match(await ui(client, 'list_dashboards', {}), /^Found 1 dashboard\(s\):\n- Echo board \(copy\) \(echo-copy\) — /);

  assert.equal(
    await ui(client, 'create_component', { name: 'EchoBadge', description: 'Shows an echo', props: ['text'] }),
    "Created component EchoBadge.\nImport: import EchoBadge from '@components/EchoBadge';",
  );
  assert.ok(existsSync(join(dir, '.qov', 'ui-components', 'EchoBadge.jsx')));
  assert.equal(
    await ui(client, 'list_components', { query: 'shows an echo' }),
    "Found 1 component(s):\n- EchoBadge (user): Shows an echo\n  Import: import EchoBadge from '@components/EchoBadge';\n",
  );

  // A refusal reaches the script as a rejected call that names the tool.
  const refused = await run(
    client,
    `try { await callTool("ui_builder__create_component", { name: "EchoBadge", description: "again" }); return "resolved"; } catch (e) { return e.message; }`,
  );
  assert.match(refused, /ui_builder__create_component: .*component already exists: "EchoBadge"/);
});
