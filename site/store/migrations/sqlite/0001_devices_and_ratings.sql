-- directory, devices, sessions, device state, prompts, ratings, call events
CREATE TABLE staff (
    id INTEGER PRIMARY KEY,
    login TEXT NOT NULL UNIQUE,
    work_no TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    dept_code TEXT NOT NULL DEFAULT '',
    dept_name TEXT NOT NULL DEFAULT '',
    branch TEXT NOT NULL DEFAULT '',
    star INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    password_hash TEXT NOT NULL DEFAULT '',
    sex TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    added_at INTEGER NOT NULL,
    photo BLOB
);
CREATE TABLE devices (
    dev INTEGER PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    branch TEXT NOT NULL DEFAULT '',
    added_at INTEGER NOT NULL
);
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    dev INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    used_at INTEGER NOT NULL
);
CREATE INDEX sessions_used ON sessions(used_at);
CREATE INDEX sessions_dev ON sessions(dev);
CREATE TABLE device_state (
    dev INTEGER PRIMARY KEY,
    duty_login TEXT,
    duty_work_no TEXT NOT NULL DEFAULT '',
    duty_name TEXT NOT NULL DEFAULT '',
    duty_dept_code TEXT NOT NULL DEFAULT '',
    duty_dept_name TEXT NOT NULL DEFAULT '',
    duty_branch TEXT NOT NULL DEFAULT '',
    duty_star INTEGER NOT NULL DEFAULT 0,
    paused INTEGER NOT NULL DEFAULT 0,
    screen TEXT NOT NULL DEFAULT 'idle',
    notice TEXT NOT NULL DEFAULT '',
    prompt_id INTEGER NOT NULL DEFAULT 0,
    wait_seconds INTEGER NOT NULL DEFAULT 0,
    deadline INTEGER NOT NULL DEFAULT 0,
    last_rating INTEGER NOT NULL DEFAULT 0,
    last_rating_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE prompts (
    id INTEGER PRIMARY KEY,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    staff_work_no TEXT NOT NULL,
    staff_name TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    branch TEXT NOT NULL,
    opened_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    end_kind TEXT,
    ended_at INTEGER NOT NULL DEFAULT 0,
    rating INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX prompts_opened ON prompts(opened_at);
CREATE INDEX prompts_open ON prompts(deadline) WHERE end_kind IS NULL;
CREATE TABLE ratings (
    rating_id TEXT PRIMARY KEY,
    prompt_id INTEGER NOT NULL REFERENCES prompts(id),
    dev INTEGER NOT NULL,
    rating INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 4),
    late INTEGER NOT NULL DEFAULT 0,
    at INTEGER NOT NULL
);
CREATE INDEX ratings_at ON ratings(at);
CREATE TABLE call_events (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    method TEXT NOT NULL,
    staff_login TEXT NOT NULL,
    args TEXT NOT NULL,
    code INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX call_events_at ON call_events(at);
