// Measures, printed and not asserted (timings belong to no test): the time from navigation to
// the dashboard and to the target list being drawn for a store of 100 targets and 1,000
// snapshots. What is asserted is the rule behind the list's speed: it is drawn from the one
// list call, with no call per target.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startServe, teardown } from './harness.mjs';

let serve, browser;
before(async () => {
  [serve, browser] = await Promise.all([startServe(), launchBrowser()]);
  const ids = [];
  for (let i = 0; i < 100; i++)
    ids.push((await serve.api('POST', '/targets', { name: `target-${String(i).padStart(3, '0')}`, src_url: `postgres://u:p@127.0.0.1:1/db${i}` })).id);
  // Snapshot records straight into the store: only their rows matter here.
  const rows = [];
  for (let i = 0; i < 1000; i++)
    rows.push(
      `('snap-${i}', '${ids[i % 100]}', 'snapshot-${i}', 'original', 'snapshot-${i}.zip', ${1000 + i}, strftime('%Y-%m-%d %H:%M:%S', 'now', '-${i} seconds'), '')`,
    );
  const db = path.join(serve.run(['config', 'path']).trim(), 'pevrax.db');
  execFileSync('sqlite3', [db], {
    input: `INSERT INTO snapshots (id, target_id, name, snapshot_type, filename, size, created_at, checksum) VALUES ${rows.join(',')};`,
  });
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

test('draw times for 100 targets and 1,000 snapshots', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  let t0 = Date.now();
  await page.goto('/');
  await page.getByRole('table', { name: 'Recent Snapshots' }).locator('tbody tr').nth(4).waitFor();
  const dashboard = Date.now() - t0;
  assert.equal(await page.getByLabel('Snapshots', { exact: true }).locator('.figure-value').textContent(), '1000');

  rec.take();
  t0 = Date.now();
  await page.goto('/targets');
  await page.getByRole('table', { name: 'Targets' }).locator('tbody tr').nth(99).waitFor();
  const list = Date.now() - t0;
  const perTarget = rec.take().filter((r) => /^\/targets\/[^/]+/.test(r.path));
  assert.deepEqual(perTarget, [], 'the list waits for no call per target');

  // A client-side move back to the dashboard, from the cache.
  t0 = Date.now();
  await page.locator('.sidebar').getByRole('link', { name: 'Dashboard', exact: true }).click();
  await page.getByRole('table', { name: 'Recent Snapshots' }).waitFor();
  const cached = Date.now() - t0;
  console.log(`measure: dashboard drawn ${dashboard} ms after navigation; target list of 100 drawn ${list} ms; dashboard again (client-side) ${cached} ms`);
  await page.context().close();
});
