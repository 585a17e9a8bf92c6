// One sign-in for the institution's many application hosts, walked in
// Chromium down every road a student can take: Debian's nginx on the
// sign-in host (docs/examples/signin-host.conf) and on two application
// hosts (docs/examples/application-host.conf, once each), each its own
// nginx, over TLS with a certificate made for the run. Chromium finds the
// three hosts by --host-resolver-rules, on port 443 as far as it knows.
// Every page met is photographed at a phone's width and a desktop's into
// BROWSER_OUT, named after its road; each must offer a way on.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  browserTests, callbackPath, createDatabase, distinctPorts, dropDatabase, fillExample, launchBrowser, makeCertificate,
  nginxPrefix, psql, setting, startNginx, startSignIn, staticApplication, stopAll, stopProgram,
} from './harness.mjs';

const examples = new URL('../../docs/examples/', import.meta.url);
const institution = 'Quay & Elm Lyceum';
const signInHost = 'https://signin.qel.test';
const apps = ['https://apps1.qel.test', 'https://apps2.qel.test'];
const [apps1, apps2] = apps;
const reports = '/reports/?term=spring';
const signInPage = `${signInHost}/api/auth/signin`;
const callback = signInHost + callbackPath;

let browser, server, standIn, dbName, clientSecret;
const nginxes = [];

// An application's page: who nginx says is signed in, and a sign-out
// that comes back here.
const reportsPage = (origin) => `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Term reports</title></head>
<body>
<h1>Term reports on ${new URL(origin).host}</h1>
<p>Signed in as <span id="email"><!--# echo var="http_x_auth_request_email" default="" --></span>
(<span id="user"><!--# echo var="http_x_auth_request_user" default="" --></span>).</p>
<form method="post" action="${signInHost}/api/auth/logout?return_to=${origin}/reports/">
<button type="submit">Sign out</button></form>
</body>
</html>
`;

before(async () => {
  dbName = createDatabase('hosts');
  const [servicePort, signInPort, ...more] = await distinctPorts(6);
  const [app1Port, app2Port, static1Port, static2Port] = more;
  ({ server, standIn, clientSecret } = await startSignIn({
    port: servicePort, redirectURL: callback, dbName, more: {
      INSTITUTION_NAME: institution,
      SESSION_COOKIE_DOMAIN: 'qel.test',
      RETURN_TO_HOSTS: 'apps1.qel.test,apps2.qel.test',
      ALLOWED_EMAIL_DOMAIN: 'qel.edu',
    },
  }));

  const certDir = nginxPrefix('certificate');
  const { cert, key } = makeCertificate(certDir, ['signin.qel.test', 'apps1.qel.test', 'apps2.qel.test']);

  const signIn = nginxPrefix('signin-host');
  const signInConf = fillExample(new URL('signin-host.conf', examples), {
    LISTEN: `127.0.0.1:${signInPort}`, SERVER_NAME: 'signin.qel.test', CERT: cert, KEY: key,
    SIGNIN: `127.0.0.1:${servicePort}`,
  }, signIn);
  nginxes.push({ name: 'signin.qel.test', ...await startNginx(signIn, `    include ${signInConf};`, [signInPort]) });

  for (const [origin, port, staticPort] of [[apps1, app1Port, static1Port], [apps2, app2Port, static2Port]]) {
    const host = new URL(origin).host;
    const prefix = nginxPrefix(host);
    fs.mkdirSync(path.join(prefix, 'app', 'reports'), { recursive: true, mode: 0o755 });
    fs.writeFileSync(path.join(prefix, 'app', 'reports', 'index.html'), reportsPage(origin), { mode: 0o644 });
    const conf = fillExample(new URL('application-host.conf', examples), {
      LISTEN: `127.0.0.1:${port}`, SERVER_NAME: host, CERT: cert, KEY: key, APP: `127.0.0.1:${staticPort}`,
      SIGNIN_HOST: 'signin.qel.test', SIGNIN_ADDRESS: `127.0.0.1:${signInPort}`, SIGNIN_CA: cert,
    }, prefix);
    nginxes.push({ name: host, ...await startNginx(prefix,
      `    include ${conf};\n${staticApplication(staticPort, path.join(prefix, 'app'))}`, [port, staticPort]) });
  }

  browser = await launchBrowser([`--host-resolver-rules=MAP signin.qel.test 127.0.0.1:${signInPort}, ` +
    `MAP apps1.qel.test 127.0.0.1:${app1Port}, MAP apps2.qel.test 127.0.0.1:${app2Port}`]);
});

