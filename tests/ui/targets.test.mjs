// The target pages against the real PostgreSQL test server and the stand-in LLM: the form and
// what it sends, edits that keep the stored URLs, verify, build, tool status, analysis, the
// query viewer, copy buttons, deletes, failures in place and markup in server texts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, pgDatabase, sent, shoot, shotsDir, startFakeLLM, startServe, tabTo, teardown, texts, until } from './harness.mjs';

// Target names may hold no "/", so no closing tags here.
const markup = '<img src=x onerror="window.__pwned=1">';
let serve, browser, llm, db;
before(async () => {
  db = pgDatabase('targets', "CREATE TABLE users (id int PRIMARY KEY, email text); INSERT INTO users VALUES (1, 'a@b.c');");
  llm = await startFakeLLM();
  [serve, browser] = await Promise.all([
    startServe({ PEVRAX_ANALYSIS__API_KEY: 'test-key', ANTHROPIC_BASE_URL: llm.url }),
    launchBrowser(),
  ]);
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

// The new-target form with its two required fields filled.
async function newTarget(page, name) {
  await page.goto('/targets/new');
  await page.getByLabel('Name *').fill(name);
  await page.getByLabel('Source URL').fill(db.url);
}

// The request being sent is not its being stored: on a busy machine the list may lag a moment.
const byName = (name) =>
  until(async () => (await serve.api('GET', '/targets')).find((t) => t.name === name), `target ${name} to be listed`);

test('create through the form, then edit without touching the URLs keeps them', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/targets/new');
  await page.getByLabel('Name *').fill('orders');
  await page.getByLabel('Source URL').fill(db.url);
  await page.getByLabel('Dump Jobs').fill('');
  const include = page.getByLabel('Source Schema Include (dump)');
  await include.pressSequentially('public,tenant_*,');
  assert.equal(await include.inputValue(), '');
  await include.fill('public');
  await include.press('Enter');
  await page.getByLabel('Table', { exact: true }).first().fill('users');
  await page.getByLabel('Condition').fill('id > 0');
  await page.getByLabel('Condition').press('Enter');
  await page.getByLabel('Table', { exact: true }).nth(1).fill('users');
  await page.getByLabel('Limit').fill('many');
  await page.getByRole('button', { name: 'Add' }).nth(1).click();
  await shoot(page, 'target-form-filled');
  await page.getByRole('button', { name: 'Create Target' }).click();

  const post = await sent(rec, 'POST', '/targets');
  assert.deepEqual(
    { ...post.body, src_url: '<url>' },
    {
      name: 'orders',
      db_type: 'postgres',
      src_url: '<url>',
      dst_url: '',
      sanitize_dst_url: '',
      sanitize_query_file: '',
      storage_profile_id: '',
      sanitized_storage_profile_id: '',
      dump_jobs: 1,
      restore_jobs: 4,
      read_only: false,
      src_schema_include: ['public', 'tenant_*'],
      src_schema_exclude: [],
      dst_schema_include: [],
      dst_schema_exclude: [],
      table_include: [],
      table_exclude: [],
      row_filters: { users: 'id > 0' },
      row_limits: { users: 0 },
    },
  );
  assert.equal(post.body.src_url, db.url);
  const t = await byName('orders');
  await page.waitForURL(`**/targets/${t.id}`);
  await page.getByRole('heading', { name: 'orders', exact: true }).waitFor();
  await page.getByText('postgres target').waitFor();
  await page.getByText('public, tenant_*').waitFor();
  // The stored URL arrives masked and is shown as it arrives.
  await page.getByText(t.src_url, { exact: true }).first().waitFor();
  assert.ok(!(await page.content()).includes(db.url.split('@')[0]), 'the password is never shown');

  await page.getByRole('link', { name: 'Edit', exact: true }).click();
  await page.getByRole('heading', { name: 'Edit Target', exact: true }).waitFor();
  await page.getByText('Leave empty to keep existing values').waitFor();
  assert.equal(await page.getByLabel('Source URL').inputValue(), '');
  assert.equal(await page.getByLabel('Source URL').getAttribute('placeholder'), t.src_url);
  assert.equal(await page.getByLabel('Name *').inputValue(), 'orders');
  await page.getByLabel('Restore Jobs').fill('2');
  await shoot(page, 'target-form-edit');
  rec.take();
  await page.getByRole('button', { name: 'Update Target' }).click();
  const put = await sent(rec, 'PUT', `/targets/${t.id}`);
  assert.equal(put.body.src_url, '');
  assert.equal(put.body.restore_jobs, 2);
  assert.deepEqual(put.body.src_schema_include, ['public', 'tenant_*']);
  await page.waitForURL(`**/targets/${t.id}`);

  // The stored URL still connects: verify answers OK for it.
  await page.getByRole('button', { name: 'Verify' }).click();
  await sent(rec, 'POST', `/targets/${t.id}/verify`);
  await page.locator('.alert', { hasText: 'src-url:' }).locator('.status-ok').waitFor();
  // The tool status of the local client programs.
  await page.getByText('pg_dump', { exact: true }).waitFor();
  await shoot(page, 'target-detail');
  await page.context().close();
});

test('build, the snapshot table with its statuses, and delete with confirmation', async () => {
  const t = await byName('orders');
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/targets/${t.id}`);
  await page.getByText('No snapshots for this target.').waitFor();
  await page.getByRole('button', { name: 'Build' }).click();
  await sent(rec, 'POST', `/targets/${t.id}/build`);
  const table = page.getByRole('table', { name: 'Snapshots' });
  await table.locator('.status-ok').waitFor();
  await table.locator('.status-n_a').waitFor();
  await sent(rec, 'GET', `/targets/${t.id}/snapshot-statuses`);
  const [snap] = await serve.api('GET', `/targets/${t.id}/snapshots`);
  await table.getByRole('link', { name: snap.name, exact: true }).waitFor();
  if (snap.checksum) await table.getByText(snap.checksum).waitFor();
  await shoot(page, 'target-detail-snapshot');

  await table.getByRole('button', { name: `Delete ${snap.name}` }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete Snapshot' });
  await dialog.getByText('Are you sure you want to delete this snapshot? This action cannot be undone.').waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  rec.take();
  await table.getByRole('button', { name: `Delete ${snap.name}` }).click();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent(rec, 'DELETE', `/snapshots/${snap.id}`);
  await page.getByText('No snapshots for this target.').waitFor();
  await page.context().close();
});

test('analysis, the query viewer and its copy button', async () => {
  const t = await byName('orders');
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/targets/${t.id}`);
  await page.getByText('No analysis has been run yet.', { exact: false }).waitFor();
  llm.text(
    JSON.stringify([
      { schema: 'public', table: 'users', column: 'email', data_type: 'text', sensitive: true, category: 'contact', confidence: 'high', reason: `emails ${markup}`, sanitize_hint: 'fake' },
      { schema: 'public', table: 'users', column: 'id', data_type: 'integer', sensitive: false, category: 'identifier', confidence: 'low', reason: 'key' },
    ]),
  );
  llm.text("```sql\nUPDATE users SET email = 'user' || id || '@example.invalid';\n```");
  await page.getByRole('button', { name: 'Analyze' }).click();
  const analyze = await sent(rec, 'POST', `/targets/${t.id}/analyze`);
  assert.deepEqual(analyze.body, {});
  const card = page.getByRole('region', { name: 'Sanitization Analysis' });
  await card.getByText('Latest Analysis (v1)').waitFor();
  const cols = card.getByRole('table', { name: 'Sensitive columns' });
  await cols.getByText('email', { exact: true }).waitFor();
  assert.equal(await cols.locator('tbody tr').count(), 1, 'only sensitive columns');
  await cols.getByText(`emails ${markup}`).waitFor();
  const sql = card.getByLabel('Query text');
  await sql.getByText('@example.invalid').waitFor();
  assert.match(await card.locator('#query-select option:checked').textContent(), /^v1 \(.+\) - Active$/);
  await card.getByText('Active', { exact: true }).waitFor();
  await card.getByText(/\| Analysis: .{8}\.\.\./).waitFor();

  await card.getByRole('button', { name: 'Copy query' }).click();
  await card.getByRole('button', { name: 'Copy query' }).getByText('✓').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await sql.textContent());

  // A new query with markup in it is shown as text, selected, and can be activated.
  await card.getByRole('button', { name: 'New Query' }).click();
  assert.ok(await card.getByRole('button', { name: 'Save' }).isDisabled(), 'Save waits for text');
  const text = `UPDATE users SET email = '</pre><script>window.__pwned=1</script>';`;
  await card.getByPlaceholder('Enter SQL query...').fill(text);
  await card.getByRole('button', { name: 'Save' }).click();
  const created = await sent(rec, 'POST', `/targets/${t.id}/sanitize-queries`);
  assert.deepEqual(created.body, { query_sql: text });
  await sql.getByText(text, { exact: true }).waitFor();
  rec.take();
  await card.getByRole('button', { name: 'Activate' }).click();
  const act = await sent(rec, 'PUT', `/targets/${t.id}/sanitize-queries/activate`);
  const v2 = (await serve.api('GET', `/targets/${t.id}/sanitize-queries`)).find((q) => q.query_sql === text);
  assert.deepEqual(act.body, { query_id: v2.id });
  await card.getByText('Active', { exact: true }).waitFor();
  assert.match(await card.locator('#query-select option:checked').textContent(), /^v2 .* - Active$/);

  await card.getByRole('button', { name: 'Edit' }).click();
  await card.getByLabel('Query text').fill('UPDATE users SET email = NULL;');
  await card.getByRole('button', { name: 'Save' }).click();
  const edit = await sent(rec, 'PUT', `/sanitize-queries/${v2.id}`);
  assert.deepEqual(edit.body, { query_sql: 'UPDATE users SET email = NULL;' });
  await card.getByLabel('Query text').getByText('UPDATE users SET email = NULL;').waitFor();
  await shoot(page, 'target-analysis');

  // The LLM service fails: the card says so with the API's text.
  llm.error(529, 'overloaded_error', 'busy');
  await page.getByRole('button', { name: 'Analyze' }).click();
  await card.getByText(/^Analysis failed: .+/).waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.context().close();

  // Where the browser offers no clipboard, the button says so.
  const bare = await openPage(browser, serve, {
    clipboard: false,
    initScript: () => Object.defineProperty(navigator, 'clipboard', { value: undefined }),
  });
  await bare.page.goto(`/targets/${t.id}`);
  await bare.page.getByRole('button', { name: 'Copy query' }).click();
  await bare.page.getByText('Clipboard not available here').waitFor();
  await bare.page.context().close();
});

