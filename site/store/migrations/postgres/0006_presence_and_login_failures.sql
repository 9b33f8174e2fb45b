-- presence of evaluator pages per server instance, each instance under a lease; failed
-- logins, counted for every instance
CREATE TABLE site_instances (
    instance text PRIMARY KEY,
    expires_at bigint NOT NULL
);
CREATE TABLE page_presence (
    instance text NOT NULL REFERENCES site_instances (instance) ON DELETE CASCADE,
    dev integer NOT NULL,
    PRIMARY KEY (instance, dev)
);
CREATE INDEX page_presence_dev ON page_presence (dev);
CREATE TABLE login_failures (
    scope text NOT NULL,
    key text NOT NULL,
    since bigint NOT NULL,
    count integer NOT NULL,
    PRIMARY KEY (scope, key)
);
CREATE INDEX login_failures_since ON login_failures (since);
-- The notification names its table: a device's state says nothing of a page's token.
CREATE OR REPLACE FUNCTION site_notify_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('vantrel_site_changes', TG_TABLE_NAME);
    RETURN NULL;
END
$$;
