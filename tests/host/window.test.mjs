// The Linux desktop host's window, under Xvfb, with the real service and the
// account-service stand-in behind it. Driven as a user drives it, through the X
// server (xdotool): the window carries the page's title; Google sign-in goes
// through `PomeridgeDesktop.openGoogle` to the desktop's opener (here a recorder,
// the host's QUILTARIUM_DESKTOP_OPENER setting); Library > Back up reaches the
// page (a backup is offered in a save dialog) and Library > Restore offers a
// file chooser whose backup fills an empty library; the library stays in the window's own profile across starts; closing the window
// stops the service; a service that ends by itself closes the window with a
// message. A screenshot of the window is kept in screenshots/desktop-window.png.
//
//   node tests/host/window.test.mjs BUILD_FOLDER
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {
  DESKTOP_DOUBLE, buildDir, exited, freePort, installation, launchBrowser, openPage,
  sample, startService, startStandin, startUntilLine, tempDir,
} from '../browser/lib/harness.mjs';

const work = tempDir('window');
const home = path.join(work, 'home');
const record = path.join(work, 'opened.txt');
let xvfb, display, standin, root, chrome;

// ---- the X server and its tools ----------------------------------------------------

async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1366x900x24', '-nolisten', 'tcp'],
    {stdio: ['ignore', 'ignore', 'pipe', 'pipe']});
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    child.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${err}`)));
  });
  return {child, display: `:${number}`};
}

function xdotool(...args) {
  const result = spawnSync('xdotool', args, {env: {...process.env, DISPLAY: display}, encoding: 'utf8'});
  return {ok: result.status === 0, out: result.stdout.trim()};
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns something other than undefined/false.
async function until(probe, what, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not seen within ${seconds} s`);
    await pause(200);
  }
}

// Visible windows whose name matches `pattern`: [{id, name}].
function windows(pattern) {
  const found = xdotool('search', '--onlyvisible', '--name', pattern);
  if (!found.ok || !found.out) return [];
  return found.out.split('\n').map((id) => ({id, name: xdotool('getwindowname', id).out}));
}

function keys(window, ...sequence) {
  xdotool('windowfocus', '--sync', window);
  for (const key of sequence) assert.ok(xdotool('key', '--clearmodifiers', key).ok, key);
}

function screenshot(name) {
  const dir = path.join(buildDir(), 'screenshots');
  fs.mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.png`);
  const shot = spawnSync('bash', ['-c', 'set -o pipefail; xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$0"', file],
    {env: {...process.env, DISPLAY: display}});
  assert.equal(shot.status, 0, `screenshot: ${shot.stderr}`);
  return file;
}

// ---- the host ------------------------------------------------------------------------

async function startHost(data, port, env = {}) {
  const host = await startUntilLine(path.join(root.bin, 'quiltarium-desktop'), [data, String(port)],
    `http://127.0.0.1:${port}/`,
    {env: {...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CACHE_HOME: path.join(home, '.cache'),
      QUILTARIUM_DESKTOP_OPENER: path.join(work, 'opener'), OPENED_RECORD: record,
      // Xvfb has no GPU: WebKit draws in software. There is no session bus: GTK
      // keeps its settings in memory and looks at local files only.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      DBUS_SESSION_BUS_ADDRESS: 'disabled:', GSETTINGS_BACKEND: 'memory', GIO_USE_VFS: 'local',
      GTK_USE_PORTAL: '0', NO_AT_BRIDGE: '1', ...env}});
  host.stdin.end();  // the window, not standard input, keeps it running
  host.stderr.on('data', (d) => process.stderr.write(d));
  const window = await until(() => windows('Your design families')[0], 'the organizer window');
  return {host, window};
}

