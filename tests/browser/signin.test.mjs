// Sign-in through the organizer page against the real service, with the
// account-service stand-in in the hosted service's place: password sign-in,
// password recovery, sign-out, and Google sign-in end to end in the browser.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {TEST_CONFIG, accountSuite, openPage, startStandalone} from './lib/harness.mjs';

const GOOGLE_EMAIL = 'google.user@example.com';
const suite = accountSuite();

// The alert line of the open panel, once it holds text.
async function panelMessage(page) {
  const message = page.locator('dialog[open] [role=alert]').filter({hasText: /\S/});
  await message.waitFor();
  return message.textContent();
}

async function signIn(page, email, password) {
  await page.fill('dialog[open] input[name=email]', email);
  await page.fill('dialog[open] input[name=password]', password);
  await page.click('dialog[open] button[type=submit]');
}

test('password sign-in shows the refusals, then the account from /state, and sign-out ends it', async () => {
  await suite.standin.post('/control/accounts', {email: 'ada@example.com', password: 'correct horse', credits: 7});
  await suite.standin.post('/control/accounts', {email: 'bob@example.com', password: 'pw', state: 'unconfirmed'});
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  assert.equal(await page.locator('#account-button').textContent(), 'Sign in');
  await page.click('#account-button');
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor();
  assert.equal(await page.locator('dialog[open] [role=alert]').textContent(), '', 'signed out is no error');

  const refusals = [
    ['ada@example.com', 'wrong', 'The email or password is incorrect. Please try again.'],
    ['bob@example.com', 'pw', 'Please confirm your email before signing in.'],
  ];
  for (const [email, password, message] of refusals) {
    await signIn(page, email, password);
    await page.locator('dialog[open] [role=alert]', {hasText: message}).waitFor();
    assert.equal(await page.locator('#panel-title').textContent(), 'Sign in to Pomeridge');
  }

  const stateAnswer = page.waitForResponse((r) => new URL(r.url()).pathname === '/state' && r.status() === 200);
  await signIn(page, '  ada@example.com ', 'correct horse');
  const state = await (await stateAnswer).json();
  await page.locator('#panel-title', {hasText: 'Your account'}).waitFor();
  await page.locator('dialog[open] .account-email', {hasText: 'ada@example.com'}).waitFor();
  assert.equal(state.email, 'ada@example.com');
  const account = await page.locator('dialog[open] .panel-body').innerText();
  assert.match(account, new RegExp(`credits available: ${state.available}\\b`));
  assert.doesNotMatch(account, /\b(null|undefined|NaN)\b|\[object/);
  assert.equal(await page.locator('#account-button .label').textContent(), 'ada@example.com');

  // A new page load finds the account signed in.
  await page.reload();
  await page.locator('#account-button .label', {hasText: 'ada@example.com'}).waitFor();

  await page.click('#account-button');
  await page.locator('dialog[open] button', {hasText: 'Sign out'}).click();
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor();
  assert.equal(await panelMessage(page), 'You are signed out.');
  assert.equal(await page.locator('#account-button').textContent(), 'Sign in');
  const {devices} = await suite.standin.get('/control/devices');
  assert.deepEqual(devices.map((d) => [d.email, d.revoked]), [['ada@example.com', true]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('forgot password asks the service to send a reset link to the typed address', async () => {
  const {page, context} = await openPage(suite.chrome, suite.service);
  await page.click('#account-button');
  await page.fill('dialog[open] input[name=email]', 'no-at-sign');
  await page.click('dialog[open] button:has-text("Forgot password?")');
  assert.equal(await panelMessage(page), 'Enter your email address.');

  await page.fill('dialog[open] input[name=email]', 'ada@example.com');
  await page.click('dialog[open] button:has-text("Forgot password?")');
  await page.locator('dialog[open] [role=alert]', {hasText: 'password-reset link'}).waitFor();
  // The page as installed names no demo outbox, and points nowhere else.
  assert.equal(await panelMessage(page), 'If ada@example.com belongs to an account, a password-reset link is on its way.');
  assert.equal(await page.locator('dialog[open] [role=alert] a').count(), 0);
  const {recoveries} = await suite.standin.get('/control/recoveries');
  assert.deepEqual(recoveries, [{email: 'ada@example.com', redirect_to: `${TEST_CONFIG.websiteUrl}/?reset=1`}]);
  await context.close();
});

// A test double of the window bridge object whose openGoogle opens the address
// in a new tab, as the desktop host opens it in the user's browser.
const GOOGLE_DOUBLE = () => {
  window.__opened = [];
  window.PomeridgeDesktop = {
    onLibraryAction() {},
    openGoogle(url) {
      window.__opened.push(url);
      if (!window.open(url, '_blank')) return Promise.reject(new Error('the tab was blocked'));
      return Promise.resolve();
    },
  };
};

test('Google sign-in through the browser ends with the account from /state', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service, {desktop: GOOGLE_DOUBLE});
  await page.click('#account-button');
  const tab = context.waitForEvent('page');
  await page.click('#google-signin');
  const browserTab = await tab;

  await page.locator('#panel-title', {hasText: 'Your account'}).waitFor({timeout: 20000});
  await page.locator('dialog[open] .account-email', {hasText: GOOGLE_EMAIL}).waitFor();
  assert.equal(await page.locator('#account-button .label').textContent(), GOOGLE_EMAIL);

  const [opened] = await page.evaluate(() => window.__opened);
  const authorize = new URL(opened);
  assert.equal(authorize.origin + authorize.pathname, `${suite.standin.url}/auth/v1/authorize`);
  assert.equal(authorize.searchParams.get('provider'), 'google');
  assert.match(authorize.searchParams.get('redirect_to'), /^http:\/\/127\.0\.0\.1:\d+\/auth\/callback$/);
  // The browser tab went through the service's callback, which closes it.
  if (!browserTab.isClosed()) await browserTab.waitForEvent('close', {timeout: 10000});
  const {devices} = await suite.standin.get('/control/devices');
  assert.deepEqual(devices.map((d) => [d.email, d.revoked]), [[GOOGLE_EMAIL, false]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a Google sign-in whose code is refused shows the service message in the sign-in panel', async () => {
  await suite.standin.post('/control/script', {path: '/auth/v1/token?grant_type=pkce', status: 404,
    body: {error_code: 'flow_state_not_found', msg: 'invalid flow state'}});
  const {page, context, errors} = await openPage(suite.chrome, suite.service, {desktop: GOOGLE_DOUBLE});
  await page.click('#account-button');
  const tab = context.waitForEvent('page');
  await page.click('#google-signin');
  const browserTab = await tab;
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor({timeout: 20000});
  assert.equal(await panelMessage(page), 'Google sign-in could not finish. Please try again.');
  await browserTab.locator('h1', {hasText: 'Sign-in not completed'}).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('in an ordinary browser the page opens the sign-in tab in the click and ends signed in', async () => {
  // The standalone entry serves the page as installed, with its own Google step.
  const standalone = await startStandalone({config: suite.standin.config});
  try {
    const {page, context, errors} = await openPage(suite.chrome, standalone);
    assert.equal(await page.evaluate(() => 'PomeridgeDesktop' in window), false);
    await page.click('#account-button');
    // /login is held until the tab exists: the tab has to be opened in the click
    // itself, since opening it later would meet the pop-up blocker.
    const tab = context.waitForEvent('page', {timeout: 10000});
    await page.route('**/login', async (route) => {
      await tab.catch(() => {});
      await route.continue();
    });
    await page.click('#google-signin');
    const browserTab = await tab;
    await page.locator('#panel-title', {hasText: 'Your account'}).waitFor({timeout: 20000});
    await page.locator('dialog[open] .account-email', {hasText: GOOGLE_EMAIL}).waitFor();
    if (!browserTab.isClosed()) {
      assert.match(browserTab.url(), /^http:\/\/127\.0\.0\.1:\d+\/auth\/callback$/);
      assert.equal(await browserTab.evaluate(() => window.opener), null, 'the sign-in tab cannot reach the page');
    }
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await standalone.stop();
  }
});
