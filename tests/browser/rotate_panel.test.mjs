// The rotate panel against the real service: the transformed design joins the
// library beside its original under a name that tells the transform, with pictures
// before and after and a download; refusals and silence are explained.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {addDesigns, openPage, pageSuite, post, sample, startService} from './lib/harness.mjs';

const suite = pageSuite({work: 'rotate'});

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
  const file = path.join(suite.work, name);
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

const families = (page) => page.locator('#families .family').evaluateAll((cards) =>
  cards.map((c) => [c.querySelector('h3').textContent, [...c.querySelectorAll('li .name')].map((n) => n.textContent)]));

// Whether a canvas holds ink: pixels that are neither white nor transparent.
const inked = (canvas) => canvas.evaluate((c) => {
  const {data} = c.getContext('2d').getImageData(0, 0, c.width, c.height);
  let ink = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && (data[i] < 240 || data[i + 1] < 240 || data[i + 2] < 240)) ink++;
  return ink;
});

test('a quarter turn with mirror joins the library under its new name and downloads from the panel', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const input = sample('dst', 'embroidepy_spiralbox.dst');
  let downloads = 0;
  page.on('download', () => { downloads++; });
  const requests = await rotate(page, {file: input, turns: 1, mirror: true});
  await page.locator('dialog[open] [role=alert]', {hasText: 'Your original file is unchanged'}).waitFor();
  assert.equal(await page.locator('dialog[open] [role=alert]').textContent(),
    'Done: embroidepy_spiralbox-r90m.dst was added to your library beside embroidepy_spiralbox.dst. Your original file is unchanged.');
  assert.equal(downloads, 0, 'nothing is downloaded unasked');

  const original = fs.readFileSync(input);
  assert.deepEqual(requests, [{data: original.toString('base64'), format: 'dst', turns: 1, mirrorX: true}]);
  // Pictures before and after.
  const pictures = page.locator('dialog[open] .before-after canvas');
  assert.equal(await pictures.count(), 2);
  for (const canvas of await pictures.all()) assert.ok(await inked(canvas) > 20);
  assert.deepEqual(await pictures.evaluateAll((c) => c.map((x) => x.getAttribute('aria-label'))),
    ['Stitches of embroidepy_spiralbox.dst', 'Stitches of embroidepy_spiralbox-r90m.dst']);

  // The download is exactly the file the service answers for the same request.
  const download = page.waitForEvent('download');
  await page.locator('dialog[open]').getByRole('button', {name: 'Download embroidepy_spiralbox-r90m.dst'}).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'embroidepy_spiralbox-r90m.dst');
  const direct = await post(suite.service, '/rotate', requests[0]);
  assert.equal(direct.status, 200);
  const downloaded = fs.readFileSync(await file.path());
  assert.deepEqual(downloaded, Buffer.from(direct.body.data, 'base64'));
  assert.equal(crypto.createHash('sha256').update(downloaded).digest('hex'), direct.body.sha256);
  assert.notDeepEqual(downloaded, original);

  await page.keyboard.press('Escape');
  assert.deepEqual(await families(page), [['embroidepy_spiralbox-r90m', ['embroidepy_spiralbox-r90m.dst']]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a design from the library is rotated into its family beside the original', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const input = sample('dst', 'libembroidery_Star.dst');
  await addDesigns(page, [input]);
  await page.getByRole('button', {name: 'Rotate or mirror libembroidery_Star.dst'}).click();
  await page.locator('dialog[open] .before-after canvas').waitFor();
  await page.check('dialog[open] input[name=turns][value="2"]');
  await page.click('dialog[open] button[type=submit]');
  await page.locator('dialog[open] [role=alert]', {hasText: 'Done:'}).waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(await families(page), [['libembroidery_Star', ['libembroidery_Star.dst', 'libembroidery_Star-r180.dst']]]);

  const direct = await post(suite.service, '/rotate',
    {data: fs.readFileSync(input).toString('base64'), format: 'dst', turns: 2, mirrorX: false});
  const rotated = page.waitForEvent('download');
  await page.locator('#families').getByRole('button', {name: 'Download libembroidery_Star-r180.dst'}).click();
  assert.deepEqual(fs.readFileSync(await (await rotated).path()), Buffer.from(direct.body.data, 'base64'));
  // The library keeps the original.
  const again = page.waitForEvent('download');
  await page.locator('#families').getByRole('button', {name: 'Download libembroidery_Star.dst'}).click();
  assert.deepEqual(fs.readFileSync(await (await again).path()), fs.readFileSync(input));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a PES file whose thread colours cannot be read says so before anything is sent', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  let sent = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/rotate') sent++; });
  await page.click('#rotate');
  await page.setInputFiles('dialog[open] input[type=file]', sample('pes', 'tsembroidery_flowers.pes'));
  await page.locator('dialog[open] .message.error', {hasText: 'thread colours'}).waitFor();
  assert.match(await page.locator('dialog[open] .message.error').textContent(), /version 11\.0/);
  assert.equal(await page.locator('dialog[open] button[type=submit]').isDisabled(), true);
  // The service agrees: it refuses the file for its colours.
  const direct = await post(suite.service, '/rotate', {data: fs.readFileSync(sample('pes', 'tsembroidery_flowers.pes')).toString('base64'),
    format: 'pes', turns: 1, mirrorX: false});
  assert.equal(direct.status, 400);
  assert.match(direct.body.error, /thread colors/);
  assert.equal(sent, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('when /rotate answers nothing, the page tells an unreadable file from a service that is gone', async () => {
  const {page, context} = await openPage(suite.chrome, suite.service);
  // The service drops the connection of this one request.
  await page.route('**/rotate', (route) => route.abort('connectionreset'));
  await rotate(page, {file: sample('dst', 'libembroidery_Star.dst'), turns: 1});
  await page.locator('dialog[open] .message.error').filter({hasText: /\S/}).waitFor();
  assert.equal(await page.locator('dialog[open] .message.error').textContent(),
    'The service could not read this file as DST. Original retained.');
  await page.unroute('**/rotate');
  await context.close();

  const own = await startService();
  const {page: lonely, context: other} = await openPage(suite.chrome, own);
  assert.equal(await own.stop(), 0);
  await rotate(lonely, {file: sample('dst', 'libembroidery_Star.dst'), turns: 1});
  await lonely.locator('dialog[open] .message.error').filter({hasText: /\S/}).waitFor();
  assert.equal(await lonely.locator('dialog[open] .message.error').textContent(),
    'The Quiltarium service cannot be reached. Make sure Quiltarium is running, then try again. Original retained.');
  await other.close();
});

test('a refusal shows the service message and downloads nothing', async () => {
  const far = dst([...Array(170).fill(JUMP_RIGHT_121), STITCH_HERE]);
  const cases = [
    {name: 'empty.dst', bytes: Buffer.alloc(0), turns: 1, message: 'Invalid file size'},
    {name: 'far.dst', bytes: far, turns: 3, message: 'Coordinates exceed supported range'},
    {name: 'outline.svg', bytes: Buffer.from('<svg/>'), turns: 2, message: 'Transformed export is not yet supported for SVG'},
  ];
  for (const c of cases) {
    const {page, context, errors} = await openPage(suite.chrome, suite.service);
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
  const {page, context} = await openPage(suite.chrome, suite.service);
  await page.click('#rotate');
  const submit = page.locator('dialog[open] button[type=submit]');
  assert.equal(await submit.isDisabled(), true, 'no file yet');
  await page.setInputFiles('dialog[open] input[type=file]', sample('dst', 'embroidepy_spiralbox.dst'));
  // The file is read before the button is enabled.
  await page.locator('dialog[open] button[type=submit]:not([disabled])').waitFor();
  assert.equal(await submit.isDisabled(), false);
  await page.check('dialog[open] input[name=turns][value="0"]');
  assert.equal(await submit.isDisabled(), true, 'no turn and no mirror');
  await page.check('dialog[open] input[name=mirror]');
  assert.equal(await submit.isDisabled(), false, 'mirror only');
  await context.close();
});

test('a rotated design turned again is named from its original: two quarter turns are -r180', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const input = sample('dst', 'libembroidery_Star.dst');
  await addDesigns(page, [input]);
  // [design to turn, quarter turns, mirror, the result's name]
  const steps = [
    ['libembroidery_Star.dst', 1, false, 'libembroidery_Star-r90.dst'],
    ['libembroidery_Star-r90.dst', 1, false, 'libembroidery_Star-r180.dst'],
    ['libembroidery_Star-r90.dst', 0, true, 'libembroidery_Star-r90m.dst'],
    // A mirrored design turned clockwise is the original turned the other way, mirrored.
    ['libembroidery_Star-r90m.dst', 1, false, 'libembroidery_Star-m.dst'],
    ['libembroidery_Star-m.dst', 2, false, 'libembroidery_Star-r180m.dst'],
    ['libembroidery_Star-r180m.dst', 1, true, 'libembroidery_Star-r90.dst'],
  ];
  for (const [from, turns, mirror, name] of steps) {
    await page.getByRole('button', {name: `Rotate or mirror ${from}`}).first().click();
    await page.locator('dialog[open] .before-after canvas').waitFor();
    await page.check(`dialog[open] input[name=turns][value="${turns}"]`);
    if (mirror) await page.check('dialog[open] input[name=mirror]');
    await page.click('dialog[open] button[type=submit]');
    await page.locator('dialog[open] [role=alert]', {hasText: 'Done:'}).waitFor();
    assert.match(await page.locator('dialog[open] [role=alert]').textContent(), new RegExp(`^Done: ${name.replace(/\./g, '\\.')} `), `${from} ${turns} ${mirror}`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(await families(page), [['libembroidery_Star', ['libembroidery_Star.dst', 'libembroidery_Star-m.dst',
    'libembroidery_Star-r90.dst', 'libembroidery_Star-r90m.dst', 'libembroidery_Star-r180.dst', 'libembroidery_Star-r180m.dst']]]);

  // Two quarter turns give the same file as one half turn of the original.
  const direct = await post(suite.service, '/rotate', {data: fs.readFileSync(input).toString('base64'), format: 'dst', turns: 2, mirrorX: false});
  const download = page.waitForEvent('download');
  await page.getByRole('button', {name: 'Download libembroidery_Star-r180.dst'}).click();
  assert.deepEqual(fs.readFileSync(await (await download).path()), Buffer.from(direct.body.data, 'base64'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the designs chosen in the library are rotated together, each beside its original', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  await addDesigns(page, [sample('dst', 'libembroidery_Star.dst'), sample('jef', 'inkstitch-pyemb_Hopea.jef')]);
  await page.getByRole('checkbox', {name: 'Select libembroidery_Star.dst'}).check();
  await page.getByRole('checkbox', {name: 'Select inkstitch-pyemb_Hopea.jef'}).check();
  await page.click('#selection-rotate');
  await page.locator('#panel-title', {hasText: 'Rotate or mirror 2 designs'}).waitFor();
  await page.check('dialog[open] input[name=turns][value="3"]');
  await page.click('dialog[open] button[type=submit]');
  await page.locator('dialog[open] [role=alert]', {hasText: '2 designs were added beside their originals.'}).waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(await families(page), [
    ['inkstitch-pyemb_Hopea', ['inkstitch-pyemb_Hopea.jef', 'inkstitch-pyemb_Hopea-r270.jef']],
    ['libembroidery_Star', ['libembroidery_Star.dst', 'libembroidery_Star-r270.dst']],
  ]);
  assert.deepEqual(errors, []);
  await context.close();
});
