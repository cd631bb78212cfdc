// The page's design library in its browser database: adding design files,
// families, search, persistence across reloads, and the page's own restore, which
// adds what a backup holds without replacing anything and keeps damaged entries out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {addDesigns, openPage, pageSuite, sample, screenshot} from './lib/harness.mjs';

const suite = pageSuite({work: 'library'});

const families = (page) => page.locator('#families .family').evaluateAll((cards) =>
  cards.map((c) => [c.querySelector('h3').textContent, [...c.querySelectorAll('li .name')].map((n) => n.textContent)]));

test('design files are kept by content, grouped into families, searchable, and survive a reload', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const copy = path.join(suite.work, 'Star-copy.dst');
  fs.copyFileSync(sample('dst', 'libembroidery_Star.dst'), copy);
  const notes = path.join(suite.work, 'notes.txt');
  fs.writeFileSync(notes, 'not a design');

  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst'), sample('exp', 'libembroidery_Star.exp'),
    sample('pes', 'embroidepy_scene-me.pes'), copy, notes]);
  await page.locator('#status', {hasText: 'designs added'}).waitFor();
  assert.equal(await page.locator('#status').textContent(),
    '3 designs added. 1 already in the library. Not added: notes.txt: Quiltarium reads DST, EXP, JEF, PEC and PES designs, not .txt files.');
  const expected = [
    ['embroidepy_scene-me', ['embroidepy_scene-me.pes']],
    ['libembroidery_Star', ['libembroidery_Star.dst', 'libembroidery_Star.exp']],
  ];
  assert.deepEqual(await families(page), expected);

  await page.fill('#search', 'scene');
  assert.deepEqual(await families(page), [expected[0]]);
  assert.equal(await page.locator('#no-match').isHidden(), true);
  // A search that finds nothing says so and offers to clear it.
  await page.fill('#search', 'quokka');
  assert.deepEqual(await families(page), []);
  assert.match(await page.locator('#no-match').innerText(), /^No designs match “quokka”\.\s+Clear search$/);
  await page.getByRole('button', {name: 'Clear search'}).click();
  assert.equal(await page.locator('#search').inputValue(), '');
  assert.deepEqual(await families(page), expected);

  // Every per-design button names its design.
  const names = await page.locator('#families li button').evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-label')));
  assert.equal(names.length, 3 * 5, 'picture, details, rotate, download and remove of three designs');
  for (const name of names) assert.match(name, / (embroidepy_scene-me\.pes|libembroidery_Star\.(dst|exp))$/);

  await page.reload();
  await page.locator('#families .family').first().waitFor();
  assert.deepEqual(await families(page), expected);
  assert.deepEqual(errors, []);
  await context.close();
});

test('restore adds the intact designs of a backup, replaces nothing and reports damaged entries', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst'), sample('jef', 'libembroidery_Star.jef'),
    sample('pec', 'inkstitch-pyemb_Hopea.pec')]);
  const download = page.waitForEvent('download');
  await page.click('#save');
  const backup = JSON.parse(fs.readFileSync(await (await download).path(), 'utf8'));
  assert.equal(backup.designs.length, 3);

  // Damage the PEC file's bytes in the backup, and rename the DST entry so that
  // replacing the library's record would show.
  const pec = backup.assets.find((a) => a.id === backup.designs.find((d) => d.format === 'pec').id);
  const bytes = Buffer.from(pec.data, 'base64');
  bytes[bytes.length - 1] ^= 0xff;
  pec.data = bytes.toString('base64');
  backup.designs.find((d) => d.format === 'dst').name = 'renamed.dst';
  const file = path.join(suite.work, 'edited-backup.json');
  fs.writeFileSync(file, JSON.stringify(backup));

  // Into a library that holds only the DST design.
  const fresh = await openPage(suite.chrome, suite.service);
  await addDesigns(fresh.page, [sample('dst', 'libembroidery_Star.dst')]);
  const chooser = fresh.page.waitForEvent('filechooser');
  await fresh.page.click('#restore');
  await (await chooser).setFiles(file);
  await fresh.page.locator('#status', {hasText: 'Restored'}).waitFor();
  assert.equal(await fresh.page.locator('#status').textContent(),
    'Restored 1 design. 1 already in the library. 1 damaged entry was skipped.');
  assert.deepEqual(await families(fresh.page),
    [['libembroidery_Star', ['libembroidery_Star.dst', 'libembroidery_Star.jef']]]);
  assert.deepEqual(errors, []);
  assert.deepEqual(fresh.errors, []);
  await fresh.context.close();
  await context.close();
});

test('a file that is not a library backup changes nothing', async () => {
  const {page, context} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst')]);
  const file = path.join(suite.work, 'other.json');
  fs.writeFileSync(file, JSON.stringify({designs: []}));
  const chooser = page.waitForEvent('filechooser');
  await page.click('#restore');
  await (await chooser).setFiles(file);
  await page.locator('#status', {hasText: 'is not a Quiltarium library backup'}).waitFor();
  assert.equal(await page.locator('#families li').count(), 1);
  await context.close();
});

