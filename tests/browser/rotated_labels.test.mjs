// Rotated copies in a labeled family: the copy takes its original's label
// (marked as copied, and from where), so the family stays labeled and costs
// nothing again; an original labeled after it was rotated hands its label on to
// its copies; and a rotated copy never takes a name that a file of the library
// has already, however it was turned. Against the real service, with the
// account-service stand-in labeling.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {accountSuite, addDesigns, cardLabels, libraryRecords, openPage, post, sample, screenshot, tempDir} from './lib/harness.mjs';

const EMAIL = 'ilse@example.com';
const PASSWORD = 'satin and fill';
const RUN_LABEL = 'embroidery, stand-in';
let work;

const fingerprint = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

const suite = accountSuite({account: {email: EMAIL, password: PASSWORD, credits: 20}});

before(async () => {
  work = tempDir('rotated-labels');
});

after(async () => {
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

const labelRequests = async () => (await suite.standin.get('/control/requests')).requests
  .filter((r) => r.path === '/functions/v1/quiltarium/label').length;

// Turns a design of the library through its Rotate button; resolves to the
// panel's closing message.
async function rotateInLibrary(page, name, turns) {
  await page.getByRole('button', {name: `Rotate or mirror ${name}`}).first().click();
  await page.locator('dialog[open] .before-after canvas').first().waitFor();
  await page.check(`dialog[open] input[name=turns][value="${turns}"]`);
  await page.click('dialog[open] button[type=submit]');
  const done = page.locator('dialog[open] [role=alert]', {hasText: 'Done:'});
  await done.waitFor();
  const text = await done.textContent();
  await page.keyboard.press('Escape');
  await page.locator('#panel').waitFor({state: 'hidden'});
  return text;
}

async function labelWithRun(page, check) {
  await page.click('#labeling-open');
  await page.locator('#labeling-panel:not(.hidden)').waitFor();
  await check();
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  await page.click('#labeling-start');
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished'}).waitFor({timeout: 20000});
  await page.click('#labeling-again');
  await page.click('#labeling-close');
}

test('a rotated copy keeps its original\'s label, and its family costs nothing again', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.setViewportSize({width: 1280, height: 900});
  const star = sample('dst', 'libembroidery_Star.dst');
  const hopea = sample('jef', 'inkstitch-pyemb_Hopea.jef');
  await addDesigns(page, [star, hopea]);

  // The star family is labeled by a run of one credit.
  await labelWithRun(page, () => page.check('#labeling-families input.labeling-family[data-family="libembroidery_star"]'));
  assert.equal(await labelRequests(), 1);
  await page.locator('#families li', {hasText: 'libembroidery_Star.dst'}).locator('.label-chip').waitFor();

  // Turned after it was labeled: the copy carries the same label, marked as copied.
  assert.match(await rotateInLibrary(page, 'libembroidery_Star.dst', 1), /^Done: libembroidery_Star-r90\.dst was added/);
  await page.locator('#families li', {hasText: 'libembroidery_Star-r90.dst'}).locator('.label-chip').waitFor();
  const labels = await cardLabels(page);
  assert.equal(labels['libembroidery_Star.dst'], RUN_LABEL);
  assert.equal(labels['libembroidery_Star-r90.dst'], RUN_LABEL);
  const records = Object.fromEntries((await libraryRecords(page)).map((d) => [d.name, d]));
  const original = records['libembroidery_Star.dst'], copy = records['libembroidery_Star-r90.dst'];
  assert.equal(copy.label.source, 'copied');
  assert.deepEqual(copy.label.from, {id: original.id, name: 'libembroidery_Star.dst'});
  assert.deepEqual([copy.label.key, copy.label.saved], [original.label.key, original.label.saved]);
  assert.equal(copy.rotatedFrom, original.id);
  assert.match(await page.locator('#families li', {hasText: 'libembroidery_Star-r90.dst'}).locator('.label-chip').getAttribute('title'),
    /^Copied from libembroidery_Star\.dst, which it was rotated from/);
  await page.locator('#families .family[data-family="libembroidery_star"] .meta', {hasText: 'labeled'}).waitFor();
  assert.doesNotMatch(await page.locator('#families .family[data-family="libembroidery_star"] .meta').textContent(), / of /);

  // The family is labeled: choosing it again asks for nothing and costs nothing.
  await page.click('#labeling-open');
  await page.check('#labeling-families input.labeling-family[data-family="libembroidery_star"]');
  await page.locator('#labeling-count', {hasText: '2 selected, 2 labeled already'}).waitFor();
  await page.click('#labeling-estimate');
  await page.locator('#labeling-message', {hasText: 'Every selected design is labeled already.'}).waitFor();
  await page.click('#labeling-close');
  assert.equal(await labelRequests(), 1, 'no label was bought for the copy');

  // Turned before it was labeled: the original's label reaches the copy when it arrives.
  assert.match(await rotateInLibrary(page, 'inkstitch-pyemb_Hopea.jef', 2), /^Done: inkstitch-pyemb_Hopea-r180\.jef was added/);
  assert.equal((await cardLabels(page))['inkstitch-pyemb_Hopea-r180.jef'], null);
  const hopeaId = fingerprint(fs.readFileSync(hopea));
  await labelWithRun(page, () => page.check(`#labeling-families li[data-id="${hopeaId}"] input.labeling-design`));
  assert.equal(await labelRequests(), 2);
  await page.locator('#families li', {hasText: 'inkstitch-pyemb_Hopea-r180.jef'}).locator('.label-chip').waitFor();
  const after = Object.fromEntries((await libraryRecords(page)).map((d) => [d.name, d]));
  assert.equal(after['inkstitch-pyemb_Hopea.jef'].label.source, 'run');
  assert.equal(after['inkstitch-pyemb_Hopea-r180.jef'].label.source, 'copied');
  assert.equal(after['inkstitch-pyemb_Hopea-r180.jef'].label.key, after['inkstitch-pyemb_Hopea.jef'].label.key);

  // The collection sees no family without a label.
  await page.click('#collection-open');
  await page.locator('#collection-all-text', {hasText: 'Every family without a label: none'}).waitFor();
  await page.click('#collection-close');
  await screenshot(page, 'rotated-copies-labeled');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a rotated copy never takes the name of a file in the library', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const hopea = fs.readFileSync(sample('jef', 'inkstitch-pyemb_Hopea.jef'));
  // Another design under the name a quarter turn of Hopea would take.
  const squatter = path.join(work, 'inkstitch-pyemb_Hopea-r90.jef');
  fs.copyFileSync(sample('jef', 'embroidepy_spiralbox-janome.jef'), squatter);
  await addDesigns(page, [sample('jef', 'inkstitch-pyemb_Hopea.jef'), squatter]);

  const steps = [
    // [design turned, quarter turns, the result's name]
    ['inkstitch-pyemb_Hopea.jef', 1, 'inkstitch-pyemb_Hopea-r90-2.jef'],
    ['inkstitch-pyemb_Hopea.jef', 3, 'inkstitch-pyemb_Hopea-r270.jef'],
  ];
  for (const [from, turns, name] of steps) {
    assert.match(await rotateInLibrary(page, from, turns), new RegExp(`^Done: ${name.replace(/\./g, '\\.')} was added`), `${from} ${turns}`);
  }
  // A quarter turn more brings -r270 round to the original's name, but the file
  // the service writes is not byte for byte the original (the same file would be
  // recognised as the original): it takes the next free form of that name.
  const back = await post(suite.service, '/rotate', {data: fs.readFileSync(await downloadOf(page, 'inkstitch-pyemb_Hopea-r270.jef')).toString('base64'),
    format: 'jef', turns: 1, mirrorX: false});
  assert.equal(back.status, 200);
  assert.notEqual(fingerprint(Buffer.from(back.body.data, 'base64')), fingerprint(hopea));
  assert.match(await rotateInLibrary(page, 'inkstitch-pyemb_Hopea-r270.jef', 1), /^Done: inkstitch-pyemb_Hopea-2\.jef was added/);
  // A numbered copy is named from the original when turned again.
  assert.match(await rotateInLibrary(page, 'inkstitch-pyemb_Hopea-2.jef', 2), /^Done: inkstitch-pyemb_Hopea-r180\.jef was added/);
  assert.deepEqual(await page.locator('#families .family[data-family="inkstitch-pyemb_hopea"] li .name').allTextContents(),
    ['inkstitch-pyemb_Hopea.jef', 'inkstitch-pyemb_Hopea-2.jef', 'inkstitch-pyemb_Hopea-r90-2.jef',
      'inkstitch-pyemb_Hopea-r180.jef', 'inkstitch-pyemb_Hopea-r270.jef']);

  const names = (await libraryRecords(page)).map((d) => d.name.toLowerCase());
  assert.equal(new Set(names).size, names.length, `every name once: ${names.join(', ')}`);
  assert.ok(names.includes('inkstitch-pyemb_hopea-r90.jef'), 'the file that had the name keeps it');
  await screenshot(page, 'rotated-names-free');
  assert.deepEqual(errors, []);
  await context.close();
});

// The path of a library design's file, as the page downloads it.
async function downloadOf(page, name) {
  const download = page.waitForEvent('download');
  await page.locator('#families').getByRole('button', {name: `Download ${name}`}).click();
  return (await download).path();
}
