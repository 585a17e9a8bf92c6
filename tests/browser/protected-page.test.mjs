// A page that only signed-in students see, as a person meets it: Debian's
// nginx, configured by docs/examples/protect-with-auth-request.conf (the
// file the README shows, its @NAMES@ filled in here), stands in front of a
// static application and of the sign-in service, over TLS with a
// certificate made for the run. The browser only ever talks to nginx and,
// for the choice of a student, to the Google stand-in. On a failure every
// open page is photographed into BROWSER_OUT.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import {
  browserTests, callbackPath, createDatabase, distinctPorts, dropDatabase, fillExample, launchBrowser, makeCertificate,
  nginxPrefix, psql, startNginx, startSignIn, staticApplication, stopAll, stopProgram,
} from './harness.mjs';

const example = new URL('../../docs/examples/protect-with-auth-request.conf', import.meta.url);
const protectedPath = '/reports/?term=spring';

let browser, server, standIn, nginx, nginxLog, prefix, site, dbName, clientSecret;

// The application: a static page that shows who nginx says is signed in,
// with a sign-out button that comes back to it.
const reportsPage = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Term reports</title></head>
<body>
<h1>Term reports</h1>
<p>Signed in as <span id="email"><!--# echo var="http_x_auth_request_email" default="" --></span>
(<span id="user"><!--# echo var="http_x_auth_request_user" default="" --></span>).</p>
<form method="post" action="/api/auth/logout?return_to=/reports/?term=spring"><button type="submit">Sign out</button></form>
</body>
</html>
`;

before(async () => {
  dbName = createDatabase('protected');
  const [sitePort, servicePort, appPort] = await distinctPorts(3);
  site = `https://localhost:${sitePort}`;
  ({ server, standIn, clientSecret } = await startSignIn({ port: servicePort, redirectURL: site + callbackPath, dbName }));

  prefix = nginxPrefix('nginx');
  fs.mkdirSync(path.join(prefix, 'app', 'reports'), { recursive: true, mode: 0o755 });
  fs.writeFileSync(path.join(prefix, 'app', 'reports', 'index.html'), reportsPage, { mode: 0o644 });
  const { cert, key } = makeCertificate(prefix, ['localhost']);
  const conf = fillExample(example, {
    LISTEN: `127.0.0.1:${sitePort}`,
    SERVER_NAME: 'localhost',
    CERT: cert,
    KEY: key,
    SIGNIN: `127.0.0.1:${servicePort}`,
    APP: `127.0.0.1:${appPort}`,
  }, prefix);
  ({ program: nginx, log: nginxLog } = await startNginx(prefix,
    `    include ${conf};\n${staticApplication(appPort, path.join(prefix, 'app'))}`, [sitePort, appPort]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll();
  dropDatabase(dbName);
});

const browserTest = browserTests(() => browser, () => `service output:\n${server?.out}\n${server?.err}\n` +
  `stand-in output:\n${standIn?.out}\n${standIn?.err}\nnginx:\n${nginx?.err}\n` +
  `nginx error.log:\n${nginxLog?.('error.log')}\nnginx access.log:\n${nginxLog?.('access.log')}`);

// The sign-in page the protected page sent the browser to, for the way
// back to it.
async function assertOnSignInPage(page) {
  await page.waitForURL((u) => u.pathname === '/api/auth/signin');
  const url = new URL(page.url());
  assert.equal(url.origin, site);
  assert.equal(url.pathname, '/api/auth/signin');
  assert.equal(url.searchParams.get('return_to'), protectedPath);
  await page.getByRole('button', { name: 'Sign in with Google' }).waitFor();
}

// From the sign-in page, through the stand-in, back to the protected page.
async function signInAs(page, name) {
  await page.getByRole('button', { name: 'Sign in with Google' }).click();
  await page.waitForURL((url) => url.pathname === '/o/oauth2/auth');
  await page.getByRole('heading', { name: 'Choose a test student' }).waitFor();
  await page.getByRole('button', { name }).click();
  await page.waitForURL(site + protectedPath);
  await page.getByRole('heading', { name: 'Term reports' }).waitFor();
}

async function sessionCookies(context) {
  return (await context.cookies(site)).filter((c) => c.name.endsWith('qel_session'));
}

browserTest('the protected page sends a signed-out browser to sign in, and back once it has', async (newContext) => {
  // A browser cannot claim to be someone: nginx sets these headers itself.
  const context = await newContext({ ignoreHTTPSErrors: true, extraHTTPHeaders: { 'X-Auth-Request-Email': 'mallory@qel.edu' } });
  const page = await context.newPage();

  const first = await page.goto(site + protectedPath);
  assert.equal(first.status(), 200);
  assert.equal((await first.request().redirectedFrom()?.response())?.status(), 302);
  await assertOnSignInPage(page);

  await signInAs(page, /Ada Student/);
  const id = psql(dbName, '-c', "SELECT id FROM students WHERE qel_email = 'ada@qel.edu'");
  assert.equal(await page.textContent('#email'), 'ada@qel.edu');
  assert.equal(await page.textContent('#user'), id);
  // Over https the session cookie is the host's alone.
  const [cookie, ...more] = await sessionCookies(context);
  assert.equal(more.length, 0);
  assert.equal(cookie.name, '__Host-qel_session');
  assert.equal(cookie.secure, true);
  assert.equal(cookie.path, '/');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');

  // The check is nginx's to ask, not the browser's.
  assert.equal((await page.goto(`${site}/api/auth/check`)).status(), 404);
  const again = await page.goto(site + protectedPath);
  assert.equal(again.request().redirectedFrom(), null);
  assert.equal(await page.textContent('#email'), 'ada@qel.edu');
  // A request with a body is checked without it: the static application's
  // own refusal of a POST (405) shows that the check answered, where a
  // check waiting for a body it never gets would hold the request.
  const posted = await page.evaluate(async (url) => {
    const r = await fetch(url, { method: 'POST', body: new URLSearchParams({ term: 'autumn' }), signal: AbortSignal.timeout(10_000) });
    return r.status;
  }, protectedPath);
  assert.equal(posted, 405);

  const [logout] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/auth/logout'),
    page.getByRole('button', { name: 'Sign out' }).click(),
  ]);
  assert.equal(logout.status(), 303);
  assert.equal(logout.headers().location, protectedPath);
  assert.deepEqual(await sessionCookies(context), []);
  // Back at the page, which now sends the browser to sign in.
  await assertOnSignInPage(page);

  // Within SESSION_CACHE_SECONDS (5 s) of the last check, the old cookie,
  // put back, is refused all the same: sign-out made the check forget it.
  await context.addCookies([cookie]);
  await page.goto(site + protectedPath);
  await assertOnSignInPage(page);
  assert.equal((await sessionCookies(context)).length, 1, 'the old cookie was not put back');
});

