-- roll-ups by level of the rating scale (sqlite/0008_rollups_by_level.sql says why)
CREATE TABLE rollup_daily_levels (
    day integer NOT NULL,
    dev integer NOT NULL,
    staff_login text NOT NULL,
    dept_code text NOT NULL,
    branch text NOT NULL,
    level integer NOT NULL,
    staff_name text NOT NULL,
    dept_name text NOT NULL,
    invitations bigint NOT NULL,
    rated bigint NOT NULL,
    timeouts bigint NOT NULL,
    superseded bigint NOT NULL,
    late bigint NOT NULL,
    PRIMARY KEY (day, dev, staff_login, dept_code, branch, level)
);
CREATE TABLE rollup_monthly_levels (
    month integer NOT NULL,
    dev integer NOT NULL,
    staff_login text NOT NULL,
    dept_code text NOT NULL,
    branch text NOT NULL,
    level integer NOT NULL,
    staff_name text NOT NULL,
    dept_name text NOT NULL,
    invitations bigint NOT NULL,
    rated bigint NOT NULL,
    timeouts bigint NOT NULL,
    superseded bigint NOT NULL,
    late bigint NOT NULL,
    PRIMARY KEY (month, dev, staff_login, dept_code, branch, level)
);
INSERT INTO rollup_daily_levels
    SELECT day, dev, staff_login, dept_code, branch, 0, staff_name, dept_name, invitations, 0, timeouts, superseded,
           late FROM rollup_daily WHERE invitations + timeouts + superseded + late > 0
    UNION ALL SELECT day, dev, staff_login, dept_code, branch, level, staff_name, dept_name, 0, rated, 0, 0, 0
           FROM rollup_daily, LATERAL (VALUES (1, rated1), (2, rated2), (3, rated3), (4, rated4)) AS l (level, rated)
           WHERE rated > 0;
INSERT INTO rollup_monthly_levels
    SELECT month, dev, staff_login, dept_code, branch, 0, staff_name, dept_name, invitations, 0, timeouts, superseded,
           late FROM rollup_monthly WHERE invitations + timeouts + superseded + late > 0
    UNION ALL SELECT month, dev, staff_login, dept_code, branch, level, staff_name, dept_name, 0, rated, 0, 0, 0
           FROM rollup_monthly, LATERAL (VALUES (1, rated1), (2, rated2), (3, rated3), (4, rated4)) AS l (level, rated)
           WHERE rated > 0;
DROP TABLE rollup_daily;
DROP TABLE rollup_monthly;
ALTER TABLE rollup_daily_levels RENAME TO rollup_daily;
ALTER TABLE rollup_monthly_levels RENAME TO rollup_monthly;
ALTER INDEX rollup_daily_levels_pkey RENAME TO rollup_daily_pkey;
ALTER INDEX rollup_monthly_levels_pkey RENAME TO rollup_monthly_pkey;
-- A rating is a level of the site's scale: the store asks only that it is one (1 the best).
ALTER TABLE ratings DROP CONSTRAINT ratings_rating_check;
ALTER TABLE ratings ADD CONSTRAINT ratings_rating_check CHECK (rating >= 1);
