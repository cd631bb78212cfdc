// The demo that scripts/run starts, run from its pieces (scripts/demo): an
// installation root whose configuration points at the local stand-in, the
// stand-in with the demo account and its state file, and the minimal desktop
// host. A newcomer signs in with the printed e-mail address and password, opens
// a page of the website, buys credits through the stand-in of the payment
// provider's checkout, watches a paced collection batch, and after a restart of
// the demo is still signed in, with the same password and what was bought. A
// forgotten password's reset link is found in the demo's outbox.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {addDesigns, buildDir, cardLabels, exited, freePort, launchBrowser, repoRoot, sample, screenshot, startUntilLine,
  tempDir} from './lib/harness.mjs';

const demo = path.join(repoRoot, 'scripts', 'demo');
const WEBSITE = 'https://127.0.0.1:47444';
let work, standin, host, chrome, openerDir;

before(async () => {
  work = tempDir('demo');
  // The service opens the website's pages through xdg-open: this one records them.
  openerDir = path.join(work, 'opener');
  fs.mkdirSync(openerDir);
  fs.writeFileSync(path.join(openerDir, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(openerDir, 'opened')}'\n`, {mode: 0o755});
  // As scripts/demo opens it: trusting the stand-in's certificate by its key.
  chrome = await launchBrowser({trustStandin: true});
});

after(async () => {
  await chrome?.close();
  await stopDemo();
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

async function stopDemo() {
  if (host) { host.stdin.end(); assert.equal(await exited(host), 0); }
  if (standin) { standin.kill('SIGTERM'); await exited(standin); }
  host = standin = null;
}

const account = (folder, seed) => execFileSync('bash', [demo, 'account', folder, seed], {encoding: 'utf8'}).trim().split(' ');

// Starts the stand-in and the desktop host as scripts/run does; resolves to the
// page address.
async function startDemo(bin, folder) {
  const seed = path.join(work, 'seed.json');
  const [, , , status] = account(folder, seed);
  standin = await startUntilLine('bash', [demo, 'standin', buildDir(), seed, folder], /^READY https:\/\/127\.0\.0\.1:47443 /);
  const port = await freePort();
  host = await startUntilLine(path.join(bin, 'quiltarium-desktop'), ['--no-browser', path.join(work, 'data'), String(port)],
    /^http:\/\/127\.0\.0\.1:\d+\/$/, {env: {...process.env, PATH: `${openerDir}:${process.env.PATH}`}});
  return {address: host.readyLine, status};
}

// A page in a fresh context that can reach nothing beyond this computer: the
// payment provider's own script is never fetched.
async function demoPage(address) {
  const context = await chrome.context();
  const outside = [];
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => { outside.push(route.request().url()); return route.abort(); });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(address);
  await page.locator('#summary').filter({hasNotText: 'Opening your library'}).waitFor({state: 'attached'});
  return {context, page, errors, outside};
}

// The body of a page of the stand-in's website, fetched as a browser that trusts
// the demo's certificate authority would.
function websitePage(url) {
  const ca = fs.readFileSync(path.join(repoRoot, 'build', 'certs', 'ca.crt'));
  return new Promise((resolve, reject) => {
    https.get(url, {ca}, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve({status: response.statusCode, body}));
    }).on('error', reject);
  });
}

async function signIn(page, email, password) {
  await page.click('#account-button');
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor();
  await page.fill('dialog[open] input[name=email]', email);
  await page.fill('dialog[open] input[name=password]', password);
  await page.click('dialog[open] button[type=submit]');
  await page.locator('#panel-title', {hasText: 'Your account'}).waitFor({timeout: 20000});
  await page.locator('dialog[open] .account-email', {hasText: email}).waitFor();
}

