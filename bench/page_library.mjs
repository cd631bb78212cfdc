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

// Adds files through the page's own file input. Resolves to the milliseconds
// from the page receiving the chosen files (its input's change event) to a usable
// library (the message shown and every row listed with its picture), the wall
// time including the test driver's transfer of the files into the browser, and
// the CPU time Chromium spent.
async function timedAdd(page, files, expected) {
  await page.evaluate(() => {
    document.getElementById('add-files').addEventListener('change', () => { window.__chosen = performance.now(); },
      {capture: true, once: true});
  });
  const start = Date.now(), cpu = chromiumCpu(browserPid);
  await page.setInputFiles('#add-files', files);
  const usable = await page.waitForFunction(([count, n]) => {
    const status = document.getElementById('status').textContent;
    return status.startsWith(`${count} designs added.`) &&
      document.querySelectorAll('#families li .picture img').length === n && performance.now() - window.__chosen;
  }, [files.length, expected], {timeout: 600000, polling: 10});
  return {page: Math.round(await usable.jsonValue()), wall: Date.now() - start,
    cpu: Math.round((chromiumCpu(browserPid) - cpu) * 1000)};
}
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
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
  console.log(`Adding 400 sample designs (pictures included), files received to usable library: median ${median(adds.map((a) => a.page))} ms ` +
    `of ${runs} runs (${adds.map((a) => a.page).join(', ')} ms; with the driver's file transfer ${adds.map((a) => a.wall).join(', ')} ms; ` +
    `Chromium CPU ${adds.map((a) => a.cpu).join(', ')} ms; load average ${load()}); target under 2000 ms`);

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
    await page.locator('#summary', {hasText: '2,000 design files'}).waitFor();
    loads.push({wall: Date.now() - start, cpu: Math.round((chromiumCpu(browserPid) - cpu) * 1000)});
  }
  console.log(`Loading a library of 2,000 designs, page opened to usable library: median ${median(loads.map((l) => l.wall))} ms ` +
    `of ${runs} runs (${loads.map((l) => l.wall).join(', ')} ms; Chromium CPU ${loads.map((l) => l.cpu).join(', ')} ms; ` +
    `load average ${load()}); target under 2000 ms`);
  await context.close();
} finally {
  await chrome.close();
  await service.stop();
  fs.rmSync(work, {recursive: true, force: true});
}