test('markup and script in names and texts are shown as text', async () => {
  // Long unbroken words in the name, the URL and the SQL must wrap or scroll inside their boxes.
  // The name stays within the 200 bytes a target name may have (archive names add to it).
  const long = 'x'.repeat(200);
  const name = `${markup}<b>bold${long.slice(0, 150)}`;
  const t = await serve.api('POST', '/targets', { name, src_url: `postgres://u:secret@127.0.0.1:1/${long}` });
  await serve.api('POST', `/targets/${t.id}/sanitize-queries`, { query_sql: `<script>window.__pwned=1</script>${long}` });
  const { page, errors } = await openPage(browser, serve);
  for (const url of ['/targets', `/targets/${t.id}`]) {
    await page.goto(url);
    await page.getByText(name).first().waitFor();
    await shoot(page, url === '/targets' ? 'targets-long-names' : 'target-long-names');
    assert.equal(await page.locator('main img, main b').count(), 0, url);
  }
  await page.getByText(`<script>window.__pwned=1</script>${long}`).waitFor();
  // An unreachable source: the verify result carries the error.
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.locator('.alert', { hasText: 'src-url:' }).locator('.status-error').waitFor();
  await shoot(page, 'target-markup');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('delete from the list asks first; a refused create shows the API text above the form', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await newTarget(page, 'orders');
  await page.getByRole('button', { name: 'Create Target' }).click();
  await page.locator('.alert-error').waitFor();
  assert.ok((await page.locator('.alert-error').textContent()).length > 0);
  assert.equal(new URL(page.url()).pathname, '/targets/new');

  // By keyboard alone: Tab to the row's delete button, Enter, Tab to the confirm button, Enter.
  const t = await byName('orders');
  await page.goto('/targets');
  await page.getByRole('link', { name: 'orders', exact: true }).waitFor();
  await tabTo(page, 'Delete orders');
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Delete Target' });
  await dialog.getByText('All associated snapshots will also be deleted. This action cannot be undone.', { exact: false }).waitFor();
  rec.take();
  await tabTo(page, 'Delete', 4);
  await page.keyboard.press('Enter');
  await sent(rec, 'DELETE', `/targets/${t.id}`);
  await page.getByRole('link', { name: 'orders', exact: true }).waitFor({ state: 'detached' });
  await sent(rec, 'GET', '/targets');
  await page.context().close();
});

test('long error texts, names and URLs keep every column and action in view', async () => {
  const word = 'y'.repeat(150);
  const t = await serve.api('POST', '/targets', {
    name: `unreachable-${word}`,
    src_url: `postgres://u:secret@127.0.0.1:1/${word}?application_name=${word}`,
    dst_url: `postgres://u:secret@127.0.0.1:1/dst_${word}`,
  });
  const { page } = await openPage(browser, serve);
  await page.goto('/targets');
  await page.getByRole('link', { name: t.name, exact: true }).waitFor();
  await shoot(page, 'targets-long');

  await page.goto(`/targets/${t.id}`);
  await page.getByRole('button', { name: 'Verify' }).click();
  const verify = page.locator('.alert', { hasText: 'src-url:' }).locator('.status-error');
  await verify.waitFor();
  const compat = page.getByRole('table', { name: 'Database Compatibility' });
  assert.deepEqual(await texts(compat.locator('th')), ['URL', 'Server', 'Status', 'Detail']);
  const server = compat.locator('tbody tr').first().locator('td').nth(1).locator('.status-error');
  await server.waitFor();
  await shoot(page, 'target-failing');

  // The client's output is clamped to three lines; the whole of it is on hover and one click
  // away, with its line breaks.
  const { error } = (await serve.api('GET', `/targets/${t.id}/tool-status`)).servers.find((s) => s.label === 'src_url');
  assert.match(error, /\noutput: psql: error: /);
  assert.equal(await server.locator('summary').getAttribute('title'), error);
  const words = server.locator('.error-words');
  const lineHeight = await words.evaluate((e) => parseFloat(getComputedStyle(e).lineHeight));
  assert.ok((await words.boundingBox()).height <= 3 * lineHeight + 1, 'clamped to three lines');
  await server.getByText('Show all').click();
  assert.ok((await words.boundingBox()).height > 3 * lineHeight, 'opened in full');
  assert.equal(await words.evaluate((e) => e.innerText), `✗ ${error}`);
  await shoot(page, 'target-failing-open');
  await server.getByText('Show less').click();

  // The query viewer's empty text stands where its heading does, not indented a second time.
  const queries = page.getByRole('region', { name: 'Sanitization Analysis' });
  const left = async (l) => (await l.boundingBox()).x;
  const none = queries.getByText('No sanitization queries.', { exact: true });
  assert.equal(await left(none), await left(queries.getByRole('heading', { name: 'Sanitization Queries' })));
  await page.context().close();
});

test('the run dialog starts the newest original snapshot, and says when there is none', async () => {
  const scratch = pgDatabase('sanitized');
  const t = await serve.api('POST', '/targets', { name: 'runs', src_url: db.url, sanitize_dst_url: scratch.url });
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/targets/${t.id}`);
  // No snapshot yet: nothing to offer, nothing to start.
  const queries = page.getByRole('region', { name: 'Sanitization Analysis' });
  await queries.getByText('No sanitization queries.', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Run Sanitization' }).click();
  const dialog = page.getByRole('dialog', { name: 'Ephemeral Sanitization' });
  await dialog.getByText('This target has no original snapshot to sanitize yet.', { exact: false }).waitFor();
  assert.equal(await dialog.getByLabel('Source Snapshot').count(), 0);
  assert.ok(await dialog.getByRole('button', { name: 'Start Sanitization' }).isDisabled());
  await shoot(page, 'ephemeral-no-original');
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // An original, then a sanitized copy made from it: the copy is the newest snapshot.
  await serve.api('POST', `/targets/${t.id}/build`);
  const q = await serve.api('POST', `/targets/${t.id}/sanitize-queries`, { query_sql: "UPDATE users SET email = 'x';" });
  await serve.api('PUT', `/targets/${t.id}/sanitize-queries/activate`, { query_id: q.id });
  await new Promise((r) => setTimeout(r, 1100));
  await serve.exec(['sanitize', 'runs']);
  const snaps = await serve.api('GET', `/targets/${t.id}/snapshots`);
  assert.deepEqual(snaps.map((s) => s.snapshot_type), ['sanitized', 'original']);
  const original = snaps[1];

  await page.reload();
  await page.getByRole('table', { name: 'Snapshots' }).getByRole('link', { name: snaps[0].name, exact: true }).waitFor();
  await page.getByRole('button', { name: 'Run Sanitization' }).click();
  const choice = dialog.getByLabel('Source Snapshot');
  assert.equal(await choice.locator('option:checked').textContent(), 'Latest Original Snapshot');
  assert.deepEqual(await choice.locator('option').allTextContents(), ['Latest Original Snapshot', `${original.name} (${original.size_human})`]);
  rec.take();
  await dialog.getByRole('button', { name: 'Start Sanitization' }).click();
  const start = await sent(rec, 'POST', `/targets/${t.id}/ephemeral-sanitize`);
  assert.deepEqual(start.body, { fast_mode: false, snapshot_id: original.id });
  // No container engine here: the server refuses, and the dialog says why.
  await dialog.locator('.alert-error').getByText(/^docker not available: /).waitFor();
  await page.context().close();
});

test('an edit belongs to the query it was started on', async () => {
  const t = await serve.api('POST', '/targets', { name: 'edits', src_url: db.url });
  const v1 = await serve.api('POST', `/targets/${t.id}/sanitize-queries`, { query_sql: 'UPDATE users SET email = NULL;' });
  const v2 = await serve.api('POST', `/targets/${t.id}/sanitize-queries`, { query_sql: "UPDATE users SET email = 'x';" });
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/targets/${t.id}`);
  const card = page.getByRole('region', { name: 'Sanitization Analysis' });
  const select = card.locator('#query-select');
  const shown = card.locator('pre[aria-label="Query text"]');
  const editor = card.locator('textarea#edit-query');
  const ask = page.getByRole('dialog', { name: 'Discard Changes' });
  await select.waitFor();
  await select.selectOption(v2.id);
  await shown.getByText(v2.query_sql).waitFor();

  // Choosing another query with unsaved changes asks first; staying keeps the edit of v2.
  await card.getByRole('button', { name: 'Edit' }).click();
  await editor.fill('UPDATE users SET email = 2;');
  rec.take();
  await select.selectOption(v1.id);
  await ask.getByText('The edited text of v2 is not saved.', { exact: false }).waitFor();
  await shoot(page, 'query-discard');
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'hidden' });
  assert.equal(await select.inputValue(), v2.id);
  assert.equal(await editor.inputValue(), 'UPDATE users SET email = 2;');
  await card.getByRole('button', { name: 'Save' }).click();
  const put = await sent(rec, 'PUT', `/sanitize-queries/${v2.id}`);
  assert.deepEqual(put.body, { query_sql: 'UPDATE users SET email = 2;' });
  await shown.getByText('UPDATE users SET email = 2;').waitFor();

  // Discarding ends the edit: v1 is shown as stored and nothing is sent.
  await card.getByRole('button', { name: 'Edit' }).click();
  await editor.fill('DELETE FROM users;');
  rec.take();
  await select.selectOption(v1.id);
  await ask.getByRole('button', { name: 'Discard' }).click();
  await shown.getByText(v1.query_sql).waitFor();
  assert.equal(await editor.count(), 0, 'the edit ended');
  // An edit without changes ends without a question.
  await card.getByRole('button', { name: 'Edit' }).click();
  await select.selectOption(v2.id);
  await shown.getByText('UPDATE users SET email = 2;').waitFor();
  assert.equal(await ask.isVisible(), false);
  assert.deepEqual(rec.take().filter((r) => r.method === 'PUT'), []);
  assert.equal((await serve.api('GET', `/sanitize-queries/${v1.id}`)).query_sql, v1.query_sql);
  await page.context().close();
});

