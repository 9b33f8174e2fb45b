-- rating scales of three, four and five levels (sqlite/0013_rating_scales.sql says how they are kept)
CREATE TABLE site_scale (
    id integer PRIMARY KEY CHECK (id = 1),
    levels integer NOT NULL
);
INSERT INTO site_scale (id, levels) VALUES (1, 4);
ALTER TABLE branches ADD COLUMN scale integer;
ALTER TABLE prompts ADD COLUMN scale integer NOT NULL DEFAULT 4;
ALTER TABLE ratings ADD COLUMN scale integer NOT NULL DEFAULT 4;
ALTER TABLE device_state ADD COLUMN prompt_scale integer NOT NULL DEFAULT 4;
ALTER TABLE device_state ADD COLUMN last_rating_scale integer NOT NULL DEFAULT 4;
-- Level 0 belongs to no scale (0); the rated levels are of the four.
ALTER TABLE rollup_daily ADD COLUMN scale integer NOT NULL DEFAULT 0;
ALTER TABLE rollup_monthly ADD COLUMN scale integer NOT NULL DEFAULT 0;
UPDATE rollup_daily SET scale = 4 WHERE level > 0;
UPDATE rollup_monthly SET scale = 4 WHERE level > 0;
ALTER TABLE rollup_daily ALTER COLUMN scale DROP DEFAULT;
ALTER TABLE rollup_monthly ALTER COLUMN scale DROP DEFAULT;
ALTER TABLE rollup_daily DROP CONSTRAINT rollup_daily_pkey;
ALTER TABLE rollup_monthly DROP CONSTRAINT rollup_monthly_pkey;
ALTER TABLE rollup_daily ADD PRIMARY KEY (day, dev, staff_login, dept_code, branch, scale, level);
ALTER TABLE rollup_monthly ADD PRIMARY KEY (month, dev, staff_login, dept_code, branch, scale, level);
