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
