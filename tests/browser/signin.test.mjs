// The sign-in as a person clicks through it, in Debian's Chromium run
// headless: the stand-in's start page, its student page, the service's
// answer. Against the server binary, the stand-in program and the
// PostgreSQL server of the test run (TEST_DB_*), each in a database of its
// own. On a failure every open page is photographed into BROWSER_OUT.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through tests/browser/run`);
  return value;
}

const outDir = setting('BROWSER_OUT');
const callbackPath = '/api/auth/google/callback';
const clientSecret = randomBytes(16).toString('hex');
const dbName = `browser_${randomBytes(6).toString('hex')}`;

function psql(db, ...args) {
  return execFileSync(
    'psql',
    ['-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h', setting('TEST_DB_HOST'), '-p', setting('TEST_DB_PORT'),
      '-U', setting('TEST_DB_USER'), '-d', db, ...args],
    { env: { ...process.env, PGPASSWORD: setting('TEST_DB_PASSWORD') }, encoding: 'utf8', timeout: 30_000 },
  ).trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts a program with only the given settings (and what the sanitizers
// read) and waits, at most 20 s, for a line of its standard output.
const children = [];
function startProgram(bin, args, settings, ready) {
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
      const m = program.out.match(ready);
      if (m) { clearTimeout(timer); child.stdout.off('data', check); resolve({ program, match: m }); }
    };
    child.stdout.on('data', check);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${bin} exited (${code})\n${program.out}${program.err}`)); });
  });
}

// Stops a program with SIGTERM (SIGKILL after 15 s); gives how it ended.
async function stopProgram(program) {
  if (program.child.exitCode !== null || program.child.signalCode !== null) return program.exited;
  program.child.kill('SIGTERM');
  const timer = setTimeout(() => program.child.kill('SIGKILL'), 15_000);
  const result = await program.exited;
  clearTimeout(timer);
  return result;
}
process.on('exit', () => {
  for (const { child } of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

let browser, server, standIn, startPage, service;

before(async () => {
  psql('postgres', '-c', `CREATE DATABASE ${dbName}`);
  psql(dbName, '-f', setting('TEST_SCHEMA_SQL'));

  const port = await freePort();
  // The host of the redirect address is the host the browser starts on:
  // the state cookie is bound to it.
  service = `http://localhost:${port}`;
  const client = { OAUTH_CLIENT_ID: 'local-browser-test', OAUTH_CLIENT_SECRET: clientSecret, OAUTH_REDIRECT_URL: service + callbackPath };

  const started = await startProgram(setting('STANDIN_BIN'), ['--port', '0'], client, /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  standIn = started.program;
  const base = started.match[1];
  startPage = `${base}/`;

  ({ program: server } = await startProgram(setting('SERVER_BIN'), [], {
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
  }, /Successfully connected to the database\n/));
  // Bounded wait until the service accepts connections.
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (up) break;
    if (i === 100) throw new Error(`the service does not accept on ${port}\n${server.err}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  browser = await chromium.launch({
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
});

after(async () => {
  await browser?.close();
  for (const p of children) await stopProgram(p);
  try { psql('postgres', '-c', `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`); } catch { /* the run's cluster goes anyway */ }
});

// A test with browser contexts of its own (each a fresh cookie jar);
// on failure, a screenshot of each of their pages.
function browserTest(name, body) {
  test(name, { timeout: 120_000 }, async () => {
    const contexts = [];
    const newContext = async () => {
      const context = await browser.newContext();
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
      console.error(`service output:\n${server?.out}\n${server?.err}\nstand-in output:\n${standIn?.out}\n${standIn?.err}`);
      throw e;
    } finally {
      for (const context of contexts) await context.close();
    }
  });
}

const isCallback = (url) => new URL(url).pathname === callbackPath;

// From the start page to the student page; the service has set the state
// cookie by then.
async function toStudentPage(page) {
  await page.goto(startPage);
  await page.getByRole('button', { name: 'Sign in with Google' }).click();
  await page.waitForURL((url) => url.pathname === '/o/oauth2/auth');
  await page.getByRole('heading', { name: 'Choose a test student' }).waitFor();
}

// Clicks through the student page; gives the service's answer, as the
// browser received it and as the page shows it.
async function choose(page, click) {
  const [response] = await Promise.all([page.waitForResponse((r) => isCallback(r.url())), click()]);
  await page.waitForLoadState();
  return { status: response.status(), body: await response.text(), shown: (await page.textContent('body')).trim() };
}

const student = (name) => (page) => () => page.getByRole('button', { name }).click();

browserTest('a first sign-in registers the student, the next one logs them in', async (newContext) => {
  const context = await newContext();
  const page = await context.newPage();

  await toStudentPage(page);
  const [cookie, ...more] = await context.cookies(service + callbackPath);
  assert.equal(more.length, 0);
  assert.equal(cookie.name, 'oauth_state');
  assert.equal(cookie.path, callbackPath);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');
  assert.match(cookie.value, /^[A-Za-z0-9_-]{43}$/);
  assert.ok(page.url().includes(`state=${cookie.value}`), page.url());

  const first = await choose(page, student(/Ada Student/)(page));
  assert.equal(first.status, 201);
  assert.equal(first.body, '{"message": "Registration successful", "user": "Ada Student"}');
  assert.ok(first.shown.includes('Registration successful'), first.shown);
  assert.equal(psql(dbName, '-c', "SELECT name || '|' || qel_email || '|' || verified_email || '|' || profile_pic FROM students"),
    `Ada Student|ada@qel.edu|true|${new URL(startPage).origin}/avatar.svg`);
  // The callback spent the state.
  assert.deepEqual(await context.cookies(service + callbackPath), []);

  await toStudentPage(page);
  const second = await choose(page, student(/Ada Student/)(page));
  assert.equal(second.status, 200);
  assert.equal(second.body, '{"message": "Login successful", "user": "Ada Student"}');
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'ada@qel.edu'"), '1');
});

browserTest('a typed student, an unverified one, and a cancelled sign-in', async (newContext) => {
  const page = await (await newContext()).newPage();

  await toStudentPage(page);
  await page.getByLabel('Name').fill('Zoë "Z" Quinn');
  await page.getByLabel('E-mail address').fill('zoe.quinn@qel.edu');
  await page.getByLabel('Managed by domain (hd)').fill('qel.edu');
  const typed = await choose(page, () => page.getByRole('button', { name: 'Continue' }).click());
  assert.equal(typed.status, 201);
  assert.equal(typed.body, '{"message": "Registration successful", "user": "Zoë \\"Z\\" Quinn"}');
  assert.equal(psql(dbName, '-c', "SELECT name FROM students WHERE qel_email = 'zoe.quinn@qel.edu'"), 'Zoë "Z" Quinn');

  await toStudentPage(page);
  const unverified = await choose(page, student(/Eve Unverified/)(page));
  assert.equal(unverified.status, 401);
  assert.equal(unverified.body, 'Unauthorized: Email domain not allowed\n');
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'eve@qel.edu'"), '0');

  await toStudentPage(page);
  const cancelled = await choose(page, () => page.getByRole('button', { name: 'Cancel' }).click());
  assert.equal(cancelled.status, 400);
  assert.equal(cancelled.body, 'Code not found\n');
});

browserTest('a callback pasted into a browser without the state cookie is refused', async (newContext) => {
  const owner = await newContext();
  const page = await owner.newPage();
  await toStudentPage(page);
  // Keep the owner's callback from reaching the service, so the code stays
  // unspent: the stand-in's answer to the choice is fetched aside (a route
  // sees only the first request of a redirect chain) and the page stays.
  let captured;
  await owner.route((url) => url.pathname === '/o/oauth2/approve', async (route) => {
    const answer = await route.fetch({ maxRedirects: 0 });
    captured = answer.headers().location;
    await route.fulfill({ status: 204 });
  });
  await page.getByRole('button', { name: /Lin Okafor/ }).click();
  for (let i = 0; !captured && i < 200; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(captured, 'the stand-in did not send the browser back');
  assert.match(captured, /[?&]code=4%2F[0-9a-f]+/);
  await owner.unrouteAll();

  const stranger = await (await newContext()).newPage();
  const forged = await stranger.goto(captured);
  assert.equal(forged.status(), 400);
  assert.equal(await forged.text(), 'Invalid OAuth state\n');
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'lin.okafor@qel.edu'"), '0');

  // The same address in the browser that started the sign-in goes through,
  // once.
  const own = await page.goto(captured);
  assert.equal(own.status(), 201);
  assert.equal(await own.text(), '{"message": "Registration successful", "user": "Lin Okafor"}');
  const again = await page.goto(captured);
  assert.equal(again.status(), 400);
  assert.equal(await again.text(), 'Invalid OAuth state\n');
});

test('the service and the stand-in stop cleanly', async () => {
  await browser.close();
  browser = undefined;
  assert.equal(await stopProgram(server), 0, server.err);
  assert.equal(await stopProgram(standIn), 0, standIn.err);
  assert.ok(standIn.out.includes('(127.0.0.1 only: not reachable from other machines)'), standIn.out);
  for (const text of [clientSecret, 'ya29.', 'code=4']) {
    assert.ok(!server.out.includes(text) && !server.err.includes(text), `the service printed ${text}`);
    assert.ok(!standIn.out.includes(text) && !standIn.err.includes(text), `the stand-in printed ${text}`);
  }
});
