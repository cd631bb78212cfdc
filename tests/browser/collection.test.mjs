// The collection panel of the organizer page against the real service and the
// account-service stand-in: labeling all of the library or a selection chunk by
// chunk, the cost before Start, the progress bar, labels kept on the designs,
// refusals shown as the page's messages, pause, resume, stop, a plan picked up
// again after a reload, and a plan again after one file was added costing one
// family; the progress inside a paid batch, and a batch paid before Stop still
// delivered after a restart and a reload.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {test} from 'node:test';
import {accountSuite, addDesigns, cardLabels, libraryRecords, openPage, post, sample, screenshot} from './lib/harness.mjs';

const EMAIL = 'quilter@example.com';
const PASSWORD = 'feather stitch';

const FILES = [
  sample('dst', 'libembroidery_Star.dst'), sample('exp', 'libembroidery_Star.exp'),
  sample('dst', 'inkstitch-pyemb_Hopea.dst'), sample('jef', 'inkstitch-pyemb_Hopea.jef'),
  sample('pes', 'embroidepy_scene-me.pes'),
];
const fingerprint = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
// The families of FILES as the page groups them, in its (name) order.
const FAMILIES = [[FILES[4]], [FILES[2], FILES[3]], [FILES[0], FILES[1]]].map((f) => f.map(fingerprint).sort());

const suite = accountSuite({account: {email: EMAIL, password: PASSWORD, credits: 100},
  prepare: (standin) => standin.post('/control/batch/config', {ready: true, wallet: true, maximum: 1})});

async function openPanel(page) {
  await page.click('#collection-open');
  await page.locator('#collection-dialog[open]').waitFor();
  await page.locator('#collection-all-text', {hasText: 'families'}).waitFor();
}

const jobs = async () => (await suite.standin.get('/control/batch/jobs')).jobs;
const planOf = async () => (await (await fetch(suite.service.origin + '/collection/state')).json()).plan;
const credits = async () => (await (await fetch(suite.service.origin + '/state')).json()).available;
const COLLECTION_LABEL = 'embroidery, stand-in, collection';

test('the whole library is labeled chunk by chunk with a progress bar', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, FILES);
  await openPanel(page);
  assert.equal(await page.locator('#collection-all-text').textContent(), 'Every family without a label (3 families, 5 files)');
  // The balance comes from its own request: "3 credits." alone is the line before it.
  await page.locator('#collection-cost', {hasText: 'you have'}).waitFor();
  assert.equal(await page.locator('#collection-cost').textContent(), 'This plan labels 3 families for 3 credits; you have 100 credits.');
  await page.click('#collection-start');
  await page.locator('#collection-count', {hasText: '3 of 3 families'}).waitFor();
  await page.locator('#collection-summary', {hasText: 'Every family in your library is labeled.'}).waitFor();
  assert.equal(await page.locator('#collection-progress').evaluate((p) => [p.value, p.max].join('/')), '3/3');

  // One batch per family (the service's capacity is one), each imported, each
  // holding the fingerprints of the family's files.
  const made = await jobs();
  assert.deepEqual(made.map((j) => j.groups), FAMILIES.map((f) => [f]));
  assert.deepEqual(made.map((j) => [j.state, j.paid, j.acknowledged]), FAMILIES.map(() => ['imported', true, true]));
  assert.equal(new Set(made.map((j) => j.request_id)).size, 3);
  assert.equal((await planOf()).state, 'complete');

  // The labels of every file are on the designs, kept before each batch was
  // reported imported.
  // The library redraws once per burst of arriving labels.
  await page.waitForFunction(() => document.querySelectorAll('#families li .label-chip').length === 5);
  const labels = await cardLabels(page);
  assert.equal(Object.keys(labels).length, 5);
  for (const [name, label] of Object.entries(labels)) assert.equal(label, COLLECTION_LABEL, name);
  const records = await libraryRecords(page);
  assert.deepEqual(records.map((d) => d.label.source), records.map(() => 'collection'));
  assert.equal(await credits(), 97);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a selection: refusals are shown, pause and resume, stop, and a reload picks the plan up', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  page.on('dialog', (d) => d.accept());
  await addDesigns(page, FILES);
  await openPanel(page);

  await page.check('input[name=collection-scope][value=some]');
  assert.equal(await page.locator('#collection-cost').textContent(), 'Choose at least one design family.');
  assert.equal(await page.locator('#collection-start').isDisabled(), true);

  // The first prepare fails: the account service's message is shown and the
  // plan waits, active, with its chunk open.
  await suite.standin.post('/control/script', {path: '/functions/v1/quiltarium/batch/prepare', status: 503,
    body: {error: 'Batch labeling is busy'}});
  await page.locator('#collection-list input').nth(1).check();
  await page.locator('#collection-list input').nth(2).check();
  await page.click('#collection-start');
  await page.locator('#collection-message.error', {hasText: 'Batch labeling is busy'}).waitFor();
  assert.equal(await page.locator('#collection-count').textContent(), '0 of 2 families');
  await page.click('#collection-pause');
  await page.locator('#collection-summary', {hasText: 'Paused'}).waitFor();
  assert.equal(await page.locator('#collection-open').textContent(), 'Label collection… (0/2)');
  await page.click('#collection-resume');
  await page.locator('#collection-count', {hasText: '2 of 2 families'}).waitFor();
  assert.deepEqual((await jobs()).map((j) => j.groups), [[FAMILIES[1]], [FAMILIES[2]]]);

  // Every family without a label next: the two labeled families stay out of
  // the plan, which labels the one that is left.
  await page.check('input[name=collection-scope][value=all]');
  assert.equal(await page.locator('#collection-all-text').textContent(),
    'Every family without a label (1 family, 1 file); 2 families are labeled already');
  assert.equal(await page.locator('#collection-cost').textContent(), 'This plan labels 1 family for 1 credit; you have 98 credits.');
  await page.click('#collection-start');
  await page.locator('#collection-count', {hasText: '1 of 1 family'}).waitFor();
  assert.deepEqual((await jobs()).map((j) => j.groups), [[FAMILIES[1]], [FAMILIES[2]], [FAMILIES[0]]]);

  // A plan started elsewhere is picked up by the page after a reload; a chunk
  // whose files the account has labeled comes back empty from the service and
  // counts as done without a batch.
  const hopea = fingerprint(sample('pec', 'inkstitch-pyemb_Hopea.pec'));
  const started = await post(suite.service, '/collection/start', {groups: [FAMILIES[1], [hopea]]});
  assert.equal(started.status, 200);
  await page.reload();
  await page.locator('#families .family').first().waitFor();
  for (let i = 0; i < 200 && (await planOf()).state !== 'complete'; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal((await planOf()).state, 'complete');
  assert.deepEqual((await jobs()).map((j) => j.groups).slice(3), [[[hopea]]], 'no batch for the labeled family');

  // Stop: a plan that cannot move on (every prepare refused) is stopped.
  await suite.standin.post('/control/script', {path: '/functions/v1/quiltarium/batch/prepare', status: 503,
    body: {error: 'Batch labeling is busy'}, times: 1000});
  await addDesigns(page, [sample('dst', 'embroidepy_spiralbox.dst')]);
  await openPanel(page);
  await page.click('#collection-start');
  await page.locator('#collection-message.error', {hasText: 'Batch labeling is busy'}).waitFor();
  await page.click('#collection-stop');
  await page.locator('#collection-summary', {hasText: 'Stopped'}).waitFor();
  assert.equal((await planOf()).state, 'stopped');
  assert.equal(await page.locator('#collection-open').textContent(), 'Label collection…');
  assert.deepEqual(errors, []);
  await context.close();
});

