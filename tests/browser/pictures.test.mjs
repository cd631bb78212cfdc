// Pictures and figures of designs: the page's drawings (the service's reader)
// give the figures of our C++ reader for every sample file, the library shows a picture with size and counts
// for each format and keeps it with the design, and a file that is not a design
// of its extension is not added.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {addDesigns, buildDir, openPage, pageSuite, sample, samplesDir, screenshot} from './lib/harness.mjs';

const suite = pageSuite({work: 'pictures'});

const FORMATS = ['dst', 'exp', 'jef', 'pec', 'pes'];
const allSamples = () => FORMATS.flatMap((format) =>
  fs.readdirSync(path.join(samplesDir, format)).sort().map((name) => path.join(samplesDir, format, name)));

test('the page draws every sample file with the stitch and colour counts and extents of the C++ reader', async () => {
  const files = allSamples();
  const expected = JSON.parse(execFileSync(path.join(buildDir(), 'embroidery-figures'), files, {encoding: 'utf8'}));
  assert.equal(expected.length, files.length);
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const cases = files.map((file, i) => ({file: path.basename(file), format: expected[i].format,
    bytes: fs.readFileSync(file).toString('base64')}));
  const actual = await page.evaluate((cases) => Promise.all(cases.map(async ({file, format, bytes}) => {
    const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
    try {
      const {stitches, colors, minX, minY, maxX, maxY} = (await window.QuiltariumDesigns.read(format, data)).figures;
      return {file, format, stitches, colors, minX, minY, maxX, maxY};
    } catch (error) {
      return {file, format, error: error.message};
    }
  })), cases);
  for (let i = 0; i < files.length; i++) {
    assert.equal(expected[i].error, undefined, `the C++ reader refuses ${expected[i].file}: ${expected[i].error}`);
    assert.deepEqual(actual[i], expected[i], expected[i].file);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// Designs present among the samples in several formats, saved by the same
// maker from one design. (The other samples that share a name hold different
// stitches: embroidepy_random3-me.pec has 11 stitches where the .jef has 30, and
// embroidepy_random1-premier-v10.pes one colour block where the v6 file has ten.)
const SAME_DESIGN = {
  'inkstitch-pyemb_Hopea': ['dst/', 'exp/', 'jef/', 'pec/', 'pes/'].map((f) => f + 'inkstitch-pyemb_Hopea.' + f.slice(0, 3)),
  'libembroidery_Star': ['dst', 'exp', 'jef', 'pes'].map((f) => `${f}/libembroidery_Star.${f}`),
  'libembroidery_geometric_objects': ['dst', 'exp', 'jef', 'pec', 'pes'].map((f) => `${f}/libembroidery_geometric_objects.${f}`),
  'embroidepy_spiralbox': ['dst/embroidepy_spiralbox.dst', 'exp/embroidepy_spiralbox.exp'],
  'embroidepy_scene-me': ['exp/embroidepy_scene-me.exp', 'pes/embroidepy_scene-me.pes'],
  'embroidepy_scene-premier': ['dst/embroidepy_scene-premier.dst', 'jef/embroidepy_scene-premier.jef'],
  'embroidepy_random2-ew': ['dst/embroidepy_random2-ew.dst', 'jef/embroidepy_random2-ew.jef'],
  'embroidepy_random2': ['pec/embroidepy_random2.pec', 'pes/embroidepy_random2.pes'],
};
const PICTURE = 128;

// The share of the ink pixels of one picture that have ink of the other within
// one pixel.
function covered(a, b) {
  let ink = 0, near = 0;
  for (let y = 0; y < PICTURE; y++) {
    for (let x = 0; x < PICTURE; x++) {
      if (!a[y * PICTURE + x]) continue;
      ink++;
      let found = false;
      for (let dy = -1; dy <= 1 && !found; dy++) {
        for (let dx = -1; dx <= 1 && !found; dx++) {
          const yy = y + dy, xx = x + dx;
          found = yy >= 0 && yy < PICTURE && xx >= 0 && xx < PICTURE && b[yy * PICTURE + xx] === 1;
        }
      }
      if (found) near++;
    }
  }
  return ink ? near / ink : 0;
}

test('the pictures of one design agree across its formats: stitch counts, size and the drawn lines', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const cases = Object.entries(SAME_DESIGN).flatMap(([design, files]) => files.map((file) => ({design, file,
    format: path.extname(file).slice(1), bytes: fs.readFileSync(path.join(samplesDir, file)).toString('base64')})));
  // Each file drawn by the page as the library draws it, once in its colours
  // for a person to look at and once in black to compare the lines.
  const drawn = await page.evaluate(async ({cases, size}) => {
    const sheet = document.createElement('div');
    sheet.id = 'sample-sheet';
    sheet.style.cssText = 'display:grid;grid-template-columns:repeat(5, 150px);gap:6px;padding:8px;background:#fff';
    document.body.prepend(sheet);
    const results = [];
    for (const {design, file, format, bytes} of cases) {
      const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
      const decoded = await window.QuiltariumDesigns.read(format, data);
      const shown = window.QuiltariumPictures.draw(decoded, document.createElement('canvas'), {size});
      const figure = document.createElement('figure');
      figure.style.margin = '0';
      const caption = document.createElement('figcaption');
      caption.style.cssText = 'font:10px sans-serif;overflow-wrap:anywhere';
      caption.textContent = file;
      figure.append(shown, caption);
      sheet.append(figure);
      const black = window.QuiltariumPictures.draw({...decoded, blockColors: decoded.blockColors.map(() => 0)},
        document.createElement('canvas'), {size});
      const {data: pixels} = black.getContext('2d').getImageData(0, 0, size, size);
      const ink = [];
      for (let i = 0; i < pixels.length; i += 4) ink.push(pixels[i] < 160 ? 1 : 0);
      results.push({design, file, figures: decoded.figures, ink});
    }
    return results;
  }, {cases, size: PICTURE});
  await screenshot(page.locator('#sample-sheet'), 'pictures-across-formats');

  for (const [design, files] of Object.entries(SAME_DESIGN)) {
    const all = drawn.filter((d) => d.design === design);
    assert.equal(all.length, files.length);
    const [first, ...others] = all;
    for (const other of others) {
      const what = `${other.file} against ${first.file}`;
      const a = first.figures, b = other.figures;
      assert.ok(Math.abs(a.stitches - b.stitches) <= Math.max(2, a.stitches * 0.01), `${what}: ${b.stitches} stitches, ${a.stitches}`);
      assert.equal(a.colors, b.colors, `${what}: colours`);
      assert.ok(Math.abs(a.width - b.width) <= 1 && Math.abs(a.height - b.height) <= 1,
        `${what}: ${b.width} × ${b.height}, ${a.width} × ${a.height}`);
      // The lines: nearly every inked pixel of each picture has ink of the other
      // beside it (scattered dots where the other draws lines fail both ways).
      const there = covered(other.ink, first.ink), back = covered(first.ink, other.ink);
      assert.ok(there >= 0.97 && back >= 0.97, `${what}: ${(there * 100).toFixed(1)}% and ${(back * 100).toFixed(1)}% of the ink agrees`);
    }
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// Whether a canvas-drawn picture (an <img> or <canvas>) holds ink: pixels that
// are neither white nor transparent.
const inked = (locator) => locator.evaluate(async (node) => {
  if (node instanceof HTMLImageElement) await node.decode();
  const canvas = document.createElement('canvas');
  canvas.width = node.naturalWidth ?? node.width;
  canvas.height = node.naturalHeight ?? node.height;
  const g = canvas.getContext('2d');
  g.drawImage(node, 0, 0);
  const {data} = g.getImageData(0, 0, canvas.width, canvas.height);
  let ink = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i + 3] > 0 && (data[i] < 240 || data[i + 1] < 240 || data[i + 2] < 240)) ink++;
  return ink;
});

test('each format shows a picture with its size and counts, kept with the design and shown larger in the details', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const files = [sample('dst', 'libembroidery_Star.dst'), sample('exp', 'embroidepy_scene-me.exp'),
    sample('jef', 'embroidepy_spiralbox-janome.jef'), sample('pec', 'inkstitch-pyemb_Hopea.pec'),
    sample('pes', 'tsembroidery_flowers.pes')];
  const figures = JSON.parse(execFileSync(path.join(buildDir(), 'embroidery-figures'), files, {encoding: 'utf8'}));
  await addDesigns(page, files);
  await page.locator('#status', {hasText: '5 designs added.'}).waitFor();

  for (const f of figures) {
    const row = page.locator('#families li', {has: page.locator('.name', {hasText: f.file})});
    const picture = row.locator('.picture img');
    assert.ok(await inked(picture) > 50, `${f.file}: the picture shows stitches`);
    const mm = (units) => (units / 10).toFixed(1);
    assert.equal(await row.locator('.size').textContent(), `${mm(f.maxX - f.minX)} × ${mm(f.maxY - f.minY)} mm`, f.file);
    const counts = await row.locator('.figures').textContent();
    assert.match(counts, new RegExp(`^${f.stitches.toLocaleString('en')} stitch(es)? · ${f.colors} colours? · `), f.file);
  }

  // Pictures are stored with the designs, not made again at every load.
  await page.reload();
  await page.locator('#families li .picture img').first().waitFor();
  const stored = await page.evaluate(async () => {
    const db = await window.QuiltariumStorage.open();
    const saved = await window.QuiltariumStorage.read(db, {lazy: true});
    db.close();
    return saved.designs.map((d) => typeof d.picture === 'string' && /^data:image\/(webp|png);base64,/.test(d.picture));
  });
  assert.deepEqual(stored, [true, true, true, true, true]);

  // The details view draws the design larger.
  await page.getByRole('button', {name: 'Details of libembroidery_Star.dst'}).first().click();
  await page.locator('#panel-title', {hasText: 'libembroidery_Star.dst'}).waitFor();
  const large = page.locator('dialog[open] canvas.design-picture');
  await large.waitFor();
  assert.ok(await large.evaluate((c) => c.width) >= 400);
  assert.ok(await inked(large) > 500);
  assert.match(await page.locator('dialog[open] .facts').innerText(), /Stitches\s+2,550/);

  // The picture for others (labeling sends it as the design's image).
  const url = await page.evaluate(async () => {
    const db = await window.QuiltariumStorage.open();
    const saved = await window.QuiltariumStorage.read(db, {lazy: true});
    db.close();
    return window.QuiltariumPictures.pictureDataUrl(saved.designs[0]);
  });
  assert.match(url, /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/);
  const larger = await page.evaluate(async () => {
    const db = await window.QuiltariumStorage.open();
    const saved = await window.QuiltariumStorage.read(db, {lazy: true});
    db.close();
    const image = new Image();
    image.src = await window.QuiltariumPictures.pictureDataUrl(saved.designs[0], {size: 300});
    await image.decode();
    return [image.naturalWidth, image.naturalHeight];
  });
  assert.deepEqual(larger, [300, 300]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a file that is not a design of its extension is not added, and the message says which and why', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5d1a9a70000000049454e44ae426082', 'hex');
  const write = (name, bytes) => { const f = path.join(suite.work, name); fs.writeFileSync(f, bytes); return f; };
  const cases = [
    [write('photo.dst', png), 'photo.dst: cannot be read as DST: it is a PNG image.'],
    [write('notes.exp', 'Remember to buy thread.\n'), 'notes.exp: cannot be read as EXP: it is a text file, not EXP stitch records.'],
    // The reader's own reasons.
    [write('short.jef', Buffer.alloc(40)), 'short.jef: cannot be read as JEF: header truncated: the file has 40 bytes, the header alone 116.'],
    [write('cut.pes', fs.readFileSync(sample('pes', 'libembroidery_Star.pes')).subarray(0, 700)), 'cut.pes: cannot be read as PES: PEC stitch block at byte 1125 lies past the end of the file (700 bytes).'],
    [write('readme.txt', 'hello'), 'readme.txt: Quiltarium reads DST, EXP, JEF, PEC and PES designs, not .txt files.'],
  ];
  await page.setInputFiles('#add-files', [sample('dst', 'libembroidery_Star.dst'), ...cases.map(([file]) => file)]);
  const status = page.locator('#status', {hasText: 'Not added:'});
  await status.waitFor();
  const text = await status.textContent();
  assert.ok(text.startsWith('1 design added. Not added: '), text);
  for (const [, message] of cases) assert.ok(text.includes(message), `${message} in ${text}`);
  assert.deepEqual(await page.locator('#families li .name').allTextContents(), ['libembroidery_Star.dst']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a design whose file the reader refuses shows the reader\'s reason on its card and in the rotate panel', async () => {
  const {page, context, errors} = await openPage(suite.chrome, suite.service);
  const cut = fs.readFileSync(sample('pes', 'libembroidery_Star.pes')).subarray(0, 700);
  const reason = 'PES: PEC stitch block at byte 1125 lies past the end of the file (700 bytes)';
  // Kept by an earlier page, before pictures: the page draws it once it opens.
  await page.evaluate(async ({id, bytes}) => {
    const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
    const db = await window.QuiltariumStorage.open();
    try {
      await window.QuiltariumStorage.add(db, [{
        design: {id, name: 'cut.pes', format: 'pes', size: data.length, added: Date.now(), family: 'cut'},
        asset: {id, size: data.length, data: new Blob([data], {type: 'application/octet-stream'})}}]);
    } finally { db.close(); }
  }, {id: crypto.createHash('sha256').update(cut).digest('hex'), bytes: cut.toString('base64')});
  await page.reload();
  const row = page.locator('#families li', {has: page.locator('.name', {hasText: 'cut.pes'})});
  await row.locator('.unreadable', {hasText: `No picture: ${reason}`}).waitFor();
  assert.equal(await row.locator('.picture').getAttribute('title'), reason);
  await screenshot(row, 'pictures-refused-card');
  const [stored] = await page.evaluate(async () => {
    const db = await window.QuiltariumStorage.open();
    try { return (await window.QuiltariumStorage.read(db, {lazy: true})).designs.map((d) => d.unreadable); } finally { db.close(); }
  });
  assert.equal(stored, reason);

  await row.getByRole('button', {name: 'Rotate or mirror cut.pes'}).click();
  await page.locator('dialog[open] .empty-picture', {hasText: `No picture: ${reason}`}).waitFor();
  await screenshot(page.locator('dialog[open]'), 'pictures-refused-rotate-panel');
  // The rotation reads it with the same reader, which refuses it too.
  await page.click('dialog[open] button[type=submit]');
  await page.locator('dialog[open] .message.error').filter({hasText: /\S/}).waitFor();
  assert.equal(await page.locator('dialog[open] .message.error').textContent(),
    'The service could not read this file as PES. Original retained.');
  assert.deepEqual(errors, []);
  await context.close();
});
