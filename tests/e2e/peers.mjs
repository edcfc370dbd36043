// Real peers for the end-to-end tests that need them: a private session bus with an
// unlocked gnome-keyring behind it (the Secret Service), and an MCP registry served on
// 127.0.0.1 from a fixed list of records.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with the first line `stream` prints.
function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing`)), 10000);
    stream.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl).trim());
      }
    });
  });
}

// Starts a session bus and a keyring whose login collection is unlocked, both private to
// the sandbox `sb` and stopped after the test. Returns `sb.env` with the bus address (and
// a runtime directory) added, for qov and for `storeSecret`.
export async function secretService(t, sb) {
  const runtime = mkdtempSync(join(sb.root, 'run-'));
  chmodSync(runtime, 0o700);
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => bus.kill());
  const address = await firstLine(bus.stdout, 'dbus-daemon');
  const env = { ...sb.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  t.after(() => keyring.kill());
  keyring.stdin.end('test-password');
  // The daemon may still be registering on the bus: wait (bounded) for the name's owner.
  for (let i = 0; ; i++) {
    let out = '';
    try {
      out = execFileSync(
        'dbus-send',
        ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
        { env, encoding: 'utf8' },
      );
    } catch {}
    if (out.includes('boolean true')) break;
    if (i > 200) throw new Error('the Secret Service never appeared on the private bus');
    await sleep(50);
  }
  return env;
}

// Stores `value` in the keyring the way qov keeps its secrets: service "qov", user the
// scoped storage key.
export function storeSecret(env, key, value) {
  execFileSync('secret-tool', ['store', '--label=qov test secret', 'service', 'qov', 'username', key], { env, input: value });
}

// Reads a stored secret back; null when there is none.
export function lookupSecret(env, key) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'qov', 'username', key], { env, encoding: 'utf8' });
  } catch {
    return null;
  }
}

// Serves `records` (registry server responses) as one page of GET /servers on 127.0.0.1;
// returns the registry's base URL and the paths it was asked for.
export async function registryFixture(t, records) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.method === 'GET' && new URL(req.url, 'http://x').pathname === '/servers') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ servers: records, metadata: { count: records.length } }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  }));
  return { url: `http://127.0.0.1:${server.address().port}`, requests };
}
