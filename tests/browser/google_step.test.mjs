// The Google step of the adapted page when the window bridge object is missing
// (the page opened in an ordinary browser): the page asks the service for the
// sign-in address and opens it in a new tab itself.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {TEST_CONFIG, openPage, pageSuite} from './lib/harness.mjs';

const suite = pageSuite();

test('without the window bridge object the page loads without error', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  assert.equal(await page.evaluate(() => 'PomeridgeDesktop' in window), false);
  assert.match(await page.title(), /Pomeridge/);
  assert.match(await page.title(), /Your design families/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('in a plain browser the Google step opens the sign-in address in a new tab itself', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const logins = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/login') logins.push({method: r.method(), body: r.postDataJSON(), headers: r.headers()});
  });
  const popup = context.waitForEvent('page');
  const authorize = context.waitForEvent('request', (r) => r.url().startsWith(`${TEST_CONFIG.supabaseUrl}/auth/v1/authorize?`));

  await page.click('#account-button');
  await page.locator('#google-signin').click();
  const tab = await popup;
  // The tab is opened at once and then sent to the address the service gives.
  const request = await authorize;
  assert.equal(request.frame().page(), tab);
  const address = new URL(request.url());
  assert.equal(address.searchParams.get('provider'), 'google');
  assert.deepEqual(logins.map((l) => [l.method, l.body, l.headers['content-type']]),
    [['POST', {provider: 'google'}, 'application/json']]);

  // The page waits for the sign-in; nothing is left of the stand-in for the host.
  await page.locator('#panel-title', {hasText: 'Signing in with Google'}).waitFor();
  await page.locator('dialog[open]', {hasText: 'Finish signing in with Google'}).waitFor();
  assert.equal(await page.evaluate(() => 'PomeridgeDesktop' in window), false);
  assert.equal(await page.locator('dialog[open] [role=alert]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the library actions stay on the page when there is no desktop host', async () => {
  const {page, context} = await openPage(suite.chrome, suite.service);
  for (const id of ['add', 'rotate', 'save', 'restore']) assert.equal(await page.locator(`#${id}`).isEnabled(), true, id);
  await context.close();
});
