-- the health check's write: one row per instance, rewritten by each probe.
CREATE TABLE site_health (
    instance text PRIMARY KEY,
    probed_at bigint NOT NULL
);
