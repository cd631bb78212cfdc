// The library-action script of the adapted page: the desktop host's "backup" and
// "restore" menu actions reach the page's own save and restore controls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {DESKTOP_DOUBLE, addDesigns, openPage, pageSuite, sample} from './lib/harness.mjs';

const NOT_EMPTY = 'This library already contains designs. Transfer is only available into an empty library, so nothing is overwritten.';
const design = sample('dst', 'embroidepy_spiralbox.dst');
const suite = pageSuite({work: 'actions'});

// Opens the adapted page with the window bridge double, counts clicks on the two
// controls and answers every alert, recording its text.
async function desktopPage() {
  const opened = await openPage(suite.chrome, suite.service, {desktop: DESKTOP_DOUBLE});
  const {page} = opened;
  opened.alerts = [];
  page.on('dialog', (d) => { opened.alerts.push(d.message()); d.accept(); });
  await page.evaluate(() => {
    window.__clicks = {save: 0, restore: 0};
    for (const id of ['save', 'restore'])
      document.getElementById(id).addEventListener('click', () => { window.__clicks[id]++; }, true);
  });
  opened.action = (name) => page.evaluate((a) => window.__libraryAction(a), name);
  opened.clicks = () => page.evaluate(() => window.__clicks);
  return opened;
}

// Asks for a version change of the library database: it is blocked while some
// connection other than the page's own (which gives way) is still open.
function versionChangeBlocked(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const probe = indexedDB.open('quiltarium-v2');
    probe.onerror = () => reject(probe.error);
    probe.onsuccess = () => {
      const version = probe.result.version + 1;
      probe.result.close();
      const upgrade = indexedDB.open('quiltarium-v2', version);
      upgrade.onblocked = () => resolve(true);
      upgrade.onerror = () => reject(upgrade.error);
      upgrade.onsuccess = () => { upgrade.result.close(); resolve(false); };
    };
  }));
}

let backupFile;

test('backup clicks save, which downloads the whole library', async () => {
  const {page, context, action, clicks, errors} = await desktopPage();
  await addDesigns(page, [design]);
  const download = page.waitForEvent('download');
  await action('backup');
  const file = await download;
  assert.match(file.suggestedFilename(), /^quiltarium-library-\d{4}-\d{2}-\d{2}\.json$/);
  assert.deepEqual(await clicks(), {save: 1, restore: 0});

  backupFile = path.join(suite.work, file.suggestedFilename());
  await file.saveAs(backupFile);
  const backup = JSON.parse(fs.readFileSync(backupFile, 'utf8'));
  assert.equal(backup.designs.length, 1);
  assert.equal(backup.designs[0].name, path.basename(design));
  assert.deepEqual(Buffer.from(backup.assets[0].data, 'base64'), fs.readFileSync(design));
  assert.deepEqual(errors, []);
  await context.close();
});

test('restore on a library that holds designs alerts and never clicks restore', async () => {
  const {page, context, action, clicks, alerts, errors} = await desktopPage();
  await addDesigns(page, [design]);
  let chooser = false;
  page.on('filechooser', () => { chooser = true; });
  await action('restore');
  assert.deepEqual(alerts, [NOT_EMPTY]);
  assert.deepEqual(await clicks(), {save: 0, restore: 0});
  assert.equal(chooser, false);
  assert.equal(await versionChangeBlocked(page), false, 'the action left the database open');
  assert.equal(await page.locator('#families li').count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('restore on an empty library clicks restore, and the chosen backup fills the library', async () => {
  assert.ok(backupFile, 'needs the backup of the backup test');
  const {page, context, action, clicks, alerts, errors} = await desktopPage();
  assert.equal(await page.locator('#families li').count(), 0);
  const chooser = page.waitForEvent('filechooser');
  await action('restore');
  await (await chooser).setFiles(backupFile);
  await page.locator('#families li', {hasText: path.basename(design)}).waitFor();
  assert.deepEqual(alerts, []);
  assert.deepEqual(await clicks(), {save: 0, restore: 1});

  // The restored design is the same file, byte for byte.
  const download = page.waitForEvent('download');
  await page.locator('#families li button', {hasText: 'Download'}).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), path.basename(design));
  assert.deepEqual(fs.readFileSync(await file.path()), fs.readFileSync(design));
  assert.deepEqual(errors, []);
  await context.close();
});

test('restore after the last design was removed counts the library as empty', async () => {
  const {page, context, action, clicks, alerts} = await desktopPage();
  await addDesigns(page, [design]);
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  await page.locator('#families li button', {hasText: 'Remove'}).click();
  await page.locator('#families li').waitFor({state: 'detached'});
  alerts.length = 0;
  const chooser = page.waitForEvent('filechooser');
  await action('restore');
  await chooser;
  assert.deepEqual(alerts, []);
  assert.deepEqual(await clicks(), {save: 0, restore: 1});
  await context.close();
});

test('actions other than backup and restore are ignored', async () => {
  const {page, context, action, clicks, alerts, errors} = await desktopPage();
  await addDesigns(page, [design]);
  let downloads = 0, choosers = 0;
  page.on('download', () => { downloads++; });
  page.on('filechooser', () => { choosers++; });
  for (const name of ['export', 'Backup', 'RESTORE', 'restore ', '']) {
    await action(name);
  }
  assert.deepEqual(await clicks(), {save: 0, restore: 0});
  assert.deepEqual(alerts, []);
  assert.equal(downloads + choosers, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a library read failure is reported, not swallowed', async () => {
  const {page, context, action, clicks, alerts} = await desktopPage();
  await page.evaluate(() => {
    window.QuiltariumStorage = {...QuiltariumStorage, read: () => Promise.reject(new Error('disk unavailable'))};
  });
  await action('restore');
  assert.deepEqual(alerts, ['Could not prepare library transfer: disk unavailable']);
  assert.deepEqual(await clicks(), {save: 0, restore: 0});
  assert.equal(await versionChangeBlocked(page), false, 'the failed action left the database open');
  await context.close();
});