test('after one file is added to a labeled family, the next plan costs one family', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, FILES);
  await openPanel(page);
  await page.click('#collection-start');
  await page.locator('#collection-summary', {hasText: 'Every family in your library is labeled.'}).waitFor();
  assert.equal(await credits(), 97);
  await page.click('#collection-done');

  // One more file of the star design: its family needs a label again, the two
  // others do not.
  const added = sample('jef', 'libembroidery_Star.jef');
  await addDesigns(page, [added]);
  assert.equal((await cardLabels(page))['libembroidery_Star.jef'], null);
  await openPanel(page);
  await page.locator('#collection-summary', {hasText: '1 family has no label yet'}).waitFor();
  assert.equal(await page.locator('#collection-all-text').textContent(),
    'Every family without a label (1 family, 3 files); 2 families are labeled already');
  assert.equal(await page.locator('#collection-cost').textContent(), 'This plan labels 1 family for 1 credit; you have 97 credits.');
  await page.check('input[name=collection-scope][value=some]');
  assert.deepEqual(await page.locator('#collection-list label').evaluateAll((rows) => rows.map((r) =>
    [r.querySelector('span').textContent, r.querySelector('input').disabled])),
    [['embroidepy_scene-me', true], ['inkstitch-pyemb_Hopea', true], ['libembroidery_Star', false]]);
  await page.check('input[name=collection-scope][value=all]');
  await page.click('#collection-start');
  await page.locator('#collection-count', {hasText: '1 of 1 family'}).waitFor();
  await page.locator('#collection-summary', {hasText: 'Every family in your library is labeled.'}).waitFor();

  assert.equal(await credits(), 96, 'one credit for the one family');
  const last = (await jobs()).at(-1);
  assert.deepEqual(last.groups, [[...FAMILIES[2], fingerprint(added)].sort()]);
  await page.waitForFunction(() => document.querySelectorAll('#families li .label-chip').length === 6);
  assert.equal((await cardLabels(page))['libembroidery_Star.jef'], COLLECTION_LABEL);

  // Labeling designs afterwards finds them all labeled, at no cost.
  await page.click('#collection-done');
  await page.click('#labeling-open');
  await page.check('#labeling-all');
  await page.locator('#labeling-count', {hasText: '6 selected, 6 labeled already'}).waitFor();
  await page.click('#labeling-estimate');
  await page.locator('#labeling-message', {hasText: 'Every selected design is labeled already.'}).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('a paid batch shows its progress; stopped and restarted, its labels still arrive, then a new plan starts', async () => {
  // Batches of two families, each labeling a minute a family unless moved on.
  await suite.standin.post('/control/batch/config', {ready: true, wallet: true, maximum: 2});
  await suite.standin.post('/control/settings', {batch_pace_ms: 60000});
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, FILES);
  await openPanel(page);
  await page.locator('#collection-cost', {hasText: 'you have'}).waitFor();
  assert.equal(await page.locator('#collection-charge').textContent(),
    'Start takes these 3 credits at once, before the families are labeled.');
  await page.click('#collection-start');

  // The first batch is paid as a whole, then labeled family by family.
  await page.locator('#collection-step', {hasText: 'The account service has labeled 0 of 2 families so far'}).waitFor();
  const [job] = await jobs();
  assert.deepEqual([job.state, job.paid, job.groups], ['labeling', true, FAMILIES.slice(0, 2)]);
  assert.equal(await credits(), 98);
  await suite.standin.post('/control/batch/job', {job: job.job, elapsed_ms: 60000});
  await page.locator('#collection-step',
    {hasText: 'The account service has labeled 1 of 2 families so far, for 1 minute; about 1 minute to go.'}).waitFor();
  assert.equal(await page.locator('#collection-count').textContent(), '1 of 3 families');
  assert.equal(await page.locator('#collection-progress').evaluate((p) => [p.value, p.max].join('/')), '1/3');
  await screenshot(page, 'collection-batch-progress');

  // Stop: the batch paid for goes on; nothing is cancelled, and a new plan
  // waits for it.
  page.on('dialog', (d) => d.accept());
  await page.click('#collection-stop');
  await page.locator('#collection-summary', {hasText: 'Stopping: the 2 families already paid for are being labeled.'}).waitFor();
  assert.equal(await page.locator('#collection-start').isVisible(), false);
  const stopped = await planOf();
  assert.deepEqual([stopped.state, stopped.offset, stopped.job], ['stopped', 0, job.job]);
  assert.equal((await jobs())[0].state, 'labeling');
  await screenshot(page, 'collection-stopping');

  // The service restarts and the page is loaded again: it picks up the paid
  // batch, and once the account service has labeled it, its labels are on the
  // designs.
  await suite.standin.post('/control/batch/job', {job: job.job, elapsed_ms: 60000});  // a minute to go from here
  assert.equal(await suite.service.restart(), 0);
  await page.reload();
  await page.locator('#activity', {hasText: 'Stopping collection labeling'}).waitFor();
  await page.click('#collection-open');
  await page.locator('#collection-summary', {hasText: 'Stopping: the 2 families already paid for are being labeled.'}).waitFor();
  assert.equal(await page.locator('#collection-count').textContent(), '1 of 2 families');
  await suite.standin.post('/control/batch/job', {job: job.job, state: 'ready'});
  await page.locator('#collection-message',
    {hasText: 'Stopped: the 2 families paid for are labeled, and their labels are on your designs.'}).waitFor();
  await page.locator('#collection-summary',
    {hasText: 'The last plan was stopped: 2 of 3 families. 1 family has no label yet: you can start a new plan below.'}).waitFor();
  await screenshot(page, 'collection-stopped-delivered');
  assert.deepEqual(await cardLabels(page), {
    'embroidepy_scene-me.pes': COLLECTION_LABEL, 'inkstitch-pyemb_Hopea.dst': COLLECTION_LABEL,
    'inkstitch-pyemb_Hopea.jef': COLLECTION_LABEL, 'libembroidery_Star.dst': null, 'libembroidery_Star.exp': null});
  assert.deepEqual((await jobs()).map((j) => [j.state, j.acknowledged]), [['imported', true]]);
  const delivered = await planOf();
  assert.deepEqual([delivered.state, delivered.offset, delivered.job], ['stopped', 2, null]);

  // A new plan starts and labels the family that is left.
  await suite.standin.post('/control/settings', {batch_pace_ms: 0});
  await page.locator('#collection-cost', {hasText: 'This plan labels 1 family for 1 credit; you have 98 credits.'}).waitFor();
  await page.click('#collection-start');
  await page.locator('#collection-summary', {hasText: 'Every family in your library is labeled.'}).waitFor();
  assert.equal(await credits(), 97);
  assert.deepEqual(errors, []);
  await context.close();
});

test('signed out, the panel asks for sign-in as a note, not as an error', async () => {
  assert.equal((await post(suite.service, '/logout', {})).status, 200);
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await page.click('#collection-open');
  await page.locator('#collection-message', {hasText: 'Sign in to label your collection.'}).waitFor();
  assert.equal(await page.locator('#collection-message').getAttribute('class'), 'message');
  assert.equal(await page.locator('#status').textContent(), '');
  assert.deepEqual(errors, []);
  await context.close();
});
