// What the browser tests share: the settings of tests/browser/run, a
// database of their own, the service and the Google stand-in as child
// processes, headless Chromium, and tests that photograph every open page
// into BROWSER_OUT when they fail.

import { test } from 'node:test';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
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

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh profile (--user-data-dir) in
    // TMPDIR and removes it on close.
    args: [
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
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
