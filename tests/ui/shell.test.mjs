// The shell, the dashboard, deep links, the back button, the keyboard, the page files and
// their size.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';
import { launchBrowser, openPage, sent, shoot, startServe, teardown } from './harness.mjs';

let serve, browser;
before(async () => {
  [serve, browser] = await Promise.all([startServe(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

test('the page files: one root, one style sheet, one module script with its map, an icon', async () => {
  const html = await (await fetch(`${serve.base}/targets/abc`)).text();
  assert.match(html, /<title>Pevrax<\/title>/);
  assert.equal((html.match(/<div id="root"><\/div>/g) ?? []).length, 1);
  const scripts = [...html.matchAll(/<script type="module"[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  const styles = [...html.matchAll(/<link rel="stylesheet"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1);
  assert.equal(styles.length, 1);
  let gz = 0;
  for (const p of [...scripts, ...styles]) {
    const res = await fetch(serve.base + p);
    assert.equal(res.status, 200, p);
    gz += zlib.gzipSync(Buffer.from(await res.arrayBuffer()), { level: 9 }).length;
  }
  const map = await fetch(`${serve.base}${scripts[0]}.map`);
  assert.equal(map.status, 200);
  // Without an icon of its own the browser asks for /favicon.ico on every load, which fails.
  const icons = [...html.matchAll(/<link rel="icon"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(icons.length, 1);
  const icon = await fetch(serve.base + icons[0]);
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get('content-type'), 'image/svg+xml');
  assert.match(await icon.text(), /^<svg /);
  // The measure of the embedded UI's size (goal: under 200 KiB); printed, not asserted.
  console.log(`measure: scripts and styles ${(gz / 1024).toFixed(1)} KiB gzip`);
});

test('dashboard of an empty store, navigation highlight and version', async () => {
  const { page, requests, errors } = await openPage(browser, serve);
  await page.goto('/');
  await page.getByRole('heading', { name: 'Dashboard', exact: true }).waitFor();
  await page.getByText('Overview of your Pevrax instance').waitFor();
  await page.getByText('No snapshots yet.').waitFor();
  for (const [label, value] of [['Targets', '0'], ['Snapshots', '0'], ['Storage Profiles', '0'], ['Total Size', '0 B']])
    assert.equal(await page.getByLabel(label, { exact: true }).locator('.figure-value').textContent(), value);
  const version = (await serve.api('GET', '/health')).version;
  await page.locator('.sidebar').getByText(version).waitFor();
  const navNames = await page.locator('.sidebar .nav-link').allTextContents();
  assert.deepEqual(navNames, ['Dashboard', 'Targets', 'Storage Profiles', 'Cloud', 'Settings']);
  assert.deepEqual(await page.locator('.nav-link.active').allTextContents(), ['Dashboard']);
  await sent({ requests }, 'GET', '/stats');
  await sent({ requests }, 'GET', '/health');
  await shoot(page, 'dashboard-empty');

  await page.getByRole('link', { name: 'Create a target', exact: true }).click();
  await page.getByRole('heading', { name: 'Targets', exact: true }).waitFor();
  assert.deepEqual(await page.locator('.nav-link.active').allTextContents(), ['Targets']);
  await page.getByText('No targets configured').waitFor();
  await shoot(page, 'targets-empty');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('deep links load directly and the back button walks back', async () => {
  const { page, errors } = await openPage(browser, serve);
  const cases = [
    ['/targets/new', 'New Target'],
    ['/storage-profiles', 'Storage Profiles'],
    ['/storage-profiles/new', 'New Storage Profile'],
  ];
  for (const [url, heading] of cases) {
    await page.goto(url);
    await page.getByRole('heading', { name: heading, exact: true }).waitFor();
  }
  for (const [url, text] of [
    ['/targets/no-such-id', 'Target not found.'],
    ['/targets/no-such-id/edit', 'Target not found.'],
    ['/snapshots/no-such-id', 'Snapshot not found.'],
    ['/storage-profiles/no-such-id', 'Storage profile not found.'],
    ['/no/such/page', 'Page not found'],
  ]) {
    await page.goto(url);
    await page.getByText(text, { exact: true }).waitFor();
  }
  await shoot(page, 'not-found');

  await page.goto('/');
  await page.locator('.sidebar').getByRole('link', { name: 'Targets', exact: true }).click();
  await page.getByRole('link', { name: 'Add Target', exact: true }).first().click();
  await page.getByRole('heading', { name: 'New Target', exact: true }).waitFor();
  await page.goBack();
  await page.getByRole('heading', { name: 'Targets', exact: true }).waitFor();
  await page.goBack();
  await page.getByRole('heading', { name: 'Dashboard', exact: true }).waitFor();
  await page.goForward();
  await page.getByRole('heading', { name: 'Targets', exact: true }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/targets');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('keyboard: Tab reaches the navigation and Enter follows it; fields have labels', async () => {
  const { page } = await openPage(browser, serve);
  await page.goto('/');
  await page.getByRole('heading', { name: 'Dashboard', exact: true }).waitFor();
  let reached = false;
  for (let i = 0; i < 10 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = (await page.evaluate(() => document.activeElement?.textContent)) === 'Storage Profiles';
  }
  assert.ok(reached, 'Tab reaches "Storage Profiles"');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Storage Profiles', exact: true }).waitFor();
  // Every form control of both forms has a label.
  for (const url of ['/targets/new', '/storage-profiles/new']) {
    await page.goto(url);
    await page.locator('form').waitFor();
    const unlabelled = await page.evaluate(() =>
      [...document.querySelectorAll('form input, form select, form textarea')]
        .filter((el) => !(el.labels?.length || el.getAttribute('aria-label') || el.closest('label')))
        .map((el) => el.outerHTML),
    );
    assert.deepEqual(unlabelled, [], url);
    await shoot(page, url === '/targets/new' ? 'target-form-new' : 'profile-form-new');
  }
  await page.context().close();
});

test('a failed read shows its text in place', async () => {
  const { page } = await openPage(browser, serve);
  // The statistics answer 500 once and again (the one retry): the dashboard says so.
  await page.route('**/api/v1/stats', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to get stats"}' }));
  await page.goto('/');
  await page.getByText('Failed to load dashboard data').waitFor();
  await page.getByText('failed to get stats').waitFor();
  // Not an envelope: the status stands in.
  await page.route('**/api/v1/targets', (r) => r.fulfill({ status: 502, body: 'bad gateway' }));
  await page.goto('/targets');
  await page.getByText('Request failed: 502').waitFor();
  await shoot(page, 'targets-failed');
  await page.context().close();
});

