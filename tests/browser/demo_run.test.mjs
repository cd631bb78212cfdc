// The demo that scripts/run starts, run from its pieces (scripts/demo): an
// installation root whose configuration points at the local stand-in, the stand-in
// with a fresh demo account, and the minimal desktop host. A newcomer signs in
// with the printed e-mail address and password and reaches the account view.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {buildDir, exited, freePort, launchBrowser, repoRoot, startUntilLine, tempDir} from './lib/harness.mjs';

const demo = path.join(repoRoot, 'scripts', 'demo');
let work, standin, host, chrome;

before(async () => {
  work = tempDir('demo');
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  if (host) { host.stdin.end(); assert.equal(await exited(host), 0); }
  if (standin) { standin.kill('SIGTERM'); await exited(standin); }
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

test('the demo pieces of scripts/run lead to a signed-in account view', async () => {
  const bin = execFileSync('bash', [demo, 'layout', buildDir(), path.join(work, 'root')], {encoding: 'utf8'}).trim();
  assert.equal(bin, path.join(work, 'root', 'bin', 'demo'));
  const seed = path.join(work, 'seed.json');
  const [email, password, credits] = execFileSync('bash', [demo, 'account', seed], {encoding: 'utf8'}).trim().split(' ');
  assert.equal(email, 'demo@quiltarium.example');
  assert.match(password, /^[0-9a-f]{24}$/);
  assert.equal((fs.statSync(seed).mode & 0o077), 0, 'the seed file with the password is private');
  // Every start makes a new password.
  const again = execFileSync('bash', [demo, 'account', path.join(work, 'other.json')], {encoding: 'utf8'}).trim().split(' ');
  assert.notEqual(again[1], password);

  standin = await startUntilLine('bash', [demo, 'standin', buildDir(), seed], /^READY https:\/\/127\.0\.0\.1:47443 /);
  const port = await freePort();
  host = await startUntilLine(path.join(bin, 'quiltarium-desktop'), ['--no-browser', path.join(work, 'data'), String(port)],
    /^http:\/\/127\.0\.0\.1:\d+\/$/);
  const address = host.readyLine;
  assert.equal(address, `http://127.0.0.1:${port}/`);

  const context = await chrome.context();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(address);
  await page.click('#account-button');
  await page.locator('#panel-title', {hasText: 'Sign in to Pomeridge'}).waitFor();
  await page.fill('dialog[open] input[name=email]', email);
  await page.fill('dialog[open] input[name=password]', password);
  await page.click('dialog[open] button[type=submit]');
  await page.locator('#panel-title', {hasText: 'Your account'}).waitFor({timeout: 20000});
  await page.locator('dialog[open] .account-email', {hasText: email}).waitFor();
  assert.match(await page.locator('dialog[open] .panel-body').innerText(), new RegExp(`Labeling credits available: ${credits}`));
  assert.equal(await page.locator('#account-button .label').textContent(), email);
  assert.deepEqual(errors, []);
  await context.close();
});
