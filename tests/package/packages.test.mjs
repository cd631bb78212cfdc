// The packages as a user installs them. Each package is unpacked into a fresh
// folder whose path holds spaces and characters outside ASCII, and its service is
// started the way a desktop host starts it: a data folder and a port on the
// command line, standard input and output on pipes, standard input kept open
// (the Windows package under Wine, in a fresh prefix). Checked per package:
//
// - the files it holds, the reviewed configuration and the page as in the
//   source tree, stripped programs and no trace of the test certificate or of
//   the stand-in's addresses;
// - READY, /health, the adapted page served, a password sign-in answered with
//   the message for an account service out of reach (the production service
//   cannot be reached from here), the service still answering afterwards;
// - the stop within seconds when standard input closes, with exit status 0;
// - a second start that replaces the adapted page;
// - nothing written into the installation folder;
// - on Linux, the minimal desktop host of the package starting its service.
//
//   node tests/package/packages.test.mjs PACKAGE...
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { closeInput, freePort, httpRequest as request, startUntilLine, tempDir } from '../browser/lib/harness.mjs';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const STOP_SECONDS = 10;
const READY_SECONDS = 60;
const UNREACHABLE = 'Could not reach the account service. Check your connection and try again.';
// The lines a start waits for: the first line, whatever it is (the service's
// must be "READY"), and the address a desktop host prints.
const FIRST_LINE = /^/;
const ADDRESS_LINE = /^http:\/\//;
const FIRST_MARKER = "  // Open synchronously in the user's click";
// What only a test build carries: the stand-in's certificate authority (by name,
// by path, or as PEM text) and the stand-in's loopback addresses.
const TEST_TRACES = ['Quiltarium Test CA', 'BEGIN CERTIFICATE', 'certs/ca.crt', ':47443', ':47444'];

const packages = process.argv.slice(2);
if (packages.length === 0) {
  console.error('usage: node tests/package/packages.test.mjs PACKAGE...');
  process.exit(2);
}

// ---- helpers -----------------------------------------------------------------

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stderr}${result.stdout}`);
  }
  return result.stdout;
}

// Relative paths of everything under `root`; folders end in "/".
function listing(root) {
  const out = [];
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(root, relative), { withFileTypes: true })) {
      const name = relative ? `${relative}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        out.push(`${name}/`);
        walk(name);
      } else {
        out.push(name);
      }
    }
  };
  walk('');
  return out.sort();
}

// Each file's size and modification time, to see that nothing was written.
function snapshot(root) {
  return listing(root).map((name) => {
    const stat = fs.statSync(path.join(root, name));
    return `${name} ${stat.isDirectory() ? '-' : stat.size} ${stat.mtimeMs}`;
  });
}

// True when the program file carries no symbol table: an ELF file without a
// SHT_SYMTAB section, or a PE file whose COFF header names no symbols.
function stripped(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.subarray(0, 4).equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]))) {
    assert.equal(bytes[4], 2, `${file}: not a 64-bit ELF file`);
    const sectionTable = Number(bytes.readBigUInt64LE(0x28));
    const entrySize = bytes.readUInt16LE(0x3a);
    const count = bytes.readUInt16LE(0x3c);
    for (let i = 0; i < count; i++) {
      if (bytes.readUInt32LE(sectionTable + i * entrySize + 4) === 2) return false;
    }
    return true;
  }
  assert.equal(bytes.toString('latin1', 0, 2), 'MZ', `${file}: neither ELF nor PE`);
  const pe = bytes.readUInt32LE(0x3c);
  assert.equal(bytes.toString('latin1', pe, pe + 4), 'PE\0\0', `${file}: no PE header`);
  return bytes.readUInt32LE(pe + 4 + 8) === 0 && bytes.readUInt32LE(pe + 4 + 12) === 0;
}

