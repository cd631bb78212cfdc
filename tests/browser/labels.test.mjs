// Labels in one place: a label bought by a labeling run and one bought by a
// collection plan both show on the design's card, in its details and in search,
// go into the library backup and come back with a restore into an empty library.
// Pictures of the library and of the details view go to the build folder's
// screenshots/ for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';
import {accountSuite, addDesigns, cardLabels, libraryRecords, openPage, sample, screenshot} from './lib/harness.mjs';

const EMAIL = 'mira@example.com';
const PASSWORD = 'running stitch';
const RUN_LABEL = 'embroidery, stand-in';
const COLLECTION_LABEL = 'embroidery, stand-in, collection';
const suite = accountSuite({account: {email: EMAIL, password: PASSWORD, credits: 20}});

const families = (page) => page.locator('#families .family h3').allTextContents();

test('labels of a run and of a collection plan show on the cards, in details and in search, and survive backup and restore', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.setViewportSize({width: 1280, height: 900});
  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst'), sample('exp', 'libembroidery_Star.exp'),
    sample('jef', 'inkstitch-pyemb_Hopea.jef'), sample('pes', 'embroidepy_scene-me.pes')]);

  // A labeling run labels the star family.
  await page.click('#labeling-open');
  await page.check('#labeling-families input.labeling-family[data-family="libembroidery_star"]');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  assert.match(await page.textContent('#labeling-cost'), /^1 family, 1 credit; \d+ left afterwards\.$/);
  await page.click('#labeling-start');
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished: 1 of 1 design.'}).waitFor({timeout: 20000});
  // The result stays at the top of the drawer and in the activity strip.
  assert.ok((await page.locator('#labeling-run').boundingBox()).y < 200, 'the run is in view');
  await page.locator('#activity', {hasText: 'Labeling finished: 1 of 1 design.'}).waitFor();
  await page.locator('#labeling-wait', {hasText: '2 design files show their label in the library.'}).waitFor();
  await screenshot(page, 'labeling-finished');
  await page.click('#labeling-close');

  // A collection plan labels the families left, one credit each, said before Start.
  await page.click('#collection-open');
  await page.locator('#collection-cost', {hasText: 'This plan labels 2 families for 2 credits; you have 19 credits.'}).waitFor();
  await screenshot(page, 'collection-before-start');
  await page.click('#collection-start');
  await page.locator('#collection-summary', {hasText: 'Every family in your library is labeled.'}).waitFor();
  await page.click('#collection-done');

  const labels = {
    'embroidepy_scene-me.pes': COLLECTION_LABEL,
    'inkstitch-pyemb_Hopea.jef': COLLECTION_LABEL,
    'libembroidery_Star.dst': RUN_LABEL,
    'libembroidery_Star.exp': RUN_LABEL,
  };
  // The library redraws once per burst of arriving labels.
  await page.waitForFunction(() => document.querySelectorAll('#families li .label-chip').length === 4);
  assert.deepEqual(await cardLabels(page), labels);
  assert.equal((await (await fetch(suite.service.origin + '/state')).json()).available, 17);
  assert.match(await page.locator('#summary').textContent(), /4 design files in 3 families · 4 labeled/);
  await page.locator('#activity').evaluate((a) => { for (const e of a.querySelectorAll('.activity')) e.remove(); });
  await screenshot(page, 'library-labeled');

  // Search finds designs by their label.
  await page.fill('#search', 'collection');
  assert.deepEqual(await families(page), ['embroidepy_scene-me', 'inkstitch-pyemb_Hopea']);
  await page.fill('#search', '');

  // The details of a design name it in full and show its label and where it came from.
  await page.getByRole('button', {name: 'Details of inkstitch-pyemb_Hopea.jef'}).first().click();
  await page.locator('dialog[open] canvas.design-picture').waitFor();
  assert.equal(await page.locator('dialog[open] .details-name').textContent(), 'inkstitch-pyemb_Hopea.jef');
  assert.match(await page.locator('dialog[open] .details-label').textContent(), /^embroidery, stand-in, collection Labeled by collection labeling, /);
  const details = await page.locator('dialog[open]').innerText();
  assert.doesNotMatch(details, /\b(null|undefined|NaN)\b|\[object/);
  await screenshot(page, 'details-labeled');
  await page.keyboard.press('Escape');

  // The backup holds the labels; a restore into an empty library brings them back.
  const download = page.waitForEvent('download');
  await page.click('#save');
  const backupFile = await (await download).path();
  await page.locator('#status', {hasText: 'Backed up 4 designs with 4 labels.'}).waitFor();
  const backup = JSON.parse(fs.readFileSync(backupFile, 'utf8'));
  assert.deepEqual(backup.designs.map((d) => d.label.source).sort(), ['collection', 'collection', 'run', 'run']);

  const fresh = await openPage(suite.chrome, suite.service);
  const chooser = fresh.page.waitForEvent('filechooser');
  await fresh.page.click('#restore');
  await (await chooser).setFiles(backupFile);
  await fresh.page.locator('#status', {hasText: 'Restored 4 designs. 4 labels came back.'}).waitFor();
  assert.deepEqual(await cardLabels(fresh.page), labels);
  assert.deepEqual((await libraryRecords(fresh.page)).map((d) => d.label.source).sort(), ['collection', 'collection', 'run', 'run']);
  assert.deepEqual(errors, []);
  assert.deepEqual(fresh.errors, []);
  await fresh.context.close();
  await context.close();
});

test('labels kept by an earlier page in stores of their own move onto the designs', async () => {
  const star = sample('dst', 'libembroidery_Star.dst');
  const hopea = sample('jef', 'inkstitch-pyemb_Hopea.jef');
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [star, hopea]);
  const records = await libraryRecords(page);
  const idOf = (name) => records.find((d) => d.name === name).id;
  const [starId, hopeaId] = [idOf('libembroidery_Star.dst'), idOf('inkstitch-pyemb_Hopea.jef')];
  await page.evaluate(async ({starId, hopeaId}) => {
    localStorage.setItem('quiltarium-labels', JSON.stringify({[starId]: {key: 'lbl_old', saved: {tags: ['old', 'run']}}}));
    await new Promise((resolve, reject) => {
      const request = indexedDB.open('quiltarium-collection-labels', 1);
      request.onupgradeneeded = () => request.result.createObjectStore('labels', {keyPath: 'id'});
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        const tx = request.result.transaction(['labels'], 'readwrite');
        tx.objectStore('labels').put({id: hopeaId, label: 'Design 1234abcd', job: 'x', received: 1});
        tx.oncomplete = () => { request.result.close(); resolve(); };
      };
    });
  }, {starId, hopeaId});
  await page.reload();
  await page.locator('#families .label-chip').nth(1).waitFor();
  assert.deepEqual(await cardLabels(page), {'inkstitch-pyemb_Hopea.jef': 'Design 1234abcd', 'libembroidery_Star.dst': 'old, run'});
  assert.deepEqual(await page.evaluate(async () => [localStorage.getItem('quiltarium-labels'),
    (await indexedDB.databases()).some((d) => d.name === 'quiltarium-collection-labels')]), [null, false]);
  assert.deepEqual(errors, []);
  await context.close();
});
