// A client that writes its last requests and closes its end of the pipe at once still
// gets an answer to each of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, startQov } from './helpers.mjs';

test('requests written just before stdin closes are all answered, the last one without its newline too', async (t) => {
  const sb = sandbox(t);
  const dir = join(sb.root, 'proj');
  mkdirSync(join(dir, '.qov'), { recursive: true });
  writeFileSync(join(dir, '.qov', 'config.toml'), 'version = 1\n');
  const q = startQov([], { env: sb.env, cwd: dir });
  t.after(() => q.child.kill('SIGKILL'));
  const line = (m) => JSON.stringify({ jsonrpc: '2.0', ...m });
  const ids = [2, 3, 4, 5, 6];
  const input =
    [
      line({
        id: 1,
        method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
      }),
      line({ method: 'notifications/initialized' }),
      ...ids.slice(0, -1).map((id) => line({ id, method: 'ping' })),
    ].join('\n') +
    '\n' +
    line({ id: ids.at(-1), method: 'ping' });
  // One write, then the end: everything is in the pipe before qov has read any of it.
  q.child.stdin.end(input);

  const answered = new Map();
  let buffered = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`answers so far: ${[...answered.keys()]}; stderr:\n${q.stderr}`)),
      20000,
    );
    q.child.stdout.on('data', (d) => {
      buffered += d;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const msg = JSON.parse(buffered.slice(0, nl));
        buffered = buffered.slice(nl + 1);
        if (msg.id !== undefined) answered.set(msg.id, msg);
      }
      if ([1, ...ids].every((id) => answered.has(id))) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  assert.equal(answered.get(1).result.protocolVersion, '2025-06-18');
  for (const id of ids) assert.deepEqual(answered.get(id).result, {}, `ping ${id}`);
});
