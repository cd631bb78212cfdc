// The purchase panel of the organizer page against the real service, with the
// account-service stand-in in the hosted service's place and a test double of the
// payment provider's client script served in place of the provider's (no test
// needs the internet). The service's browser opener finds a recording xdg-open
// double first on its search path.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {TEST_CONFIG, accountSuite, post, tempDir} from './lib/harness.mjs';

const PROVIDER_SCRIPT = 'https://cdn.paddle.com/paddle/v2/paddle.js';
const CREDITS_CLOSED = 'Credit purchases are being connected. Please check back shortly.';
const APPLICATION_CLOSED = 'Application purchases are being connected.';

// The provider's client script as the page uses it: the environment, the
// initialisation with an event callback, and the checkout overlay. It records
// every call; the test finishes a checkout with complete().
const PROVIDER_DOUBLE = `
window.__provider = {calls: [], callback: null};
window.Paddle = {
  Environment: {set(name) { __provider.calls.push(['environment', name]); }},
  Initialize(options) { __provider.calls.push(['initialize', options.token]); __provider.callback = options.eventCallback; },
  Checkout: {open(options) { __provider.calls.push(['open', options.transactionId]); }},
};
window.__provider.complete = () => __provider.callback({name: 'checkout.completed', data: {}});
window.__provider.close = () => __provider.callback({name: 'checkout.closed', data: {}});
`;

let openerDir, savedPath;

const suite = accountSuite({account: {email: 'ada@example.com', password: 'correct horse', credits: 40}});

