// The page-library benchmark run by bench/page_library.sh (see there).
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {launchBrowser, openPage, samplesDir, startService, tempDir} from '../tests/browser/lib/harness.mjs';

const runs = Number(process.env.BENCH_RUNS || 3);

// CPU seconds used so far by Chromium (the processes below `rootPid` named so):
// on a machine shared with other work the wall time waits for the CPU as well.
function chromiumCpu(rootPid) {
  const ticks = Number(execFileSync('getconf', ['CLK_TCK'], {encoding: 'utf8'}));
  const stats = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map((pid) => {
    try {
      const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      return {pid: Number(pid), ppid: Number(fields[1]), name, cpu: (Number(fields[11]) + Number(fields[12])) / ticks};
    } catch {
      return null;
    }
  }).filter(Boolean);
  const family = new Set([rootPid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const s of stats) if (!family.has(s.pid) && family.has(s.ppid)) { family.add(s.pid); grew = true; }
  }
  return stats.filter((s) => family.has(s.pid) && /chrom/i.test(s.name)).reduce((sum, s) => sum + s.cpu, 0);
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// `count` different design files made from the sample files in turn: bytes
// after the end of the stitches (ignored by readers) tell the copies apart. EXP
// has no end record, so its copies get zero-length stitches instead.
function designFiles(dir, count, offset = 0) {
  const samples = ['dst', 'exp', 'jef', 'pec', 'pes'].flatMap((format) =>
    fs.readdirSync(path.join(samplesDir, format)).sort().map((name) => ({format, name, bytes: fs.readFileSync(path.join(samplesDir, format, name))})));
  const files = [];
  for (let i = 0; i < count; i++) {
    const s = samples[i % samples.length];
    const n = offset + i;
    const extra = s.format === 'exp' ? Buffer.alloc(2 * (1 + n))
      : Buffer.from(`copy${String(n).padStart(6, '0')}`, 'latin1');
    const file = path.join(dir, `${path.parse(s.name).name}-${String(n).padStart(5, '0')}.${s.format}`);
    fs.writeFileSync(file, Buffer.concat([s.bytes, extra]));
    files.push(file);
  }
  return files;
}

// Adds files through the page's own file input; resolves to the milliseconds
// from the choice to a usable library (the message shown and every row listed).
async function timedAdd(page, files, expected) {
  const start = Date.now(), cpu = chromiumCpu(browserPid);
  await page.setInputFiles('#add-files', files);
  await page.locator('#status', {hasText: `${files.length} designs added.`}).waitFor({timeout: 600000});
  await page.waitForFunction((n) => document.querySelectorAll('#families li .picture img').length === n, expected, {timeout: 600000});
  return {wall: Date.now() - start, cpu: Math.round((chromiumCpu(browserPid) - cpu) * 1000)};
}
const report = (what, figures) => console.log(`${what}: median ${median(figures.map((f) => f.wall))} ms of ${runs} runs ` +
  `(${figures.map((f) => f.wall).join(', ')} ms; Chromium CPU ${figures.map((f) => f.cpu).join(', ')} ms; ` +
  `load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}); target under 2000 ms`);

const service = await startService({build: process.argv[2]});
const chrome = await launchBrowser();
const browserPid = process.pid;  // Chromium runs as a child of this process
const work = tempDir('page-bench');
try {
  const four = designFiles(work, 400);
  const adds = [];
  for (let r = 0; r < runs; r++) {
    const {page, context} = await openPage(chrome, service);
    adds.push(await timedAdd(page, four, 400));
    await context.close();
  }
  report('Adding 400 sample designs (pictures included), choice to usable library', adds);

  // One library of 2,000 designs, then the page opened on it.
  const {page, context} = await openPage(chrome, service);
  const more = designFiles(work, 1600, 400);
  await timedAdd(page, four, 400);
  await timedAdd(page, more, 2000);
  const loads = [];
  for (let r = 0; r < runs; r++) {
    const start = Date.now(), cpu = chromiumCpu(browserPid);
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#families li .picture img').length === 2000, null, {timeout: 120000});
    await page.locator('#summary', {hasText: '2000 design files'}).waitFor();
    loads.push({wall: Date.now() - start, cpu: Math.round((chromiumCpu(browserPid) - cpu) * 1000)});
  }
  report('Loading a library of 2,000 designs, page opened to usable library', loads);
  await context.close();
} finally {
  await chrome.close();
  await service.stop();
  fs.rmSync(work, {recursive: true, force: true});
}