// One request to nginx from outside a browser, with exactly these headers.
function ask(target, headers) {
  return new Promise((resolve, reject) => {
    const request = https.get(site + target, { headers, rejectUnauthorized: false, timeout: 10_000 }, (response) => {
      response.resume();
      response.once('end', () => resolve({ status: response.statusCode, location: response.headers.location }));
    });
    request.once('timeout', () => request.destroy(new Error(`no answer to ${target} within 10 s`)));
    request.once('error', reject);
  });
}

browserTest('only a navigation is sent to sign in: a signed-out fetch or XHR of the page gets 401', async (newContext) => {
  const page = await (await newContext({ ignoreHTTPSErrors: true })).newPage();
  await page.goto(site + protectedPath);
  await assertOnSignInPage(page);
  await signInAs(page, /Sam Private/);
  // A page of the application, still open after its student signed out,
  // asks in the background, where a redirect would be followed to the
  // sign-in page's 200.
  const answers = await page.evaluate(async (target) => {
    const options = { signal: AbortSignal.timeout(10_000) };
    const before = (await fetch(target, options)).status;
    await fetch('/api/auth/logout', { method: 'POST', ...options });
    const fetched = await fetch(target, options);
    const xhr = await new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open('GET', target);
      request.timeout = 10_000;
      request.onloadend = () => resolve(request.status);
      request.send();
    });
    return { before, fetch: fetched.status, xhr };
  }, protectedPath);
  assert.deepEqual(answers, { before: 200, fetch: 401, xhr: 401 });

  // Sec-Fetch-Mode decides where it is sent; only without it does Accept.
  const toSignIn = { status: 302, location: `${site}/api/auth/signin?return_to=${protectedPath}` };
  const refused = { status: 401, location: undefined };
  const cases = [
    [{ 'Sec-Fetch-Mode': 'navigate', Accept: '*/*' }, toSignIn],
    [{ 'Sec-Fetch-Mode': 'cors', Accept: 'text/html' }, refused],
    [{ 'Sec-Fetch-Mode': 'no-cors', Accept: 'text/html' }, refused],
    [{ Accept: 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8' }, toSignIn],
    [{ Accept: 'TEXT/HTML' }, toSignIn],
    [{ Accept: 'application/json' }, refused],
    [{ Accept: '*/*' }, refused],
    [{}, refused],
  ];
  for (const [headers, wanted] of cases) {
    assert.deepEqual(await ask(protectedPath, headers), wanted, JSON.stringify(headers));
  }
});

