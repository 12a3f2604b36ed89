// Targets of every type word the command line stores, against the real MariaDB and
// PostgreSQL test servers and their client programs: the form shows and keeps the stored
// type, the tool status names the programs of the target's own engine, and the ephemeral
// run is offered only where it can run and says why when the server refuses it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { closeClean, launchBrowser, mysqlDatabase, openPage, pgDatabase, sent, shoot, startServe, teardown, texts } from './harness.mjs';

let serve, browser, maria, pg;
before(async () => {
  maria = mysqlDatabase('engines', 'CREATE TABLE users (id int PRIMARY KEY, email text);');
  pg = pgDatabase('engines', 'CREATE TABLE users (id int PRIMARY KEY, email text);');
  [serve, browser] = await Promise.all([startServe(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

// A target added as the command line adds it, with the type word as typed.
async function cliTarget(name, dbType, url) {
  serve.run(['targets', 'add', '--name', name, '--db-type', dbType, '--src-url', url, '--no-verify']);
  return (await serve.api('GET', '/targets')).find((t) => t.name === name);
}

// The version the installed client prints ("mysql  Ver 15.1 Distrib 10.11.19-MariaDB, ...").
const clientVersion = (program) => /Distrib (\d+\.\d+\.\d+)/.exec(execFileSync(program, ['--version'], { encoding: 'utf8' }))[1];

test('the form shows and keeps every type the command line stores', async () => {
  const cases = [
    { name: 'maria', type: 'mariadb', url: () => maria.url, label: 'MariaDB (mariadb)', example: /^mysql:\/\// },
    { name: 'pglong', type: 'postgresql', url: () => pg.url, label: 'PostgreSQL (postgresql)', example: /^postgres:\/\// },
  ];
  const rec = await openPage(browser, serve);
  const { page } = rec;
  for (const c of cases) {
    const t = await cliTarget(c.name, c.type, c.url());
    await page.goto(`/targets/${t.id}/edit`);
    await page.getByText('Leave empty to keep existing values').waitFor();
    const type = page.getByLabel('Database Type *');
    assert.equal(await type.inputValue(), c.type, c.name);
    assert.equal((await type.locator('option:checked').textContent()).trim(), c.label, c.name);
    // The unset URL fields show an example of the target's own engine.
    assert.match(await page.getByLabel('Destination URL', { exact: true }).getAttribute('placeholder'), c.example, c.name);
    if (c.type === 'mariadb') await shoot(page, 'target-form-mariadb');
    rec.take();
    await page.getByRole('button', { name: 'Update Target' }).click();
    const put = await sent(rec, 'PUT', `/targets/${t.id}`);
    assert.equal(put.body.db_type, c.type, c.name);
    await page.waitForURL(`**/targets/${t.id}`);
    await page.getByText(`${c.type} target`).waitFor();
    assert.equal((await serve.api('GET', `/targets/${t.id}`)).db_type, c.type, c.name);
  }
  await closeClean(rec);
});

test("a MariaDB target's tools are mysqldump and mysql; it offers no ephemeral run", async () => {
  const t = (await serve.api('GET', '/targets')).find((x) => x.name === 'maria');
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/targets/${t.id}`);
  const tools = page.getByRole('region', { name: 'Database Tools & Compatibility' });
  await tools.getByText('mysqldump', { exact: true }).waitFor();
  assert.deepEqual(await texts(tools.locator('code')), ['mysqldump', 'mysql']);
  assert.deepEqual(await texts(tools.locator('.badge-green')), [`v${clientVersion('mysqldump')}`, `v${clientVersion('mysql')}`]);
  assert.equal(await tools.locator('.status-failed').count(), 0, 'no program reads "Not Found"');
  const src = tools.getByRole('table', { name: 'Database Compatibility' }).locator('tbody tr').first();
  assert.deepEqual((await texts(src.locator('td'))).slice(2), ['– Unknown', 'no version rule for MySQL client programs']);

  const eph = page.getByRole('region', { name: 'Ephemeral Sanitization' });
  await eph.getByText('Ephemeral runs support only PostgreSQL targets.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Run Sanitization' }).count(), 0);
  await shoot(page, 'target-mariadb');
  // The server refuses such a run with that reason too.
  await assert.rejects(serve.api('POST', `/targets/${t.id}/ephemeral-sanitize`, {}), /: 400 .*ephemeral runs support only PostgreSQL targets/);
  await closeClean(rec);
});

test('a refused ephemeral run shows the reason in the dialog', async () => {
  const t = await serve.api('POST', '/targets', { name: 'locked', src_url: pg.url, read_only: true });
  await serve.api('POST', `/targets/${t.id}/build`);
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto(`/targets/${t.id}`);
  await page.getByRole('button', { name: 'Run Sanitization' }).click();
  const dialog = page.getByRole('dialog', { name: 'Ephemeral Sanitization' });
  await dialog.getByLabel('Source Snapshot').waitFor();
  await dialog.getByRole('button', { name: 'Start Sanitization' }).click();
  await sent(rec, 'POST', `/targets/${t.id}/ephemeral-sanitize`);
  await dialog.locator('.alert-error').getByText('target "locked" is read-only; ephemeral sanitize operations are not permitted').waitFor();
  await shoot(page, 'ephemeral-refused');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await closeClean(rec);
});
