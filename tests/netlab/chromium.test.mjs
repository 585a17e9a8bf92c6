// A person's sign-in on the network of hosts, in Debian's Chromium run
// headless on the client host (tests/netlab/run starts it there): the
// sign-in host as typed, its sign-in page, the Google stand-in's page of
// test students, the callback, the account page, the session and the
// check, then the sign-out. Every page of the sign-in host comes through
// nginx over TLS from whichever instance it picks. On a failure every open
// page is photographed into BROWSER_OUT.
//
// NETLAB_SITE: the sign-in host's origin (https://signin.qel.test),
// NETLAB_LB: the load balancer's address, which Chromium is told the host
// name leads to, NETLAB_GOOGLE: the stand-in's origin.

import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { browserTests, callbackPath, launchBrowser, setting } from '../browser/harness.mjs';

const site = setting('NETLAB_SITE');
const google = setting('NETLAB_GOOGLE');
const host = new URL(site).host;

let browser;

before(async () => {
  browser = await launchBrowser([
    `--host-resolver-rules=MAP ${host} ${setting('NETLAB_LB')}`,
    // The stand-in plays Google, which a browser reaches over https: a
    // sign-in form sent on to plain http would stop at Chromium's warning
    // about an insecure form.
    `--unsafely-treat-insecure-origin-as-secure=${google}`,
  ]);
});

after(async () => {
  await browser?.close();
});

const browserTest = browserTests(() => browser, () => '');

const shown = async (page) => (await page.textContent('body')).replace(/\s+/g, ' ');

// The browser's cookies of the sign-in host, by name.
async function cookies(context) {
  return Object.fromEntries((await context.cookies(site)).map((c) => [c.name, c]));
}

browserTest('a student signs in through the hosts, is checked, and signs out', async (newContext) => {
  // The certificate is the run's own, not one a browser knows.
  const context = await newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();

  // Typed without a scheme's care: plain http leads on to https.
  await page.goto(`http://${host}/api/auth/signin`);
  assert.equal(page.url(), `${site}/api/auth/signin`);
  await page.getByRole('button', { name: 'Sign in with Google' }).click();
  await page.waitForURL((url) => url.origin === google && url.pathname === '/o/oauth2/auth');
  await page.getByRole('heading', { name: 'Choose a test student' }).waitFor();

  const [callback] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === callbackPath),
    page.getByRole('button', { name: /Ada Student/ }).click(),
  ]);
  assert.equal(callback.status(), 303);
  await page.waitForLoadState();
  assert.equal(page.url(), `${site}/api/auth/signin`);
  assert.ok((await shown(page)).includes('Signed in as Ada Student (ada@qel.edu)'), await shown(page));

  // Over https the session cookie is the host's alone and travels only
  // encrypted; the sign-in's state cookie is spent.
  const jar = await cookies(context);
  assert.deepEqual(Object.keys(jar), ['__Host-qel_session']);
  const session = jar['__Host-qel_session'];
  assert.deepEqual([session.path, session.secure, session.httpOnly, session.sameSite], ['/', true, true, 'Lax']);

  const read = await page.goto(`${site}/api/auth/session`);
  assert.equal(read.status(), 200);
  assert.equal(JSON.parse(await read.text()).email, 'ada@qel.edu');
  const checked = await page.goto(`${site}/api/auth/check`);
  assert.equal(checked.status(), 200);
  assert.equal(await checked.headerValue('x-auth-request-email'), 'ada@qel.edu');

  await page.goto(`${site}/api/auth/signin`);
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  await page.getByRole('button', { name: 'Sign in with Google' }).waitFor();
  assert.deepEqual(await cookies(context), {});
  const gone = await page.goto(`${site}/api/auth/session`);
  assert.equal(gone.status(), 401);
  assert.equal(await gone.text(), 'Not signed in\n');
});
