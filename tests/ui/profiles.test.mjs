// The storage-profile pages against moto (which checks request signatures): the form and its
// providers, masked keys kept on save, verify, statuses, an unknown stored provider, delete.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { bucket, launchBrowser, openPage, s3Server, sent, shoot, startServe, teardown } from './harness.mjs';

let serve, browser, moto, name;
// Directories of filesystem profiles: removed once serve is gone.
const dirs = [];
before(async () => {
  moto = s3Server('MOTO');
  name = bucket(moto, 'profiles');
  [serve, browser] = await Promise.all([startServe(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  teardown();
});

const byName = async (n) => (await serve.api('GET', '/storage-profiles')).find((p) => p.name === n);
// A profile on moto whose secret is wrong: moto refuses its signature.
const wrongSecret = (n, more = {}) =>
  serve.api('POST', '/storage-profiles', {
    name: n,
    provider: 's3',
    access_key: moto.accessKey,
    secret_key: 'not-the-secret',
    region: 'us-east-1',
    bucket: name,
    endpoint: moto.url,
    ...more,
  });

test('create through the form; list with status; edit keeps the masked keys', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/storage-profiles');
  await page.getByText('No storage profiles configured').waitFor();
  await page.getByRole('link', { name: 'Add Profile', exact: true }).first().click();
  await page.getByRole('heading', { name: 'New Storage Profile', exact: true }).waitFor();
  const options = await page.getByLabel('Provider *').locator('option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['s3', 'Amazon S3'], ['r2', 'Cloudflare R2'], ['filesystem', 'Local filesystem']]);
  assert.equal(await page.getByLabel('Provider *').inputValue(), 's3');
  assert.equal(await page.getByLabel('Secret Key').getAttribute('type'), 'password');
  await page.getByLabel('Name *').fill('moto');
  await page.getByLabel('Access Key').fill(moto.accessKey);
  await page.getByLabel('Secret Key').fill(moto.secretKey);
  await page.getByLabel('Region').fill('us-east-1');
  await page.getByLabel('Bucket').fill(name);
  await page.getByLabel('Prefix').fill('pevrax/');
  await page.getByLabel('Endpoint').fill(moto.url);
  await page.getByRole('button', { name: 'Create Profile' }).click();
  const post = await sent(rec, 'POST', '/storage-profiles');
  assert.deepEqual(post.body, {
    name: 'moto',
    provider: 's3',
    awscli_profile: '',
    access_key: moto.accessKey,
    secret_key: moto.secretKey,
    region: 'us-east-1',
    account_id: '',
    endpoint: moto.url,
    bucket: name,
    prefix: 'pevrax/',
  });
  await page.waitForURL('**/storage-profiles');
  const p = await byName('moto');
  const row = page.getByRole('row', { name: /moto/ });
  await row.getByText('S3', { exact: true }).waitFor();
  await row.getByText(p.access_key, { exact: true }).waitFor();
  await row.locator('.status-ok').waitFor();
  await sent(rec, 'GET', '/storage-profiles/statuses');
  await shoot(page, 'profiles-list');

  await row.getByRole('link', { name: 'moto', exact: true }).click();
  await page.getByRole('heading', { name: 'moto', exact: true }).waitFor();
  await page.getByRole('region', { name: 'Credentials' }).getByText(p.secret_key, { exact: true }).waitFor();
  assert.ok(!(await page.content()).includes(moto.secretKey), 'the secret is never shown');
  await page.getByRole('button', { name: 'Verify Connection' }).click();
  await sent(rec, 'POST', `/storage-profiles/${p.id}/verify`);
  await page.getByText('Storage connection verified successfully.').waitFor();
  await page.getByText('No targets use this storage profile.').waitFor();
  await shoot(page, 'profile-detail');

  await page.getByRole('link', { name: 'Edit', exact: true }).click();
  await page.getByRole('heading', { name: 'Edit Storage Profile', exact: true }).waitFor();
  await page.getByText('Leave them empty to keep the existing values').waitFor();
  assert.equal(await page.getByLabel('Access Key').inputValue(), '');
  assert.equal(await page.getByLabel('Secret Key').inputValue(), '');
  // Both show the stored key as served (masked), not an example.
  assert.equal(await page.getByLabel('Access Key').getAttribute('placeholder'), p.access_key);
  assert.equal(await page.getByLabel('Secret Key').getAttribute('placeholder'), p.secret_key);
  await page.getByLabel('Prefix').fill('ui/');
  rec.take();
  await page.getByRole('button', { name: 'Update Profile' }).click();
  const put = await sent(rec, 'PUT', `/storage-profiles/${p.id}`);
  assert.equal(put.body.access_key, '');
  assert.equal(put.body.secret_key, '');
  assert.equal(put.body.prefix, 'ui/');
  await page.waitForURL('**/storage-profiles');
  // Moto checks the signature: the kept secret still signs.
  await page.getByRole('row', { name: /moto/ }).locator('.status-ok').waitFor();
  assert.equal((await serve.api('POST', `/storage-profiles/${p.id}/verify`)).ok, true);
  await page.context().close();
});

test('a profile that fails shows the error in the list and on its page', async () => {
  const bad = await wrongSecret('wrong-secret');
  const { page } = await openPage(browser, serve);
  await page.goto('/storage-profiles');
  const row = page.getByRole('row', { name: /wrong-secret/ });
  await row.locator('.status-error').waitFor();
  assert.ok((await row.locator('.status-error').textContent()).trim().length > 3);
  await page.goto(`/storage-profiles/${bad.id}`);
  await page.getByRole('button', { name: 'Verify Connection' }).click();
  await page.getByText(/^Connection failed: .+/).waitFor();
  await shoot(page, 'profile-failed');
  await page.context().close();
});

test('long errors, names and URLs keep the columns and actions of the list in view', async () => {
  const long = `archive-${'z'.repeat(90)}`;
  await wrongSecret(long, { prefix: 'deep/'.repeat(30) });
  await serve.api('POST', '/storage-profiles', {
    name: 'nowhere',
    provider: 's3',
    access_key: 'AKIA0000000000000000',
    secret_key: 'x',
    region: 'eu-central-1',
    bucket: `b-${'q'.repeat(60)}`,
    endpoint: `http://127.0.0.1:1/${'p'.repeat(150)}`,
  });
  const { page } = await openPage(browser, serve);
  await page.goto('/storage-profiles');
  const table = page.getByRole('table', { name: 'Storage Profiles' });
  for (const n of [long, 'nowhere']) await table.getByRole('row', { name: new RegExp(n) }).locator('.status-error').waitFor();
  await shoot(page, 'profiles-failing');
  // Short cells stay on one line, and each error is whole on hover.
  const statuses = await serve.api('GET', '/storage-profiles/statuses');
  for (const width of [1280, 800]) {
    await page.setViewportSize({ width, height: 900 });
    for (const n of [long, 'nowhere']) {
      const row = table.getByRole('row', { name: new RegExp(n) });
      for (const cell of [row.locator('td').nth(1), row.locator('td').nth(3)]) {
        const lines = await cell.evaluate((td) => {
          const r = document.createRange();
          r.selectNodeContents(td);
          return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        });
        assert.equal(lines, 1, `${await cell.textContent()} at ${width}px`);
      }
      const { error } = statuses.find((s) => s.profile_name === n);
      const shown = row.locator('.status-error');
      // Read twice, so curl's "after N ms" may differ between the page's read and ours.
      const timeless = (s) => s?.replace(/after \d+ ms/g, 'after N ms');
      const title = (await shown.getAttribute('title')) ?? (await shown.locator('[title]').getAttribute('title'));
      assert.equal(timeless(title), timeless(error));
    }
  }
  await page.context().close();
});

test('a stored provider the form does not know is kept; filesystem is offered', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pevrax-ui-fs.'));
  dirs.push(dir);
  const local = await serve.api('POST', '/storage-profiles', { name: 'legacy', provider: 'local', bucket: dir });
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/storage-profiles/${local.id}/edit`);
  await page.getByRole('heading', { name: 'Edit Storage Profile', exact: true }).waitFor();
  assert.equal(await page.getByLabel('Provider *').inputValue(), 'local');
  await page.getByLabel('Region').fill('here');
  await page.getByRole('button', { name: 'Update Profile' }).click();
  const put = await sent(rec, 'PUT', `/storage-profiles/${local.id}`);
  assert.equal(put.body.provider, 'local');
  await page.waitForURL('**/storage-profiles');
  assert.equal((await byName('legacy')).provider, 'local');

  await page.goto('/storage-profiles/new');
  await page.getByLabel('Name *').fill('disk');
  await page.getByLabel('Provider *').selectOption('filesystem');
  await page.getByText('the bucket is a directory path').waitFor();
  await page.getByLabel('Bucket').fill(dir);
  await page.getByRole('button', { name: 'Create Profile' }).click();
  assert.equal((await sent(rec, 'POST', '/storage-profiles')).body.provider, 'filesystem');
  await page.waitForURL('**/storage-profiles');
  await page.getByRole('row', { name: /disk/ }).locator('.status-ok').waitFor();
  await page.context().close();
});

test('delete asks first, from the list and from the page', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  const legacy = await byName('legacy');
  await page.goto('/storage-profiles');
  await page.getByRole('button', { name: 'Delete legacy' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete Storage Profile' });
  await dialog.getByText('Targets using this profile will no longer be able to push or pull snapshots.', { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent(rec, 'DELETE', `/storage-profiles/${legacy.id}`);
  await page.getByRole('link', { name: 'legacy', exact: true }).waitFor({ state: 'detached' });

  const disk = await byName('disk');
  await page.goto(`/storage-profiles/${disk.id}`);
  await page.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByText('Are you sure you want to delete "disk"?', { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent(rec, 'DELETE', `/storage-profiles/${disk.id}`);
  await page.waitForURL('**/storage-profiles');
  assert.equal(await byName('disk'), undefined);
  await page.context().close();
});
