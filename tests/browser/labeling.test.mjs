// The labeling panel against the real service and the account-service stand-in:
// selection by family, the estimate (restored, needed, credits, blocked designs
// named), a run followed by the progress bar to its end with a delivery receipt
// confirmed, the saved labels shown on the designs, resume after a reload, and
// cancel.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {test} from 'node:test';
import {accountSuite, addDesigns, cardLabels, openPage, sample, screenshot} from './lib/harness.mjs';

const EMAIL = 'lena@example.com';
const PASSWORD = 'stitch and thread';

const fingerprint = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

const suite = accountSuite({account: {email: EMAIL, password: PASSWORD, credits: 20}});

async function labelRequests() {
  return (await suite.standin.get('/control/requests')).requests
    .filter((r) => r.path === '/functions/v1/quiltarium/label').map((r) => JSON.parse(r.body));
}

async function openLabeling(page) {
  await page.click('#labeling-open');
  await page.locator('#labeling-panel:not(.hidden)').waitFor();
}

async function selectFamilies(page, families) {
  for (const family of families) await page.check(`#labeling-families input.labeling-family[data-family="${family}"]`);
}

test('a run from selection to completion, with a delivery receipt confirmed', async () => {
  const star = [sample('dst', 'libembroidery_Star.dst'), sample('exp', 'libembroidery_Star.exp')];
  const hopea = sample('jef', 'inkstitch-pyemb_Hopea.jef');
  const spiral = sample('dst', 'embroidepy_spiralbox.dst');
  const geometric = sample('dst', 'libembroidery_geometric_objects.dst');
  await suite.standin.post('/control/labeling/labels', {email: EMAIL, labels: [{files: [fingerprint(hopea)]}]});
  await suite.standin.post('/control/labeling/failures', {email: EMAIL, label_failures: [{blocked: true, files: [fingerprint(spiral)]}]});
  await suite.standin.post('/control/labeling/plan', {outcomes: [{outcome: 'waiting', retry_after: 0}, 'complete']});
  await suite.standin.post('/control/labeling/plan', {outcomes: ['complete_ack']});

  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [...star, hopea, spiral, geometric]);
  await openLabeling(page);
  await selectFamilies(page, ['libembroidery_star', 'inkstitch-pyemb_hopea', 'embroidepy_spiralbox', 'libembroidery_geometric_objects']);
  await page.locator('#labeling-count', {hasText: '5 selected'}).waitFor();
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  assert.equal(await page.textContent('#labeling-cost'), '2 families, 2 credits; 18 left afterwards.');
  assert.equal(await page.textContent('#labeling-free'), '1 family is labeled already and costs nothing.');
  assert.equal(await page.textContent('#labeling-blocked'), 'Needs review, left out: embroidepy_spiralbox.dst');

  await page.click('#labeling-start');
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished: 2 of 2 designs.'}).waitFor({timeout: 20000});
  assert.equal(await page.locator('#labeling-progress').evaluate((p) => [p.value, p.max].join('/')), '2/2');

  // Each group went out once, with a PNG picture and the design's file name.
  // (The families go in the panel's order: geometric objects before the star.)
  const sent = await labelRequests();
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[0].files, [fingerprint(geometric)]);
  assert.equal(sent[0].file_name, 'libembroidery_geometric_objects.dst');
  assert.deepEqual(sent[1].files, star.map(fingerprint));
  assert.equal(sent[1].file_name, 'libembroidery_Star.dst');
  for (const request of sent) assert.match(request.image, /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/);

  // The receipt of the second group was confirmed, on both sides.
  const {requests} = await suite.standin.get('/control/labeling/requests');
  assert.deepEqual(requests.map((r) => r.acknowledged).sort(), [false, true]);
  const state = await (await fetch(suite.service.origin + '/state')).json();
  assert.equal(state.jobs.length, 1);
  assert.equal(state.jobs[0].status, 'completed');
  assert.equal(state.jobs[0].groups[1].delivery_acknowledged, true);
  assert.deepEqual(state.jobs[0].groups[1].files, star.map(fingerprint));
  assert.equal(state.available, 18);

  // The saved labels show on the designs, the restored one included, in the
  // drawer and on the design cards of the library.
  for (const file of [...star, hopea, geometric])
    await page.locator(`#labeling-families li[data-id="${fingerprint(file)}"] .labeled`).waitFor();
  assert.equal(await page.locator(`#labeling-families li[data-id="${fingerprint(spiral)}"] .labeled`).count(), 0);
  await page.waitForFunction(() => document.querySelectorAll('#families li .label-chip').length === 4);
  assert.deepEqual(await cardLabels(page), {
    'embroidepy_spiralbox.dst': null,
    'inkstitch-pyemb_Hopea.jef': 'embroidery, stand-in',
    'libembroidery_geometric_objects.dst': 'embroidery, stand-in',
    'libembroidery_Star.dst': 'embroidery, stand-in',
    'libembroidery_Star.exp': 'embroidery, stand-in',
  });
  assert.deepEqual(errors, []);
  await context.close();
});

