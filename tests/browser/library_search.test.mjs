// The library's search and its ways to choose and add many designs, against the
// real service: every word of a query must match the name, format or label of a
// design; "Select all shown" is in sight before anything is ticked and chooses
// what the search shows; a folder is added with its sub-folders, keeping only
// the five design formats.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {addDesigns, libraryRecords, openPage, pageSuite, sample, screenshot, tempDir} from './lib/harness.mjs';

const suite = pageSuite();

const fingerprint = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

const shownNames = (page) => page.locator('#families li .name').allTextContents();

test('a search matches every word against names, formats and labels; "Select all shown" chooses what it shows', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const files = [sample('pes', 'inkstitch-pyemb_Hopea.pes'), sample('dst', 'inkstitch-pyemb_Hopea.dst'),
    sample('pes', 'libembroidery_Star.pes'), sample('exp', 'embroidepy_scene-me.exp')];
  await addDesigns(page, files);
  // A label kept on the star, as a run keeps it.
  await page.evaluate(async (id) => {
    const db = await window.QuiltariumStorage.open();
    try { await window.QuiltariumStorage.label(db, new Map([[id, {saved: {tags: ['Sea', 'Blue']}, source: 'run'}]])); }
    finally { db.close(); }
  }, fingerprint(files[2]));
  await page.reload();
  await page.locator('#families li .label-chip').waitFor();

  // Nothing is ticked, and the way to choose everything shown is there already.
  assert.equal(await page.locator('#selection-all').isVisible(), true);
  assert.equal(await page.locator('#selection-all').isEnabled(), true);

  const cases = [
    ['hopea pes', ['inkstitch-pyemb_Hopea.pes']],
    ['PES  hopea', ['inkstitch-pyemb_Hopea.pes']],
    ['hopea', ['inkstitch-pyemb_Hopea.dst', 'inkstitch-pyemb_Hopea.pes']],
    ['exp', ['embroidepy_scene-me.exp']],
    ['blue star', ['libembroidery_Star.pes']],
    ['sea pes', ['libembroidery_Star.pes']],
    ['sea dst', []],
    ['hopea star', []],
  ];
  for (const [query, expected] of cases) {
    await page.fill('#search', query);
    assert.deepEqual((await shownNames(page)).sort(), expected, query);
  }
  assert.equal(await page.locator('#selection-all').isDisabled(), true, 'nothing shown, nothing to choose');

  await page.fill('#search', 'pes');
  await page.click('#selection-all');
  await page.locator('#selection-count', {hasText: '2 designs selected'}).waitFor();
  await screenshot(page, 'library-search-select-all-shown');
  await page.fill('#search', '');
  const ticked = await page.locator('#families li.chosen .name').allTextContents();
  assert.deepEqual(ticked.sort(), ['inkstitch-pyemb_Hopea.pes', 'libembroidery_Star.pes']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a folder is added with its sub-folders, and only design files are read', async () => {
  const folder = tempDir('folder');
  try {
    const inner = path.join(folder, 'flowers', 'spring');
    fs.mkdirSync(inner, {recursive: true});
    const put = (from, dir) => fs.copyFileSync(from, path.join(dir, path.basename(from)));
    put(sample('dst', 'libembroidery_Star.dst'), folder);
    put(sample('pec', 'inkstitch-pyemb_Hopea.pec'), path.join(folder, 'flowers'));
    put(sample('pes', 'tsembroidery_flowers.pes'), inner);
    put(sample('jef', 'libembroidery_Star.jef'), inner);
    fs.writeFileSync(path.join(inner, 'notes.txt'), 'thread colours for the spring set');
    fs.writeFileSync(path.join(folder, 'cover.png'), 'not a design');

    const {page, context, errors} = await openPage(suite.chrome, suite.service);
    assert.equal(await page.locator('#add-folder').isVisible(), true);
    await page.setInputFiles('#add-folder-files', folder);
    await page.locator('#status', {hasText: '4 designs added.'}).waitFor();
    assert.match(await page.textContent('#status'),
      /2 other files of the folder are not DST, EXP, JEF, PEC and PES designs and were left out\./);
    await screenshot(page, 'library-folder-added');
    assert.deepEqual((await libraryRecords(page)).map((d) => d.name).sort(),
      ['inkstitch-pyemb_Hopea.pec', 'libembroidery_Star.dst', 'libembroidery_Star.jef', 'tsembroidery_flowers.pes']);
    // The star's two files, one at the top and one two folders down, are one family.
    assert.equal(await page.locator('#families .family[data-family="libembroidery_star"] li').count(), 2);

    // A folder without designs adds nothing and says why.
    const empty = path.join(folder, 'empty');
    fs.mkdirSync(empty);
    fs.writeFileSync(path.join(empty, 'readme.txt'), 'nothing here');
    await page.setInputFiles('#add-folder-files', empty);
    await page.locator('#status', {hasText: 'The folder holds no DST, EXP, JEF, PEC and PES designs.'}).waitFor();
    assert.equal((await libraryRecords(page)).length, 4);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    fs.rmSync(folder, {recursive: true, force: true});
  }
});

test('a folder dropped on the library is added with its sub-folders', async () => {
  const folder = tempDir('dropped');
  try {
    fs.mkdirSync(path.join(folder, 'set', 'deeper'), {recursive: true});
    fs.copyFileSync(sample('exp', 'embroidepy_scene-me.exp'), path.join(folder, 'set', 'embroidepy_scene-me.exp'));
    fs.copyFileSync(sample('pes', 'embroidepy_scene-me.pes'), path.join(folder, 'set', 'deeper', 'embroidepy_scene-me.pes'));
    fs.writeFileSync(path.join(folder, 'set', 'deeper', 'thumbs.db'), 'not a design');

    const {page, context, errors} = await openPage(suite.chrome, suite.service);
    // A real drag of the folder from the file manager, as Chromium receives it.
    const cdp = await context.newCDPSession(page);
    const data = {items: [], files: [path.join(folder, 'set')], dragOperationsMask: 1};
    for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', {type, x: 400, y: 400, data});
    await page.locator('#status', {hasText: '2 designs added.'}).waitFor();
    assert.match(await page.textContent('#status'), /1 other file of the folder is not DST, EXP, JEF, PEC and PES design and was left out\./);
    assert.deepEqual((await libraryRecords(page)).map((d) => d.name).sort(), ['embroidepy_scene-me.exp', 'embroidepy_scene-me.pes']);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    fs.rmSync(folder, {recursive: true, force: true});
  }
});
