// What the browser tests share: the settings of tests/browser/run, a
// database of their own, the service and the Google stand-in as child
// processes, headless Chromium, and tests that photograph every open page
// into BROWSER_OUT when they fail.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through tests/browser/run`);
  return value;
}

export const callbackPath = '/api/auth/google/callback';

export function psql(db, ...args) {
  return execFileSync(
    'psql',
    ['-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h', setting('TEST_DB_HOST'), '-p', setting('TEST_DB_PORT'),
      '-U', setting('TEST_DB_USER'), '-d', db, ...args],
    { env: { ...process.env, PGPASSWORD: setting('TEST_DB_PASSWORD') }, encoding: 'utf8', timeout: 30_000 },
  ).trim();
}

// A database of its own for one test file, with the schema applied.
export function createDatabase(prefix) {
  const name = `${prefix}_${randomBytes(6).toString('hex')}`;
  psql('postgres', '-c', `CREATE DATABASE ${name}`);
  psql(name, '-f', setting('TEST_SCHEMA_SQL'));
  return name;
}

export function dropDatabase(name) {
  try { psql('postgres', '-c', `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`); } catch { /* the run's cluster goes anyway */ }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Bounded wait (10 s) until something accepts connections on the port.
export async function waitForPort(port, what) {
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (up) return;
    if (i === 100) throw new Error(`${what} does not accept on ${port}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts a program with only the given settings (and what the sanitizers
// read) and waits, at most 20 s, for a line of its standard output; with
// no such line to wait for (ready null), only until it has started.
const children = [];
export function startProgram(bin, args, settings, ready) {
  const env = { PATH: process.env.PATH, ...settings };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const program = { child, out: '', err: '', exited: new Promise((resolve) => child.once('exit', (code, sig) => resolve(sig ?? code))) };
  children.push(program);
  child.stdout.on('data', (d) => { program.out += d; });
  child.stderr.on('data', (d) => { program.err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bin}: no ${ready} within 20 s\n${program.out}${program.err}`)), 20_000);
    const check = () => {
      const m = ready ? program.out.match(ready) : [];
      if (m) { clearTimeout(timer); child.stdout.off('data', check); resolve({ program, match: m }); }
    };
    if (ready) child.stdout.on('data', check); else child.once('spawn', check);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${bin} exited (${code})\n${program.out}${program.err}`)); });
  });
}

// Stops a program with SIGTERM (SIGKILL after 15 s); gives how it ended.
export async function stopProgram(program) {
  if (program.child.exitCode !== null || program.child.signalCode !== null) return program.exited;
  program.child.kill('SIGTERM');
  const timer = setTimeout(() => program.child.kill('SIGKILL'), 15_000);
  const result = await program.exited;
  clearTimeout(timer);
  return result;
}

export async function stopAll() {
  for (const p of children) await stopProgram(p);
}

process.on('exit', () => {
  for (const { child } of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

// The stand-in, then the service on `port` in database `dbName`, both
// knowing the client and its redirect address; `more` adds settings of
// the service's. Gives the two programs and the stand-in's start page.
export async function startSignIn({ port, redirectURL, dbName, more = {} }) {
  const client = { OAUTH_CLIENT_ID: 'local-browser-test', OAUTH_CLIENT_SECRET: randomBytes(16).toString('hex'), OAUTH_REDIRECT_URL: redirectURL };
  const started = await startProgram(setting('STANDIN_BIN'), ['--port', '0'], client, /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const base = started.match[1];
  const { program: server } = await startProgram(setting('SERVER_BIN'), [], {
    ...client,
    PORT: String(port),
    DB_HOST: setting('TEST_DB_HOST'),
    DB_PORT: setting('TEST_DB_PORT'),
    DB_USER: setting('TEST_DB_USER'),
    DB_PASSWORD: setting('TEST_DB_PASSWORD'),
    DB_NAME: dbName,
    GOOGLE_AUTH_URL: `${base}/o/oauth2/auth`,
    GOOGLE_TOKEN_URL: `${base}/token`,
    GOOGLE_USERINFO_URL: `${base}/oauth2/v2/userinfo`,
    ...more,
  }, /Successfully connected to the database\n/);
  await waitForPort(port, 'the service');
  return { server, standIn: started.program, startPage: `${base}/`, clientSecret: client.OAUTH_CLIENT_SECRET };
}

// A folder for one nginx under the run's folder, which nginx's workers
// (nobody, when the tests run as root) can enter, unlike TMPDIR.
export function nginxPrefix(name) {
  const prefix = fs.mkdtempSync(path.join(setting('TEST_WORK_DIR'), `${name}.`));
  fs.chmodSync(prefix, 0o755);
  return prefix;
}

// A self-signed certificate for the given host names, made for the run:
// gives the paths of the certificate and of its key.
export function makeCertificate(dir, names) {
  const cert = path.join(dir, 'site.crt');
  const key = path.join(dir, 'site.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', `/CN=${names[0]}`, '-addext', `subjectAltName=${names.map((n) => `DNS:${n}`).join(',')}`,
    '-keyout', key, '-out', cert], { stdio: 'ignore', timeout: 30_000 });
  return { cert, key };
}

// An example of docs/examples with its @NAMES@ filled in, into dir; every
// placeholder outside a comment must be one of names.
export function fillExample(example, names, dir) {
  const filled = fs.readFileSync(example, 'utf8').replace(/@([A-Z_]+)@/g, (all, name) => names[name] ?? all);
  const left = filled.split('\n').filter((line) => !line.trimStart().startsWith('#') && /@[A-Z_]+@/.test(line));
  assert.deepEqual(left, [], `placeholders of ${path.basename(example.pathname)} that the test does not fill`);
  const file = path.join(dir, path.basename(example.pathname));
  fs.writeFileSync(file, filled);
  return file;
}

// Debian's nginx (NGINX_BIN) with everything in prefix and `http` as the
// body of its http block; waits until it accepts on each of ports. Gives
// the program and a reader of its logs.
export async function startNginx(prefix, http, ports) {
  fs.writeFileSync(path.join(prefix, 'nginx.conf'), `worker_processes 1;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log warn;