test('an active run resumes after a reload, and a run can be cancelled', async () => {
  const first = sample('dst', 'embroidepy_random1-wilcom.dst');
  const second = sample('dst', 'embroidepy_scene-premier.dst');
  await suite.standin.post('/control/labeling/plan', {outcomes: [{outcome: 'waiting', retry_after: 120}, 'complete']});
  await suite.standin.post('/control/labeling/plan', {outcomes: ['complete']});

  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [first, second]);
  await openLabeling(page);
  await page.check('#labeling-all');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  await page.click('#labeling-start');
  await page.locator('#labeling-wait', {hasText: 'This design waits its turn at the labeling service; next check in 120 s.'}).waitFor();

  // A reload finds the active run in /state and continues at its position; the
  // queued group is only asked about.
  await page.reload();
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished: 2 of 2 designs.'}).waitFor({timeout: 20000});
  // The run's selection is cleared with the run: no box stays ticked.
  assert.deepEqual(await page.locator('#labeling-all').evaluate((b) => [b.checked, b.indeterminate]), [false, false]);
  assert.equal(await page.locator('#labeling-families input:checked').count(), 0);
  assert.equal(await page.locator('#labeling-estimate').isDisabled(), true);
  const sent = await labelRequests();
  assert.equal(sent.length, 2);
  assert.deepEqual(sent.map((r) => r.files[0]), [fingerprint(first), fingerprint(second)]);
  const statusCalls = (await suite.standin.get('/control/requests')).requests.filter((r) => r.path === '/functions/v1/quiltarium/label/status');
  assert.equal(statusCalls.length, 1);
  assert.equal(JSON.parse(statusCalls[0].body).request_id, sent[0].request_id);

  // A new run of a third design, cancelled while it waits in the queue.
  const third = sample('dst', 'embroidepy_spiralbox-me.dst');
  await addDesigns(page, [third]);
  await suite.standin.post('/control/labeling/plan', {outcomes: [{outcome: 'waiting', retry_after: 120}]});
  await page.click('#labeling-close');
  await openLabeling(page);
  await page.check(`#labeling-families li[data-id="${fingerprint(third)}"] input`);
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  assert.match(await page.textContent('#labeling-cost'), /^1 family, 1 credit; \d+ left afterwards\.$/);
  await page.click('#labeling-start');
  await page.locator('#labeling-wait', {hasText: 'next check in 120 s'}).waitFor();
  await page.click('#labeling-cancel');
  await page.locator('#labeling-progress-text', {hasText: 'The run was cancelled.'}).waitFor();
  // The cancelled run ends in a final state: its result, the selection to
  // start again, and no way left to step it.
  await page.locator('#labeling-wait', {hasText: 'No design was labeled.'}).waitFor();
  await page.locator('#labeling-select:not(.hidden)').waitFor();
  await page.locator('#activity-labeling button', {hasText: 'Dismiss'}).waitFor();
  for (const id of ['#labeling-cancel', '#labeling-pause', '#labeling-resume'])
    assert.equal(await page.locator(id).isHidden(), true, id);
  assert.equal(await page.locator('#labeling-again').isVisible(), true);
  await screenshot(page, 'labeling-cancelled');
  const state = await (await fetch(suite.service.origin + '/state')).json();
  assert.deepEqual(state.jobs.map((j) => j.status), ['completed', 'cancelled']);
  const {requests} = await suite.standin.get('/control/labeling/requests');
  assert.equal(requests.filter((r) => r.cancelled).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a reload while the account service finishes a design ends with every paid label shown', async () => {
  const files = [sample('dst', 'embroidepy_random1-wilcom.dst'), sample('dst', 'embroidepy_scene-premier.dst'),
    sample('dst', 'embroidepy_spiralbox-me.dst')];
  // The first design waits in the queue once; the status request that finishes
  // it is held at the account service, so the page reloads before its answer.
  await suite.standin.post('/control/labeling/plan', {outcomes: [{outcome: 'waiting', retry_after: 0}, 'complete']});
  await suite.standin.post('/control/script', {path: '/functions/v1/quiltarium/label/status', delay_ms: 4000});

  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, files);
  await openLabeling(page);
  await page.check('#labeling-all');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  await page.click('#labeling-start');
  for (let i = 0; i < 200; i++) {
    const {requests} = await suite.standin.get('/control/requests');
    if (requests.some((r) => r.path === '/functions/v1/quiltarium/label/status')) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await page.reload();

  // The service finished the first design while no page listened; the page
  // resumes after it and, at the end, fetches the label whose answer was lost.
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished: 3 of 3 designs.'}).waitFor({timeout: 30000});
  await page.locator('#labeling-wait', {hasText: '3 design files show their label'}).waitFor({timeout: 10000});
  // The library redraws once per burst of arriving labels.
  await page.waitForFunction(() => document.querySelectorAll('#families li .label-chip').length === 3);
  assert.deepEqual(Object.values(await cardLabels(page)), ['embroidery, stand-in', 'embroidery, stand-in', 'embroidery, stand-in']);
  const state = await (await fetch(suite.service.origin + '/state')).json();
  assert.deepEqual(state.jobs.map((j) => [j.status, j.position]), [['completed', 3]]);
  assert.equal(state.available, 17, 'three credits, one per design');
  assert.equal((await labelRequests()).length, 3, 'no design was sent twice');

  // A reload after the end finds nothing to resume and nothing missing.
  await page.reload();
  await page.locator('#families li .label-chip').first().waitFor();
  assert.equal(await page.locator('#families li .label-chip').count(), 3);
  assert.deepEqual(errors, []);
  await context.close();
});
