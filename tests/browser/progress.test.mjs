// Long work shows a progress bar with counts and disables the controls that
// would conflict: adding 400 design files, backing the library up, restoring it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {openPage, pageSuite, sample} from './lib/harness.mjs';

const suite = pageSuite({work: 'progress'});

// `count` different DST files: the sample with its label numbered.
function designs(count) {
  const original = fs.readFileSync(sample('dst', 'libembroidery_Star.dst'));
  const files = [];
  for (let i = 0; i < count; i++) {
    const bytes = Buffer.from(original);
    bytes.write(`LA:star${String(i).padStart(4, '0')}`.padEnd(19, ' '), 0, 'latin1');
    const file = path.join(suite.work, `star${String(i).padStart(4, '0')}.dst`);
    fs.writeFileSync(file, bytes);
    files.push(file);
  }
  return files;
}

// Records every count the progress bar shows, with the state of the library
// controls at that moment.
const watchProgress = (page) => page.evaluate(() => {
  window.__progress = [];
  const text = document.querySelector('#progress .progress-text');
  new MutationObserver(() => {
    window.__progress.push({
      text: text.textContent,
      shown: !document.getElementById('progress').classList.contains('hidden'),
      disabled: ['add', 'save', 'restore'].map((id) => document.getElementById(id).disabled),
    });
  }).observe(text, {childList: true, characterData: true, subtree: true});
});
const seen = (page) => page.evaluate(() => window.__progress);

function assertProgress(records, total) {
  const between = records.filter((r) => {
    const m = /^(\d+) of (\d+)$/.exec(r.text);
    return m && Number(m[2]) === total && Number(m[1]) > 0 && Number(m[1]) < total;
  });
  assert.ok(between.length > 0, `counts between 0 and ${total} were shown: ${JSON.stringify(records.slice(0, 5))}`);
  for (const r of between) {
    assert.equal(r.shown, true);
    assert.deepEqual(r.disabled, [true, true, true], 'add, back up and restore are disabled meanwhile');
  }
}

test('adding 400 files, backing up and restoring show progress with counts', async () => {
  const files = designs(400);
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await watchProgress(page);
  await page.setInputFiles('#add-files', files);
  await page.locator('#status', {hasText: '400 designs added.'}).waitFor({timeout: 60000});
  assertProgress(await seen(page), 400);
  assert.equal(await page.locator('#progress').isHidden(), true);
  assert.deepEqual(await page.evaluate(() => ['add', 'save', 'restore'].map((id) => document.getElementById(id).disabled)),
    [false, false, false]);
  assert.equal(await page.locator('#families li').count(), 400);

  await watchProgress(page);
  const download = page.waitForEvent('download');
  await page.click('#save');
  const backup = path.join(suite.work, 'backup.json');
  await (await download).saveAs(backup);
  assertProgress(await seen(page), 400);

  const fresh = await openPage(suite.chrome, suite.service);
  await watchProgress(fresh.page);
  const chooser = fresh.page.waitForEvent('filechooser');
  await fresh.page.click('#restore');
  await (await chooser).setFiles(backup);
  await fresh.page.locator('#status', {hasText: 'Restored 400 designs.'}).waitFor({timeout: 60000});
  assertProgress(await seen(fresh.page), 400);
  assert.equal(await fresh.page.locator('#families li .picture img').count(), 400);
  assert.deepEqual(errors, []);
  assert.deepEqual(fresh.errors, []);
  await fresh.context.close();
  await context.close();
});
