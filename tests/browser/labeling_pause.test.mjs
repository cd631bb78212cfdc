// The labeling drawer and runs as a user follows them, against the real service
// and the account-service stand-in: the drawer opens with the designs ticked in
// the library and searches like the library; a run pauses (no further step is
// sent, the run stays resumable, also across a reload) and resumes; the activity
// strip stays at the top of the window while the library scrolls; what the
// strip and the drawer say are the page's own sentences.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {test} from 'node:test';
import {accountSuite, addDesigns, cardLabels, openPage, sample, screenshot} from './lib/harness.mjs';

const EMAIL = 'ines@example.com';
const PASSWORD = 'satin stitch';

const fingerprint = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

const suite = accountSuite({account: {email: EMAIL, password: PASSWORD, credits: 20}});

const requestsTo = async (route) => (await suite.standin.get('/control/requests')).requests
  .filter((r) => r.path === `/functions/v1/quiltarium/${route}`).map((r) => JSON.parse(r.body));

const drawerTicked = (page) => page.locator('#labeling-families input.labeling-design:checked')
  .evaluateAll((boxes) => boxes.map((b) => b.closest('li').textContent.trim()).sort());

// Words of the account service's queue and the job store that a user should
// never read as they stand.
const INTERNAL = /\((waiting|leased|dispatched|settling|capacity|active|pending)\)|\b(leased|dispatched|settling|queue_state)\b/;