test('a refused save is brought into view and focused, on create and on update', async () => {
  const other = await serve.api('POST', '/targets', { name: 'second', src_url: db.url, dump_jobs: 2, restore_jobs: 2 });
  await byName('edits');
  const rec = await openPage(browser, serve);
  const { page } = rec;
  // The form is taller than this window, so its buttons are far below its top.
  await page.setViewportSize({ width: 1280, height: 800 });
  const cases = [
    { open: () => newTarget(page, 'edits'), button: 'Create Target' },
    { open: async () => { await page.goto(`/targets/${other.id}/edit`); await page.getByLabel('Name *').fill('edits'); }, button: 'Update Target' },
  ];
  for (const c of cases) {
    await c.open();
    await page.getByRole('button', { name: c.button }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.textContent(), /^failed to (create|update) target$/, c.button);
    const box = await alert.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 800, `${c.button}: the message is in view at ${JSON.stringify(box)}`);
    assert.ok(await alert.evaluate((el) => el === document.activeElement), `${c.button}: the message has the focus`);
    // What the window shows after the click (the harness's shots are of the whole page).
    fs.mkdirSync(shotsDir, { recursive: true });
    await page.screenshot({ path: path.join(shotsDir, `target-form-refused-${c.button === 'Create Target' ? 'create' : 'update'}-window.png`) });
  }
  await page.context().close();
});

