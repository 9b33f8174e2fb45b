-- terminals' device keys, their one-time pairing codes, and the MAC key and counter of a session.
-- Devices registered before have no key and stay keyless until their terminal is paired.
ALTER TABLE devices ADD COLUMN terminal_key TEXT;
ALTER TABLE devices ADD COLUMN terminal_paired_at INTEGER NOT NULL DEFAULT 0;
CREATE TABLE terminal_pair_codes (
    dev INTEGER PRIMARY KEY,
    salt TEXT NOT NULL,
    code_key TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
ALTER TABLE sessions ADD COLUMN mac_key TEXT;
ALTER TABLE sessions ADD COLUMN counter INTEGER NOT NULL DEFAULT 0;
