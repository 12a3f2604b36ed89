// The Settings page against the stand-in hosted service: unconfigured (both pages only offer
// the settings; what Save sends), then after a restart of serve with the saved settings: Test
// Connection, Register Agent, organization, API keys, agents and single sign-on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { closeClean, cloudAccount, launchBrowser, localDate, localDateTime, openPage, sent, shoot, startServe, teardown, texts, until } from './harness.mjs';

const markup = '<img src=x onerror="window.__xss=1">';
let serve, browser, acct;
before(async () => {
  acct = await cloudAccount('settings');
  [serve, browser] = await Promise.all([startServe(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  teardown();
});

const configFile = () => path.join(serve.run(['config', 'path']).trim(), 'config.yaml');
// A value of the `cloud:` section of config.yaml as written.
function cloudSetting(key) {
  const block = /^cloud:\n((?:[ \t]+.*\n?)*)/m.exec(fs.readFileSync(configFile(), 'utf8'))?.[1] ?? '';
  const m = new RegExp(`^\\s+${key}:[ \\t]*(.*)$`, 'm').exec(block);
  return m ? m[1].replace(/^(["'])(.*)\1$/, '$2') : undefined;
}

test('unconfigured: both pages offer only the settings; Save sends only what changed', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/cloud');
  await page.getByRole('heading', { name: 'Cloud', exact: true }).waitFor();
  await page.getByText('Optional extension for team collaboration and snapshot sharing').waitFor();
  const notConfigured = page.getByRole('region', { name: 'Cloud Not Configured' });
  await notConfigured.getByText('works fully standalone').waitFor();
  await shoot(page, 'cloud-unconfigured');
  const go = notConfigured.getByRole('link', { name: 'Go to Settings' });
  assert.ok((await go.boundingBox()).width < (await notConfigured.boundingBox()).width / 2, 'a button, not a bar across the card');
  await go.click();
  await page.waitForURL('**/settings');
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  await page.getByText('Configure your Pevrax instance').waitFor();

  const card = page.getByRole('region', { name: 'Cloud Configuration' });
  await card.getByText('Not Configured', { exact: true }).waitFor();
  await card.getByText('All core operations work without cloud configuration.').waitFor();
  const url = page.getByLabel('Cloud URL', { exact: true });
  const key = page.getByLabel('API Key', { exact: true });
  assert.equal(await url.inputValue(), '');
  assert.equal(await key.getAttribute('type'), 'password');
  assert.equal(await key.getAttribute('placeholder'), 'Enter API key');
  assert.equal(await page.getByLabel('Agent ID', { exact: true }).inputValue(), '(not registered)');
  const save = card.getByRole('button', { name: 'Save' });
  const testConn = card.getByRole('button', { name: 'Test Connection' });
  const register = card.getByRole('button', { name: 'Register Agent' });
  for (const b of [save, testConn, register]) assert.ok(await b.isDisabled());
  assert.deepEqual(await texts(page.locator('section.card > .card-head h2')), ['Cloud Configuration']);
  assert.deepEqual(rec.requests.filter((r) => r.path.startsWith('/cloud/')), [], 'no list is read while unconfigured');
  await shoot(page, 'settings-unconfigured');

  // Only the key changed: no url member.
  rec.take();
  await key.fill(acct.api_key);
  assert.ok(await save.isEnabled());
  await save.click();
  assert.deepEqual((await sent(rec, 'PUT', '/config/cloud')).body, { api_key: acct.api_key });
  await card.getByText('Cloud configuration saved.').waitFor();
  assert.equal(await key.inputValue(), '');
  assert.ok(await save.isDisabled());

  // A save that cannot write the file says so; the same entry saves once the file is back.
  const file = configFile();
  const kept = fs.readFileSync(file);
  fs.rmSync(file);
  rec.take();
  await url.fill(acct.url);
  await save.click();
  await card.getByText('Failed to save: failed to save config').waitFor();
  fs.writeFileSync(file, kept, { mode: 0o600 });
  await save.click();
  await card.getByText('Cloud configuration saved.').waitFor();
  assert.deepEqual(
    rec.take().filter((r) => r.method === 'PUT').map((r) => r.body),
    [{ url: acct.url }, { url: acct.url }],
  );
  await card.getByText('Configured', { exact: true }).waitFor();
  const prefix = `${acct.api_key.slice(0, 12)}...`;
  await card.getByText(`Current key: ${prefix}`, { exact: true }).waitFor();
  assert.equal(await key.getAttribute('placeholder'), prefix);
  assert.ok(!(await page.content()).includes(acct.api_key), 'the whole key is never on the page');
  assert.equal(cloudSetting('url'), acct.url);
  assert.match(cloudSetting('api_key'), /^\$aes\$/);
  assert.ok(!fs.readFileSync(file, 'utf8').includes(acct.api_key), 'the file holds the key encrypted');

  // The proxy keeps the client serve started with until serve starts again: the page says so,
  // the connection test does not call that a failure, and the cards say why they are empty.
  const restart = card.getByText('The new settings take effect when pevrax serve is started again.', { exact: false });
  await restart.waitFor();
  await testConn.click();
  await card.getByText('Not tested: this serve is still running without the saved settings.', { exact: true }).waitFor();
  assert.equal(await card.getByText(/Connection failed/).count(), 0);
  const notYet = 'Not available yet. The saved settings take effect when pevrax serve is started again.';
  for (const name of ['API Keys', 'Registered Agents', 'Single Sign-On (SSO)'])
    await page.getByRole('region', { name }).getByText(notYet, { exact: true }).waitFor();
  await shoot(page, 'settings-saved');
  await register.click();
  await card.getByText('Registration failed: cloud not configured', { exact: true }).waitFor();

  // A cleared URL is not sent: alone nothing is sent, with a key only the key.
  rec.take();
  await url.fill('');
  await save.click();
  await testConn.click();
  await sent(rec, 'GET', '/cloud/status');
  assert.ok(!rec.requests.some((r) => r.method === 'PUT'), 'a cleared URL alone sends nothing');
  await key.fill(acct.api_key);
  await save.click();
  assert.deepEqual((await sent(rec, 'PUT', '/config/cloud')).body, { api_key: acct.api_key });
  await until(async () => (await url.inputValue()) === acct.url, 'the stored URL shown again');
  assert.equal(cloudSetting('url'), acct.url);

  // The Cloud page says the same; so does Settings opened again, from the proxy's answers.
  await page.goto('/cloud');
  await page.getByText('Not connected yet. The saved settings take effect when pevrax serve is started again.', { exact: true }).waitFor();
  for (const name of ['Cloud Targets', 'Cloud Snapshots'])
    await page.getByRole('region', { name }).getByText(notYet, { exact: true }).waitFor();
  await shoot(page, 'cloud-saved');
  await page.goto('/settings');
  await restart.waitFor();
  await closeClean(rec);
});

test('after a restart: Test Connection, Register Agent, organization and members', async () => {
  await serve.restart();
  await acct.seed({
    org: { name: markup, slug: 'acme', plan: '' },
    members: [{ role: 'member', user: { name: '', email: 'ops@acme.test' } }],
  });
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/settings');
  const card = page.getByRole('region', { name: 'Cloud Configuration' });
  await card.getByText('Configured', { exact: true }).waitFor();
  assert.equal(await page.getByLabel('Cloud URL', { exact: true }).inputValue(), acct.url);
  assert.equal(await page.getByLabel('Agent ID', { exact: true }).inputValue(), '(not registered)');
  await page.getByRole('region', { name: 'Registered Agents' }).getByText('No agents are registered yet.', { exact: false }).waitFor();

  const testConn = card.getByRole('button', { name: 'Test Connection' });
  await testConn.click();
  await card.getByText('Connected to cloud successfully.', { exact: true }).waitFor();
  await acct.fault({ path: '/api/v1/agents/status', status: 503, error: 'maintenance window' });
  await testConn.click();
  await card.getByText(/^Connection failed: .*maintenance window$/).waitFor();

  // Each registration shows its id, which the field and cloud.agent_id take; a settings save
  // between the two does not bring the first id back.
  const registerOnce = async () => {
    rec.take();
    await card.getByRole('button', { name: 'Register Agent' }).click();
    const line = card.getByText(/^Agent registered\. ID: \S+$/);
    await line.waitFor();
    assert.deepEqual((await sent(rec, 'POST', '/cloud/register')).body, {});
    const id = (await line.textContent()).slice('Agent registered. ID: '.length);
    await until(async () => (await page.getByLabel('Agent ID', { exact: true }).inputValue()) === id, 'the new agent id in the field');
    assert.equal(cloudSetting('agent_id'), id);
    const agent = (await acct.state()).agents.find((a) => a.id === id);
    assert.ok(agent, 'the agent exists at the service');
    assert.equal(agent.name, os.hostname());
    assert.equal(agent.hostname, os.hostname());
    await card.getByText(`Agent registered. ID: ${id}`, { exact: true }).waitFor();
    return id;
  };
  const first = await registerOnce();
  await page.getByLabel('API Key', { exact: true }).fill(acct.api_key);
  await card.getByRole('button', { name: 'Save' }).click();
  await card.getByText('Cloud configuration saved.').waitFor();
  assert.equal(await page.getByLabel('Agent ID', { exact: true }).inputValue(), first);
  const second = await registerOnce();
  assert.notEqual(second, first);
  await page.reload();
  await until(async () => (await page.getByLabel('Agent ID', { exact: true }).inputValue()) === second, 'the second id after a reload');

  // Organization and members; a name holding markup is text.
  const org = page.getByRole('region', { name: 'Organization' });
  const state = await acct.state();
  const details = await texts(org.locator('dl.details :is(dt, dd)'));
  assert.deepEqual(details, ['Name', markup, 'Slug', 'acme', 'Plan', 'free', 'Created', await localDate(page, state.org.created_at)]);
  const members = org.getByRole('table', { name: 'Members' });
  assert.deepEqual(await texts(members.locator('th')), ['Name', 'Email', 'Role', 'Joined']);
  const rows = [];
  for (const m of state.members) rows.push([m.user.name || '-', m.user.email, m.role, await localDate(page, m.joined_at)]);
  await until(async () => (await members.locator('tbody tr').count()) === rows.length, 'every member listed');
  const shown = [];
  for (const r of await members.locator('tbody tr').all()) shown.push(await texts(r.getByRole('cell')));
  assert.deepEqual(shown, rows);
  assert.deepEqual(rows[1].slice(0, 3), ['-', 'ops@acme.test', 'member']);
  await closeClean(rec);
});

test('API keys: created, shown once behind dots, revealed, copied, deleted after confirmation', async () => {
  await acct.seed({
    api_keys: [
      { name: markup, permissions: ['read', 'write'], last_used_at: '2026-01-02T03:04:05Z' },
      { name: 'every permission', permissions: [] },
    ],
  });
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/settings');
  const card = page.getByRole('region', { name: 'API Keys' });
  const table = card.getByRole('table', { name: 'API keys' });
  assert.deepEqual(await texts(table.locator('th')), ['Name', 'Key Prefix', 'Permissions', 'Last Used', 'Created', '']);
  const row = (name) => table.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });
  const seeded = (await acct.state()).api_keys.find((k) => k.name === markup);
  assert.deepEqual(await texts(row(markup).getByRole('cell')), [
    markup,
    `${seeded.key_prefix}...`,
    'readwrite',
    await localDateTime(page, seeded.last_used_at),
    await localDate(page, seeded.created_at),
    'Delete',
  ]);
  assert.deepEqual(await texts(row(markup).locator('.badge')), ['read', 'write']);
  assert.equal(await row('every permission').locator('td').nth(2).textContent(), 'All');
  assert.equal(await row('every permission').locator('td').nth(3).textContent(), '-');

  const name = card.getByLabel('New API key name');
  const create = card.getByRole('button', { name: 'Create Key' });
  assert.ok(await create.isDisabled());
  await name.fill('ci key');
  rec.take();
  await create.click();
  await card.getByText("New API key created. Copy it now — it won't be shown again:", { exact: true }).waitFor();
  assert.deepEqual((await sent(rec, 'POST', '/cloud/api-keys')).body, { name: 'ci key' });
  const made = (await acct.state()).api_keys.find((k) => k.name === 'ci key');
  assert.ok(made, 'the key exists at the service');
  assert.equal(await name.inputValue(), '');
  const secret = card.getByTestId('new-key');
  assert.match(await secret.textContent(), /^•+$/);
  assert.ok(!(await page.content()).includes(made.key), 'hidden until revealed');
  await row('ci key').waitFor();
  assert.equal(await row('ci key').locator('td').nth(1).textContent(), `${made.key.slice(0, 12)}...`);
  await shoot(page, 'settings-new-key');
  await card.getByRole('button', { name: 'Reveal key' }).click();
  assert.equal(await secret.textContent(), made.key);
  await card.getByRole('button', { name: 'Hide key' }).click();
  assert.match(await secret.textContent(), /^•+$/);
  await card.getByRole('button', { name: 'Copy', exact: true }).click();
  await card.getByRole('button', { name: 'Copied', exact: true }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), made.key);
  // Shown once: not after the page is opened again.
  await page.reload();
  await row('ci key').waitFor();
  assert.equal(await secret.count(), 0);
  assert.ok(!(await page.content()).includes(made.key));

  // Delete asks first; Cancel sends nothing.
  const dialog = page.getByRole('dialog', { name: 'Delete API Key' });
  await row('ci key').getByRole('button', { name: 'Delete API key ci key' }).click();
  await dialog.getByText('Are you sure you want to delete this API key? Any agents using this key will lose access.', { exact: true }).waitFor();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await row('ci key').getByRole('button', { name: 'Delete API key ci key' }).click();
  rec.take();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent(rec, 'DELETE', `/cloud/api-keys/${made.id}`);
  assert.equal(rec.requests.filter((r) => r.method === 'DELETE').length, 1);
  await row('ci key').waitFor({ state: 'detached' });
  assert.ok(!(await acct.state()).api_keys.some((k) => k.id === made.id), 'deleted at the service');

  // A failed creation shows the proxy's text.
  await acct.fault({ path: '/api/v1/agents/org/api-keys', method: 'POST', status: 500 });
  await name.fill('refused');
  await create.click();
  await card.getByText('Failed to create key: failed to create API key', { exact: true }).waitFor();
  await closeClean(rec);
});

test('agents: this agent marked and not deletable, another deleted after confirmation', async () => {
  const [other] = (await acct.seed({ agents: [{ name: markup, version: '1.2.3', hostname: '' }] })).agents;
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/settings');
  const self = await page.getByLabel('Agent ID', { exact: true }).inputValue();
  const table = page.getByRole('region', { name: 'Registered Agents' }).getByRole('table', { name: 'Registered agents' });
  assert.deepEqual(await texts(table.locator('th')), ['Name', 'Version', 'Hostname', 'Last Seen', 'Created', '']);
  const markupRow = table.getByRole('row').filter({ hasText: markup });
  await markupRow.waitFor();
  assert.deepEqual(await texts(markupRow.getByRole('cell')), [
    markup,
    '1.2.3',
    '-',
    await localDateTime(page, other.last_seen_at),
    await localDate(page, other.created_at),
    'Delete',
  ]);
  const mine = (await acct.state()).agents.find((a) => a.id === self);
  const selfRow = table.getByRole('row').filter({ hasText: 'This Agent' });
  assert.equal(await selfRow.count(), 1, 'one agent is this one');
  assert.equal(await selfRow.getByRole('cell').first().textContent(), `${mine.name} This Agent`);
  assert.ok(await selfRow.getByRole('button', { name: /^Delete agent/ }).isDisabled());
  // The earlier registration is another agent now, and may go.
  const earlier = table.getByRole('row').filter({ hasText: os.hostname() }).filter({ hasNotText: 'This Agent' });
  assert.equal(await earlier.count(), 1);
  assert.ok(await earlier.getByRole('button', { name: /^Delete agent/ }).isEnabled());

  const dialog = page.getByRole('dialog', { name: 'Delete Agent' });
  await markupRow.getByRole('button', { name: /^Delete agent/ }).click();
  await dialog.getByText('Are you sure you want to remove this agent registration? The agent will need to re-register.', { exact: true }).waitFor();
  rec.take();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sent(rec, 'DELETE', `/cloud/agents/${other.id}`);
  await markupRow.waitFor({ state: 'detached' });
  const left = (await acct.state()).agents.map((a) => a.id);
  assert.ok(!left.includes(other.id) && left.includes(self), 'only the other agent deleted at the service');
  await closeClean(rec);
});

test('single sign-on: off, on with its groups, off again', async () => {
  const rec = await openPage(browser, serve);
  const { page } = rec;
  await page.goto('/settings');
  const card = page.getByRole('region', { name: 'Single Sign-On (SSO)' });
  await card.getByText('Disabled', { exact: true }).waitFor();
  await card.getByText('SSO is not configured. The organization owner can enable OIDC or Okta integration in Pevrax Cloud.').waitFor();
  await shoot(page, 'settings-configured');
  assert.ok(!rec.requests.some((r) => r.path === '/cloud/sso/groups'), 'groups are read only when SSO is on');

  const [group] = (
    await acct.seed({
      sso: { enabled: true, provider: 'okta', issuer: 'https://acme.okta.test' },
      sso_groups: [{ name: markup }],
    })
  ).sso_groups;
  await page.reload();
  await card.getByText('Enabled', { exact: true }).waitFor();
  await card.getByText('SSO is enabled for your organization', { exact: true }).waitFor();
  assert.deepEqual(await texts(card.locator('dl.details :is(dt, dd)')), ['Provider', 'Okta', 'Issuer', 'https://acme.okta.test']);
  const groups = card.getByRole('table', { name: 'SSO groups' });
  assert.deepEqual(await texts(groups.locator('th')), ['Group Name', 'Members', 'Created']);
  assert.deepEqual(await texts(groups.locator('tbody tr').first().getByRole('cell')), [markup, '-', await localDate(page, group.created_at)]);
  await card.getByText('The organization owner manages the SSO configuration in Pevrax Cloud.').waitFor();
  await sent(rec, 'GET', '/cloud/sso/groups');
  await shoot(page, 'settings-sso');

  await acct.seed({ sso: { enabled: true, provider: 'oidc' } });
  await page.reload();
  assert.equal(await card.locator('dl.details dd').first().textContent(), 'oidc');
  await acct.seed({ sso: { enabled: false, provider: '', issuer: '' } });
  await page.reload();
  await card.getByText('Disabled', { exact: true }).waitFor();
  assert.equal(await card.getByRole('table').count(), 0);
  await closeClean(rec);
});
