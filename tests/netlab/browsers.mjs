// Browsers signing in through the load balancer, for tests/netlab/run: each
// picks its own student on the Google stand-in's page (the form that the
// page's Continue button sends), brings the code to the callback with the
// state cookie, then checks the session it was handed. Every request goes
// to the load balancer's address LB, over https to the sign-in host of
// REDIRECT_URL, trusting the certificate in CA, or to the stand-in. One
// line per sign-in goes to standard output:
//
//   start end student callback_status callback_seconds check_status check_seconds token
//
// (times in seconds since the epoch; status 0 for no answer, token "-" for
// none). It stops when the file STOP appears, or after 20,000 sign-ins;
// each browser signs in once at least, however late a busy machine starts
// it.
//
//   node browsers.mjs LB GOOGLE CLIENT_ID REDIRECT_URL CA BROWSERS STOP
import http from 'node:http';
import https from 'node:https';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';

const [lb, google, clientId, redirect, ca, browsers, stop] = process.argv.slice(2);
const site = new URL(redirect).origin;
const limit = 20000;
let started = 0;

// One request; its status, headers and time, or status 0 after 90 s or a
// broken connection. Each browser keeps its own connections alive.
function send(agent, url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const began = performance.now();
    const done = (status, h = {}) => resolve({ status, headers: h, seconds: (performance.now() - began) / 1000 });
    const req = (url.protocol === 'https:' ? https : http).request(url, { method, agent, headers, timeout: 90_000 },
      (res) => {
        res.resume();
        res.on('end', () => done(res.statusCode, res.headers));
        res.on('error', () => done(0));
      });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => done(0));
    req.end(body);
  });
}

// The sign-in host's name leads to the load balancer, as a browser's
// resolver would have it.
function lookup(host, options, callback) {
  if (options.all) callback(null, [{ address: lb, family: 4 }]);
  else callback(null, lb, 4);
}

async function browser(n) {
  const agents = {
    site: new https.Agent({ keepAlive: true, maxSockets: 1, ca: readFileSync(ca), lookup }),
    google: new http.Agent({ keepAlive: true, maxSockets: 1 }),
  };
  for (let i = 1; (i === 1 || !existsSync(stop)) && started < limit; ++i) {
    ++started;
    const start = Date.now() / 1000;
    const student = `b${n}-${i}-${randomBytes(4).toString('hex')}@qel.edu`;
    const state = randomBytes(24).toString('base64url');
    const chosen = new URLSearchParams({
      client_id: clientId, redirect_uri: redirect, response_type: 'code', scope: 'email', state, name: `b${n}-${i}`,
      email: student, verified: 'true',
    }).toString();
    const approved = await send(agents.google, new URL('/o/oauth2/approve', google), {
      method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: chosen,
    });
    const code = new URL(approved.headers.location ?? 'http://x/').searchParams.get('code') ?? '';
    const callback = new URL('/api/auth/google/callback', site);
    callback.search = new URLSearchParams({ state, code, scope: 'email' }).toString();
    const cb = await send(agents.site, callback, { headers: { cookie: `__Host-qel_state_${state.slice(0, 8)}=${state}` } });
    const token = (cb.headers['set-cookie'] ?? []).map((c) => /^__Host-qel_session=([^;]+)/.exec(c)?.[1]).find(Boolean);
    let check = { status: 0, seconds: 0 };
    if (token) check = await send(agents.site, new URL('/api/auth/check', site), { headers: { cookie: `__Host-qel_session=${token}` } });
    process.stdout.write(`${start} ${Date.now() / 1000} ${student} ${cb.status} ${cb.seconds.toFixed(4)} ` +
      `${check.status} ${check.seconds.toFixed(4)} ${token ?? '-'}\n`);
  }
  for (const agent of Object.values(agents)) agent.destroy();
}

await Promise.all(Array.from({ length: Number(browsers) }, (_, k) => browser(k + 1)));
