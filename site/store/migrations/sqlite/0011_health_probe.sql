-- the health check's write: one row per instance, rewritten by each probe.
CREATE TABLE site_health (
    instance TEXT PRIMARY KEY,
    probed_at INTEGER NOT NULL
);
