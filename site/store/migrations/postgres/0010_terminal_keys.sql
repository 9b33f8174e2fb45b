-- terminals' device keys, their one-time pairing codes, and the MAC key and counter of a session.
-- Devices registered before have no key and stay keyless until their terminal is paired.
ALTER TABLE devices ADD COLUMN terminal_key text;
ALTER TABLE devices ADD COLUMN terminal_paired_at bigint NOT NULL DEFAULT 0;
CREATE TABLE terminal_pair_codes (
    dev integer PRIMARY KEY,
    salt text NOT NULL,
    code_key text NOT NULL,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL
);
ALTER TABLE sessions ADD COLUMN mac_key text;
ALTER TABLE sessions ADD COLUMN counter bigint NOT NULL DEFAULT 0;
