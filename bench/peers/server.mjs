// The same sign-in as the usual Node.js stack builds it: Express, passport
// with its Google strategy, sessions in PostgreSQL through express-session
// and connect-pg-simple, one worker a core (node:cluster). bench/run runs it
// beside the service, against the same database and Google stand-in, with
// the service's settings:
//   PORT, DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME,
//   OAUTH_CLIENT_ID, OAUTH_CLIENT_SECRET, OAUTH_REDIRECT_URL,
//   GOOGLE_AUTH_URL, GOOGLE_TOKEN_URL, GOOGLE_USERINFO_URL,
// and WORKERS (8 by default) and SESSION_SECRET. The session table is
// connect-pg-simple's own table.sql, made before the start.
import cluster from 'node:cluster';
import process from 'node:process';

import connectPgSimple from 'connect-pg-simple';
import express from 'express';
import session from 'express-session';
import passport from 'passport';
import { Strategy as GoogleStrategy } from 'passport-google-oauth20';
import pg from 'pg';

const env = process.env;

if (cluster.isPrimary) {
  const workers = Number(env.WORKERS || 8);
  for (let i = 0; i < workers; i++) cluster.fork();
  let stopping = false;
  cluster.on('exit', () => {
    if (!stopping) process.exit(1);
    if (Object.keys(cluster.workers).length === 0) process.exit(0);
  });
  process.on('SIGTERM', () => {
    stopping = true;
    for (const worker of Object.values(cluster.workers)) worker.kill('SIGTERM');
  });
} else {
  serve();
}

function serve() {
  const pool = new pg.Pool({
    host: env.DB_HOST,
    port: Number(env.DB_PORT || 5432),
    user: env.DB_USER,
    password: env.DB_PASSWORD,
    database: env.DB_NAME,
  });
  const PgStore = connectPgSimple(session);
  const maxAge = 12 * 3600 * 1000;

  passport.use(
    new GoogleStrategy(
      {
        clientID: env.OAUTH_CLIENT_ID,
        clientSecret: env.OAUTH_CLIENT_SECRET,
        callbackURL: env.OAUTH_REDIRECT_URL,
        authorizationURL: env.GOOGLE_AUTH_URL,
        tokenURL: env.GOOGLE_TOKEN_URL,
        userProfileURL: env.GOOGLE_USERINFO_URL,
        // The state lives in the session, so that a callback is bound to
        // the browser that started it.
        state: true,
      },
      (accessToken, refreshToken, profile, done) => {
        signIn(pool, profile._json).then(([user, info]) => done(null, user, info), done);
      },
    ),
  );
  passport.serializeUser((user, done) => done(null, user));
  passport.deserializeUser((user, done) => done(null, user));

  const app = express();
  app.disable('x-powered-by');
  app.use(
    session({
      store: new PgStore({ pool }),
      secret: env.SESSION_SECRET,
      resave: false,
      saveUninitialized: false,
      cookie: { maxAge, httpOnly: true, sameSite: 'lax' },
    }),
  );
  app.use(passport.session());

  app.get('/api/auth/profile', (req, res) => res.json({ message: 'Profile endpoint', status: 'OK' }));
  app.post('/api/auth/OAuth', passport.authenticate('google', { scope: ['email', 'profile'] }));
  app.get('/api/auth/google/callback', passport.authenticate('google', { session: true }), (req, res) => {
    const created = req.authInfo && req.authInfo.created;
    res.status(created ? 201 : 200).json({
      message: created ? 'Registration successful' : 'Login successful',
      name: req.user.name,
    });
  });
  app.get('/api/auth/check', (req, res) => {
    if (!req.isAuthenticated()) return res.status(401).type('text/plain').send('Not signed in');
    res.set('X-Auth-Request-User', req.user.id).set('X-Auth-Request-Email', req.user.email).status(200).end();
  });
  app.use((err, req, res, next) => {
    console.error(`peer: ${err.message}`);
    res.status(500).type('text/plain').send('Sign-in failed');
  });
  // Node closes a keep-alive connection idle for 5 s; the bench holds its
  // idle connections for 10 s, as nginx (75 s) and the service keep them.
  const server = app.listen(Number(env.PORT || 8080));
  server.keepAliveTimeout = 75_000;
}

// The student of Google's user-info document: registered on the first
// sign-in, greeted on the next; an address of another account is refused.
async function signIn(pool, info) {
  if (!info.verified_email) return [false, { message: 'Email domain not allowed' }];
  const found = await pool.query(
    'SELECT * FROM students WHERE qel_email = $1 AND deleted_at IS NULL ORDER BY id LIMIT 1',
    [info.email],
  );
  const user = { id: info.id, email: info.email, name: info.name };
  if (found.rows.length > 0) {
    if (found.rows[0].id !== info.id) return [false, { message: 'address registered to another account' }];
    return [user, { created: false }];
  }
  await pool.query(
    `INSERT INTO students (id, created_at, updated_at, name, qel_net_id, qel_email, profile_pic, verified_email)
     VALUES ($1, now(), now(), $2, '', $3, $4, true)`,
    [info.id, info.name, info.email, info.picture || ''],
  );
  return [user, { created: true }];
}
