// Shared parts of the browser tests: the test servers, a `pevrax serve` of the built
// executable in its own HOME on a free loopback port, the stand-in LLM, Debian's chromium
// through playwright-core, request recording and the screenshot/overflow check.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { afterEach } from 'node:test';
import { chromium } from 'playwright-core';

const binary = process.env.PEVRAX_BINARY;
const sourceDir = process.env.PEVRAX_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const shotsDir = process.env.PEVRAX_UI_SHOTS ?? path.join(sourceDir, 'build/ui-screenshots');

// Every wait is bounded by this.
export const WAIT_MS = 20_000;

const cleanups = [];
// Stops and removes everything this file started, newest first; test files call it in
// `after`, and it runs again (finding nothing) at exit.
export function teardown() {
  while (cleanups.length > 0) {
    try {
      cleanups.pop()();
    } catch {
      // best effort: the rest must still go
    }
  }
}
process.on('exit', teardown);

function readEnvFile(file) {
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^export ([A-Z0-9_]+)=(.*)$/.exec(line);
    if (m && m[1].startsWith('PEVRAX_TEST_')) process.env[m[1]] = m[2];
  }
}

// The servers scripts/test started (their env files sourced), or private ones started here
// and stopped at exit when a test file runs on its own.
const services = {
  pg: { probe: 'PEVRAX_TEST_PG_URL', script: 'testenv', args: ['pg'], env: 'env' },
  mysql: { probe: 'PEVRAX_TEST_MYSQL_URL', script: 'testenv', args: ['mysql'], env: 'env' },
  s3: { probe: 'PEVRAX_TEST_S3_MOTO_URL', script: 'testenv-s3', args: [], env: 'env' },
  docker: { probe: 'PEVRAX_TEST_DOCKER_HOST', script: 'testenv-docker', args: [], env: 'docker/env' },
  cloud: { probe: 'PEVRAX_TEST_CLOUD_URL', script: 'testenv-cloud', args: [], env: 'cloud/env' },
};
export function testEnv(kind) {
  const svc = services[kind];
  assert.ok(svc, `unknown test service ${kind}`);
  if (!process.env[svc.probe]) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `pevrax-ui-${kind}.`));
    const script = path.join(sourceDir, 'scripts', svc.script);
    const opts = { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, PEVRAX_TESTENV_WATCH_PID: String(process.pid) } };
    execFileSync(script, ['start', dir, ...svc.args], opts);
    cleanups.push(() => {
      execFileSync(script, ['stop', dir], { stdio: 'ignore' });
      fs.rmSync(dir, { recursive: true, force: true });
    });
    readEnvFile(path.join(dir, svc.env));
  }
  return process.env;
}

// A fresh PostgreSQL database on the test server, filled by `sql`; dropped at exit.
export function pgDatabase(label, sql = '') {
  const env = testEnv('pg');
  const name = `ui_${label}_${process.pid}_${Math.floor(Math.random() * 1e6)}`;
  const admin = env.PEVRAX_TEST_PG_URL;
  const psql = (url, input) =>
    execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', url], { input, stdio: ['pipe', 'ignore', 'inherit'] });
  psql(admin, `CREATE DATABASE ${name};`);
  cleanups.push(() => psql(admin, `DROP DATABASE IF EXISTS ${name} WITH (FORCE);`));
  const u = new URL(admin);
  u.pathname = `/${name}`;
  const url = u.toString();
  if (sql) psql(url, sql);
  return { name, url, exec: (s) => psql(url, s) };
}

