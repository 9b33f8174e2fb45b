-- roll-ups by level of the rating scale: a row per key and level instead of a column per level,
-- so that a scale of other levels needs no change of the tables. Level 0 holds what belongs to
-- no level (invitations, time-outs, superseded prompts, late ratings). The rows there are moved
-- as they are, so that every report over them stays the same.
CREATE TABLE rollup_daily_levels (
    day INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    level INTEGER NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (day, dev, staff_login, dept_code, branch, level)
) WITHOUT ROWID;
CREATE TABLE rollup_monthly_levels (
    month INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    level INTEGER NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (month, dev, staff_login, dept_code, branch, level)
) WITHOUT ROWID;
INSERT INTO rollup_daily_levels
    SELECT day, dev, staff_login, dept_code, branch, 0, staff_name, dept_name, invitations, 0, timeouts, superseded,
           late FROM rollup_daily WHERE invitations + timeouts + superseded + late > 0
    UNION ALL SELECT day, dev, staff_login, dept_code, branch, 1, staff_name, dept_name, 0, rated1, 0, 0, 0
           FROM rollup_daily WHERE rated1 > 0
    UNION ALL SELECT day, dev, staff_login, dept_code, branch, 2, staff_name, dept_name, 0, rated2, 0, 0, 0
           FROM rollup_daily WHERE rated2 > 0
    UNION ALL SELECT day, dev, staff_login, dept_code, branch, 3, staff_name, dept_name, 0, rated3, 0, 0, 0
           FROM rollup_daily WHERE rated3 > 0
    UNION ALL SELECT day, dev, staff_login, dept_code, branch, 4, staff_name, dept_name, 0, rated4, 0, 0, 0
           FROM rollup_daily WHERE rated4 > 0;
INSERT INTO rollup_monthly_levels
    SELECT month, dev, staff_login, dept_code, branch, 0, staff_name, dept_name, invitations, 0, timeouts, superseded,
           late FROM rollup_monthly WHERE invitations + timeouts + superseded + late > 0
    UNION ALL SELECT month, dev, staff_login, dept_code, branch, 1, staff_name, dept_name, 0, rated1, 0, 0, 0
           FROM rollup_monthly WHERE rated1 > 0
    UNION ALL SELECT month, dev, staff_login, dept_code, branch, 2, staff_name, dept_name, 0, rated2, 0, 0, 0
           FROM rollup_monthly WHERE rated2 > 0
    UNION ALL SELECT month, dev, staff_login, dept_code, branch, 3, staff_name, dept_name, 0, rated3, 0, 0, 0
           FROM rollup_monthly WHERE rated3 > 0
    UNION ALL SELECT month, dev, staff_login, dept_code, branch, 4, staff_name, dept_name, 0, rated4, 0, 0, 0
           FROM rollup_monthly WHERE rated4 > 0;
DROP TABLE rollup_daily;
DROP TABLE rollup_monthly;
ALTER TABLE rollup_daily_levels RENAME TO rollup_daily;
ALTER TABLE rollup_monthly_levels RENAME TO rollup_monthly;
-- A rating is a level of the site's scale: the store asks only that it is one (1 the best).
CREATE TABLE ratings_levels (
    rating_id TEXT PRIMARY KEY,
    prompt_id INTEGER NOT NULL REFERENCES prompts(id),
    dev INTEGER NOT NULL,
    rating INTEGER NOT NULL CHECK (rating >= 1),
    late INTEGER NOT NULL DEFAULT 0,
    at INTEGER NOT NULL
);
INSERT INTO ratings_levels (rating_id, prompt_id, dev, rating, late, at)
    SELECT rating_id, prompt_id, dev, rating, late, at FROM ratings;
DROP TABLE ratings;
ALTER TABLE ratings_levels RENAME TO ratings;
CREATE INDEX ratings_at ON ratings(at);
CREATE INDEX ratings_prompt ON ratings(prompt_id);