browserTest('deleting a student\'s sessions signs them out of the protected page', async (newContext) => {
  const context = await newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(site + protectedPath);
  await assertOnSignInPage(page);
  await signInAs(page, /Lin Okafor/);
  assert.equal(await page.textContent('#email'), 'lin.okafor@qel.edu');

  psql(dbName, '-c', "DELETE FROM sessions WHERE student_id = (SELECT id FROM students WHERE qel_email = 'lin.okafor@qel.edu')");
  // The check may answer from memory for SESSION_CACHE_SECONDS (5 s here).
  const deadline = Date.now() + 10_000;
  for (;;) {
    await page.goto(site + protectedPath);
    if (new URL(page.url()).pathname !== '/reports/') break;
    assert.ok(Date.now() < deadline, 'still signed in 10 s after the sessions were deleted');
    await new Promise((r) => setTimeout(r, 250));
  }
  await assertOnSignInPage(page);
});

// The configurations the documents show are the ones the browser tests
// run: every nginx block of the project's documents that uses
// auth_request or has @NAMES@ to fill is one of these examples, byte for
// byte, and each of them is shown.
test('the documents show the configurations the browser tests run', () => {
  const root = new URL('../../', import.meta.url);
  const docs = [new URL('README.md', root), ...fs.readdirSync(new URL('docs/', root))
    .filter((name) => name.endsWith('.md')).map((name) => new URL(`docs/${name}`, root))];
  const wanted = new Map(['protect-with-auth-request.conf', 'signin-host.conf', 'application-host.conf']
    .map((name) => [fs.readFileSync(new URL(`docs/examples/${name}`, root), 'utf8'), name]));
  const shown = new Set();
  for (const doc of docs) {
    for (const [, block] of fs.readFileSync(doc, 'utf8').matchAll(/^```nginx\n(.*?)^```$/gms)) {
      if (!block.includes('auth_request') && !/@[A-Z_]+@/.test(block)) continue;
      assert.ok(wanted.has(block), `${doc.pathname} shows a configuration that is none of docs/examples`);
      shown.add(wanted.get(block));
    }
  }
  assert.deepEqual([...wanted.values()].filter((name) => !shown.has(name)), [], 'examples no document shows');
});

test('nginx, the service and the stand-in stop cleanly', async () => {
  await browser.close();
  browser = undefined;
  assert.equal(await stopProgram(nginx), 0, nginx.err);
  assert.equal(await stopProgram(server), 0, server.err);
  assert.equal(await stopProgram(standIn), 0, standIn.err);
  assert.doesNotMatch(nginxLog('error.log'), /\[(error|crit|alert|emerg)\]/);
  for (const text of [clientSecret, 'ya29.', 'code=4']) {
    assert.ok(!server.out.includes(text) && !server.err.includes(text), `the service printed ${text}`);
  }
});
