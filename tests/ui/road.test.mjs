// The whole road in the browser against the real servers: create a target on the test
// PostgreSQL, verify, build, analyze (stand-in LLM), activate a query, an ephemeral run over
// podman followed to its end, the sanitized snapshot and its page, storage profiles on s3rver
// and moto, and a push checked with the independent `aws` client.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { aws, bucket, launchBrowser, openPage, pgDatabase, s3Server, sent, shoot, startFakeLLM, startServe, teardown, testEnv } from './harness.mjs';

const RUN_MS = 180_000;
let serve, browser, llm, db, rec, page;
before(async () => {
  db = pgDatabase(
    'road',
    "CREATE TABLE users (id int PRIMARY KEY, email text); INSERT INTO users SELECT g, 'user' || g || '@example.com' FROM generate_series(1, 20) g;",
  );
  const docker = testEnv('docker');
  llm = await startFakeLLM();
  [serve, browser] = await Promise.all([
    startServe({
      PEVRAX_ANALYSIS__API_KEY: 'test-key',
      ANTHROPIC_BASE_URL: llm.url,
      DOCKER_HOST: docker.PEVRAX_TEST_DOCKER_HOST,
      PEVRAX_DOCKER__PASSWORD: `ui-road-${process.pid}`,
      PEVRAX_DOCKER__IMAGES__POSTGRES: docker.PEVRAX_TEST_DOCKER_IMAGE,
    }),
    launchBrowser(),
  ]);
  rec = await openPage(browser, serve);
  page = rec.page;
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

let target;
test('create, verify, build', async () => {
  await page.goto('/');
  await page.locator('.sidebar').getByRole('link', { name: 'Targets', exact: true }).click();
  await page.getByRole('link', { name: 'Add Target', exact: true }).first().click();
  await page.getByLabel('Name *').fill('app');
  await page.getByLabel('Source URL').fill(db.url);
  await page.getByRole('button', { name: 'Create Target' }).click();
  await page.getByRole('heading', { name: 'app', exact: true }).waitFor();
  target = (await serve.api('GET', '/targets'))[0];

  await page.getByRole('button', { name: 'Verify' }).click();
  await page.locator('.alert', { hasText: 'src-url:' }).locator('.status-ok').waitFor();
  await page.getByRole('button', { name: 'Build' }).click();
  await page.getByRole('table', { name: 'Snapshots' }).locator('tbody tr').first().waitFor();
});

test('analyze and activate a query', async () => {
  llm.text(JSON.stringify([{ schema: 'public', table: 'users', column: 'email', data_type: 'text', sensitive: true, category: 'contact', confidence: 'high', reason: 'emails' }]));
  llm.text("```sql\nUPDATE users SET email = 'x';\n```");
  await page.getByRole('button', { name: 'Analyze' }).click();
  const card = page.getByRole('region', { name: 'Sanitization Analysis' });
  await card.getByText('Latest Analysis (v1)').waitFor();
  await card.getByRole('button', { name: 'New Query' }).click();
  await card.getByPlaceholder('Enter SQL query...').fill("UPDATE users SET email = 'user' || id || '@example.invalid';");
  await card.getByRole('button', { name: 'Save' }).click();
  await card.getByRole('button', { name: 'Activate' }).click();
  await sent(rec, 'PUT', `/targets/${target.id}/sanitize-queries/activate`);
  await card.getByText('Active', { exact: true }).waitFor();
});

test('an ephemeral run followed to its end, then one that fails', async () => {
  await page.getByRole('button', { name: 'Run Sanitization' }).click();
  const dialog = page.getByRole('dialog', { name: 'Ephemeral Sanitization' });
  await dialog.getByText('Spin up a temporary Docker container').waitFor();
  assert.match(await dialog.getByLabel('Sanitization Query').locator('option').first().textContent(), /^Active Query \(v2\)$/);
  await shoot(page, 'ephemeral-dialog');
  const [original] = await serve.api('GET', `/targets/${target.id}/snapshots`);
  rec.take();
  await dialog.getByRole('button', { name: 'Start Sanitization' }).click();
  const start = await sent(rec, 'POST', `/targets/${target.id}/ephemeral-sanitize`);
  assert.deepEqual(start.body, { fast_mode: false, snapshot_id: original.id });
  await dialog.getByText('Sanitization completed successfully!').waitFor({ timeout: RUN_MS });
  const steps = await dialog.locator('.step').evaluateAll((els) => els.map((e) => [e.dataset.step, e.dataset.status]));
  assert.ok(steps.length >= 5, JSON.stringify(steps));
  assert.ok(steps.every(([, s]) => s === 'completed' || s === 'skipped'), JSON.stringify(steps));
  await dialog.getByText('Dump Sanitized Snapshot').waitFor();
  await shoot(page, 'ephemeral-completed');
  await dialog.getByRole('button', { name: 'Close' }).click();

  const history = page.getByRole('table', { name: 'Ephemeral runs' });
  await history.locator('tbody tr').first().waitFor();
  assert.equal(await history.getByRole('button', { name: 'Retry' }).count(), 0, 'no retry for a completed run');

  // A run answered as still running is followed by polling until it ends; meanwhile it can
  // be cancelled. (The real start answers only when the run is over, so the answer is staged.)
  const [completed] = await serve.api('GET', `/targets/${target.id}/ephemeral-runs`);
  const startPath = `**/api/v1/targets/${target.id}/ephemeral-sanitize`;
  await page.route(startPath, (r) =>
    r.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify({ data: { ...completed, status: 'running' } }) }),
  );
  await page.getByRole('button', { name: 'Run Sanitization' }).click();
  rec.take();
  await dialog.getByRole('button', { name: 'Start Sanitization' }).click();
  await dialog.getByRole('button', { name: 'Cancel Run' }).waitFor();
  await sent(rec, 'GET', `/ephemeral-runs/${completed.id}`);
  await dialog.getByText('Sanitization completed successfully!').waitFor();
  await page.unroute(startPath);
  await dialog.getByRole('button', { name: 'Close' }).click();

  // A query that fails, in fast mode: the answer is the failed run, shown at once, no polling.
  // The sanitized copy is the newest snapshot now; the default still takes the original.
  await page.getByRole('button', { name: 'Run Sanitization' }).click();
  const v1 = (await serve.api('GET', `/targets/${target.id}/sanitize-queries`)).find((q) => q.version === 1);
  await dialog.getByLabel('Sanitization Query').selectOption(v1.id);
  await dialog.getByLabel('Fast mode (skip debug analysis on failure)').check();
  await serve.api('PUT', `/sanitize-queries/${v1.id}`, { query_sql: 'UPDATE no_such_table SET x = 1;' });
  rec.take();
  await dialog.getByRole('button', { name: 'Start Sanitization' }).click();
  const failed = await sent(rec, 'POST', `/targets/${target.id}/ephemeral-sanitize`);
  assert.deepEqual(failed.body, { fast_mode: true, snapshot_id: original.id, query_id: v1.id });
  await dialog.locator('.step[data-step="sanitize"][data-status="failed"]').waitFor({ timeout: RUN_MS });
  assert.match(await dialog.locator('.step[data-step="build_snapshot"]').textContent(), new RegExp(`— ${original.name}`));
  // The server's own reason, with the line of the query it points at.
  assert.equal(
    await dialog.locator('.step[data-step="sanitize"] .step-error').textContent(),
    'line 1: ERROR: relation "no_such_table" does not exist',
  );
  await shoot(page, 'ephemeral-failed');
  await dialog.getByRole('button', { name: 'Close' }).waitFor();
  await dialog.locator('.alert-error').waitFor();
  assert.equal(rec.requests.filter((r) => r.method === 'GET' && r.path.startsWith('/ephemeral-runs/')).length, 0);
  await dialog.getByRole('button', { name: 'Close' }).click();

  await history.getByRole('button', { name: 'Retry' }).waitFor();
  await history.getByRole('button', { name: 'Show run' }).first().click();
  await history.locator('.step[data-status="failed"]').waitFor();
  await shoot(page, 'ephemeral-history');
});