test('a message is shown above an open dialog, and the page has an icon', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.url()); });
  assert.match(await page.locator('link[rel=icon]').getAttribute('href'), /^data:image\/svg\+xml,/);
  await page.click('#account-button');
  await page.locator('dialog[open]').waitFor();
  await page.setInputFiles('#add-files', [sample('dst', 'libembroidery_Star.dst')]);
  const status = page.locator('#status', {hasText: '1 design added.'});
  await status.waitFor();
  const box = await status.boundingBox();
  // Hit-testing finds the message (made hit-testable for this) and not the dialog
  // or the inert page behind it.
  const top = await page.evaluate(({x, y}) => {
    document.getElementById('status').style.pointerEvents = 'auto';
    return document.elementFromPoint(x, y)?.closest('#status') !== null;
  }, {x: box.x + box.width / 2, y: box.y + box.height / 2});
  assert.equal(top, true, 'the message is not covered by the dialog');
  assert.deepEqual(failed.filter((u) => !u.endsWith('/state')), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('designs sort by name, date, format and size, and the order is kept', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  // One at a time, so that each has its own time of adding.
  for (const file of [sample('dst', 'libembroidery_Star.dst'), sample('pes', 'embroidepy_scene-me.pes'), sample('jef', 'inkstitch-pyemb_Hopea.jef')]) {
    await addDesigns(page, [file]);
  }
  const order = async () => (await families(page)).map(([name]) => name);
  const cases = [
    ['name', ['embroidepy_scene-me', 'inkstitch-pyemb_Hopea', 'libembroidery_Star']],
    ['date', ['inkstitch-pyemb_Hopea', 'embroidepy_scene-me', 'libembroidery_Star']],
    ['format', ['libembroidery_Star', 'inkstitch-pyemb_Hopea', 'embroidepy_scene-me']],
    ['size', ['inkstitch-pyemb_Hopea', 'libembroidery_Star', 'embroidepy_scene-me']],
  ];
  for (const [by, expected] of cases) {
    await page.selectOption('#sort', by);
    assert.deepEqual(await order(), expected, by);
  }
  await page.reload();
  await page.locator('#families .family').first().waitFor();
  assert.equal(await page.locator('#sort').inputValue(), 'size');
  assert.deepEqual(await order(), cases[3][1]);
  await page.selectOption('#sort', 'name');
  assert.deepEqual(errors, []);
  await context.close();
});

test('many designs are chosen, removed at once and put back with Undo; one removal is undone too', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst'), sample('exp', 'libembroidery_Star.exp'),
    sample('pes', 'embroidepy_scene-me.pes')]);
  const all = await families(page);
  assert.equal(await page.locator('#selection').isHidden(), true);

  // The family's box chooses all of its files.
  await page.getByRole('checkbox', {name: 'Select the family libembroidery_Star'}).check();
  await page.locator('#selection-count', {hasText: '2 designs selected'}).waitFor();
  await page.getByRole('checkbox', {name: 'Select embroidepy_scene-me.pes'}).check();
  await page.locator('#selection-count', {hasText: '3 designs selected'}).waitFor();
  await page.getByRole('checkbox', {name: 'Select libembroidery_Star.exp'}).uncheck();
  await screenshot(page, 'library-selection');
  assert.equal(await page.getByRole('checkbox', {name: 'Select the family libembroidery_Star'})
    .evaluate((b) => [b.checked, b.indeterminate].join()), 'false,true');

  await page.click('#selection-remove');
  await page.locator('#status', {hasText: 'Removed 2 designs.'}).waitFor();
  assert.deepEqual(await families(page), [['libembroidery_Star', ['libembroidery_Star.exp']]]);
  assert.equal(await page.locator('#selection').isHidden(), true, 'nothing removed stays chosen');
  await page.locator('#status button', {hasText: 'Undo'}).click();
  await page.locator('#status', {hasText: 'Put back 2 designs.'}).waitFor();
  assert.deepEqual(await families(page), all);

  // The designs that came back are whole: their files download.
  const download = page.waitForEvent('download');
  await page.getByRole('button', {name: 'Download embroidepy_scene-me.pes'}).click();
  assert.deepEqual(fs.readFileSync(await (await download).path()), fs.readFileSync(sample('pes', 'embroidepy_scene-me.pes')));

  await page.getByRole('button', {name: 'Remove libembroidery_Star.exp'}).click();
  await page.locator('#status', {hasText: 'Removed libembroidery_Star.exp.'}).waitFor();
  await page.locator('#status button', {hasText: 'Undo'}).click();
  await page.locator('#status', {hasText: 'Put back libembroidery_Star.exp.'}).waitFor();
  assert.deepEqual(await families(page), all);
  assert.deepEqual(errors, []);
  await context.close();
});