after(async () => {
  await browser?.close();
  await stopAll();
  dropDatabase(dbName);
});

const browserTest = browserTests(() => browser, () => [
  `service output:\n${server?.out}\n${server?.err}`, `stand-in output:\n${standIn?.out}\n${standIn?.err}`,
  ...nginxes.map((n) => `nginx of ${n.name}:\n${n.program.err}\nerror.log:\n${n.log('error.log')}\n` +
    `access.log:\n${n.log('access.log')}`),
].join('\n'));

// A browser of its own (a fresh cookie jar) whose pages are photographed
// and checked as they are met, road by road.
async function student(newContext, road) {
  const context = await newContext({ ignoreHTTPSErrors: true });
  return { context, page: await watched(context, road) };
}

// A page whose documents are remembered (for their headers) and whose
// console reports no style refused by a Content-Security-Policy.
async function watched(context, road) {
  const page = await context.newPage();
  page.road = road;
  page.shots = 0;
  page.refused = [];
  page.on('response', (r) => { if (r.request().isNavigationRequest() && r.frame() === page.mainFrame()) page.document = r; });
  page.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) page.refused.push(m.text()); });
  return page;
}

// What every page met on a road must be: readable at 375 px without
// sideways scrolling, with a link or button that leads on; the service's
// own pages also as every page of it is served. Then its pictures at both
// widths.
async function look(page, step) {
  await page.waitForLoadState();
  const where = `${page.road}, ${step}: ${page.url()}`;
  assert.ok(await page.locator('a[href]:visible, button:visible').count() > 0, `${where}: no way on`);
  const url = new URL(page.url());
  if (url.origin === signInHost) {
    const headers = await page.document.allHeaders();
    assert.equal(headers['content-type'], 'text/html; charset=utf-8', where);
    assert.equal(headers['x-content-type-options'], 'nosniff', where);
    assert.equal(headers['cache-control'], 'no-store', where);
    assert.ok(headers['content-security-policy'] && !headers['content-security-policy'].includes('unsafe-inline'),
      `${where}: Content-Security-Policy ${headers['content-security-policy']}`);
    assert.equal(await page.getAttribute('html', 'lang'), 'en', where);
    assert.ok((await page.title()).includes(institution), `${where}: title ${await page.title()}`);
    assert.ok((await page.textContent('h1')).includes(institution), `${where}: heading`);
  }
  const shot = String(++page.shots).padStart(2, '0');
  for (const width of [375, 1280]) {
    await page.setViewportSize({ width, height: 800 });
    if (width === 375) {
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 375, `${where}: ${wide} px wide at 375 px`);
    }
    const name = `${page.road}-${shot}-${step}-${width}.png`;
    await page.screenshot({ path: path.join(setting('BROWSER_OUT'), name), fullPage: true });
  }
  assert.deepEqual(page.refused, [], where);
}

const text = async (page) => (await page.textContent('body')).replace(/\s+/g, ' ');

// On the sign-in host's sign-in page, sent there with this return_to.
async function onSignInPage(page, returnTo) {
  await page.waitForURL((u) => u.origin === signInHost && u.pathname === '/api/auth/signin');
  assert.equal(new URL(page.url()).searchParams.get('return_to'), returnTo);
  await page.getByRole('button', { name: 'Sign in with Google' }).waitFor();
}

// From a button of the service to the stand-in's choice of a student;
// gives the authorization address's parameters.
async function toGoogle(page, button = 'Sign in with Google') {
  await page.getByRole('button', { name: button }).click();
  await page.waitForURL((u) => u.pathname === '/o/oauth2/auth');
  await page.getByRole('heading', { name: 'Choose a test student' }).waitFor();
  return new URL(page.url()).searchParams;
}

// A student of the stand-in's list; waits for the service's answer to the
// callback and gives it.
async function choose(page, name) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === callbackPath),
    page.getByRole('button', { name }).click(),
  ]);
  await page.waitForLoadState();
  return answer;
}

// A student typed into the stand-in's form.
async function chooseTyped(page, { name, email, hd }) {
  await page.getByLabel('Name').fill(name);
  await page.getByLabel('E-mail address').fill(email);
  await page.getByLabel('Managed by domain (hd)').fill(hd);
  return choose(page, 'Continue');
}

// On an application's reports page, signed in as address.
async function onReports(page, origin, address) {
  await page.waitForURL(origin + reports);
  assert.equal(await page.textContent('#email'), address);
}