test('the demo signs in, opens the website, completes a purchase, and a restart stays signed in', async () => {
  const bin = execFileSync('bash', [demo, 'layout', buildDir(), path.join(work, 'root')], {encoding: 'utf8'}).trim();
  assert.equal(bin, path.join(work, 'root', 'bin', 'demo'));
  // The demo's page names the stand-in's checkout; the installed page does not.
  assert.match(fs.readFileSync(path.join(work, 'root', 'desktop', 'Quiltarium.html'), 'utf8'),
    /<meta name="quiltarium-payment-provider" content="http:\/\/127\.0\.0\.1:47446\/paddle\.js">/);
  assert.doesNotMatch(fs.readFileSync(path.join(buildDir(), 'desktop', 'Quiltarium.html'), 'utf8'), /^<meta name="quiltarium-payment-provider"/m);

  // The demo account is made once and kept, readable by its owner only; another
  // demo folder gets another password.
  const folder = path.join(work, 'data', 'standin');
  const [email, password, credits, status] = account(folder, path.join(work, 'seed.json'));
  assert.deepEqual([email, credits, status], ['demo@quiltarium.example', '250', 'new']);
  assert.match(password, /^[0-9a-f]{24}$/);
  assert.equal(fs.statSync(path.join(folder, 'demo-account')).mode & 0o077, 0);
  assert.equal(fs.statSync(path.join(work, 'seed.json')).mode & 0o077, 0, 'the seed file with the password is private');
  assert.deepEqual(account(folder, path.join(work, 'seed.json')), [email, password, credits, 'kept']);
  assert.notEqual(account(path.join(work, 'other'), path.join(work, 'other.json'))[1], password);

  let {address} = await startDemo(bin, folder);
  let {context, page, errors, outside} = await demoPage(address);
  await signIn(page, email, password);
  assert.match(await page.locator('dialog[open] .panel-body').innerText(), /Labeling credits available: 250/);
  await page.click('dialog[open] button:has-text("Done")');

  // A website link opens a page of the stand-in, which says that Quiltarium
  // opened it, and the organizer says which page it opened.
  await page.click('#purchase-open');
  await page.locator('#purchase-panel[open] #purchase-application-offer').waitFor();
  await page.click('#purchase-account');
  await page.locator('#purchase-message', {hasText: 'Quiltarium opened your account page of the website in your browser.'}).waitFor();
  const openedFile = path.join(openerDir, 'opened');
  for (let i = 0; i < 200 && !fs.existsSync(openedFile); i++) await new Promise((r) => setTimeout(r, 25));
  const [opened] = fs.readFileSync(openedFile, 'utf8').trim().split('\n');
  assert.equal(opened, `${WEBSITE}/?account=1`);
  const website = await websitePage(opened);
  assert.equal(website.status, 200);
  assert.match(website.body, /Quiltarium opened this page for you: your account page\./);

  // A purchase completes against the stand-in of the provider's checkout.
  await page.click('#purchase-buy-refill');
  const checkout = page.frameLocator('.checkout-standin iframe');
  await checkout.locator('h1', {hasText: '2,000 labeling credits'}).waitFor();
  await screenshot(page, 'demo-checkout');
  await checkout.locator('button', {hasText: 'Pay $10.00'}).click();
  await page.locator('#purchase-message', {hasText: 'Thank you: 2,000 credits were added to your account.'}).waitFor();
  await page.locator('#purchase-balance', {hasText: 'Labeling credits available: 2,250'}).waitFor();
  assert.equal(await page.locator('.checkout-standin').count(), 0, 'the checkout closed');
  await page.click('#purchase-close');

  // Collection labeling in the demo is paced: the batch can be watched, its
  // progress in the activity strip, before the label shows on the design.
  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst')]);
  await page.click('#collection-open');
  await page.locator('#collection-cost', {hasText: 'This plan labels 1 family for 1 credit; you have 2,250 credits.'}).waitFor();
  await page.click('#collection-start');
  await page.locator('#collection-step', {hasText: 'The account service has labeled 0 of 1 family so far'}).waitFor();
  await screenshot(page, 'demo-collection-running');
  await page.click('#collection-done');
  await page.locator('#activity', {hasText: 'Labeling your collection'}).waitFor();
  await page.locator('#families .label-chip').waitFor({timeout: 20000});
  assert.deepEqual(await cardLabels(page), {'libembroidery_Star.dst': 'embroidery, stand-in, collection'});
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  await context.close();

  // Restart the demo: the stand-in comes back from its state file, which keeps
  // no password and no device credential in the clear.
  await stopDemo();
  const kept = fs.readFileSync(path.join(folder, 'state.json'), 'utf8');
  assert.equal(kept.includes(password), false);
  assert.deepEqual(Object.keys(JSON.parse(kept).devices[0]).sort(), ['email', 'revoked', 'token_sha256']);
  let restarted;
  ({address, status: restarted} = await startDemo(bin, folder));
  assert.equal(restarted, 'kept');
  ({context, page, errors, outside} = await demoPage(address));
  await page.locator('#account-button .label', {hasText: email}).waitFor({timeout: 20000});
  await page.click('#account-button');
  await page.locator('dialog[open] .panel-body', {hasText: 'Labeling credits available: 2,249'}).waitFor();

  // Forgot password: the demo sends no e-mail, and says where the link went
  // instead, the outbox of the demo's website, where the link can be followed.
  await page.locator('dialog[open] button', {hasText: 'Sign out'}).click();
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor();
  await page.fill('dialog[open] input[name=email]', email);
  await page.click('dialog[open] button:has-text("Forgot password?")');
  const note = page.locator('dialog[open] [role=alert]');
  await note.locator('a.demo-outbox').waitFor();
  assert.equal(await note.textContent(), `If ${email} belongs to an account, a password-reset link is on its way. ` +
    `This demo sends no e-mail: the link is in the demo outbox (${WEBSITE}/outbox).`);
  await screenshot(page, 'demo-forgot-password');
  const [outbox] = await Promise.all([context.waitForEvent('page'), note.locator('a.demo-outbox').click()]);
  await outbox.locator('h1', {hasText: 'Demo outbox'}).waitFor();
  assert.equal(await outbox.locator('.mail .to').first().textContent(), `To ${email}`);
  await screenshot(outbox, 'demo-outbox');
  await outbox.locator('a', {hasText: 'Choose a new password'}).first().click();
  await outbox.locator('h1', {hasText: 'Choose a new password'}).waitFor();
  assert.equal(outbox.url(), `${WEBSITE}/?reset=1`);
  await outbox.close();

  // The same password signs in again.
  await page.click('#panel-close');
  await signIn(page, email, password);
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  await context.close();
});
