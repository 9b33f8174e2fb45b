-- manager's accounts, their sessions (cookie hashes only) and the audit log
CREATE TABLE admin_accounts (
    name text PRIMARY KEY,
    role text NOT NULL CHECK (role IN ('admin', 'viewer')),
    enabled boolean NOT NULL DEFAULT true,
    password_hash text NOT NULL,
    created_at bigint NOT NULL
);
CREATE TABLE admin_sessions (
    token_hash text PRIMARY KEY,
    name text NOT NULL REFERENCES admin_accounts (name),
    csrf_token text NOT NULL,
    address text NOT NULL DEFAULT '',
    created_at bigint NOT NULL,
    used_at bigint NOT NULL
);
CREATE INDEX admin_sessions_used ON admin_sessions (used_at);
CREATE INDEX admin_sessions_name ON admin_sessions (name);
CREATE TABLE audit_log (
    id bigserial PRIMARY KEY,
    at bigint NOT NULL,
    who text NOT NULL,
    address text NOT NULL DEFAULT '',
    action text NOT NULL,
    detail text NOT NULL DEFAULT ''
);
CREATE INDEX audit_log_at ON audit_log (at);
