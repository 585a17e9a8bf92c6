-- The sessions table gains last_seen_at, which the idle time-out
-- (SESSION_IDLE_TIMEOUT) reads and the service writes as sessions are
-- used. Safe to run again; it takes a moment's lock and rewrites nothing,
-- as the column starts empty.
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS last_seen_at timestamp with time zone;
