// Browsers signing in through the load balancer, for tests/netlab/run: each
// takes a code from the Google stand-in (in its fast mode, for the student
// it names), brings it to the callback with the state cookie, then checks
// the session it was handed. One line per sign-in goes to standard output:
//
//   start end student callback_status callback_seconds check_status check_seconds token
//
// (times in seconds since the epoch; status 0 for no answer, token "-" for
// none). It stops when the file STOP appears, or after 20,000 sign-ins.
//
//   node browsers.mjs LB GOOGLE CLIENT_ID REDIRECT_URL BROWSERS STOP
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';

const [lb, google, clientId, redirect, browsers, stop] = process.argv.slice(2);
const limit = 20000;
let started = 0;

// One request; its status, headers and time, or status 0 after 90 s or a
// broken connection. Each browser keeps its own connections alive.
function get(agent, url, headers = {}) {
  return new Promise((resolve) => {
    const began = performance.now();
    const done = (status, h = {}) => resolve({ status, headers: h, seconds: (performance.now() - began) / 1000 });
    const req = http.get(url, { agent, headers, timeout: 90_000 }, (res) => {
      res.resume();
      res.on('end', () => done(res.statusCode, res.headers));
      res.on('error', () => done(0));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => done(0));
  });
}

async function browser(n) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let i = 1; !existsSync(stop) && started < limit; ++i) {
    ++started;
    const start = Date.now() / 1000;
    const student = `b${n}-${i}-${randomBytes(4).toString('hex')}@qel.edu`;
    const state = randomBytes(24).toString('base64url');
    const auth = new URL('/o/oauth2/auth', google);
    auth.search = new URLSearchParams({
      client_id: clientId, redirect_uri: redirect, response_type: 'code', scope: 'email', state, login_hint: student,
    }).toString();
    const code = new URL((await get(agent, auth)).headers.location ?? 'http://x/').searchParams.get('code') ?? '';
    const callback = new URL('/api/auth/google/callback', lb);
    callback.search = new URLSearchParams({ state, code, scope: 'email' }).toString();
    const cb = await get(agent, callback, { cookie: `qel_state_${state.slice(0, 8)}=${state}` });
    const token = (cb.headers['set-cookie'] ?? []).map((c) => /^qel_session=([^;]+)/.exec(c)?.[1]).find(Boolean);
    let check = { status: 0, seconds: 0 };
    if (token) check = await get(agent, new URL('/api/auth/check', lb), { cookie: `qel_session=${token}` });
    process.stdout.write(`${start} ${Date.now() / 1000} ${student} ${cb.status} ${cb.seconds.toFixed(4)} ` +
      `${check.status} ${check.seconds.toFixed(4)} ${token ?? '-'}\n`);
  }
  agent.destroy();
}

await Promise.all(Array.from({ length: Number(browsers) }, (_, k) => browser(k + 1)));