// A backup of the library made through the window: Library > Back up library…,
// then Save in the dialog the page's download opens. Resolves to the file's text.
async function backUp(window) {
  const saved = () => fs.readdirSync(home).filter((f) => /^quiltarium-library-.*\.json$/.test(f));
  for (const file of saved()) fs.rmSync(path.join(home, file));
  // The page ignores the action while another job (a restore) runs: ask again.
  const dialog = await until(async () => {
    keys(window.id, 'ctrl+shift+b');
    return until(() => windows('Save the library backup')[0], 'save dialog', 4).catch(() => undefined);
  }, 'a backup offered');
  keys(dialog.id, 'Return');
  const file = await until(() => saved()[0], 'the saved backup');
  return until(() => {
    try { return JSON.parse(fs.readFileSync(path.join(home, file), 'utf8')); } catch { return undefined; }
  }, 'the whole backup file');
}

before(async () => {
  fs.mkdirSync(home, {recursive: true});
  fs.writeFileSync(path.join(work, 'opener'), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$OPENED_RECORD"\n', {mode: 0o755});
  ({child: xvfb, display} = await startXvfb());
  standin = await startStandin();
  root = installation({programs: ['quiltarium-desktop', 'quiltarium-service'], config: standin.config});
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await standin?.stop();
  xvfb?.kill('SIGTERM');
  if (root) fs.rmSync(root.dir, {recursive: true, force: true});
  fs.rmSync(work, {recursive: true, force: true});
});

// Keyboard steps from the page's start to an element, counted in Chromium on the
// same page: the number of Tab presses until `id` has the focus.
async function tabsTo(page, id) {
  for (let n = 1; n <= 80; n++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.id) === id) return n;
  }
  throw new Error(`#${id} is not reached with Tab`);
}

