// What stands in the way of a rotation shows before Rotate is pressed: a file
// over the service's size limit says so on its card and in Details, with its size
// written the same way in both places; a PES file whose colours cannot be read
// exactly says so in the same words in the single and in the bulk rotation; and
// the page's own words spell "colour" one way. Against the real service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {addDesigns, openPage, pageSuite, post, sample, screenshot} from './lib/harness.mjs';

const suite = pageSuite({work: 'rotation-limits'});

// The limit as the page states it (the build takes it from the service).
const LIMIT = 8388608;
const STAR = sample('dst', 'libembroidery_Star.dst');
const FLOWERS = sample('pes', 'tsembroidery_flowers.pes');
const TOO_LARGE = 'Too large to rotate: 8.01 MB, and the limit is 8.00 MB.';

// The star design, its end record followed by zero bytes up to `size` bytes: a
// reader stops at the end record, so the design is the same at every size.
function padded(name, size) {
  const star = fs.readFileSync(STAR);
  const file = path.join(suite.work, name);
  fs.writeFileSync(file, Buffer.concat([star, Buffer.alloc(size - star.length)]));
  return file;
}

const row = (page, name) => page.locator('#families li', {has: page.locator('.name', {hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`)})});

// The words the page shows, outside what it quotes of the service.
const shownText = (page) => page.evaluate(() => document.body.innerText);

test('a file over the limit says why on its card and in Details; one at the limit rotates', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.setViewportSize({width: 1280, height: 900});
  assert.equal(await page.locator('meta[name="quiltarium-rotation-limit"]').getAttribute('content'), String(LIMIT));
  const over = padded('over.dst', LIMIT + 1), at = padded('at.dst', LIMIT);
  await addDesigns(page, [over, at, STAR]);

  // The service refuses one byte over its limit and takes the limit itself.
  const refused = await post(suite.service, '/rotate', {data: fs.readFileSync(over).toString('base64'), format: 'dst', turns: 1, mirrorX: false});
  assert.deepEqual([refused.status, refused.body.error], [400, 'Invalid file size']);

  // Card: the size, the reason, and no Rotate to press.
  assert.match(await row(page, 'over.dst').locator('.figures').textContent(), / · 8\.01 MB$/);
  assert.equal(await row(page, 'over.dst').locator('.limit').textContent(), TOO_LARGE);
  assert.equal(await row(page, 'over.dst').getByRole('button', {name: 'Rotate or mirror over.dst'}).isDisabled(), true);
  assert.match(await row(page, 'at.dst').locator('.figures').textContent(), / · 8\.00 MB$/);
  assert.equal(await row(page, 'at.dst').locator('.limit').count(), 0);
  await screenshot(page, 'rotation-limit-card');

  // Details: the same size and the same reason.
  await row(page, 'over.dst').getByRole('button', {name: 'Details of over.dst'}).last().click();
  await page.locator('dialog[open] .rotation-refusal').waitFor();
  assert.equal(await page.locator('dialog[open] .rotation-refusal').textContent(), TOO_LARGE);
  assert.match(await page.locator('dialog[open] .facts').innerText(), /File\s+8\.01 MB, added /);
  assert.equal(await page.locator('dialog[open]').getByRole('button', {name: 'Rotate or mirror over.dst'}).isDisabled(), true);
  await screenshot(page, 'rotation-limit-details');
  await page.keyboard.press('Escape');

  // The file at the limit is sent and comes back rotated.
  await row(page, 'at.dst').getByRole('button', {name: 'Rotate or mirror at.dst'}).click();
  await page.locator('dialog[open] .before-after canvas').first().waitFor();
  assert.equal(await page.locator('dialog[open] .panel-body > form > p.note').first().textContent(), 'Design: at.dst (8.00 MB)');
  await page.click('dialog[open] button[type=submit]');
  await page.locator('dialog[open] [role=alert]', {hasText: 'Done: at-r90.dst was added'}).waitFor({timeout: 60000});
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await context.close();
});

test('single and bulk rotation refuse a file in the same words before anything is sent', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.setViewportSize({width: 1280, height: 900});
  const over = padded('over.dst', LIMIT + 1);
  await addDesigns(page, [over, FLOWERS, sample('jef', 'inkstitch-pyemb_Hopea.jef')]);
  const sent = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/rotate') sent.push(r.postDataJSON().format); });

  // The single rotation explains the colours and keeps Rotate unpressable.
  await row(page, 'tsembroidery_flowers.pes').getByRole('button', {name: 'Rotate or mirror tsembroidery_flowers.pes'}).click();
  const single = page.locator('dialog[open] .message.error').filter({hasText: /\S/});
  await single.waitFor();
  const colours = await single.textContent();
  assert.match(colours, /^The thread colours of this PES file \(version 11\.0\) cannot be read exactly/);
  assert.equal(await page.locator('dialog[open] button[type=submit]').isDisabled(), true);
  await page.keyboard.press('Escape');

  // The bulk rotation names both before Rotate is pressed, in the same words.
  await page.getByRole('checkbox', {name: 'Select over.dst'}).check();
  await page.click('#selection-all');
  await page.click('#selection-rotate');
  await page.locator('#panel-title', {hasText: 'Rotate or mirror 1 design'}).waitFor();
  const held = await page.locator('#rotate-held').textContent();
  assert.equal(held, `2 designs are left out: over.dst: ${TOO_LARGE} tsembroidery_flowers.pes: ${colours}`);
  await screenshot(page, 'rotation-bulk-held');
  await page.check('dialog[open] input[name=turns][value="1"]');
  await page.click('dialog[open] button[type=submit]');
  const result = page.locator('dialog[open] [role=alert]', {hasText: 'added beside'});
  await result.waitFor({timeout: 60000});
  assert.equal(await result.textContent(), '1 design was added beside its original. ' +
    `Not rotated: over.dst: ${TOO_LARGE} tsembroidery_flowers.pes: ${colours}`);
  assert.deepEqual(sent, ['jef'], 'only the design that can be rotated is sent');

  // One spelling in the page's own words, here and in Details.
  assert.doesNotMatch(await shownText(page), /\bcolor/i);
  await page.keyboard.press('Escape');
  await row(page, 'tsembroidery_flowers.pes').getByRole('button', {name: 'Details of tsembroidery_flowers.pes'}).last().click();
  await page.locator('dialog[open] .rotation-refusal').waitFor();
  assert.equal(await page.locator('dialog[open] .rotation-refusal').textContent(), colours);
  assert.doesNotMatch(await shownText(page), /\bcolor/i);
  assert.deepEqual(errors, []);
  await context.close();
});
