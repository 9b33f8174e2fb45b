-- evaluator pages: pairing codes and device tokens
CREATE TABLE pair_codes (
    code_hash text PRIMARY KEY,
    dev integer NOT NULL UNIQUE,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL
);
CREATE TABLE page_tokens (
    token_hash text PRIMARY KEY,
    dev integer NOT NULL,
    created_at bigint NOT NULL,
    revoked_at bigint
);
CREATE INDEX page_tokens_dev ON page_tokens (dev);
CREATE TRIGGER page_tokens_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON page_tokens
    FOR EACH STATEMENT EXECUTE FUNCTION site_notify_change();
