-- evaluator pages: pairing codes and device tokens
CREATE TABLE pair_codes (
    code_hash TEXT PRIMARY KEY,
    dev INTEGER NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE TABLE page_tokens (
    token_hash TEXT PRIMARY KEY,
    dev INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    revoked_at INTEGER
);
CREATE INDEX page_tokens_dev ON page_tokens(dev);
