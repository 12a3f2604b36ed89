// The Cloud page against the stand-in hosted service, configured when serve starts: the
// status line, the service's targets (delete after confirmation), storage profiles and
// snapshots in both tabs, sharing and unsharing seen at the service, failures in place.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { closeClean, cloudAccount, launchBrowser, localDate, openPage, sent, shoot, startServe, teardown, texts, until } from './harness.mjs';

const markup = '<img src=x onerror="window.__xss=1">';
let serve, browser, acct;
before(async () => {
  acct = await cloudAccount('cloud');
  [serve, browser] = await Promise.all([
    startServe({ PEVRAX_CLOUD__URL: acct.url, PEVRAX_CLOUD__API_KEY: acct.api_key }),
    launchBrowser(),
  ]);
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

const snapshotAt = async (name) => (await acct.state()).snapshots.find((s) => s.name === name);

test('an empty account: status line, empty texts, no storage-profile card; a failed status', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  const profilesRead = page.waitForResponse((r) => r.url().endsWith('/api/v1/cloud/storage-profiles'));
  await page.goto('/cloud');
  await page.getByRole('heading', { name: 'Cloud', exact: true }).waitFor();
  const status = page.getByRole('status').filter({ hasText: 'Connected to cloud' });
  await status.waitFor();
  assert.equal(await status.locator('code').textContent(), acct.url);
  await page.getByRole('region', { name: 'Cloud Targets' }).getByText('No cloud targets found.', { exact: true }).waitFor();
  const snaps = page.getByRole('region', { name: 'Cloud Snapshots' });
  await snaps.getByText('There are no cloud snapshots yet. Push one with pevrax push --cloud.', { exact: true }).waitFor();
  await profilesRead;
  assert.equal(await page.getByRole('region', { name: 'Cloud Storage Profiles' }).count(), 0);
  assert.equal(await snaps.getByRole('tab', { name: 'All Snapshots' }).getAttribute('aria-selected'), 'true');
  assert.ok(!rec.requests.some((r) => r.path === '/cloud/snapshots/shared'), 'the shared list waits for its tab');
  await shoot(page, 'cloud-empty');
  await snaps.getByRole('tab', { name: 'Shared' }).click();
  await snaps.getByText('No shared snapshots found.', { exact: true }).waitFor();
  await sent(rec, 'GET', '/cloud/snapshots/shared');
  assert.equal(await snaps.getByRole('tab', { name: 'Shared' }).getAttribute('aria-selected'), 'true');

  await acct.fault({ path: '/api/v1/agents/status', status: 503, error: 'maintenance window' });
  await page.reload();
  await page.getByRole('alert').filter({ hasText: 'maintenance window' }).waitFor();
  assert.equal(await page.getByText('Connected to cloud').count(), 0);
  await closeClean(rec);
});

test('targets, storage profiles, both snapshot tabs, share and unshare at the service', async () => {
  const { targets } = await acct.seed({
    targets: [
      { name: markup, db_type: 'postgres' },
      { name: 'shop', db_type: 'mysql', description: 'the shop' },
    ],
    storage_profiles: [{ name: 'bucket one', provider: 's3', bucket: 'b1' }],
  });
  const [odd, shop] = targets;
  const { snapshots } = await acct.seed({
    snapshots: [
      { target_id: shop.id, name: 'snap-a', size: 2048 },
      { target_id: 'tgt9f8e7d6c5b4a', name: markup, size: 10, shared: true, snapshot_type: 'sanitized' },
    ],
  });
  const [a, b] = snapshots;
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/cloud');

  const tcard = page.getByRole('region', { name: 'Cloud Targets' });
  const ttable = tcard.getByRole('table', { name: 'Cloud targets' });
  assert.deepEqual(await texts(ttable.locator('th')), ['ID', 'Name', 'DB Type', 'Description', 'Created', '']);
  const trow = (t) => ttable.getByRole('row').filter({ hasText: t.id.slice(0, 8) }).filter({ hasText: t.name });
  assert.deepEqual(await texts(trow(odd).getByRole('cell')), [odd.id.slice(0, 8), markup, 'postgres', '-', await localDate(page, odd.created_at), 'Delete']);
  assert.deepEqual(await texts(trow(shop).getByRole('cell')), [shop.id.slice(0, 8), 'shop', 'mysql', 'the shop', await localDate(page, shop.created_at), 'Delete']);

  const ptable = page.getByRole('region', { name: 'Cloud Storage Profiles' }).getByRole('table');
  assert.deepEqual(await texts(ptable.locator('th')), ['Name', 'Provider', 'Bucket', 'Region', 'Created']);
  const p = (await acct.state()).storage_profiles[0];
  assert.deepEqual(await texts(ptable.locator('tbody tr').first().getByRole('cell')), ['bucket one', 's3', 'b1', '-', await localDate(page, p.created_at)]);

  const snaps = page.getByRole('region', { name: 'Cloud Snapshots' });
  const stable = snaps.getByRole('table', { name: 'Cloud snapshots' });
  assert.deepEqual(await texts(stable.locator('th')), ['ID', 'Target', 'Name', 'Type', 'Size', 'Sharing', 'Created']);
  const srow = (s) => stable.getByRole('row').filter({ hasText: s.id.slice(0, 8) });
  assert.deepEqual(await texts(srow(a).getByRole('cell')), [a.id.slice(0, 8), 'shop', 'snap-a', 'original', '2.0 KB', 'Private', await localDate(page, a.created_at)]);
  // Its target is not in the service's list: the first 8 characters of the id stand in.
  assert.deepEqual(await texts(srow(b).getByRole('cell')), [b.id.slice(0, 8), 'tgt9f8e7', markup, 'sanitized', '10 B', 'Shared', await localDate(page, b.created_at)]);
  assert.ok(!rec.requests.some((r) => r.path === '/cloud/snapshots/shared'), 'the shared list waits for its tab');
  await shoot(page, 'cloud-configured');

  // Share: seen at the service; the button turns to "Shared".
  rec.take();
  await srow(a).getByRole('button', { name: 'Share snap-a', exact: true }).click();
  await sent(rec, 'PUT', `/cloud/snapshots/${a.id}/share`);
  assert.equal(await srow(a).getByRole('button', { name: 'Unshare snap-a', exact: true }).textContent(), 'Shared');
  assert.equal((await snapshotAt('snap-a')).shared, true);
  assert.equal((await acct.requests(`/api/v1/snapshots/${a.id}/share`, 'PUT')).length, 1);

  // The shared tab lists both; unsharing one there removes it from the list.
  await snaps.getByRole('tab', { name: 'Shared' }).click();
  await sent(rec, 'GET', '/cloud/snapshots/shared');
  await srow(b).waitFor();
  await srow(a).getByRole('button', { name: 'Unshare snap-a', exact: true }).click();
  await sent(rec, 'PUT', `/cloud/snapshots/${a.id}/unshare`);
  await srow(a).waitFor({ state: 'detached' });
  assert.equal((await snapshotAt('snap-a')).shared, false);
  assert.equal((await acct.requests(`/api/v1/snapshots/${a.id}/unshare`, 'PUT')).length, 1);
  await shoot(page, 'cloud-shared-tab');
  await snaps.getByRole('tab', { name: 'All Snapshots' }).click();
  assert.equal(await srow(a).getByRole('button', { name: 'Share snap-a', exact: true }).textContent(), 'Private');

  // A share the service refuses shows the proxy's text and changes nothing.
  await acct.fault({ path: `/api/v1/snapshots/${a.id}/share`, method: 'PUT', status: 500 });
  await srow(a).getByRole('button', { name: 'Share snap-a', exact: true }).click();
  await snaps.getByRole('alert').filter({ hasText: 'failed to share snapshot' }).waitFor();
  assert.equal((await snapshotAt('snap-a')).shared, false);

  // Deleting a target asks first; Cancel sends nothing. Its snapshot then shows the id.
  const dialog = page.getByRole('dialog', { name: 'Delete Cloud Target' });
  const del = trow(shop).getByRole('button', { name: 'Delete cloud target shop' });
  await del.click();
  await dialog.getByText('Are you sure you want to delete this cloud target? This action cannot be undone.', { exact: true }).waitFor();
  rec.take();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await del.click();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent(rec, 'DELETE', `/cloud/targets/${shop.id}`);
  assert.equal(rec.requests.filter((r) => r.method === 'DELETE').length, 1);
  await trow(shop).waitFor({ state: 'detached' });
  assert.ok(!(await acct.state()).targets.some((t) => t.id === shop.id), 'deleted at the service');
  await until(async () => (await srow(a).locator('td').nth(1).textContent()) === shop.id.slice(0, 8), 'the id in place of the name');
  await closeClean(rec);
});

test('a list the service fails to give leaves its card empty, saying why', async () => {
  // Two failures: reads are tried twice.
  await acct.fault({ path: '/api/v1/agents/targets', method: 'GET', status: 500, count: 2 });
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/cloud');
  await until(async () => rec.requests.filter((q) => q.path === '/cloud/targets').length === 2, 'the read tried again');
  const tcard = page.getByRole('region', { name: 'Cloud Targets' });
  await until(async () => (await tcard.locator('tbody tr').count()) === 0, 'no rows, no placeholders');
  assert.equal(await tcard.getByText('No cloud targets found.').count(), 0);
  await tcard.getByText('Could not load the cloud targets: failed to list cloud targets', { exact: true }).waitFor();
  await page.getByRole('region', { name: 'Cloud Snapshots' }).getByRole('table').waitFor();
  await shoot(page, 'cloud-targets-failed');
  await closeClean(rec);
});