test('Retry says so while its run goes, and a double click starts one run', async () => {
  const history = page.getByRole('table', { name: 'Ephemeral runs' });
  const before = await serve.api('GET', `/targets/${target.id}/ephemeral-runs`);
  rec.take();
  await history.getByRole('button', { name: 'Retry', exact: true }).dblclick();
  // The request answers only when the new run has ended: meanwhile the button says so.
  const busy = history.getByRole('button', { name: /Retrying\.\.\./ });
  await busy.waitFor();
  assert.ok(await busy.isDisabled(), 'Retry is disabled while its run goes');
  await shoot(page, 'ephemeral-retrying');
  await busy.waitFor({ state: 'detached', timeout: RUN_MS });
  const retries = rec.requests.filter((r) => r.method === 'POST' && /^\/ephemeral-runs\/[^/]+\/retry$/.test(r.path));
  assert.equal(retries.length, 1, 'one retry request');
  const runs = await serve.api('GET', `/targets/${target.id}/ephemeral-runs`);
  assert.equal(runs.length, before.length + 1, 'one new run');
  await history.getByRole('button', { name: 'Retry', exact: true }).first().waitFor();
});

test('the sanitized snapshot, its profile and a push', async () => {
  const s3rver = s3Server('S3RVER');
  const moto = s3Server('MOTO');
  const plainBucket = bucket(s3rver, 'plain');
  const cleanBucket = bucket(moto, 'clean');
  const plain = await serve.api('POST', '/storage-profiles', {
    name: 'plain-store', provider: 's3', access_key: s3rver.accessKey, secret_key: s3rver.secretKey,
    region: 'us-east-1', bucket: plainBucket, endpoint: s3rver.url,
  });
  const clean = await serve.api('POST', '/storage-profiles', {
    name: 'clean-store', provider: 's3', access_key: moto.accessKey, secret_key: moto.secretKey,
    region: 'us-east-1', bucket: cleanBucket, endpoint: moto.url, prefix: 'safe/',
  });
  await page.goto(`/targets/${target.id}/edit`);
  await page.getByLabel('Storage Profile', { exact: true }).selectOption(plain.id);
  await page.getByLabel('Sanitized Storage Profile').selectOption(clean.id);
  await page.getByRole('button', { name: 'Update Target' }).click();
  await page.getByRole('heading', { name: 'app', exact: true }).waitFor();
  await page.getByRole('region', { name: 'Settings' }).getByRole('link', { name: 'clean-store', exact: true }).waitFor();

  const snaps = await serve.api('GET', `/targets/${target.id}/snapshots`);
  const sanitized = snaps.find((s) => s.snapshot_type === 'sanitized');
  const original = snaps.find((s) => s.snapshot_type === 'original');
  assert.ok(sanitized && original, JSON.stringify(snaps));
  await page.getByRole('table', { name: 'Snapshots' }).getByRole('link', { name: sanitized.name, exact: true }).click();
  await page.waitForURL(`**/snapshots/${sanitized.id}`);
  const storage = page.getByRole('region', { name: 'Cloud Storage' });
  await storage.getByRole('link', { name: 'clean-store', exact: true }).waitFor();
  await storage.getByText('safe/').waitFor();
  await page.getByRole('region', { name: 'Snapshot Details' }).locator('.status-not_synced').waitFor();
  rec.take();
  await page.getByRole('button', { name: 'Push to Storage' }).click();
  await sent(rec, 'POST', `/snapshots/${sanitized.id}/push`);
  await page.getByText('Snapshot pushed to storage successfully.').waitFor({ timeout: RUN_MS });
  await page.getByRole('region', { name: 'Snapshot Details' }).locator('.status-synced').waitFor();
  const listed = aws(moto, ['s3api', 'list-objects-v2', '--bucket', cleanBucket]);
  assert.ok(listed.includes(`"safe/app/${path.basename(sanitized.filename)}"`), listed);
  await shoot(page, 'snapshot-sanitized');

  await page.goto(`/snapshots/${original.id}`);
  await storage.getByRole('link', { name: 'plain-store', exact: true }).waitFor();
  await page.getByRole('link', { name: 'Back to Target', exact: true }).click();
  await page.waitForURL(`**/targets/${target.id}`);
  await page.getByRole('table', { name: 'Snapshots' }).locator('.status-synced').waitFor();
  await shoot(page, 'target-road');

  // A push that fails says so in place.
  await serve.api('PUT', `/storage-profiles/${plain.id}`, {
    name: 'plain-store', provider: 's3', region: 'us-east-1', bucket: 'no-such-bucket-here', endpoint: s3rver.url,
  });
  await page.goto(`/snapshots/${original.id}`);
  await page.getByRole('button', { name: 'Push to Storage' }).click();
  await page.getByText(/^Push failed: .+/).waitFor({ timeout: RUN_MS });

  await page.goto('/');
  await page.getByRole('table', { name: 'Recent Snapshots' }).getByRole('link', { name: sanitized.name, exact: true }).waitFor();
  await shoot(page, 'dashboard');
  assert.deepEqual(rec.errors, []);
});
