// Revalidation against the built binary: a browser keeps what qov served and asks again
// on every load (Cache-Control no-cache). An asset under /qov/, a page, the app script,
// a dashboard's bundles and one of its files each come with an ETag, and a GET with the
// last one is answered 304 with no body; a dashboard file edited on disk gives the
// bundle a new ETag and the edit shows on that very request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startView } from './helpers.mjs';

const get = async (url, etag) => {
  const res = await fetch(url, { headers: etag ? { 'If-None-Match': etag } : {} });
  const body = Buffer.from(await res.arrayBuffer());
  return { status: res.status, etag: res.headers.get('etag'), cache: res.headers.get('cache-control'), body };
};

test('every file, page and bundle revalidates with its ETag; an edit changes the bundle', { timeout: 120000 }, async (t) => {
  const sb = sandbox(t);
  const proj = join(sb.root, 'proj');
  const dash = join(proj, '.qov', 'dashboards', 'sales');
  mkdirSync(dash, { recursive: true });
  writeFileSync(join(dash, 'dashboard.json'), JSON.stringify({ name: 'sales', title: 'Sales' }));
  writeFileSync(join(dash, 'App.jsx'), 'import "./look.css";\nexport default () => <p className="hi">first build</p>;\n');
  writeFileSync(join(dash, 'look.css'), '.hi { color: red; }\n');
  writeFileSync(join(dash, 'notes.txt'), 'some notes\n');
  // Bundles and a dashboard's files are served on the dashboards' own origin.
  const { url, origin: boards } = await startView(t, sb, proj);
  const at = (path) => (path.startsWith('/api/dashboards/') || path.startsWith('/dashboards/') ? boards : url) + path;

  for (const path of [
    '/qov/client.js',
    '/qov/files/logo-qov-reg.svg',
    '/',
    '/catalog',
    '/qov/pages/app.js',
    '/api/dashboards/sales/bundle.js',
    '/api/dashboards/sales/bundle.css',
    '/dashboards/sales/files/notes.txt',
  ]) {
    const first = await get(at(path));
    assert.equal(first.status, 200, path);
    assert.match(first.etag ?? '', /^"[0-9a-f]{32}"$/, path);
    assert.ok(first.body.length > 0, path);
    const again = await get(at(path), first.etag);
    assert.equal(again.status, 304, path);
    assert.equal(again.body.length, 0, path);
    assert.equal(again.etag, first.etag, path);
    if (!path.startsWith('/dashboards/')) assert.equal(again.cache, 'no-cache', path);
    const other = await get(at(path), '"0123"');
    assert.equal(other.status, 200, path);
    assert.deepEqual(other.body, first.body, path);
  }

  // The page's document loads the app script by address and carries no copy of it: what
  // it holds beyond the shell is the first view's markup (a few KB).
  const page = (await get(url + '/')).body.toString();
  assert.match(page, /<script src="\/qov\/pages\/app\.js"><\/script>\n<\/body>/);
  assert.ok(page.length < 16384, `the document is ${page.length} bytes`);
  assert.doesNotMatch(page, /hydrateRoot|createRoot/);

  // The agent edits the dashboard: the next request with the old tag gets the new build.
  const before = await get(boards + '/api/dashboards/sales/bundle.js');
  const style = await get(boards + '/api/dashboards/sales/bundle.css');
  writeFileSync(join(dash, 'App.jsx'), 'import "./look.css";\nexport default () => <p className="hi">second build</p>;\n');
  const after = await get(boards + '/api/dashboards/sales/bundle.js', before.etag);
  assert.equal(after.status, 200);
  assert.notEqual(after.etag, before.etag);
  assert.match(after.body.toString(), /second build/);
  assert.doesNotMatch(after.body.toString(), /first build/);
  assert.equal((await get(boards + '/api/dashboards/sales/bundle.js', after.etag)).status, 304);
  writeFileSync(join(dash, 'look.css'), '.hi { color: blue; }\n');
  const restyled = await get(boards + '/api/dashboards/sales/bundle.css', style.etag);
  assert.equal(restyled.status, 200);
  assert.match(restyled.body.toString(), /blue/);
});