// The whole way in from an application's page: sent to sign in, through
// the stand-in, back.
async function signIn(page, origin, name, address) {
  await page.goto(origin + reports);
  await onSignInPage(page, origin + reports);
  await toGoogle(page);
  await choose(page, name);
  await onReports(page, origin, address);
}

const stateCookies = async (context) => (await context.cookies(callback)).filter((c) => c.name.includes('qel_state_'));
const sessionCookies = async (context) => (await context.cookies(apps)).filter((c) => c.name.endsWith('qel_session'));
const sessionsOf = (address) => psql(dbName, '-c',
  `SELECT count(*) FROM sessions JOIN students s ON s.id = student_id WHERE s.qel_email = '${address}'`);

// Fetched by the page itself, as a single-page application asks.
const fetchStatus = (page, target) => page.evaluate(async (t) => (await fetch(t, { signal: AbortSignal.timeout(10_000) })).status, target);

// Until the check of an application host sends the page to sign in: the
// check may answer from memory for SESSION_CACHE_SECONDS (5 s).
async function signedOutAt(page, origin) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    await page.goto(origin + reports);
    if (new URL(page.url()).origin === signInHost) break;
    assert.ok(Date.now() < deadline, `${origin} still lets the browser in 10 s after its sign-out`);
    await new Promise((r) => setTimeout(r, 250));
  }
  await onSignInPage(page, origin + reports);
}

browserTest('a first sign-in on the sign-in host opens both application hosts', async (newContext) => {
  const { context, page } = await student(newContext, 'first-sign-in');
  const first = await page.goto(apps1 + reports);
  assert.equal((await first.request().redirectedFrom()?.response())?.status(), 302);
  await onSignInPage(page, apps1 + reports);
  await look(page, 'signin-page');

  const asked = await toGoogle(page);
  // One domain allowed: Google is asked to offer its accounts first.
  assert.equal(asked.get('hd'), 'qel.edu');
  assert.equal(asked.get('prompt'), null);
  await look(page, 'google');
  // The state of the sign-in is the sign-in host's alone (a __Host- cookie
  // has the path /).
  const [state, ...states] = await stateCookies(context);
  assert.deepEqual(states, []);
  assert.equal(state.name, `__Host-qel_state_${state.value.slice(0, 8)}`);
  assert.equal(state.domain, 'signin.qel.test');
  assert.equal(state.path, '/');
  assert.equal(state.secure, true);
  assert.deepEqual((await context.cookies(apps)).filter((c) => c.name.includes('qel_state_')), []);
  const answer = await choose(page, /Ada Student/);
  assert.equal(answer.status(), 303);
  await onReports(page, apps1, 'ada@qel.edu');
  await look(page, 'apps1');
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'ada@qel.edu'"), '1');
  assert.deepEqual(await stateCookies(context), []);

  // The session cookie is the domain's, so each application host's nginx
  // receives it and has it checked.
  const [cookie, ...others] = await sessionCookies(context);
  assert.deepEqual(others, []);
  assert.equal(cookie.name, '__Secure-qel_session');
  assert.equal(cookie.domain, '.qel.test');
  assert.equal(cookie.path, '/');
  assert.equal(cookie.secure, true);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');
  const second = await page.goto(apps2 + reports);
  assert.equal(second.request().redirectedFrom(), null);
  assert.equal(await page.textContent('#email'), 'ada@qel.edu');
  await look(page, 'apps2');

  // The sign-in host's own name leads to the account page.
  await page.goto(signInHost);
  await page.waitForURL(signInPage);
  assert.ok((await text(page)).includes('Signed in as Ada Student (ada@qel.edu)'), await text(page));
  assert.equal(await page.getByRole('link', { name: 'Continue' }).count(), 0);
  await look(page, 'account');
  await page.goto(`${signInPage}?return_to=${encodeURIComponent(apps2 + reports)}`);
  await look(page, 'account-with-return');
  await page.getByRole('link', { name: 'Continue' }).click();
  await onReports(page, apps2, 'ada@qel.edu');
});