// Closes the standard input of a program started by a platform's `start`, as a
// desktop host does, and checks that it ends with status 0 within STOP_SECONDS;
// resolves to the seconds that took.
//
// Under Wine, a Windows program that ends itself while other threads of it are
// still blocked (the service's connection threads wait in accept) is at times
// ended by the Wine server with SIGKILL, which takes its exit code with it: the
// program ended by itself (our own kill, after STOP_SECONDS, fails the test), but
// the code it ended with cannot be seen. That end is accepted there, and said.
async function stopsWhenInputCloses(child, host) {
  const start = process.hrtime.bigint();
  const status = await closeInput(child, STOP_SECONDS);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (host.wine && status === 'SIGKILL') {
    console.log(`# ${child.program}: ended ${seconds.toFixed(2)} s after standard input closed; Wine did not pass on its exit code`);
  } else {
    assert.equal(status, 0, `exit; standard error:\n${child.stderrText}`);
  }
  return seconds;
}

// ---- the platforms -------------------------------------------------------------

function wineProgram() {
  for (const candidate of ['/usr/lib/wine/wine64', '/usr/bin/wine64']) {
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('wine64 is missing (scripts/setup installs it)');
}

// How programs of the package are started (by the tests' one launcher, until
// the line it is given), and how paths are given to them.
function platform(kind, work) {
  if (kind === 'linux') {
    return {
      exe: '',
      path: (p) => p,
      start: (program, args, line) => startUntilLine(program, args, line, { seconds: READY_SECONDS }),
      request,
      close() {},
    };
  }
  const wine = wineProgram();
  const probe = process.env.QUILTARIUM_PACKAGE_PROBE;
  if (!probe || !fs.existsSync(probe)) {
    throw new Error('QUILTARIUM_PACKAGE_PROBE must name package_http_probe.exe of the windows preset (tests/package/run)');
  }
  const env = { ...process.env, WINEPREFIX: path.join(work, 'wine-prefix'), WINEDEBUG: '-all',
                WINEDLLOVERRIDES: 'mscoree=;mshtml=', WINEARCH: 'win64', LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const started = process.hrtime.bigint();
  run(wine, ['wineboot', '--init'], { env });
  console.log(`# a fresh Wine prefix took ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)} s`);
  const wineserver = path.join(path.dirname(wine), 'wineserver');
  return {
    exe: '.exe',
    wine,
    env,
    // The folder as the program sees it through Wine's drive Z:.
    path: (p) => `Z:${p.replaceAll('/', '\\')}`,
    start: (program, args, line) => startUntilLine(program, args, line, { prefix: [wine], env, seconds: READY_SECONDS }),
    // From a Windows process of the same user (package_http_probe), the only
    // peers the Windows service answers. The probe says on standard error why it
    // got no answer; a probe that ends with nothing said and nothing written was
    // not started by Wine (seen now and then while another program of the prefix
    // starts), and is started again, twice at most.
    request: async (port, method, target, body) => {
      const args = [probe, method, String(port), target].concat(body === undefined ? [] : [body]);
      for (let attempt = 1; ; attempt++) {
        const { code, text, errors } = await new Promise((resolve, reject) => {
          const child = spawn(wine, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
          const out = [];
          let errors = '';
          child.stdout.on('data', (c) => out.push(c));
          child.stderr.on('data', (c) => { errors += c; });
          child.on('error', reject);
          child.on('close', (code) => resolve({ code, text: Buffer.concat(out).toString('utf8'), errors }));
        });
        if (code !== 0 && text === '' && errors === '' && attempt < 3) {
          console.log(`# ${method} ${target}: the probe ended with ${code} before it ran; starting it again`);
          continue;
        }
        const newline = text.indexOf('\n');
        if (code !== 0 || newline < 0) throw new Error(`${method} ${target}: ${errors || `exit ${code}`}`);
        return { status: Number(text.slice(0, newline)), body: text.slice(newline + 1) };
      }
    },
    close() { spawnSync(fs.existsSync(wineserver) ? wineserver : 'wineserver', ['-k'], { env }); },
  };
}

// ---- the test per package ------------------------------------------------------

for (const file of packages) {
  const name = path.basename(file);
  if (name.endsWith('.deb') || name.endsWith('-setup.exe')) continue;
  const found = /^(Quiltarium-.+-(linux|windows)-x64)\.(tar\.gz|zip)$/.exec(name);
  test(name, async (t) => {
    assert.ok(found, `${name}: not a package name (Quiltarium-<version>-<linux|windows>-x64.tar.gz|zip)`);
    const [, top, kind, extension] = found;
    assert.equal(extension, kind === 'windows' ? 'zip' : 'tar.gz');
    const work = tempDir('package');
    const folder = path.join(work, 'Programme für Stickerei 刺繍 Ünïcode');
    fs.mkdirSync(folder);
    const host = platform(kind, work);
    const children = [];
    t.after(() => {
      for (const child of children) child.kill('SIGKILL');
      host.close();
      fs.rmSync(work, { recursive: true, force: true });
    });

    run('cmake', ['-E', 'tar', 'xf', path.resolve(file)], { cwd: folder });
    assert.deepEqual(fs.readdirSync(folder), [top], 'one folder at the top of the package');
    const root = path.join(folder, top);
    const bin = `bin/${kind}-x64`;
    const programs = ['quiltarium-bridge', 'quiltarium-desktop', 'quiltarium-rotation', 'quiltarium-service'];

    await t.test('holds the installation layout and nothing else', () => {
      const expected = ['README.txt', 'bin/', `${bin}/`, 'desktop/', 'desktop/Quiltarium.html',
                        'desktop/config.json', 'desktop/profile/']
        .concat(programs.map((p) => `${bin}/${p}${host.exe}`)).sort();
      assert.deepEqual(listing(root), expected);
      // The page is the one its build assembled; the configuration is the source tree's.
      const origins = {
        'Quiltarium.html': path.join(SOURCE, 'build', kind === 'windows' ? 'windows-release' : 'release', 'desktop', 'Quiltarium.html'),
        'config.json': path.join(SOURCE, 'desktop', 'config.json'),
      };
      for (const [data, origin] of Object.entries(origins)) {
        assert.ok(fs.readFileSync(path.join(root, 'desktop', data)).equals(fs.readFileSync(origin)),
                  `desktop/${data} differs from ${origin}`);
      }
      const readme = fs.readFileSync(path.join(root, 'README.txt'), 'utf8');
      const bar = kind === 'windows' ? '\\' : '/';
      assert.ok(readme.includes(`${bin.replace('/', bar)}${bar}quiltarium-service${host.exe} DATA_FOLDER [PORT]`), readme);
      assert.ok(readme.includes('READY'), readme);
      if (kind === 'windows') assert.ok(!/[^\r]\n/.test(readme), 'README.txt has Windows line ends');
    });

    await t.test('programs are stripped and carry no trace of a test build', () => {
      const ca = fs.existsSync(path.join(SOURCE, 'build/certs/ca.crt'))
        ? fs.readFileSync(path.join(SOURCE, 'build/certs/ca.crt'), 'utf8').split('\n').filter((l) => l && !l.startsWith('-----'))
        : [];
      for (const relative of listing(root).filter((n) => !n.endsWith('/'))) {
        const bytes = fs.readFileSync(path.join(root, relative));
        for (const trace of TEST_TRACES.concat(ca.slice(0, 2))) {
          assert.equal(bytes.indexOf(trace), -1, `${relative} holds "${trace}"`);
          if (bytes.indexOf(Buffer.from(trace, 'utf16le')) !== -1) assert.fail(`${relative} holds "${trace}" (UTF-16)`);
        }
      }
      for (const program of programs) {
        assert.ok(stripped(path.join(root, bin, program + host.exe)), `${program} is not stripped`);
      }
    });

    const service = path.join(root, bin, `quiltarium-service${host.exe}`);
    const data = path.join(folder, 'Daten Müller 刺繍');
    const installed = snapshot(root);
    const port = await freePort();
    const origin = `http://127.0.0.1:${port}`;
    // The service on the data folder and the port; killed at the end of the
    // subtest `s` whatever happens.
    const startService = async (s) => {
      const child = await host.start(service, [host.path(data), String(port)], FIRST_LINE);
      children.push(child);
      s.after(() => child.kill('SIGKILL'));
      assert.equal(child.readyLine, 'READY', `first line; standard error:\n${child.stderrText}`);
      return child;
    };

    let adapted;
    await t.test('starts as a desktop host starts it, answers, and stops when standard input closes', async (s) => {
      const child = await startService(s);
      const health = await host.request(port, 'GET', '/health');
      assert.equal(health.status, 200);
      assert.equal(typeof JSON.parse(health.body).version, 'string', health.body);

      const page = await host.request(port, 'GET', '/');
      assert.equal(page.status, 200);
      adapted = fs.readFileSync(path.join(data, 'Quiltarium.html'), 'utf8');
      assert.equal(page.body, adapted, 'the page served is the adapted page of the data folder');
      assert.ok(!adapted.includes(FIRST_MARKER), 'the Google step is adapted');
      assert.ok(adapted.includes('PomeridgeDesktop'), 'the desktop host\'s bridge object is used');
      assert.ok(adapted.includes('</html>'));

      const signIn = await host.request(port, 'POST', '/auth/signin',
        JSON.stringify({ email: 'someone@example.com', password: 'correct horse' }));
      assert.equal(signIn.status, 400, signIn.body);
      assert.deepEqual(JSON.parse(signIn.body), { error: UNREACHABLE });
      assert.equal((await host.request(port, 'GET', '/health')).status, 200, 'still answering after the sign-in');
      assert.ok(!fs.existsSync(path.join(data, 'account', 'session.bin')), 'no session without a sign-in');

      const seconds = await stopsWhenInputCloses(child, host);
      t.diagnostic(`${kind}: stopped ${seconds.toFixed(2)} s after standard input closed`);
      assert.ok(!child.stderrText.includes('correct horse'), child.stderrText);
    });

    await t.test('a second start replaces the adapted page', async (s) => {
      fs.writeFileSync(path.join(data, 'Quiltarium.html'), 'changed since the last start');
      const child = await startService(s);
      assert.equal(fs.readFileSync(path.join(data, 'Quiltarium.html'), 'utf8'), adapted);
      assert.equal((await host.request(port, 'GET', '/Quiltarium.html')).body, adapted);
      await stopsWhenInputCloses(child, host);
    });

    {
      await t.test('the desktop host starts the service beside it', async (s) => {
        const child = await host.start(path.join(root, bin, `quiltarium-desktop${host.exe}`),
          ['--no-browser', host.path(data), String(port)], ADDRESS_LINE);
        children.push(child);
        s.after(() => child.kill('SIGKILL'));
        assert.equal(child.readyLine, `${origin}/`);
        assert.equal((await host.request(port, 'GET', '/health')).status, 200);
        await stopsWhenInputCloses(child, host);
      });
    }

    await t.test('nothing is written into the installation folder', () => {
      assert.deepEqual(snapshot(root), installed);
    });
  });
}

// ---- the installers ---------------------------------------------------------------

// The host of an installed package with --no-browser: the address, /health, the
// adapted page, and the stop when its standard input closes.
async function hostAnswers(host, program, data, s) {
  const port = await freePort();
  const child = await host.start(program, ['--no-browser', host.path(data), String(port)], ADDRESS_LINE);
  s.after(() => child.kill('SIGKILL'));
  assert.equal(child.readyLine, `http://127.0.0.1:${port}/`);
  const health = await host.request(port, 'GET', '/health');
  assert.equal(health.status, 200, health.body);
  const page = await host.request(port, 'GET', '/');
  assert.equal(page.status, 200);
  assert.ok(!page.body.includes(FIRST_MARKER) && page.body.includes('PomeridgeDesktop'), 'the adapted page');
  await stopsWhenInputCloses(child, host);
}

// The width and height of a PNG file.
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG', `${file} is not a PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

for (const file of packages.filter((f) => f.endsWith('.deb'))) {
  test(path.basename(file), async (t) => {
    assert.match(path.basename(file), /^quiltarium_[0-9.]+_amd64\.deb$/);
    const work = tempDir('deb');
    t.after(() => fs.rmSync(work, { recursive: true, force: true }));
    const prefix = 'opt/quiltarium';

    await t.test('passes dpkg-deb and lintian', () => {
      const fields = run('dpkg-deb', ['--field', file, 'Package', 'Architecture', 'Depends', 'Maintainer']);
      assert.match(fields, /^Package: quiltarium$/m);
      assert.match(fields, /^Architecture: amd64$/m);
      // Found by dpkg-shlibdeps in the programs, the window's library among them.
      for (const library of ['libc6', 'libcurl4', 'libssl3', 'libwebkit2gtk-4.1-0', 'libgtk-3-0']) {
        assert.match(fields, new RegExp(`^Depends: .*\\b${library}\\b`, 'm'), fields);
      }
      const contents = run('dpkg-deb', ['--contents', file]);
      for (const entry of [`./${prefix}/bin/linux-x64/quiltarium-desktop`, `./${prefix}/bin/linux-x64/quiltarium-service`,
        `./${prefix}/desktop/Quiltarium.html`, `./${prefix}/desktop/config.json`, `./${prefix}/README.txt`,
        `./usr/bin/quiltarium -> /${prefix}/bin/linux-x64/quiltarium-desktop`,
        './usr/share/applications/quiltarium.desktop', './usr/share/icons/hicolor/256x256/apps/quiltarium.png',
        './usr/share/doc/quiltarium/copyright']) {
        assert.ok(contents.includes(entry), `${entry} missing:\n${contents}`);
      }
      assert.ok(!/ \.\/(?!opt\/|usr\/)/.test(contents.replace(/ \.\/\n/g, '')), 'nothing outside /opt and /usr');
      const lint = spawnSync('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', file], { encoding: 'utf8' });
      t.diagnostic(`lintian: ${(lint.stdout + lint.stderr).trim() || 'no tags'}`);
      assert.equal(lint.status, 0, `lintian found errors:\n${lint.stdout}${lint.stderr}`);
    });

    await t.test('unpacked into a folder with spaces, its host starts the service', async (s) => {
      const folder = path.join(work, 'unpacked Debian package');
      run('dpkg-deb', ['-x', file, folder]);
      const entry = fs.readFileSync(path.join(folder, 'usr/share/applications/quiltarium.desktop'), 'utf8');
      assert.match(entry, /^Exec=quiltarium$/m);
      assert.match(entry, /^Icon=quiltarium$/m);
      assert.deepEqual(pngSize(path.join(folder, 'usr/share/icons/hicolor/256x256/apps/quiltarium.png')), [256, 256]);
      assert.equal(fs.readlinkSync(path.join(folder, 'usr/bin/quiltarium')), `/${prefix}/bin/linux-x64/quiltarium-desktop`);
      await hostAnswers(platform('linux', work), path.join(folder, prefix, 'bin/linux-x64/quiltarium-desktop'),
                        path.join(work, 'data folder'), s);
    });
  });
}

for (const file of packages.filter((f) => f.endsWith('-setup.exe'))) {
  test(path.basename(file), async (t) => {
    assert.match(path.basename(file), /^Quiltarium-[0-9.]+-windows-x64-setup\.exe$/);
    const work = tempDir('setup');
    const host = platform('windows', work);
    t.after(() => {
      host.close();
      fs.rmSync(work, { recursive: true, force: true });
    });
    const wine = (args) => {
      run(host.wine, args, { env: host.env });
      // The installer and uninstaller hand over to copies of themselves: wait
      // until every program of the prefix has ended.
      spawnSync(path.join(path.dirname(host.wine), 'wineserver'), ['-w'], { env: host.env });
    };
    const users = path.join(work, 'wine-prefix', 'drive_c', 'users');
    const user = fs.readdirSync(users).find((u) => u !== 'Public');
    const local = path.join(users, user, 'AppData', 'Local');
    const installed = path.join(local, 'Programs', 'Quiltarium');
    const shortcut = path.join(users, user, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Quiltarium.lnk');
    const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quiltarium';
    const hostProgram = path.join(installed, 'bin', 'windows-x64', 'quiltarium-desktop.exe');
    const data = path.join(local, 'Quiltarium');

    await t.test('installs silently for the user alone: programs, shortcut, uninstaller', () => {
      wine([path.resolve(file), '/S']);
      const files = listing(installed);
      for (const entry of ['Uninstall.exe', 'README.txt', 'desktop/Quiltarium.html', 'desktop/config.json', 'desktop/profile/',
        'bin/windows-x64/quiltarium-desktop.exe', 'bin/windows-x64/quiltarium-service.exe']) {
        assert.ok(files.includes(entry), `${entry} missing: ${files.join(', ')}`);
      }
      assert.ok(fs.existsSync(shortcut), 'the Start-menu shortcut');
      const key = run(host.wine, ['reg', 'query', uninstallKey], { env: host.env });
      assert.match(key, /DisplayName\s+REG_SZ\s+Quiltarium/);
      assert.match(key, /UninstallString\s+REG_SZ\s+.*Uninstall\.exe/);
      // The version resource and the icon.
      const program = fs.readFileSync(hostProgram);
      for (const text of ['VS_VERSION_INFO', 'FileVersion', 'Quiltarium']) {
        assert.ok(program.includes(Buffer.from(text, 'utf16le')), `${text} in the version resource`);
      }
    });

    await t.test('the installed host with --no-browser starts the service', async (s) => {
      await hostAnswers(host, hostProgram, data, s);
    });

    await t.test('silent uninstall removes the programs and the shortcut and keeps the data folder', () => {
      wine([path.join(installed, 'Uninstall.exe'), '/S']);
      assert.ok(!fs.existsSync(path.join(installed, 'bin')), 'the programs are gone');
      assert.ok(!fs.existsSync(shortcut), 'the shortcut is gone');
      const key = spawnSync(host.wine, ['reg', 'query', uninstallKey], { env: host.env, encoding: 'utf8' });
      assert.notEqual(key.status, 0, 'the entry in Apps & features is gone');
      assert.ok(fs.existsSync(path.join(data, 'Quiltarium.html')), 'the data folder stays');
    });

    await t.test('/D= installs into the folder it names, spaces and all, and uninstalls from there', async (s) => {
      const chosen = path.join(work, 'wine-prefix', 'drive_c', 'Embroidery Tools', 'Quiltarium');
      // /D= is the last argument, unquoted, and is taken whole, spaces included,
      // as typed at a command prompt: Wine joins its arguments with spaces and
      // quotes only the ones that hold one, so the folder goes in two pieces.
      wine([path.resolve(file), '/S', '/D=C:\\Embroidery', 'Tools\\Quiltarium']);
      assert.ok(!fs.existsSync(path.join(installed, 'bin')), 'nothing in the default folder');
      const files = listing(chosen);
      for (const entry of ['Uninstall.exe', 'desktop/Quiltarium.html', 'bin/windows-x64/quiltarium-desktop.exe']) {
        assert.ok(files.includes(entry), `${entry} missing: ${files.join(', ')}`);
      }
      const key = run(host.wine, ['reg', 'query', uninstallKey], { env: host.env });
      assert.match(key, /InstallLocation\s+REG_SZ\s+C:\\Embroidery Tools\\Quiltarium/);
      await hostAnswers(host, path.join(chosen, 'bin', 'windows-x64', 'quiltarium-desktop.exe'), path.join(work, 'data folder'), s);
      wine([path.join(chosen, 'Uninstall.exe'), '/S']);
      assert.ok(!fs.existsSync(path.join(chosen, 'bin')), 'the programs are gone');
      assert.ok(!fs.existsSync(shortcut), 'the shortcut is gone');
    });
  });
}
