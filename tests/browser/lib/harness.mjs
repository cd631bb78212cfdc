// Shared set-up of the browser tests: an installation root in a temporary folder
// holding a copy of the real service executable, the page file from the
// repository and a release configuration for the test build; the service started
// on a free loopback port; and headless Chromium driven by playwright-core.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, afterEach, before, beforeEach} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const samplesDir = path.resolve(repoRoot, 'tests', 'data', 'samples');

// The build folder whose executables are under test: the first argument.
export function buildDir() {
  const dir = process.argv[2];
  if (!dir) throw new Error('usage: node <test>.mjs <build folder>');
  return path.resolve(dir);
}

// A release configuration that the test build accepts: the test build's
// production addresses are the stand-in's loopback addresses. Its account service
// is the build's own address, which no stand-in holds; a test with a stand-in
// starts the service with the stand-in's `config` (test builds take their
// account-service address on any port).
export const TEST_CONFIG = {
  supabaseUrl: 'https://127.0.0.1:47443',
  websiteUrl: 'https://127.0.0.1:47444',
  paddleEnvironment: 'production',
  googleEnabled: true,
  applicationCheckoutEnabled: true,
  publishableKey: 'sb_publishable_browser-tests_1',
  paddleClientToken: 'live_browsertests1',
};

export function tempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quiltarium-${label}-`));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The one launcher of the tests' processes. Starts a program with standard
// input, output and error on pipes, as a desktop host starts the service, and
// resolves to the child once it printed a whole line that is `line`, or that
// `line` (a regular expression) matches; that line is its `readyLine`, and what
// it wrote to standard error is kept in its `stderrText`. Rejects with that
// standard error when the program ends first, or when no such line came within
// `seconds` (it is killed then). `prefix` is a program that runs it, with its
// arguments (['wine64'] for a Windows program); `env` its environment.
export function startUntilLine(program, args, line, {prefix = [], env, seconds = 60} = {}) {
  const ready = (l) => (line instanceof RegExp ? line.test(l) : l === line);
  const [command, ...commandArgs] = [...prefix, program, ...args];
  return new Promise((resolve, reject) => {
    const child = spawn(command, commandArgs, {stdio: ['pipe', 'pipe', 'pipe'], env});
    child.program = path.basename(program);
    child.stderrText = '';
    let settled = false, partial = '';
    const settle = () => { settled = true; clearTimeout(timer); };
    const fail = (why) => {
      if (settled) return;
      settle();
      reject(new Error(`${child.program} ${why}\n${child.stderrText}`));
    };
    const timer = setTimeout(() => { child.kill('SIGKILL'); fail(`printed no "${line}" within ${seconds} s`); }, seconds * 1000);
    child.on('error', (e) => fail(`could not start: ${e.message}`));
    child.on('exit', (code, signal) => fail(`ended before "${line}" (status ${code ?? signal})`));
    child.stdin.on('error', () => {});  // writing to a program that has ended
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { child.stderrText += d; });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      if (settled) return;
      const lines = (partial + d).split(/\r?\n/);
      partial = lines.pop();  // not ended yet: it may be the start of the line looked for
      const found = lines.find(ready);
      if (found !== undefined) {
        settle();
        child.readyLine = found;
        resolve(child);
      }
    });
  });
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode ?? child.signalCode);
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
}

// Stops a child as the desktop host stops the service: closes its standard
// input and resolves to its exit status (its code, or the signal that ended it).
// Kills it and rejects when it has not ended within `seconds`.
export async function closeInput(child, seconds = 30) {
  child.stdin.end();
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${child.program ?? path.basename(child.spawnfile)} still running ${seconds} s after its standard input closed`));
    }, seconds * 1000);
  });
  return Promise.race([exited(child), late]).finally(() => clearTimeout(timer));
}