events { worker_connections 256; }
http {
    access_log ${prefix}/access.log;
    client_body_temp_path ${prefix}/client_body;
    proxy_temp_path ${prefix}/proxy;
    fastcgi_temp_path ${prefix}/fastcgi;
    uwsgi_temp_path ${prefix}/uwsgi;
    scgi_temp_path ${prefix}/scgi;
${http}
}
`);
  const bin = process.env.NGINX_BIN || '/usr/sbin/nginx';
  const args = ['-p', prefix, '-e', path.join(prefix, 'error.log'), '-c', path.join(prefix, 'nginx.conf')];
  // A configuration nginx refuses is named here, not as a port that stays
  // closed.
  execFileSync(bin, [...args, '-t', '-q'], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30_000 });
  const { program } = await startProgram(bin, [...args, '-g', 'daemon off;'], {}, null);
  for (const port of ports) await waitForPort(port, 'nginx');
  const log = (name) => { try { return fs.readFileSync(path.join(prefix, name), 'utf8'); } catch { return ''; } };
  return { program, log };
}

// A static application for nginx to serve from root on port, with server
// side includes (the pages show the headers nginx passed on).
export function staticApplication(port, root) {
  return `
    server {
        listen 127.0.0.1:${port};
        root ${root};
        types { text/html html; }
        ssi on;
        # The browser asks for /favicon.ico, which is no fault.
        log_not_found off;
    }`;
}

// Until check() holds, for at most 5 s: for what another process prints.
export async function eventually(check, what) {
  for (const deadline = Date.now() + 5_000; !check();) {
    assert.ok(Date.now() < deadline, `not within 5 s: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Distinct free ports, n of them.
export async function distinctPorts(n) {
  const ports = new Set();
  for (let i = 0; ports.size < n && i < 50; i++) ports.add(await freePort());
  assert.equal(ports.size, n, 'no free ports');
  return [...ports];
}

export function launchBrowser(more = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh profile (--user-data-dir) in
    // TMPDIR and removes it on close.
    args: [
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...more,
    ],
    timeout: 60_000,
  });
}

// Gives test(name, body): body gets newContext(options), which opens a
// browser context of its own (each a fresh cookie jar). On failure, a
// screenshot of each of their pages, and what logs() tells.
export function browserTests(browser, logs) {
  const outDir = setting('BROWSER_OUT');
  return (name, body) => test(name, { timeout: 120_000 }, async () => {
    const contexts = [];
    const newContext = async (options = {}) => {
      const context = await browser().newContext(options);
      context.setDefaultTimeout(20_000);
      contexts.push(context);
      return context;
    };
    try {
      await body(newContext);
    } catch (e) {
      const slug = name.replace(/[^a-z0-9]+/gi, '-').toLowerCase();
      let n = 0;
      for (const context of contexts) {
        for (const page of context.pages()) {
          const file = path.join(outDir, `${slug}-${++n}.png`);
          try {
            await page.screenshot({ path: file, fullPage: true, timeout: 10_000 });
            console.error(`screenshot of ${page.url()}: ${file}`);
          } catch (shot) {
            console.error(`no screenshot of ${page.url()}: ${shot.message}`);
          }
        }
      }
      console.error(logs());
      throw e;
    } finally {
      for (const context of contexts) await context.close();
    }
  });
}
