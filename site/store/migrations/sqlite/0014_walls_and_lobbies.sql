-- the wall boards' read-only tokens (hashes only) and the branches each one shows (a text of
-- codes separated by commas, which a branch code never holds; empty: every branch), the lobby
-- page of a branch, and when each device's page was last seen connected (to the minute)
CREATE TABLE walls (
    name TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    branches TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    revoked_at INTEGER
);
ALTER TABLE branches ADD COLUMN lobby INTEGER NOT NULL DEFAULT 0;
ALTER TABLE branches ADD COLUMN lobby_names INTEGER NOT NULL DEFAULT 0;
CREATE TABLE page_seen (
    dev INTEGER PRIMARY KEY,
    seen_at INTEGER NOT NULL
);
CREATE INDEX audit_log_who ON audit_log(who);
CREATE INDEX audit_log_action ON audit_log(action);