// An installation root in a temporary folder: <root>/bin/x/<program> (so that
// the root is two levels above the program's folder) and <root>/desktop with the
// page file that the build assembled and the given release configuration.
function installationRoot(build, program, config) {
  const dir = tempDir('root');
  try {
    const exeDir = path.join(dir, 'bin', 'x');
    fs.mkdirSync(exeDir, {recursive: true});
    fs.mkdirSync(path.join(dir, 'desktop'));
    const exe = path.join(exeDir, program);
    fs.copyFileSync(path.join(build, program), exe);
    fs.chmodSync(exe, 0o755);
    fs.copyFileSync(path.join(build, 'desktop', 'Quiltarium.html'), path.join(dir, 'desktop', 'Quiltarium.html'));
    fs.writeFileSync(path.join(dir, 'desktop', 'config.json'), JSON.stringify(config, null, 2));
    return {dir, exe};
  } catch (e) {
    fs.rmSync(dir, {recursive: true, force: true});
    throw e;
  }
}

// An installation root in a temporary folder holding several programs of the
// build folder side by side (<root>/bin/x/), the page file and the release
// configuration: {dir, bin}. The caller removes `dir`.
export function installation({build = buildDir(), programs, config = TEST_CONFIG}) {
  const [first, ...rest] = programs;
  const {dir, exe} = installationRoot(build, first, config);
  const bin = path.dirname(exe);
  for (const program of rest) {
    fs.copyFileSync(path.join(build, program), path.join(bin, program));
    fs.chmodSync(path.join(bin, program), 0o755);
  }
  return {dir, bin};
}

// Lays out an installation root and starts the service process in it.
// Resolves to {port, origin, dataDir, root, child, stop(), restart()}; stop() closes standard
// input, as the desktop host does, and resolves to the exit status.
export async function startService({build = buildDir(), config = TEST_CONFIG} = {}) {
  const {dir: root, exe} = installationRoot(build, 'quiltarium-service', config);
  const dataDir = path.join(root, 'data');

  // A port found free can be taken by someone else before the service binds it.
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    let child;
    try {
      child = await startUntilLine(exe, [dataDir, String(port)], 'READY');
    } catch (e) {
      lastError = e;
      continue;
    }
    const origin = `http://127.0.0.1:${port}`;
    return {
      port, origin, dataDir, root, child,
      async stop() {
        try {
          return await closeInput(this.child);
        } finally {
          fs.rmSync(root, {recursive: true, force: true});
        }
      },
      // Stops the service as the desktop host does and starts it again over the
      // same data folder and port (the page's origin, which keeps its library);
      // resolves to the exit status of the one stopped.
      async restart() {
        const status = await closeInput(this.child);
        this.child = await startUntilLine(exe, [dataDir, String(port)], 'READY');
        return status;
      },
    };
  }
  fs.rmSync(root, {recursive: true, force: true});
  throw lastError;
}