// The form paints before its effects run: a name typed at once (by a fast hand or a filler)
// is what the update sends, not the stored one put back over it.
test('what is typed into an edit form as it appears is kept', async () => {
  const t = await serve.api('POST', '/targets', { name: 'typed-early', src_url: db.url, dump_jobs: 2, restore_jobs: 2 });
  const rec = await openPage(browser, serve, {
    initScript: () => {
      new MutationObserver((_, seen) => {
        const name = document.getElementById('t-name');
        if (!name || !name.value) return;
        seen.disconnect();
        name.value = 'typed-at-once';
        name.dispatchEvent(new Event('input', { bubbles: true }));
      }).observe(document, { childList: true, subtree: true });
    },
  });
  const { page } = rec;
  await page.goto(`/targets/${t.id}/edit`);
  await page.getByRole('button', { name: 'Update Target' }).waitFor();
  // Past the paint and the effects after it.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 300))));
  assert.equal(await page.getByLabel('Name *').inputValue(), 'typed-at-once');
  await page.getByRole('button', { name: 'Update Target' }).click();
  const put = await sent(rec, 'PUT', `/targets/${t.id}`);
  assert.equal(put.body.name, 'typed-at-once');
  await page.context().close();
});

test('a row filter or limit typed but not added is saved; Enter in its table field goes on to the value', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await newTarget(page, 'pending');
  const filterTable = page.getByLabel('Table', { exact: true }).first();
  await filterTable.fill('users');
  rec.take();
  await filterTable.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Condition');
  await page.keyboard.type('id > 0');
  await page.getByLabel('Table', { exact: true }).nth(1).fill('users');
  await page.getByLabel('Limit').fill('7');
  assert.deepEqual(rec.take(), [], 'Enter sent nothing');
  await page.getByRole('button', { name: 'Create Target' }).click();
  const post = await sent(rec, 'POST', '/targets');
  assert.deepEqual([post.body.row_filters, post.body.row_limits], [{ users: 'id > 0' }, { users: 7 }]);
  await page.getByRole('heading', { name: 'pending', exact: true }).waitFor();
  const t = await byName('pending');
  assert.deepEqual([t.row_filters, t.row_limits], [{ users: 'id > 0' }, { users: 7 }]);

  // A value without its table cannot be saved, and the form says so.
  await newTarget(page, 'halfway');
  await page.getByLabel('Condition').fill('id > 0');
  rec.take();
  await page.getByRole('button', { name: 'Create Target' }).click();
  await page.getByRole('alert').getByText('The row filter "id > 0" has no table: enter the table, or clear the value.').waitFor();
  await shoot(page, 'target-form-pending');
  assert.deepEqual(rec.take().filter((r) => r.method === 'POST'), []);
  await page.context().close();
});

test('Cancel goes back within the app, and to the form\'s own list from a new tab', async () => {
  const t = await byName('pending');
  const cases = [
    { open: '/targets/new', to: '/targets', heading: 'Targets' },
    { open: `/targets/${t.id}/edit`, to: `/targets/${t.id}`, heading: 'pending' },
    { open: '/storage-profiles/new', to: '/storage-profiles', heading: 'Storage Profiles' },
  ];
  for (const c of cases) {
    const { page, context } = await openPage(browser, serve);
    await page.goto(c.open);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.waitForURL((u) => u.pathname === c.to && u.origin === serve.base);
    await page.getByRole('heading', { name: c.heading, exact: true }).waitFor();
    await context.close();
  }
  // Opened from the list, Cancel is the way back: Forward returns to the form.
  const { page, context } = await openPage(browser, serve);
  await page.goto('/targets');
  await page.getByRole('link', { name: 'Add Target', exact: true }).first().click();
  await page.waitForURL('**/targets/new');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForURL((u) => u.pathname === '/targets');
  await page.goForward();
  await page.waitForURL('**/targets/new');
  await context.close();
});
