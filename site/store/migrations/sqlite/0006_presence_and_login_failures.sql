-- presence of evaluator pages per server instance, each instance under a lease, and failed
-- logins (a database of its own has one instance, but the tables are the same on both
-- backends)
CREATE TABLE site_instances (
    instance TEXT PRIMARY KEY,
    expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE page_presence (
    instance TEXT NOT NULL REFERENCES site_instances(instance) ON DELETE CASCADE,
    dev INTEGER NOT NULL,
    PRIMARY KEY (instance, dev)
) WITHOUT ROWID;
CREATE INDEX page_presence_dev ON page_presence(dev);
CREATE TABLE login_failures (
    scope TEXT NOT NULL,
    key TEXT NOT NULL,
    since INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (scope, key)
) WITHOUT ROWID;
CREATE INDEX login_failures_since ON login_failures(since);