// Starts the standalone entry, which serves the page as installed (not adapted
// for the desktop host), as an ordinary browser would see it. It prints nothing:
// it is ready once /health answers.
export async function startStandalone({build = buildDir(), config = TEST_CONFIG} = {}) {
  const root = installationRoot(build, 'quiltarium-bridge', config);
  const port = await freePort();
  const child = spawn(root.exe, ['--port', String(port), '--profile', path.join(root.dir, 'profile')],
    {stdio: ['ignore', 'ignore', 'inherit']});
  const origin = `http://127.0.0.1:${port}`;
  const stop = async () => {
    child.kill('SIGTERM');
    await exited(child);
    fs.rmSync(root.dir, {recursive: true, force: true});
  };
  for (let attempt = 0; ; attempt++) {
    try {
      if (child.exitCode !== null) throw new Error(`quiltarium-bridge ended with status ${child.exitCode}`);
      if ((await fetch(origin + '/health')).status === 200) break;
    } catch (e) {
      if (child.exitCode !== null || attempt === 200) {
        await stop();
        throw new Error(`quiltarium-bridge does not answer on ${origin}: ${e.message}`);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {port, origin, child, stop};
}

// One request to a service on 127.0.0.1 over a connection of its own; resolves
// to {status, body} (the body as text). A body is posted with the page's origin
// and the JSON type, as the page posts.
export function httpRequest(port, method, target, body) {
  const headers = body === undefined ? {} : {Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json'};
  return new Promise((resolve, reject) => {
    const req = http.request(
      {host: '127.0.0.1', port, method, path: target, agent: false, headers, timeout: 120000},
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({status: res.statusCode, body: Buffer.concat(chunks).toString('utf8')}));
        res.on('error', reject);
      });
    req.on('timeout', () => req.destroy(new Error(`${method} ${target}: no answer`)));
    req.on('error', reject);
    if (body !== undefined) {
      req.setHeader('Content-Length', Buffer.byteLength(body));
      req.write(body);
    }
    req.end();
  });
}

// POSTs JSON to the loopback API as the page would, from Node.
export async function post(service, route, body) {
  const response = await fetch(service.origin + route, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', Origin: service.origin},
    body: JSON.stringify(body),
  });
  return {status: response.status, body: await response.json()};
}

// The account-service stand-in on ports it chooses, with the publishable key of
// TEST_CONFIG. Its `url` is its address from its READY line, and its `config` the
// release configuration that points the service at it:
//   const standin = await startStandin();
//   const service = await startService({config: standin.config});
export async function startStandin({build = buildDir()} = {}) {
  const certs = path.join(repoRoot, 'build', 'certs');
  const child = await startUntilLine(path.join(build, 'quiltarium-standin'),
    ['--port', '0', '--control-port', '0', '--publishable-key', TEST_CONFIG.publishableKey,
      '--cert', path.join(certs, 'standin.crt'), '--key', path.join(certs, 'standin.key')],
    /^READY https:\/\/127\.0\.0\.1:\d+ http:\/\/127\.0\.0\.1:\d+$/);
  const control = child.readyLine.split(' ')[2];
  async function call(method, route, body) {
    const response = await fetch(control + route, {
      method, headers: body === undefined ? {} : {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await response.json();
    if (response.status !== 200) throw new Error(`stand-in ${route}: ${response.status} ${JSON.stringify(value)}`);
    return value;
  }
  const url = child.readyLine.split(' ')[1];
  return {
    url,
    config: {...TEST_CONFIG, supabaseUrl: url},
    get: (route) => call('GET', route),
    post: (route, body = {}) => call('POST', route, body),
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
    },
  };
}

// The set-up of a test file about the page alone, as hooks of the file: one
// service with no account service behind it and Chromium, for the whole file,
// and a temporary folder labelled `work` when that is given; after the file the
// service must stop with status 0. Returns the parts, which the hooks fill in:
// {service, chrome, work}.
export function pageSuite({work} = {}) {
  const suite = {service: null, chrome: null, work: null};
  before(async () => {
    suite.service = await startService();
    suite.chrome = await launchBrowser();
    if (work) suite.work = tempDir(work);
  });
  after(async () => {
    await suite.chrome?.close();
    if (suite.service) assert.equal(await suite.service.stop(), 0);
    if (suite.work) fs.rmSync(suite.work, {recursive: true, force: true});
  });
  return suite;
}

// The set-up of a test file about an account, as hooks of the file: the
// stand-in and Chromium (trusting it) for the whole file; before each test the
// stand-in reset, holding `account` ({email, password, credits}) when one is
// given, `prepare(standin)` run, and a fresh service pointed at it, signed in as
// the account unless `signIn` is false; after each test the service must stop
// with status 0. Returns the parts, which the hooks fill in:
//   const suite = accountSuite({account: {email, password, credits: 20}});
//   test('...', async () => { const {page} = await openPage(suite.chrome, suite.service); });
export function accountSuite({account, signIn = account !== undefined, prepare} = {}) {
  const suite = {standin: null, chrome: null, service: null};
  before(async () => {
    suite.standin = await startStandin();
    suite.chrome = await launchBrowser({trustStandin: true});
  });
  after(async () => {
    await suite.chrome?.close();
    await suite.standin?.stop();
  });
  beforeEach(async () => {
    await suite.standin.post('/control/reset');
    if (account) await suite.standin.post('/control/accounts', account);
    if (prepare) await prepare(suite.standin);
    suite.service = await startService({config: suite.standin.config});
    if (signIn) {
      const signedIn = await post(suite.service, '/auth/signin', {email: account.email, password: account.password});
      assert.equal(signedIn.status, 200, JSON.stringify(signedIn.body));
    }
  });
  afterEach(async () => {
    if (suite.service) assert.equal(await suite.service.stop(), 0);
    suite.service = null;
  });
  return suite;
}

// Chromium trusts the stand-in's certificate by its public key, and nothing else
// beyond the system roots.
function standinKeyPin() {
  const pem = fs.readFileSync(path.join(repoRoot, 'build', 'certs', 'standin.crt'));
  const spki = new crypto.X509Certificate(pem).publicKey.export({type: 'spki', format: 'der'});
  return crypto.createHash('sha256').update(spki).digest('base64');
}

export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Headless Chromium with a fresh profile. Every page opened through `open`
// records uncaught script errors in `errors`.
export async function launchBrowser({trustStandin = false} = {}) {
  const args = trustStandin ? [...CHROMIUM_ARGS, `--ignore-certificate-errors-spki-list=${standinKeyPin()}`] : CHROMIUM_ARGS;
  const browser = await chromium.launch({executablePath: '/usr/bin/chromium', args});
  return {
    browser,
    async context(options = {}) {
      return browser.newContext({acceptDownloads: true, ...options});
    },
    close: () => browser.close(),
  };
}

// Opens the organizer page in a new context (a fresh browser database) and
// waits until its library is shown. `desktop` is an init script that installs a
// test double of the desktop host's window bridge object, or nothing.
export async function openPage(chrome, service, {desktop} = {}) {
  const context = await chrome.context();
  if (desktop) await context.addInitScript(desktop);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(service.origin + '/');
  await page.locator('#summary').filter({hasNotText: 'Opening your library'}).waitFor({state: 'attached'});
  return {context, page, errors};
}

// A test double of the window bridge object: it keeps the library-action
// callback for the test to call, and records the addresses given to openGoogle.
export const DESKTOP_DOUBLE = () => {
  window.__opened = [];
  window.PomeridgeDesktop = {
    onLibraryAction(callback) { window.__libraryAction = callback; },
    openGoogle(url) { window.__opened.push(url); return Promise.resolve(); },
  };
};

export function sample(format, name) {
  return path.join(samplesDir, format, name);
}

// Adds design files to the page's library through its own file input.
export async function addDesigns(page, files) {
  const before = await page.locator('#families li').count();
  await page.setInputFiles('#add-files', files);
  await page.waitForFunction((n) => document.querySelectorAll('#families li').length > n, before);
}

// Saves a picture of the page (or of one element) in the build folder's
// screenshots/, for a person to look at; resolves to the file's path.
export async function screenshot(target, name) {
  const dir = path.join(buildDir(), 'screenshots');
  fs.mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.png`);
  await target.screenshot({path: file});
  return file;
}

// The label shown on each design card of the library: {file name: label text}.
export const cardLabels = (page) => page.locator('#families li').evaluateAll((rows) => Object.fromEntries(
  rows.map((r) => [r.querySelector('.name').textContent, r.querySelector('.label-chip')?.textContent ?? null])));

// The designs of the library as the page keeps them (the browser database).
export const libraryRecords = (page) => page.evaluate(async () => {
  const db = await window.QuiltariumStorage.open();
  try { return (await window.QuiltariumStorage.read(db, {lazy: true}))?.designs ?? []; } finally { db.close(); }
});