// A fresh database on the MariaDB test server, filled by `sql`; dropped at exit.
export function mysqlDatabase(label, sql = '') {
  const env = testEnv('mysql');
  const name = `ui_${label}_${process.pid}_${Math.floor(Math.random() * 1e6)}`;
  const mysql = (db, input) =>
    execFileSync(
      'mysql',
      ['--no-defaults', `--host=${env.PEVRAX_TEST_MYSQL_HOST}`, `--port=${env.PEVRAX_TEST_MYSQL_PORT}`, '--protocol=TCP', `--user=${env.PEVRAX_TEST_MYSQL_USER}`, ...(db ? [db] : [])],
      { input, env: { PATH: process.env.PATH, MYSQL_PWD: env.PEVRAX_TEST_MYSQL_PASSWORD }, stdio: ['pipe', 'ignore', 'inherit'] },
    );
  mysql('', `CREATE DATABASE ${name};`);
  cleanups.push(() => mysql('', `DROP DATABASE IF EXISTS ${name};`));
  const u = new URL(env.PEVRAX_TEST_MYSQL_URL);
  u.pathname = `/${name}`;
  const url = u.toString();
  if (sql) mysql(name, sql);
  return { name, url, exec: (s) => mysql(name, s) };
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls `probe` (an async function returning truthy when done) up to `limit` milliseconds.
export async function until(probe, what, limit = WAIT_MS) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await probe().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `pevrax serve` in a fresh HOME after `config init`.
export async function startServe(extraEnv = {}) {
  assert.ok(binary, 'PEVRAX_BINARY must name the built executable');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pevrax-ui-home.'));
  const env = {
    HOME: home,
    PATH: process.env.PATH,
    TZ: 'UTC',
    NO_COLOR: '1',
    TMPDIR: os.tmpdir(),
    ...extraEnv,
  };
  const run = (args, opts = {}) =>
    execFileSync(binary, args, { env, cwd: home, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  // For commands that take a while: the event loop keeps running, so the kept-alive API
  // connection sees serve close it rather than being reused after the close.
  const exec = (args) =>
    new Promise((resolve, reject) =>
      execFile(binary, args, { env, cwd: home, encoding: 'utf8' }, (err, stdout, stderr) => (err ? reject(new Error(`${args.join(' ')}: ${err.message}\n${stderr}`)) : resolve(stdout))),
    );
  run(['config', 'init']);
  const port = await freePort();
  const logFile = path.join(home, 'serve.log');
  const log = fs.openSync(logFile, 'w');
  const base = `http://127.0.0.1:${port}`;
  let child;
  const running = () => child.exitCode === null && child.signalCode === null;
  const launch = async () => {
    child = spawn(binary, ['serve', '--port', String(port)], { env, cwd: home, stdio: ['ignore', log, log] });
    // A test that fails before stopping serve must not keep this process alive (node --test
    // would wait for ever): the exit handler stops it.
    child.unref();
    await until(async () => (await fetch(`${base}/api/v1/health`)).ok, 'pevrax serve to answer');
  };
  const stop = () => {
    if (running()) child.kill('SIGTERM');
  };
  const stopped = async () => {
    stop();
    await until(async () => !running(), 'pevrax serve to stop');
  };
  cleanups.push(() => {
    stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await launch();
  const api = async (method, p, body) => {
    const res = await fetch(`${base}/api/v1${p}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const json = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
    return json?.data;
  };
  return {
    base,
    home,
    env,
    run,
    exec,
    api,
    log: () => fs.readFileSync(logFile, 'utf8'),
    stop: stopped,
    // The same HOME and port again, as a user restarts serve to apply settings.
    restart: async () => {
      await stopped();
      await launch();
    },
  };
}

// The stand-in LLM service as a child program; `text` and `error` queue replies.
export async function startFakeLLM() {
  const prog = process.env.PEVRAX_FAKE_LLM_SERVER;
  assert.ok(prog, 'PEVRAX_FAKE_LLM_SERVER must name the stand-in LLM program');
  const child = spawn(prog, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  cleanups.push(() => {
    child.stdin.end();
    child.kill('SIGTERM');
  });
  const lines = readline.createInterface({ input: child.stdout });
  const pending = [];
  lines.on('line', (l) => pending.shift()?.(l));
  const nextLine = () => new Promise((resolve) => pending.push(resolve));
  const url = await nextLine();
  return {
    url,
    text: (t) => child.stdin.write(`text ${JSON.stringify(t)}\n`),
    error: (status, type, message) => child.stdin.write(`error ${status} ${type} ${message}\n`),
    count: async () => {
      const p = nextLine();
      child.stdin.write('count\n');
      return Number(await p);
    },
  };
}

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  cleanups.push(() => void browser.close().catch(() => {}));
  return browser;
}

// Console errors and failed requests of the UI's own files, from every page this file opened;
// each test fails on those of its own. API calls are left out: tests make them fail on purpose
// and the pages show those failures in place.
const pageFaults = [];
afterEach(() => {
  const found = pageFaults.splice(0, pageFaults.length);
  assert.deepEqual(found, [], 'no console error and no failed request of the UI');
});

function watchFaults(page, base) {
  const own = (url) => {
    try {
      const u = new URL(url);
      return u.origin === base && !u.pathname.startsWith('/api/');
    } catch {
      return false;
    }
  };
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const at = m.location()?.url ?? '';
    if (at && !own(at) && /^Failed to load resource/.test(m.text())) return;
    pageFaults.push(`console: ${m.text()}${at ? ` (${at})` : ''}`);
  });
  page.on('response', (r) => {
    if (own(r.url()) && r.status() >= 400) pageFaults.push(`${r.status()} ${r.request().method()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => {
    // A navigation cancels what the page it leaves was still loading.
    const why = r.failure()?.errorText ?? '';
    if (own(r.url()) && why !== 'net::ERR_ABORTED') pageFaults.push(`${why} ${r.method()} ${r.url()}`);
  });
}

// A page on `serve` that records every API request (method, path with query, parsed body)
// and every script error; `dialogs` holds the texts of native dialogs (none is expected).
export async function openPage(browser, serve, { width = 1280, clipboard = true, initScript } = {}) {
  const context = await browser.newContext({ baseURL: serve.base, viewport: { width, height: 900 } });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: serve.base });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  watchFaults(page, serve.base);
  const requests = [];
  const errors = [];
  const dialogs = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/api/v1/')) return;
    let body;
    const raw = r.postData();
    if (raw) {
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
      }
    }
    requests.push({ method: r.method(), path: u.pathname.slice('/api/v1'.length) + u.search, body });
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  return {
    page,
    context,
    requests,
    errors,
    dialogs,
    // The API requests sent since the last call.
    take() {
      return requests.splice(0, requests.length);
    },
  };
}

// What overflows inside the page: a table, card, alert or dialog whose content is wider than
// its box (a table that needs scrolling hides columns), a control of a card or table outside
// the box that shows it, a badge that cuts its words without carrying them in a title, and a
// details list whose value is not beside its label.
function layoutFaults() {
  const bad = [];
  const where = (el) => {
    const named = el.closest('[aria-label]');
    return `${named ? `"${named.getAttribute('aria-label')}" ` : ''}${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
  };
  const shown = (el) => el.getClientRects().length > 0;
  for (const el of document.querySelectorAll('main .table-wrap, main .card, main .card-body, main .alert, main td, dialog[open] .modal-body, dialog[open] .alert')) {
    if (shown(el) && el.scrollWidth > el.clientWidth + 1) bad.push(`${where(el)} is ${el.scrollWidth}px wide in ${el.clientWidth}px`);
  }
  for (const c of document.querySelectorAll('main .card :is(button, a.btn, select, input), dialog[open] :is(button, select, input)')) {
    const box = c.closest('.table-wrap') ?? c.closest('.card') ?? c.closest('dialog');
    const r = c.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    if (shown(c) && (r.left < b.left - 1 || r.right > b.right + 1)) bad.push(`${where(c)} "${c.textContent.trim()}" outside its box`);
  }
  for (const el of document.querySelectorAll('main .badge, dialog[open] .badge')) {
    if (shown(el) && el.scrollWidth > el.clientWidth + 1 && !el.closest('[title]')) bad.push(`${where(el)} cuts "${el.textContent.trim()}"`);
  }
  for (const dt of document.querySelectorAll('main dl dt')) {
    const dd = dt.nextElementSibling;
    const l = dt.getBoundingClientRect();
    const v = dd?.getBoundingClientRect();
    if (!v || Math.abs(v.top - l.top) > 4 || v.left < l.right) bad.push(`${where(dt)} "${dt.textContent.trim()}" has its value ${v ? 'below' : 'nowhere'}`);
  }
  return bad;
}

// Screenshots of the page as it stands at 1280 and 800 pixels wide into the build directory,
// each after checking that nothing overflows horizontally, neither the page nor a box in it.
export async function shoot(page, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const before = page.viewportSize();
  for (const width of [1280, 800]) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const o = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      client: document.documentElement.clientWidth,
      body: document.body.scrollWidth,
    }));
    const inside = await page.evaluate(layoutFaults);
    // Taken first, so that a failure can be looked at.
    await page.screenshot({ path: path.join(shotsDir, `${name}-${width}.png`), fullPage: true });
    assert.ok(o.scroll <= o.client && o.body <= o.client, `${name} overflows at ${width}px: ${JSON.stringify(o)}`);
    assert.deepEqual(inside, [], `${name} at ${width}px`);
  }
  await page.setViewportSize(before);
}

// Waits for the next API request matching method and path (a string or a RegExp) among those
// recorded by `openPage`, and returns it.
export async function sent(rec, method, p) {
  const match = (r) => r.method === method && (typeof p === 'string' ? r.path === p : p.test(r.path));
  return until(async () => rec.requests.find(match), `${method} ${p}`);
}

// One of the S3-compatible test servers ("MOTO" or "S3RVER") and the independent `aws` client.
export function s3Server(which = 'MOTO') {
  const env = testEnv('s3');
  return {
    url: env[`PEVRAX_TEST_S3_${which}_URL`],
    accessKey: env[`PEVRAX_TEST_S3_${which}_ACCESS_KEY`],
    secretKey: env[`PEVRAX_TEST_S3_${which}_SECRET_KEY`],
  };
}

export function aws(server, args) {
  const env = {
    PATH: process.env.PATH,
    HOME: os.tmpdir(),
    AWS_ACCESS_KEY_ID: server.accessKey,
    AWS_SECRET_ACCESS_KEY: server.secretKey,
    AWS_DEFAULT_REGION: 'us-east-1',
    AWS_CONFIG_FILE: '/dev/null',
    AWS_SHARED_CREDENTIALS_FILE: '/dev/null',
  };
  return execFileSync('aws', ['--endpoint-url', server.url, ...args], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A fresh bucket on `server`.
export function bucket(server, label) {
  const name = `ui-${label}-${process.pid}-${Math.floor(Math.random() * 1e6)}`;
  aws(server, ['s3api', 'create-bucket', '--bucket', name]);
  return name;
}

// A fresh account at the stand-in hosted service (`url`, `api_key`, ...) with its controls:
// `state` (every record), `seed`, `fault` and `requests` (its log of the calls to a path).
let accounts = 0;
export async function cloudAccount(label) {
  const base = testEnv('cloud').PEVRAX_TEST_CLOUD_URL;
  const name = `ui-${label}-${process.pid}-${accounts++}`;
  const control = async (method, op, body) => {
    const res = await fetch(`${base}/t/${name}/_test/${op}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} _test/${op}: ${res.status} ${text}`);
    return JSON.parse(text);
  };
  const info = await control('POST', 'reset');
  return {
    ...info,
    control,
    state: () => control('GET', 'state'),
    seed: (records) => control('POST', 'seed', records),
    fault: (f) => control('POST', 'faults', f),
    requests: async (p, method = '') =>
      (await control('GET', `requests?path=${encodeURIComponent(p)}&method=${method}`)).requests,
  };
}

// The trimmed texts of what `locator` matches (a table's header cells, a row's cells), once
// the first match is there.
export async function texts(locator) {
  await locator.first().waitFor({ state: 'attached' });
  return (await locator.allTextContents()).map((t) => t.trim());
}

// A time as the page shows it: its local date, or date and time.
export const localDate = (page, t) => page.evaluate((x) => new Date(x).toLocaleDateString(), t);
export const localDateTime = (page, t) => page.evaluate((x) => new Date(x).toLocaleString(), t);

// Checks that no markup from a server ran (it would set `window.__xss`) and that the page
// raised no script error or native dialog, then closes its context.
export async function closeClean(rec) {
  assert.equal(await rec.page.evaluate(() => window.__xss), undefined, 'markup from the server never runs');
  assert.deepEqual(rec.errors, []);
  assert.deepEqual(rec.dialogs, []);
  await rec.context.close();
}

// Presses Tab until the focused element's accessible name (aria-label, else its text) is
// `name`, within `limit` presses; fails otherwise. Keyboard reachability without a mouse.
export async function tabTo(page, name, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      return el ? (el.getAttribute('aria-label') ?? el.textContent ?? '').trim() : '';
    });
    if (focused === name) return;
  }
  throw new Error(`Tab never reached "${name}"`);
}