browserTest('a returning student, and a callback opened again once signed in', async (newContext) => {
  const { context, page } = await student(newContext, 'return');
  await page.goto(apps2 + reports);
  await onSignInPage(page, apps2 + reports);
  await toGoogle(page);
  const answer = await choose(page, /Ada Student/);
  await onReports(page, apps2, 'ada@qel.edu');
  await look(page, 'apps2');
  assert.equal(psql(dbName, '-c', "SELECT count(*) FROM students WHERE qel_email = 'ada@qel.edu'"), '1');
  assert.equal((await sessionCookies(context)).length, 1);

  // Reloaded, or opened twice: the browser is signed in, so it goes on to
  // the account page instead of an error.
  const reloaded = await watched(context, 'reloaded-callback');
  const again = await reloaded.goto(answer.url());
  assert.equal((await again.request().redirectedFrom()?.response())?.status(), 303);
  await reloaded.waitForURL(signInPage);
  assert.ok((await text(reloaded)).includes('Signed in as Ada Student (ada@qel.edu)'), await text(reloaded));
  await look(reloaded, 'account');

  // The same address in a browser that is not signed in: expired, with a
  // way to start again.
  const { page: stranger } = await student(newContext, 'expired');
  assert.equal((await stranger.goto(answer.url())).status(), 400);
  assert.ok((await text(stranger)).includes('This sign-in link has expired or was opened in another browser.'),
    await text(stranger));
  await look(stranger, 'page');
  await toGoogle(stranger, 'Try again');
  await choose(stranger, /Lin Okafor/);
  await stranger.waitForURL(signInPage);
  assert.ok((await text(stranger)).includes('Signed in as Lin Okafor (lin.okafor@qel.edu)'), await text(stranger));
});

// The roads that end at a page of the service: its status and words, and
// "Try again" (or "Use another account") leads back through Google to
// the page the student asked for.
const failures = [
  { road: 'cancel', status: 400, says: 'Sign-in was cancelled.', act: (page) => choose(page, 'Cancel') },
  { road: 'unverified', status: 401, says: 'Google has not verified the address of this account.',
    act: (page) => choose(page, /Eve Unverified/) },
  { road: 'wrong-domain', status: 401, says: 'You signed in as sam.private@example.com, which cannot sign in here.',
    also: 'qel.edu', onward: 'Use another account', act: (page) => choose(page, /Sam Private/) },
  { road: 'other-account', status: 401, says: 'This address is registered to another account.', also: 'IT office',
    before: () => psql(dbName, '-c', "INSERT INTO students (id, name, qel_email, verified_email) " +
      "VALUES ('another-google-account', 'Kim Earlier', 'kim@qel.edu', true)"),
    act: (page) => chooseTyped(page, { name: 'Kim Other', email: 'kim@qel.edu', hd: 'qel.edu' }) },
  { road: 'database-down', status: 500, says: 'Sign-in is unavailable right now; try again in a few minutes.',
    // Nobody, not even the superuser, gets in; the pool's connections end.
    before: () => psql('postgres', '-c', `ALTER DATABASE ${dbName} ALLOW_CONNECTIONS false`, '-c',
      `SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '${dbName}'`),
    after: () => psql('postgres', '-c', `ALTER DATABASE ${dbName} ALLOW_CONNECTIONS true`),
    act: (page) => choose(page, /Ada Student/) },
];

for (const road of failures) {
  browserTest(`a sign-in that ends at a page with a way on: ${road.road}`, async (newContext) => {
    const { page } = await student(newContext, road.road);
    await page.goto(apps1 + reports);
    await onSignInPage(page, apps1 + reports);
    await toGoogle(page);
    road.before?.();
    let answer;
    try {
      answer = await road.act(page);
    } finally {
      road.after?.();
    }
    assert.equal(answer.status(), road.status);
    const shown = await text(page);
    assert.ok(shown.includes(road.says), shown);
    if (road.also) assert.ok(shown.includes(road.also), shown);
    // Nothing of the failure itself reaches the page.
    for (const detail of [dbName, 'SQLSTATE', setting('TEST_DB_PORT'), 'postgres']) {
      assert.ok(!shown.includes(detail), `the page shows ${detail}: ${shown}`);
    }
    await look(page, 'page');

    const asked = await toGoogle(page, road.onward ?? 'Try again');
    assert.equal(asked.get('prompt'), road.onward ? 'select_account' : null);
    assert.equal(asked.get('hd'), 'qel.edu');
    await choose(page, /Lin Okafor/);
    await onReports(page, apps1, 'lin.okafor@qel.edu');
  });
}

