// A page of another site, open in the user's browser beside the UI: it can neither show the
// UI in a frame of its own (clicks through an invisible frame) nor end serve with a request.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { WAIT_MS, launchBrowser, startServe, teardown, until } from './harness.mjs';

let serve, browser, attacker, attackerURL;
before(async () => {
  [serve, browser] = await Promise.all([startServe(), launchBrowser()]);
  // "localhost" is another site than serve's 127.0.0.1.
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>decoy</title><button id="decoy">Win a prize</button>
<iframe id="ui" src="${serve.base}/targets" style="opacity:0.01" width="1200" height="800"></iframe>`);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  attackerURL = `http://localhost:${attacker.address().port}/`;
});
after(async () => {
  await browser?.close();
  await serve?.stop();
  attacker?.close();
  teardown();
});

test('a page of another site cannot frame the UI', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const apiCalls = [];
  page.on('request', (r) => {
    if (r.url().startsWith(`${serve.base}/api/`)) apiCalls.push(r.url());
  });
  await page.goto(attackerURL, { waitUntil: 'load' });
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, 'the page has its frame');
  // Give a framed UI the time to start and call the API, as it does at once.
  await page.waitForTimeout(1500);
  assert.ok(!frame.url().startsWith(serve.base), `the frame shows ${frame.url()}`);
  assert.equal(await frame.locator('#root').count().catch(() => 0), 0, 'no UI inside the frame');
  assert.deepEqual(apiCalls, [], 'the framed UI never ran');
  await context.close();
});

test("a page's request with a header name above 64 KiB does not end serve", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(attackerURL);
  // Chromium sends the header's name in the preflight's Access-Control-Request-Headers.
  const outcome = await page.evaluate(async (url) => {
    try {
      const res = await fetch(url, { headers: { ['x-' + 'a'.repeat(70000)]: '1' } });
      return `status ${res.status}`;
    } catch (e) {
      return String(e);
    }
  }, `${serve.base}/api/v1/health`);
  assert.match(outcome, /TypeError|status 4\d\d/, 'the browser got no answer to read');
  const health = await until(async () => (await fetch(`${serve.base}/api/v1/health`)).ok, 'serve to answer');
  assert.ok(health);
  assert.doesNotMatch(serve.log(), /terminate|field value too large|field name too large/);
  await context.close();
});
