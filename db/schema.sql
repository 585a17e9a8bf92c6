-- The students table. The service never creates or alters it: run this once
-- against the service's database before the first sign-in.
CREATE TABLE IF NOT EXISTS students (
    id             text PRIMARY KEY,
    created_at     timestamp with time zone,
    updated_at     timestamp with time zone,
    deleted_at     timestamp with time zone,
    name           text,
    qel_net_id     text,
    qel_email      text UNIQUE,
    profile_pic    text,
    verified_email boolean
);
CREATE INDEX IF NOT EXISTS idx_students_deleted_at ON students (deleted_at);

-- Sessions, one per signed-in browser. Only the SHA-256 of the session
-- token (the cookie's value) is kept, so the table cannot be used to sign
-- in. A session ends at expires_at, when its row is deleted (sign-out,
-- revocation), when its student is soft-deleted, or, with an idle
-- time-out, when it was last used (last_seen_at, or created_at while that
-- is empty) longer ago than the time-out.
CREATE TABLE IF NOT EXISTS sessions (
    token_hash   bytea PRIMARY KEY,
    student_id   text NOT NULL,
    created_at   timestamp with time zone NOT NULL,
    expires_at   timestamp with time zone NOT NULL,
    last_seen_at timestamp with time zone
);
CREATE INDEX IF NOT EXISTS idx_sessions_student_id ON sessions (student_id);
-- Every sign-in adds a row and, past its student's cap, deletes one:
-- vacuumed after a thousand dead rows however large the table is, a
-- student's index entries do not pile up between passes. No index on
-- expires_at: every sign-in would write at its right edge, where all of
-- them meet, for the purge alone, which reads the table once a minute.
ALTER TABLE sessions SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 1000);

-- A sessions table made by an earlier version of this file gains what it
-- lacks from db/migrations/, in the order of their names.