browserTest('signing out on one application host signs out of both; a fetch then gets 401', async (newContext) => {
  const { context, page } = await student(newContext, 'sign-out');
  await signIn(page, apps1, /Ada Student/, 'ada@qel.edu');
  const other = await watched(context, 'sign-out');
  await other.goto(apps2 + reports);
  assert.equal(await other.textContent('#email'), 'ada@qel.edu');
  assert.equal(await fetchStatus(other, reports), 200);

  const sessions = Number(sessionsOf('ada@qel.edu'));
  // A GET shows the button and signs nobody out.
  await page.goto(`${signInHost}/api/auth/logout?return_to=${encodeURIComponent(apps1 + reports)}`);
  assert.equal((await sessionCookies(context)).length, 1);
  await look(page, 'logout-page');
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  await onSignInPage(page, apps1 + reports);
  await look(page, 'signin-page');
  assert.deepEqual(await sessionCookies(context), []);
  assert.equal(Number(sessionsOf('ada@qel.edu')), sessions - 1);

  // The other host's page, still open, asks in the background and is told.
  assert.equal(await fetchStatus(other, reports), 401);
  await signedOutAt(other, apps2);

  // The application's own sign-out button brings the student back to it,
  // by way of the sign-in page.
  await signIn(page, apps2, /Ada Student/, 'ada@qel.edu');
  await page.getByRole('button', { name: 'Sign out' }).click();
  await onSignInPage(page, `${apps2}/reports/`);
  await signedOutAt(other, apps1);
});

browserTest('signing out on every device ends every session of the student', async (newContext) => {
  const { context: laptopContext, page: laptop } = await student(newContext, 'sign-out-everywhere');
  const { page: phone } = await student(newContext, 'sign-out-everywhere-phone');
  await signIn(laptop, apps1, /Lin Okafor/, 'lin.okafor@qel.edu');
  await signIn(phone, apps2, /Lin Okafor/, 'lin.okafor@qel.edu');
  assert.ok(Number(sessionsOf('lin.okafor@qel.edu')) >= 2);

  await laptop.goto(signInPage);
  await look(laptop, 'account');
  await laptop.getByRole('button', { name: 'Sign out on every device' }).click();
  await onSignInPage(laptop, null);
  await look(laptop, 'signin-page');
  assert.deepEqual(await sessionCookies(laptopContext), []);
  assert.equal(sessionsOf('lin.okafor@qel.edu'), '0');
  await signedOutAt(phone, apps2);
  await signedOutAt(phone, apps1);
  await look(phone, 'signin-page');
});

browserTest('a page on another site that starts sign-ins leaves no state cookie', async (newContext) => {
  const { context, page } = await student(newContext, 'state-cookies');
  // Served by the browser itself: a site that has nothing to do with the
  // institution, whose page starts a sign-in.
  const elsewhere = 'https://elsewhere.example/';
  await context.route(elsewhere, (route) => route.fulfill({
    contentType: 'text/html; charset=utf-8',
    body: `<!doctype html><html lang="en"><title>Prizes</title><form method="post" ` +
      `action="${signInHost}/api/auth/OAuth?return_to=${encodeURIComponent(apps1 + reports)}">` +
      '<button type="submit">Claim your prize</button></form></html>',
  }));
  for (let i = 0; i < 10; i++) {
    await page.goto(elsewhere);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(`${signInHost}/api/auth/OAuth`)),
      page.getByRole('button', { name: 'Claim your prize' }).click(),
    ]);
    assert.equal(answer.status(), 403);
    assert.equal(await answer.text(), 'Cross-site request refused\n');
  }
  assert.deepEqual(await stateCookies(context), []);
});

browserTest('sign-ins started from the service\'s own page leave at most 4 state cookies', async (newContext) => {
  const { context, page } = await student(newContext, 'state-cookies');
  // Each left at Google: the oldest states give way, and the last one
  // still signs in.
  for (let i = 0; i < 10; i++) {
    await page.goto(`${signInPage}?return_to=${encodeURIComponent(apps1 + reports)}`);
    await toGoogle(page);
  }
  const held = (await stateCookies(context)).length;
  assert.ok(held >= 1 && held <= 4, `${held} state cookies held`);
  await choose(page, /Ada Student/);
  await onReports(page, apps1, 'ada@qel.edu');
});

test('the service, the three nginx and the stand-in stop cleanly', async () => {
  await browser.close();
  browser = undefined;
  for (const n of nginxes) {
    assert.equal(await stopProgram(n.program), 0, n.program.err);
    assert.doesNotMatch(n.log('error.log'), /\[(error|crit|alert|emerg)\]/, n.name);
  }
  assert.equal(await stopProgram(server), 0, server.err);
  assert.equal(await stopProgram(standIn), 0, standIn.err);
  for (const secret of [clientSecret, 'ya29.', 'code=4']) {
    assert.ok(!server.out.includes(secret) && !server.err.includes(secret), `the service printed ${secret}`);
  }
});
