-- The sessions table loses its index on expires_at, which every sign-in
-- wrote at the same right edge for the purge alone, and is vacuumed after
-- a thousand dead rows however large it is (see db/schema.sql). Safe to
-- run again; the index goes without blocking sign-ins.
DROP INDEX CONCURRENTLY IF EXISTS idx_sessions_expires_at;
ALTER TABLE sessions SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 1000);
