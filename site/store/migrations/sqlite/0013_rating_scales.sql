-- rating scales of three, four and five levels, each named by its number of levels. The site has
-- one (a database made before scales keeps the four levels it has always had; a new one takes the
-- setting it is first opened with), a branch may have its own (NULL: the site's). A prompt keeps
-- the scale it opened with, a rating the scale it was given on, the device's state those of its
-- open prompt and its last rating; the roll-ups count each level of each scale apart. Everything
-- stored so far is of the four levels.
CREATE TABLE site_scale (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    levels INTEGER NOT NULL
);
INSERT INTO site_scale (id, levels) VALUES (1, 4);
ALTER TABLE branches ADD COLUMN scale INTEGER;
ALTER TABLE prompts ADD COLUMN scale INTEGER NOT NULL DEFAULT 4;
ALTER TABLE ratings ADD COLUMN scale INTEGER NOT NULL DEFAULT 4;
ALTER TABLE device_state ADD COLUMN prompt_scale INTEGER NOT NULL DEFAULT 4;
ALTER TABLE device_state ADD COLUMN last_rating_scale INTEGER NOT NULL DEFAULT 4;
-- Level 0 belongs to no scale (0); the rated levels are of the four.
CREATE TABLE rollup_daily_scales (
    day INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    scale INTEGER NOT NULL,
    level INTEGER NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (day, dev, staff_login, dept_code, branch, scale, level)
) WITHOUT ROWID;
CREATE TABLE rollup_monthly_scales (
    month INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    scale INTEGER NOT NULL,
    level INTEGER NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (month, dev, staff_login, dept_code, branch, scale, level)
) WITHOUT ROWID;
INSERT INTO rollup_daily_scales
    SELECT day, dev, staff_login, dept_code, branch, CASE WHEN level = 0 THEN 0 ELSE 4 END, level, staff_name,
           dept_name, invitations, rated, timeouts, superseded, late FROM rollup_daily;
INSERT INTO rollup_monthly_scales
    SELECT month, dev, staff_login, dept_code, branch, CASE WHEN level = 0 THEN 0 ELSE 4 END, level, staff_name,
           dept_name, invitations, rated, timeouts, superseded, late FROM rollup_monthly;
DROP TABLE rollup_daily;
DROP TABLE rollup_monthly;
ALTER TABLE rollup_daily_scales RENAME TO rollup_daily;
ALTER TABLE rollup_monthly_scales RENAME TO rollup_monthly;
