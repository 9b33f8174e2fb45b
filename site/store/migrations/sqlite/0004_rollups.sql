-- roll-ups. A prompt keeps the site's local day of its opening (20261216), so that its
-- counts stay on that day when the zone setting or its rules change later, and a rebuild
-- puts them where the live updates did. The monthly table lets a report of whole months
-- read a row per month instead of one per day.
ALTER TABLE prompts ADD COLUMN local_day INTEGER NOT NULL DEFAULT 0;
CREATE INDEX prompts_day ON prompts(local_day);
CREATE INDEX ratings_prompt ON ratings(prompt_id);
CREATE TABLE rollup_daily (
    day INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated1 INTEGER NOT NULL,
    rated2 INTEGER NOT NULL,
    rated3 INTEGER NOT NULL,
    rated4 INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (day, dev, staff_login, dept_code, branch)
) WITHOUT ROWID;
CREATE TABLE rollup_monthly (
    month INTEGER NOT NULL,
    dev INTEGER NOT NULL,
    staff_login TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    branch TEXT NOT NULL,
    staff_name TEXT NOT NULL,
    dept_name TEXT NOT NULL,
    invitations INTEGER NOT NULL,
    rated1 INTEGER NOT NULL,
    rated2 INTEGER NOT NULL,
    rated3 INTEGER NOT NULL,
    rated4 INTEGER NOT NULL,
    timeouts INTEGER NOT NULL,
    superseded INTEGER NOT NULL,
    late INTEGER NOT NULL,
    PRIMARY KEY (month, dev, staff_login, dept_code, branch)
) WITHOUT ROWID;
