// Credits and offers in plain words: the balance in the window's header while
// signed in, following what the account spends; the labeling estimate as one
// sentence; and each credit offer with its price per 1,000 credits, so offers of
// different sizes compare. Against the real service and the account-service
// stand-in.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {accountSuite, addDesigns, openPage, post, sample, screenshot} from './lib/harness.mjs';

const EMAIL = 'noor@example.com';
const PASSWORD = 'cross stitch';
const suite = accountSuite({account: {email: EMAIL, password: PASSWORD, credits: 250}, signIn: false});

const balance = (page) => page.locator('#credits-balance');

test('the balance shows in the header once signed in and follows a run; the estimate is a sentence', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.setViewportSize({width: 1280, height: 900});
  // Signed out: no balance.
  await page.locator('#account-button .label', {hasText: 'Sign in'}).waitFor();
  assert.equal(await balance(page).isVisible(), false);

  await page.click('#account-button');
  await page.fill('dialog[open] input[name=email]', EMAIL);
  await page.fill('dialog[open] input[name=password]', PASSWORD);
  await page.click('dialog[open] button[type=submit]');
  await page.locator('dialog[open] .account-email', {hasText: EMAIL}).waitFor();
  await balance(page).filter({hasText: '250 credits'}).waitFor();
  assert.match(await page.locator('dialog[open] .panel-body').innerText(), /Labeling credits available: 250/);
  await page.keyboard.press('Escape');

  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst'), sample('exp', 'libembroidery_Star.exp'),
    sample('jef', 'inkstitch-pyemb_Hopea.jef'), sample('dst', 'embroidepy_spiralbox.dst'),
    sample('dst', 'libembroidery_geometric_objects.dst')]);
  await page.click('#labeling-open');
  await page.check('#labeling-all');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  assert.equal(await page.textContent('#labeling-cost'), '4 families, 4 credits; 246 left afterwards.');
  assert.equal(await page.textContent('#labeling-free'), '');
  await screenshot(page, 'credits-estimate');

  await page.click('#labeling-start');
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished: 4 of 4 designs.'}).waitFor({timeout: 30000});
  await balance(page).filter({hasText: '246 credits'}).waitFor();

  // Families labeled already cost nothing; another account with too few credits is told so.
  await page.click('#labeling-again');
  await page.check('#labeling-all');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-message', {hasText: 'Every selected design is labeled already.'}).waitFor();
  await page.click('#labeling-close');
  await addDesigns(page, [sample('dst', 'embroidepy_scene-premier.dst'), sample('dst', 'embroidepy_random2-ew.dst')]);
  await suite.standin.post('/control/accounts', {email: 'few@example.com', password: PASSWORD, credits: 1});
  assert.equal((await post(suite.service, '/logout', {})).status, 200);
  assert.equal((await post(suite.service, '/auth/signin', {email: 'few@example.com', password: PASSWORD})).status, 200);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await balance(page).filter({hasText: /^1 credit$/}).waitFor();
  await page.click('#labeling-open');
  await page.check('#labeling-families input.labeling-family[data-family="embroidepy_scene-premier"]');
  await page.check('#labeling-families input.labeling-family[data-family="embroidepy_random2-ew"]');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  assert.equal(await page.textContent('#labeling-cost'), '2 families, 2 credits; you have 1 credit, 1 too few.');
  assert.equal(await page.locator('#labeling-start').isDisabled(), true);
  await page.click('#labeling-close');

  // Signed out: the balance goes.
  await page.click('#account-button');
  await page.locator('dialog[open]').getByRole('button', {name: 'Sign out'}).click();
  await page.locator('dialog[open]', {hasText: 'You are signed out.'}).waitFor();
  await balance(page).waitFor({state: 'hidden'});
  assert.deepEqual(errors, []);
  await context.close();
});

test('each credit offer shows its price per 1,000 credits', async () => {
  assert.equal((await post(suite.service, '/auth/signin', {email: EMAIL, password: PASSWORD})).status, 200);
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.setViewportSize({width: 1280, height: 900});
  await balance(page).filter({hasText: '250 credits'}).waitFor();
  await page.click('#purchase-open');
  await page.locator('#purchase-panel[open] #purchase-application-offer').waitFor();
  // The known pricing: steps of 1,000 credits at $3.00, a refill of 2,000 for $10.00.
  assert.equal(await page.textContent('#purchase-refill-price'), '2,000 credits for $10.00');
  assert.equal(await page.textContent('#purchase-refill-per'), '($5.00 per 1,000 credits)');
  assert.equal(await page.textContent('#purchase-step-per'), '($3.00 per 1,000 credits)');
  // The price per 1,000 is the offer's, whatever the number of steps.
  await page.fill('#purchase-steps', '3');
  assert.equal(await page.textContent('#purchase-step-price'), '3,000 credits for $9.00');
  assert.equal(await page.textContent('#purchase-step-per'), '($3.00 per 1,000 credits)');
  await screenshot(page, 'credits-offers');
  assert.deepEqual(errors, []);
  await context.close();
});
