-- wall tokens, lobby pages, pages last seen (sqlite/0013_walls_and_lobbies.sql says what they are)
CREATE TABLE walls (
    name text PRIMARY KEY,
    token_hash text NOT NULL UNIQUE,
    branches text NOT NULL DEFAULT '',
    created_at bigint NOT NULL,
    revoked_at bigint
);
ALTER TABLE branches ADD COLUMN lobby boolean NOT NULL DEFAULT false;
ALTER TABLE branches ADD COLUMN lobby_names boolean NOT NULL DEFAULT false;
CREATE TABLE page_seen (
    dev integer PRIMARY KEY,
    seen_at bigint NOT NULL
);
CREATE INDEX audit_log_who ON audit_log (who);
CREATE INDEX audit_log_action ON audit_log (action);
