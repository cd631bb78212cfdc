// The Google step of the adapted page when the window bridge object is missing
// (the page opened in an ordinary browser): the step still asks the service for
// the sign-in address, then shows the failure in the sign-in panel.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {launchBrowser, openPage, startService} from './lib/harness.mjs';

let service, chrome;

before(async () => {
  service = await startService();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  if (service) assert.equal(await service.stop(), 0);
});

test('without the window bridge object the page loads without error', async () => {
  const {page, context, errors} = await openPage(chrome, service);
  assert.equal(await page.evaluate(() => 'PomeridgeDesktop' in window), false);
  assert.match(await page.title(), /Pomeridge/);
  assert.match(await page.title(), /Your design families/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the Google step asks /login, then shows the missing bridge object in the sign-in panel', async () => {
  const {page, context, errors} = await openPage(chrome, service);
  const logins = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/login') logins.push({method: r.method(), body: r.postDataJSON(), headers: r.headers()});
  });
  let popups = 0;
  context.on('page', () => { popups++; });

  await page.click('#account-button');
  await page.locator('#google-signin').click();
  const message = page.locator('dialog[open] [role=alert]');
  await message.filter({hasText: /\S/}).waitFor();

  assert.equal(await page.locator('#panel-title').textContent(), 'Sign in to Pomeridge');
  assert.deepEqual(logins.map((l) => [l.method, l.body, l.headers['content-type']]),
    [['POST', {provider: 'google'}, 'application/json']]);
  // The service gave an address, so the step failed at the missing object.
  assert.match(await message.textContent(), /PomeridgeDesktop|openGoogle/);
  assert.equal(popups, 0, 'the adapted step opens no window of its own');
  assert.deepEqual(errors, []);
  await context.close();
});