before(async () => {
  openerDir = tempDir('opener');
  fs.writeFileSync(path.join(openerDir, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(openerDir, 'opened')}'\n`, {mode: 0o755});
  savedPath = process.env.PATH;
  process.env.PATH = `${openerDir}:${savedPath}`;
});

after(async () => {
  process.env.PATH = savedPath;
  fs.rmSync(openerDir, {recursive: true, force: true});
});

// The page in a fresh context whose provider script is the double; `loads`
// counts the requests for it. Every other outside address is refused.
async function purchasePage() {
  const context = await suite.chrome.context();
  const loads = {count: 0};
  await context.route((url) => !url.href.startsWith(suite.service.origin), (route) => {
    if (route.request().url() === PROVIDER_SCRIPT) {
      loads.count++;
      return route.fulfill({status: 200, contentType: 'application/javascript', body: PROVIDER_DOUBLE});
    }
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(suite.service.origin + '/');
  await page.locator('#summary').filter({hasNotText: 'Opening your library'}).waitFor({state: 'attached'});
  return {context, page, errors, loads};
}

async function openPanel(page) {
  await page.click('#purchase-open');
  await page.locator('#purchase-panel[open] #purchase-application-offer').waitFor();
}

const calls = (page) => page.evaluate(() => window.__provider ? window.__provider.calls : null);

// The panel steps aside for the provider's checkout, which lies over the page
// (a modal dialog would cover it), and the page says where to pay.
async function checkoutShown(page) {
  await page.locator('#status', {hasText: 'Complete the payment in the checkout window.'}).waitFor();
  await page.locator('#purchase-panel').waitFor({state: 'hidden'});
}

test('credits bought through the provider checkout are confirmed and shown', async () => {
  const {context, page, errors, loads} = await purchasePage();
  await openPanel(page);
  assert.equal(await page.locator('#purchase-balance').textContent(), 'Labeling credits available: 40');
  // The known pricing version's figures are the prices shown.
  assert.equal(await page.locator('#purchase-refill-price').textContent(), '2,000 credits for $10.00');
  assert.equal(await page.locator('#purchase-application-price').textContent(), '$39.99');
  await page.fill('#purchase-steps', '3');
  assert.equal(await page.locator('#purchase-step-price').textContent(), '3,000 credits for $9.00');
  assert.equal(loads.count, 0, 'the provider is loaded for a checkout, not before');

  await page.click('#purchase-buy-steps');
  await checkoutShown(page);
  const {orders} = await suite.standin.get('/control/checkout/orders');
  assert.equal(orders.length, 1);
  assert.equal(orders[0].credits, 3000);
  assert.deepEqual(await calls(page), [
    ['environment', 'sandbox'],
    ['initialize', 'test_standin0checkout'],
    ['open', orders[0].transaction_id],
  ]);
  const {received} = await suite.standin.get('/control/checkout/received');
  assert.deepEqual(received.map((r) => [r.operation, r.body]).filter(([op]) => op !== 'checkout/config'), [
    ['checkout/quote', {pricing_version: 'collection-2026-10', choice: 'initial', credits_requested: 3000}],
    ['checkout', {checkout_environment: 'sandbox', pricing_version: 'collection-2026-10', quote_id: received.find((r) => r.operation === 'checkout').body.quote_id}],
  ]);

  // The payment goes through; the page follows the order until it is confirmed.
  await suite.standin.post('/control/checkout/complete', {order_id: orders[0].order_id});
  await page.evaluate(() => window.__provider.complete());
  await page.locator('#purchase-message', {hasText: '3,000 credits were added to your account.'}).waitFor();
  await page.locator('#purchase-balance', {hasText: 'Labeling credits available: 3,040'}).waitFor();

  // The account panel shows the new balance.
  await page.click('#purchase-close');
  await page.click('#account-button');
  await page.locator('#panel[open] .panel-body', {hasText: 'Labeling credits available: 3,040'}).waitFor();
  assert.equal(loads.count, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the application is bought with a quote and its order followed to the labeling notice', async () => {
  const {context, page, errors} = await purchasePage();
  await openPanel(page);
  await page.click('#purchase-buy-application');
  await checkoutShown(page);
  const {orders} = await suite.standin.get('/control/checkout/orders');
  assert.equal(orders[0].kind, 'application');
  assert.deepEqual((await calls(page)).at(-1), ['open', orders[0].transaction_id]);
  await suite.standin.post('/control/checkout/complete', {order_id: orders[0].order_id});
  await page.evaluate(() => window.__provider.complete());
  await page.locator('#purchase-message', {hasText: 'your application order is complete. Your application order includes automatic labeling'}).waitFor();

  // A checkout closed without paying says so.
  await page.click('#purchase-buy-application');
  await checkoutShown(page);
  await page.evaluate(() => window.__provider.close());
  await page.locator('#purchase-message', {hasText: 'The checkout was closed. Nothing was charged.'}).waitFor();
  assert.equal((await calls(page)).filter(([name]) => name === 'initialize').length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('closed purchases show the gate messages and never load the provider', async () => {
  const {answer: config} = await suite.standin.get('/control/checkout/config');
  await suite.standin.post('/control/checkout/config', {answer: {...config, refillCents: 999}});
  const {context, page, errors, loads} = await purchasePage();
  await openPanel(page);
  assert.equal(await page.locator('#purchase-credit-offer .closed').textContent(), CREDITS_CLOSED);
  assert.equal(await page.locator('#purchase-application-offer .closed').textContent(), APPLICATION_CLOSED);
  assert.equal(await page.locator('#purchase-offers button').count(), 0);
  assert.doesNotMatch(await page.locator('#purchase-offers').innerText(), /\$/);

  // Another pricing version: credit checkout open, no figures shown as prices.
  await suite.standin.post('/control/checkout/config', {answer: {...config, pricingVersion: 'collection-2030-01', applicationReady: false}});
  await page.click('#purchase-close');
  await openPanel(page);
  assert.equal(await page.locator('#purchase-buy-pack').textContent(), 'Buy 250 credits');
  assert.doesNotMatch(await page.locator('#purchase-offers').innerText(), /\$/);
  assert.equal(await page.locator('#purchase-application-offer .closed').textContent(), APPLICATION_CLOSED);
  assert.equal(loads.count, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the website links open through the service', async () => {
  const opened = path.join(openerDir, 'opened');
  fs.rmSync(opened, {force: true});
  const {context, page, errors} = await purchasePage();
  await openPanel(page);
  const bodies = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/account/open') bodies.push(JSON.parse(r.postData())); });
  const links = [
    ['#purchase-account', 'Quiltarium opened your account page of the website in your browser.'],
    ['#purchase-website-buy', 'Quiltarium opened the page for buying credits of the website in your browser.'],
    ['#purchase-redeem', 'Quiltarium opened the page for redeeming a code of the website in your browser.'],
  ];
  for (const [id, said] of links) {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/account/open');
    await page.click(id);
    assert.deepEqual(await (await answered).json(), {ok: true});
    // The page says what it opened: the browser may show it behind this window.
    await page.locator('#purchase-message', {hasText: said}).waitFor();
  }
  assert.deepEqual(bodies, [{}, {buy: true}, {redeem: true}]);
  const website = TEST_CONFIG.websiteUrl;
  const expected = [`${website}/?account=1`, `${website}/?account=1&buy=1`, `${website}/redeem.html`];
  for (let i = 0; i < 200 && !(fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').split('\n').length > 3); i++) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n').sort(), expected.sort());
  assert.deepEqual(errors, []);
  await context.close();
});

test('signed out, the panel asks for sign-in', async () => {
  await post(suite.service, '/logout', {});
  const {context, page, errors, loads} = await purchasePage();
  await page.click('#purchase-open');
  await page.locator('#purchase-message', {hasText: 'Sign in to buy credits or the application.'}).waitFor();
  await page.locator('#purchase-offers button', {hasText: 'Sign in'}).click();
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor();
  assert.equal(loads.count, 0);
  assert.deepEqual(errors, []);
  await context.close();
});