test('the desktop window: title, Google sign-in, library actions, profile, close', async () => {
  // The keyboard's way to the page's controls, counted in Chromium on the same
  // page with an empty library.
  const service = await startService({config: standin.config});
  const design = sample('pes', fs.readdirSync(path.dirname(sample('pes', 'x'))).find((f) => f.endsWith('.pes')));
  const {page, context} = await openPage(chrome, service, {desktop: DESKTOP_DOUBLE});
  const toAccount = await tabsTo(page, 'account-button');
  await page.keyboard.press('Enter');
  // The sign-in panel puts the focus into its first field once it is open.
  await page.locator('dialog[open] input').first().waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === 'INPUT');
  const toGoogle = await tabsTo(page, 'google-signin');
  await page.reload();
  await page.locator('#summary').filter({hasNotText: 'Opening your library'}).waitFor({state: 'attached'});
  const toAdd = await tabsTo(page, 'add');
  console.log(`# keyboard: ${toAccount} ${toGoogle} ${toAdd}`);
  await context.close();
  assert.equal(await service.stop(), 0);

  const data = path.join(work, 'data');
  const port = await freePort();
  let {host, window} = await startHost(data, port);
  assert.match(window.name, /Pomeridge/);
  assert.match(window.name, /Your design families/);

  // Google sign-in: the page asks the service for the address and hands it to
  // the host, which gives it to the desktop's opener.
  // The keys go in once the page has settled; a sequence that came too early is
  // tried again from the top of the page.
  const opened = await until(async () => {
    await pause(1500);
    keys(window.id, ...Array(toAccount).fill('Tab'), 'Return');
    await pause(1000);
    keys(window.id, ...Array(toGoogle).fill('Tab'), 'Return');
    return until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim(), 'opener', 8).catch(() => undefined);
  }, 'an address at the opener', 90);
  const authorize = new URL(opened.split('\n')[0]);
  assert.equal(authorize.origin + authorize.pathname, `${standin.url}/auth/v1/authorize`);
  assert.equal(authorize.searchParams.get('provider'), 'google');
  assert.match(authorize.searchParams.get('redirect_to'), /^http:\/\/127\.0\.0\.1:\d+\/auth\/callback$/);
  console.log(`# screenshot: ${screenshot('desktop-window-google')}`);

  // Closing the window stops the service and the host.
  console.log('# closing the window');
  keys(window.id, 'ctrl+w');
  assert.equal(await exited(host), 0);
  await assert.rejects(fetch(`http://127.0.0.1:${port}/health`), 'the service has stopped');

  // A design added through the page's own button and file chooser; Library >
  // Back up library… makes the page offer the backup, saved from the dialog.
  console.log('# second start');
  ({host, window} = await startHost(data, port));
  console.log('# adding a design');
  const chooser = await until(async () => {
    await pause(1500);
    keys(window.id, ...Array(toAdd).fill('Tab'), 'Return');
    return until(() => windows('.').find((w) => w.id !== window.id), 'file chooser', 8).catch(() => undefined);
  }, 'the file chooser', 90);
  keys(chooser.id, 'ctrl+l');
  xdotool('type', '--delay', '5', design);
  // Return takes the completion the chooser offers, if any, then the file.
  await until(() => {
    if (!windows('.').some((w) => w.id === chooser.id)) return true;
    keys(chooser.id, 'Return');
    return false;
  }, 'the file chooser closing').catch((e) => { screenshot('desktop-window-failed'); throw e; });
  const backup = await backUp(window);
  assert.deepEqual(backup.designs.map((d) => d.name), [path.basename(design)]);
  console.log(`# screenshot: ${screenshot('desktop-window')}`);
  keys(window.id, 'ctrl+w');
  assert.equal(await exited(host), 0);

  // The library is kept in the window's profile: a third start still has it.
  ({host, window} = await startHost(data, port));
  const again = await backUp(window);
  assert.equal(again.designs.length, 1);
  keys(window.id, 'ctrl+w');
  assert.equal(await exited(host), 0);

  // Library > Restore library… in a window with an empty library (a data folder
  // of its own) offers a file chooser; the backup chosen there fills the library.
  console.log('# restoring into an empty library');
  const backupFile = path.join(work, 'restore-me.json');
  fs.writeFileSync(backupFile, JSON.stringify(backup));
  ({host, window} = await startHost(path.join(work, 'empty data'), port));
  const restoreChooser = await until(async () => {
    await pause(1500);
    keys(window.id, 'ctrl+shift+o');
    return until(() => windows('.').find((w) => w.id !== window.id), 'restore file chooser', 8).catch(() => undefined);
  }, 'the file chooser of Restore library…', 90);
  keys(restoreChooser.id, 'ctrl+l');
  xdotool('type', '--delay', '5', backupFile);
  await until(() => {
    if (!windows('.').some((w) => w.id === restoreChooser.id)) return true;
    keys(restoreChooser.id, 'Return');
    return false;
  }, 'the restore file chooser closing').catch((e) => { screenshot('desktop-window-failed'); throw e; });
  const restored = await backUp(window);
  assert.deepEqual(restored.designs.map((d) => [d.id, d.name]), backup.designs.map((d) => [d.id, d.name]));
  console.log(`# screenshot: ${screenshot('desktop-window-restored')}`);
  keys(window.id, 'ctrl+w');
  assert.equal(await exited(host), 0);

  // The service that ends by itself: a fourth start on the first data folder.
  ({host, window} = await startHost(data, port));

  // A service that ends by itself takes the window with it, with a message.
  const servicePid = spawnSync('pgrep', ['-P', String(host.pid), '-x', 'quiltarium-serv'], {encoding: 'utf8'}).stdout.trim();
  assert.match(servicePid, /^\d+$/);
  process.kill(Number(servicePid), 'SIGKILL');
  const notice = await until(() => windows('Quiltarium stopped')[0], 'the message of the stopped service');
  assert.equal(windows('Your design families').length, 0, 'the organizer window is gone');
  console.log(`# screenshot: ${screenshot('desktop-window-service-ended')}`);
  keys(notice.id, 'Return');
  assert.equal(await exited(host), 137);
});
