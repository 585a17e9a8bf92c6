// The sign-in as a person clicks through it, in Debian's Chromium run
// headless: the stand-in's start page, the service's sign-in page, the
// stand-in's student page, the service's answer, and the session it hands
// out. Against the server binary, the stand-in program and the PostgreSQL
// server of the test run (TEST_DB_*), each in a database of its own. On a
// failure every open page is photographed into BROWSER_OUT.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  browserTests, callbackPath, createDatabase, dropDatabase, eventually, freePort, launchBrowser, psql, startSignIn,
  stopAll, stopProgram,
} from './harness.mjs';

let browser, server, standIn, startPage, service, dbName, clientSecret;
// Every session token the browser was given, which no output may show.
const tokens = new Set();

before(async () => {
  dbName = createDatabase('browser');
  const port = await freePort();
  // The host of the redirect address is the host the browser starts on:
  // the state cookie is bound to it.
  service = `http://localhost:${port}`;
  ({ server, standIn, startPage, clientSecret } = await startSignIn({ port, redirectURL: service + callbackPath, dbName }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll();
  dropDatabase(dbName);
});

const browserTest = browserTests(() => browser,
  () => `service output:\n${server?.out}\n${server?.err}\nstand-in output:\n${standIn?.out}\n${standIn?.err}`);

const isCallback = (url) => new URL(url).pathname === callbackPath;

// From the start page, by the service's sign-in page, to the student page;
// the service has set the state cookie by then.
async function toStudentPage(page) {
  await page.goto(startPage);
  await page.getByRole('link', { name: 'Sign in with Google' }).click();
  await page.waitForURL(`${service}/api/auth/signin`);
  await page.getByRole('button', { name: 'Sign in with Google' }).click();
  await page.waitForURL((url) => url.pathname === '/o/oauth2/auth');
  await page.getByRole('heading', { name: 'Choose a test student' }).waitFor();
}

// Clicks through the student page; gives the service's answer to the
// callback, the address the browser ended at and what the page there shows.
async function choose(page, click) {
  const [response] = await Promise.all([page.waitForResponse((r) => isCallback(r.url())), click()]);
  await page.waitForLoadState();
  return { status: response.status(), url: page.url(), shown: (await page.textContent('body')).replace(/\s+/g, ' ') };
}

// The account page, where the browser's road of a sign-in ends without a
// return_to of its own.
function assertSignedInAs(answer, who) {
  assert.equal(answer.status, 303);
  assert.equal(answer.url, `${service}/api/auth/signin`);
  assert.ok(answer.shown.includes(`Signed in as ${who}`), answer.shown);
}

const said = (line) => server.out.split('\n').filter((l) => l === line).length;

const student = (name) => (page) => () => page.getByRole('button', { name }).click();

// The browser's one session cookie, with the attributes the service gives
// it over plain http; SESSION_MAX_AGE is 12 hours by default.
async function sessionCookie(context) {
  const found = (await context.cookies(service)).filter((c) => c.name === 'qel_session');
  assert.equal(found.length, 1, JSON.stringify(found));
  const [cookie] = found;
  assert.equal(cookie.path, '/');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.secure, false);
  assert.equal(cookie.sameSite, 'Lax');
  assert.match(cookie.value, /^[A-Za-z0-9_-]{43}$/);
  const lifetime = cookie.expires - Date.now() / 1000;
  assert.ok(lifetime > 43200 - 120 && lifetime <= 43200 + 5, `the session cookie lasts ${lifetime} s`);
  tokens.add(cookie.value);
  return cookie;
}

// A GET in the page, as the browser navigates there.
async function open(page, url) {
  const response = await page.goto(url);
  return { status: response.status(), headers: await response.allHeaders(), body: await response.text() };
}

browserTest('a first sign-in registers the student, the next one logs them in', async (newContext) => {
  const context = await newContext();
  const page = await context.newPage();

  await toStudentPage(page);
  const [cookie, ...more] = await context.cookies(service + callbackPath);
  assert.equal(more.length, 0);
  // A cookie per sign-in, named after its state, which carries the page
  // to return to: the sign-in page gave none, so the account page.
  const state = new URL(page.url()).searchParams.get('state');
  assert.match(state, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(cookie.name, `qel_state_${state.slice(0, 8)}`);
  assert.equal(cookie.value, `${state}.${Buffer.from('/api/auth/signin').toString('base64url')}`);
  assert.equal(cookie.path, callbackPath);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');

  const registered = said('Registering New User');
  assertSignedInAs(await choose(page, student(/Ada Student/)(page)), 'Ada Student (ada@qel.edu)');
  await eventually(() => said('Registering New User') === registered + 1, 'the line of the registration');
  assert.equal(psql(dbName, '-c', "SELECT name || '|' || qel_email || '|' || verified_email || '|' || profile_pic FROM students"),
    `Ada Student|ada@qel.edu|true|${new URL(startPage).origin}/avatar.svg`);
  // The callback spent the state and handed out a session for the whole
  // site.
  const firstSession = await sessionCookie(context);
  assert.deepEqual(await context.cookies(service + callbackPath), [firstSession]);

  // Signed in, the sign-in page is the account page; a sign-in started
  // from the service's own page all the same (as its form would) logs the
  // student in again.
  await page.evaluate(() => {
    const form = Object.assign(document.createElement('form'),
      { method: 'post', action: '/api/auth/OAuth?return_to=%2Fapi%2Fauth%2Fsession' });
    document.body.append(form);
    form.submit();
  });
  await page.waitForURL((url) => url.pathname === '/o/oauth2/auth');
  const loggedIn = said('Logging in Existing User');
  const again = await choose(page, student(/Ada Student/)(page));
  assert.equal(again.status, 303);
  assert.equal(again.url, `${service}/api/auth/session`);
  await eventually(() => said('Logging in Existing User') === loggedIn + 1, 'the line of the login');
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'ada@qel.edu'"), '1');
  // The new sign-in in this browser replaced its session.
  const secondSession = await sessionCookie(context);
  assert.notEqual(secondSession.value, firstSession.value);
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM sessions JOIN students s ON s.id = student_id WHERE qel_email = 'ada@qel.edu'"), '1');
});

browserTest('a typed student, an unverified one, and a cancelled sign-in', async (newContext) => {
  const page = await (await newContext()).newPage();

  await toStudentPage(page);
  await page.getByLabel('Name').fill('Zoë "Z" Quinn');
  await page.getByLabel('E-mail address').fill('zoe.quinn@qel.edu');
  await page.getByLabel('Managed by domain (hd)').fill('qel.edu');
  const typed = await choose(page, () => page.getByRole('button', { name: 'Continue' }).click());
  assertSignedInAs(typed, 'Zoë "Z" Quinn (zoe.quinn@qel.edu)');
  assert.equal(psql(dbName, '-c', "SELECT name FROM students WHERE qel_email = 'zoe.quinn@qel.edu'"), 'Zoë "Z" Quinn');
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  await page.getByRole('button', { name: 'Sign in with Google' }).waitFor();

  await toStudentPage(page);
  const unverified = await choose(page, student(/Eve Unverified/)(page));
  assert.equal(unverified.status, 401);
  assert.ok(unverified.shown.includes('Google has not verified the address of this account.'), unverified.shown);
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'eve@qel.edu'"), '0');

  await toStudentPage(page);
  const cancelled = await choose(page, () => page.getByRole('button', { name: 'Cancel' }).click());
  assert.equal(cancelled.status, 400);
  assert.ok(cancelled.shown.includes('Sign-in was cancelled.'), cancelled.shown);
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
  assert.ok((await forged.text()).includes('This sign-in link has expired or was opened in another browser.'));
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'lin.okafor@qel.edu'"), '0');

  // The same address in the browser that started the sign-in goes through,
  // once: opened again, it only leads the signed-in browser on to the
  // account page.
  for (let i = 0; i < 2; i++) {
    const own = await page.goto(captured);
    assert.equal((await own.request().redirectedFrom()?.response())?.status(), 303);
    assert.equal(own.url(), `${service}/api/auth/signin`);
    assert.ok((await own.text()).includes('Signed in as Lin Okafor (lin.okafor@qel.edu)'));
  }
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM sessions JOIN students s ON s.id = student_id WHERE qel_email = 'lin.okafor@qel.edu'"), '1');
});

browserTest('a signed-in browser reads its session, signs out, and its old cookie signs in no more', async (newContext) => {
  const context = await newContext();
  const page = await context.newPage();
  await toStudentPage(page);
  assertSignedInAs(await choose(page, student(/Sam Private/)(page)), 'Sam Private (sam.private@example.com)');
  const cookie = await sessionCookie(context);

  const live = await open(page, `${service}/api/auth/session`);
  assert.equal(live.status, 200);
  assert.equal(live.headers['content-type'], 'application/json');
  assert.equal(live.headers['cache-control'], 'no-store');
  const [id, expiresAt] = psql(dbName, '-c',
    "SELECT s.id || '|' || to_char(se.expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') " +
    "FROM sessions se JOIN students s ON s.id = se.student_id WHERE s.qel_email = 'sam.private@example.com'").split('|');
  assert.equal(live.body, `{"id": "${id}", "name": "Sam Private", "email": "sam.private@example.com", ` +
    `"picture": "${new URL(startPage).origin}/avatar.svg", "expires_at": "${expiresAt}"}`);

  // Sign-out as a page of the site does it, with the browser's cookies.
  const out = await page.evaluate(async () => {
    const r = await fetch('/api/auth/logout', { method: 'POST' });
    return { status: r.status, body: await r.text() };
  });
  assert.deepEqual(out, { status: 200, body: '{"message": "Logout successful"}' });
  assert.deepEqual((await context.cookies(service)).filter((c) => c.name === 'qel_session'), []);
  assert.equal(psql(dbName, '-c', `SELECT count(*) FROM sessions WHERE student_id = '${id}'`), '0');

  const signedOut = await open(page, `${service}/api/auth/session`);
  assert.equal(signedOut.status, 401);
  assert.equal(signedOut.body, 'Not signed in\n');
  assert.equal(signedOut.headers['cache-control'], 'no-store');
  assert.equal(signedOut.headers['set-cookie'], undefined);

  // The session is gone from the service, not only from this browser: the
  // old cookie, put back, is refused and expired.
  await context.addCookies([cookie]);
  const replayed = await open(page, `${service}/api/auth/session`);
  assert.equal(replayed.status, 401);
  assert.equal(replayed.body, 'Not signed in\n');
  assert.equal(replayed.headers['set-cookie'], 'qel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax');
  assert.deepEqual((await context.cookies(service)).filter((c) => c.name === 'qel_session'), []);
});

test('the service and the stand-in stop cleanly', async () => {
  await browser.close();
  browser = undefined;
  assert.equal(await stopProgram(server), 0, server.err);
  assert.equal(await stopProgram(standIn), 0, standIn.err);
  assert.ok(standIn.out.includes('(127.0.0.1 only: not reachable from other machines)'), standIn.out);
  assert.ok(tokens.size > 0, 'the tests saw no session');
  for (const text of [clientSecret, 'ya29.', 'code=4', ...tokens]) {
    assert.ok(!server.out.includes(text) && !server.err.includes(text), `the service printed ${text}`);
    assert.ok(!standIn.out.includes(text) && !standIn.err.includes(text), `the stand-in printed ${text}`);
  }
});