test('the drawer opens with the library\'s ticked designs and searches like the library', async () => {
  const hopea = [sample('pes', 'inkstitch-pyemb_Hopea.pes'), sample('dst', 'inkstitch-pyemb_Hopea.dst')];
  const star = sample('dst', 'libembroidery_Star.dst');
  const scene = sample('exp', 'embroidepy_scene-me.exp');
  const spiral = sample('dst', 'embroidepy_spiralbox.dst');
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [...hopea, star, scene, spiral]);

  await page.getByRole('checkbox', {name: 'Select the family inkstitch-pyemb_Hopea'}).check();
  await page.getByRole('checkbox', {name: 'Select libembroidery_Star.dst'}).check();
  await page.locator('#selection-count', {hasText: '3 designs selected'}).waitFor();
  await page.click('#labeling-open');
  await page.locator('#labeling-panel:not(.hidden)').waitFor();
  assert.equal(await page.textContent('#labeling-count'), '3 selected');
  assert.deepEqual(await drawerTicked(page), ['inkstitch-pyemb_Hopea.dst', 'inkstitch-pyemb_Hopea.pes', 'libembroidery_Star.dst']);

  // The drawer's search: every word must match; what it hides stays selected.
  await page.fill('#labeling-search', 'hopea pes');
  assert.deepEqual(await page.locator('#labeling-families input.labeling-design').evaluateAll((b) => b.map((x) => x.value)),
    [fingerprint(hopea[0])]);
  assert.equal(await page.textContent('#labeling-count'), '3 selected, 2 not shown by the search');
  assert.equal(await page.textContent('#labeling-all-text'), 'All shown');
  await page.fill('#labeling-search', 'exp scene');
  await page.check('#labeling-all');
  assert.equal(await page.textContent('#labeling-count'), '4 selected, 3 not shown by the search');
  await page.fill('#labeling-search', 'quokka');
  assert.equal(await page.textContent('#labeling-no-match'), 'No designs match “quokka”.');
  await page.fill('#labeling-search', 'dst');
  await screenshot(page, 'labeling-drawer-search');

  // The estimate counts every selected design, shown or not: three families.
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  assert.match(await page.textContent('#labeling-cost'), /^3 families, 3 credits; \d+ left afterwards\.$/);

  // With nothing ticked in the library, the drawer keeps its own selection.
  await page.click('#labeling-back');
  await page.click('#labeling-close');
  await page.click('#selection-clear');
  await page.click('#labeling-open');
  assert.equal(await page.textContent('#labeling-count'), '4 selected, 2 not shown by the search');
  assert.deepEqual(await drawerTicked(page), ['inkstitch-pyemb_Hopea.dst', 'libembroidery_Star.dst']);

  // A new selection in the library replaces the drawer's, all of it in sight.
  await page.click('#labeling-close');
  await page.getByRole('checkbox', {name: 'Select embroidepy_spiralbox.dst'}).check();
  await page.click('#labeling-open');
  assert.equal(await page.locator('#labeling-search').inputValue(), '');
  assert.equal(await page.textContent('#labeling-count'), '1 selected');
  assert.deepEqual(await drawerTicked(page), ['embroidepy_spiralbox.dst']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a run pauses and resumes, stays paused across a reload, and its strip stays in sight while the library scrolls', async () => {
  const first = sample('dst', 'embroidepy_random1-wilcom.dst');
  const second = sample('dst', 'embroidepy_scene-premier.dst');
  const others = [sample('pes', 'tsembroidery_flowers.pes'), sample('jef', 'libembroidery_Star.jef'),
    sample('pec', 'inkstitch-pyemb_Hopea.pec'), sample('exp', 'libembroidery_geometric_objects.exp'),
    sample('jef', 'embroidepy_random3-me.jef'), sample('pes', 'embroidepy_random2.pes'),
    sample('dst', 'embroidepy_spiralbox-me.dst'), sample('exp', 'embroidepy_random1-ew.exp')];
  // The first design waits in the queue for two minutes before its status is
  // asked; the second is labeled at once.
  await suite.standin.post('/control/labeling/plan', {outcomes: [{outcome: 'waiting', retry_after: 120}, 'complete']});
  await suite.standin.post('/control/labeling/plan', {outcomes: ['complete']});

  let {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [first, second, ...others]);
  await page.getByRole('checkbox', {name: 'Select embroidepy_random1-wilcom.dst'}).check();
  await page.getByRole('checkbox', {name: 'Select embroidepy_scene-premier.dst'}).check();
  await page.click('#labeling-open');
  await page.locator('#labeling-count', {hasText: '2 selected'}).waitFor();
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  await page.click('#labeling-start');

  const strip = page.locator('#activity-labeling');
  const waiting = 'This design waits its turn at the labeling service; next check in 120 s.';
  await page.locator('#labeling-wait', {hasText: waiting}).waitFor();
  await strip.locator('.activity-text', {hasText: `Labeling design 1 of 2 · ${waiting}`}).waitFor();
  assert.doesNotMatch(await strip.textContent(), INTERNAL);
  assert.doesNotMatch(await page.textContent('#labeling-run'), INTERNAL);

  // Pause in the drawer: the run is shown paused, in the drawer and the strip,
  // and stays active, at its position, at the service.
  await page.click('#labeling-pause');
  await page.locator('#labeling-wait', {hasText: 'Paused. Nothing is sent until you resume'}).waitFor();
  assert.equal(await strip.locator('.activity-title').textContent(), 'Labeling paused');
  assert.equal(await page.locator('#labeling-resume').isVisible(), true);
  assert.equal(await page.locator('#labeling-pause').isHidden(), true);
  let state = await (await fetch(suite.service.origin + '/state')).json();
  assert.deepEqual(state.jobs.map((j) => [j.status, j.position]), [['active', 0]]);

  // A reload shows the paused run without stepping it.
  await page.reload();
  await strip.locator('.activity-title', {hasText: 'Labeling paused'}).waitFor();
  assert.equal(await page.locator('#labeling-panel').isHidden(), true);
  assert.deepEqual(await requestsTo('label/status'), []);
  assert.equal((await requestsTo('label')).length, 1);

  // The strip stays at the top of the window while the library scrolls, with
  // the bar of selected designs just below it.
  await page.getByRole('checkbox', {name: 'Select the family tsembroidery_flowers'}).check();
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction(() => document.querySelector('nav.tools').getBoundingClientRect().bottom < 0);
  const boxes = await page.evaluate(() => Object.fromEntries(['#activity', '#selection'].map((id) => {
    const r = document.querySelector(id).getBoundingClientRect();
    return [id, {top: Math.round(r.top), bottom: Math.round(r.bottom)}];
  })));
  assert.equal(boxes['#activity'].top, 0);
  assert.ok(boxes['#activity'].bottom > 20, JSON.stringify(boxes));
  assert.ok(boxes['#selection'].top >= boxes['#activity'].bottom - 1, JSON.stringify(boxes));
  assert.equal(await strip.getByRole('button', {name: 'Resume'}).isVisible(), true);
  await screenshot(page, 'labeling-strip-pinned-paused');

  // Resume goes on at once at the same position: the queued design is only
  // asked about, with the request id it was sent with.
  await strip.getByRole('button', {name: 'Resume'}).click();
  await strip.locator('.activity-text', {hasText: 'Labeling finished: 2 of 2 designs.'}).waitFor({timeout: 20000});
  await page.locator('#families li .label-chip').nth(1).waitFor();
  const labels = await cardLabels(page);
  assert.equal(labels['embroidepy_random1-wilcom.dst'], 'embroidery, stand-in');
  assert.equal(labels['embroidepy_scene-premier.dst'], 'embroidery, stand-in');
  const sent = await requestsTo('label');
  assert.equal(sent.length, 2);
  const asked = await requestsTo('label/status');
  assert.deepEqual(asked.map((r) => r.request_id), [sent[0].request_id]);
  state = await (await fetch(suite.service.origin + '/state')).json();
  assert.deepEqual(state.jobs.map((j) => [j.status, j.position]), [['completed', 2]]);
  assert.doesNotMatch(await strip.textContent(), INTERNAL);
  await screenshot(page, 'labeling-strip-resumed-finished');

  // A finished run is not remembered as paused: a reload finds nothing to show.
  await page.reload();
  await page.locator('#families li .label-chip').nth(1).waitFor();
  assert.equal(await page.locator('#activity-labeling').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a Pause while a design is at the service keeps its label and holds the run before the next one', async () => {
  const files = [sample('dst', 'embroidepy_random1-wilcom.dst'), sample('dst', 'embroidepy_scene-premier.dst'),
    sample('dst', 'embroidepy_spiralbox-me.dst')];
  await suite.standin.post('/control/labeling/plan', {outcomes: ['complete']});
  await suite.standin.post('/control/labeling/plan', {outcomes: ['complete']});
  await suite.standin.post('/control/labeling/plan', {outcomes: ['complete']});
  // The first design's answer is held at the account service for a while.
  await suite.standin.post('/control/script', {path: '/functions/v1/quiltarium/label', delay_ms: 4000});

  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, files);
  await page.click('#labeling-open');
  await page.locator('#labeling-panel:not(.hidden)').waitFor();
  await page.check('#labeling-all');
  await page.click('#labeling-estimate');
  await page.locator('#labeling-quote:not(.hidden)').waitFor();
  await page.click('#labeling-start');
  for (let i = 0; i < 200 && (await requestsTo('label')).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  await page.click('#labeling-pause');
  await page.locator('#labeling-wait', {hasText: 'Pausing after the design under way…'}).waitFor();

  // The design under way is labeled; the run then holds before the second.
  await page.locator('#labeling-wait', {hasText: 'Paused. Nothing is sent until you resume'}).waitFor({timeout: 20000});
  assert.equal(await page.textContent('#labeling-progress-text'), 'Labeling design 2 of 3');
  await page.locator('#families li .label-chip').waitFor();
  assert.equal((await cardLabels(page))['embroidepy_random1-wilcom.dst'], 'embroidery, stand-in');
  assert.equal((await requestsTo('label')).length, 1);
  const state = await (await fetch(suite.service.origin + '/state')).json();
  assert.deepEqual(state.jobs.map((j) => [j.status, j.position]), [['active', 1]]);
  await screenshot(page, 'labeling-paused-after-step');

  await page.click('#labeling-resume');
  await page.locator('#labeling-progress-text', {hasText: 'Labeling finished: 3 of 3 designs.'}).waitFor({timeout: 20000});
  await page.locator('#labeling-wait', {hasText: '3 design files show their label'}).waitFor();
  assert.equal((await requestsTo('label')).length, 3);
  assert.deepEqual(errors, []);
  await context.close();
});
