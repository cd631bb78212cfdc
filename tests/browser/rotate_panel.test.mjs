// The rotate panel against the real service: the transformed design arrives as a
// download under the original name, and a refusal shows the service's message.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {addDesigns, launchBrowser, openPage, post, sample, startService, tempDir} from './lib/harness.mjs';

let service, chrome, work;

before(async () => {
  service = await startService();
  chrome = await launchBrowser();
  work = tempDir('rotate');
});

after(async () => {
  await chrome?.close();
  if (service) assert.equal(await service.stop(), 0);
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

// A DST file: the 512-byte header, the given 3-byte records and the end record.
function dst(records) {
  const field = (text, width) => text.padEnd(width - 1, ' ') + '\r';
  let header = field('LA:test', 20) + field(`ST:${String(records.length + 1).padStart(7)}`, 11) + field('CO:  0', 7) +
    field('+X:    0', 9) + field('-X:    0', 9) + field('+Y:    0', 9) + field('-Y:    0', 9) +
    field('AX:+    0', 10) + field('AY:+    0', 10) + field('MX:+    0', 10) + field('MY:+    0', 10) + field('PD:******', 10);
  header = Buffer.concat([Buffer.from(header, 'ascii'), Buffer.from([0x1a])]);
  const padded = Buffer.concat([header, Buffer.alloc(512 - header.length, 0x20)]);
  return Buffer.concat([padded, Buffer.from(records.flat()), Buffer.from([0x00, 0x00, 0xf3])]);
}
const JUMP_RIGHT_121 = [0x05, 0x05, 0x87];
const STITCH_HERE = [0x00, 0x00, 0x03];

function write(name, bytes) {
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// Fills in the rotate panel and submits it.
async function rotate(page, {file, turns, mirror}) {
  await page.click('#rotate');
  if (file) await page.setInputFiles('dialog[open] input[type=file]', file);
  await page.check(`dialog[open] input[name=turns][value="${turns}"]`);
  if (mirror) await page.check('dialog[open] input[name=mirror]');
  const requests = [];
  page.on('request', function record(r) {
    if (new URL(r.url()).pathname === '/rotate') { requests.push(r.postDataJSON()); page.off('request', record); }
  });
  await page.click('dialog[open] button[type=submit]');
  return requests;
}

test('a quarter turn with mirror downloads the service result under the original name', async () => {
  const {page, context, errors} = await openPage(chrome, service);
  const input = sample('dst', 'embroidepy_spiralbox.dst');
  const download = page.waitForEvent('download');
  const requests = await rotate(page, {file: input, turns: 1, mirror: true});
  const file = await download;
  assert.equal(file.suggestedFilename(), 'embroidepy_spiralbox.dst');

  const original = fs.readFileSync(input);
  assert.deepEqual(requests, [{data: original.toString('base64'), format: 'dst', turns: 1, mirrorX: true}]);
  // The download is exactly the file the service answers for the same request.
  const direct = await post(service, '/rotate', requests[0]);
  assert.equal(direct.status, 200);
  const downloaded = fs.readFileSync(await file.path());
  assert.deepEqual(downloaded, Buffer.from(direct.body.data, 'base64'));
  assert.equal(crypto.createHash('sha256').update(downloaded).digest('hex'), direct.body.sha256);
  assert.notDeepEqual(downloaded, original);
  await page.locator('dialog[open] [role=alert]', {hasText: 'Your original file is unchanged'}).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('a design from the library is rotated without changing the library', async () => {
  const {page, context, errors} = await openPage(chrome, service);
  const input = sample('dst', 'libembroidery_Star.dst');
  await addDesigns(page, [input]);
  await page.locator('#families li button', {hasText: 'Rotate…'}).click();
  await page.check('dialog[open] input[name=turns][value="2"]');
  const download = page.waitForEvent('download');
  await page.click('dialog[open] button[type=submit]');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'libembroidery_Star.dst');
  const direct = await post(service, '/rotate',
    {data: fs.readFileSync(input).toString('base64'), format: 'dst', turns: 2, mirrorX: false});
  assert.deepEqual(fs.readFileSync(await file.path()), Buffer.from(direct.body.data, 'base64'));

  // The library keeps the original.
  await page.keyboard.press('Escape');
  const again = page.waitForEvent('download');
  await page.locator('#families li button', {hasText: 'Download'}).click();
  assert.deepEqual(fs.readFileSync(await (await again).path()), fs.readFileSync(input));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refusal shows the service message and downloads nothing', async () => {
  const far = dst([...Array(170).fill(JUMP_RIGHT_121), STITCH_HERE]);
  const cases = [
    {name: 'empty.dst', bytes: Buffer.alloc(0), turns: 1, message: 'Invalid file size'},
    {name: 'far.dst', bytes: far, turns: 3, message: 'Coordinates exceed supported range'},
    {name: 'outline.svg', bytes: Buffer.from('<svg/>'), turns: 2, message: 'Transformed export is not yet supported for SVG'},
  ];
  for (const c of cases) {
    const {page, context, errors} = await openPage(chrome, service);
    let downloads = 0;
    page.on('download', () => { downloads++; });
    await rotate(page, {file: write(c.name, c.bytes), turns: c.turns});
    await page.locator('dialog[open] .message.error').filter({hasText: /\S/}).waitFor();
    assert.equal(await page.locator('dialog[open] .message.error').textContent(), c.message, c.name);
    assert.equal(downloads, 0, c.name);
    assert.deepEqual(errors, [], c.name);
    await context.close();
  }
});

test('nothing is sent until a turn or the mirror is chosen', async () => {
  const {page, context} = await openPage(chrome, service);
  await page.click('#rotate');
  const submit = page.locator('dialog[open] button[type=submit]');
  assert.equal(await submit.isDisabled(), true, 'no file yet');
  await page.setInputFiles('dialog[open] input[type=file]', sample('dst', 'embroidepy_spiralbox.dst'));
  assert.equal(await submit.isDisabled(), false);
  await page.check('dialog[open] input[name=turns][value="0"]');
  assert.equal(await submit.isDisabled(), true, 'no turn and no mirror');
  await page.check('dialog[open] input[name=mirror]');
  assert.equal(await submit.isDisabled(), false, 'mirror only');
  await context.close();
});
